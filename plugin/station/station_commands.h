// Routes each matched keyword of the command link to the station's handler.
#pragma once

#include "common/log/log.h"
#include "plugin/link/command_link.h"
#include "plugin/link/modes.h"
#include "plugin/station/cirrovox.h"

namespace cv::station {

class StationCommands final : public link::ICommandHandler {
 public:
  StationCommands(CLog& log, CCirrovox& station, link::LinkModes& modes, link::IFrameOut& out)
      : log_(log), station_(station), modes_(modes), out_(out) {}

  // Called on the frame's worker thread.
  void Handle(const link::Keyword& keyword, const link::Frame& frame) override;

  // Receives the keywords the station does not own (relay records, IFF
  // queries, ATIS, peer lines...). Set before the link starts.
  void SetNext(link::ICommandHandler* next) { next_ = next; }

 private:
  CLog& log_;
  CCirrovox& station_;
  link::LinkModes& modes_;
  link::IFrameOut& out_;
  link::ICommandHandler* next_ = nullptr;
};

}  // namespace cv::station
