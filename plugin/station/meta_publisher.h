// Publishing the local station record in the own client metadata, and
// reading the other users' records from theirs (or, in relay mode, from
// "SET_META2" frames).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/log/log.h"
#include "plugin/host/voice_host.h"
#include "plugin/link/modes.h"
#include "plugin/link/outgoing_frames.h"
#include "plugin/station/record.h"
#include "plugin/station/remote_db.h"

namespace cv::station {

class CMetaPublisher {
 public:
  CMetaPublisher(CLog& log, link::LinkModes& modes, link::IFrameOut& out, host::HostSession& session,
                 std::function<std::string()> relay_address);

  // Publishes the local record (`SetCVMETAV2`). When the record cannot fit
  // beside what other plugins keep in the metadata, the plugin switches
  // itself off and says why.
  void SetCVMETAV2(const CVDATA& local);

  // Publishes the address of this user's voice-service server in the
  // `<UA>` tag beside the record (`SetUAMETA`); others fetch bulletins and
  // voice files from it.
  void SetUAMETA(const std::string& address);

  // Publishes this user's datalink (its channel 0..3 and public address) in
  // the `<UD>` tag beside the record (`SetUDMETA`); controllers' datalinks
  // are found through it.
  void SetUDMETA(int channel, const std::string& address);

  // The `<U2>` tag of a record, logged as the publisher sends it.
  std::string FormatMETABufferV2(const CVDATA& local);

  // Reads a remote client's record (`GetClientCVMETA`) and stores it; nothing
  // when its block does not decode or the host refuses.
  std::optional<RemoteStation> GetClientCVMETA(host::ClientId client, CRemoteStations& remotes,
                                               std::uint64_t stamp, bool log);

  // A "SET_META2" frame from the relay (`CommandSetMETA_2`).
  void CommandSetMETA_2(std::string_view frame, const CTS3ClientsBase& clients,
                        CRemoteStations& remotes, std::uint64_t stamp);

 private:
  void SendMETA_2(const CVDATA& local);
  // Replaces the block of `tag` beside the record with `block` (the whole
  // old text stays when its block cannot be cut out).
  void PublishBeside(const char* source, const char* tag, const std::string& block);

  CLog& log_;
  link::LinkModes& modes_;
  link::IFrameOut& out_;
  host::HostSession& session_;
  std::function<std::string()> relay_address_;
  std::mutex publish_mutex_;  // one read-modify-write of the metadata at a time
};

}  // namespace cv::station
