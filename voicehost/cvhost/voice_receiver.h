// The receiving end of voice in cvhost, on the connection's reader thread:
// one Opus decoder per talker (made at his first frame, dropped when he
// leaves), each decoded block queued for the audio thread's mixer.
//
// A frame that cannot be played (a corrupted or cut packet, a packet that
// is not one 20 ms block, a full queue) is dropped; the drops are reported
// through `report`, one line at most every kReportInterval, with the count
// of those not reported in between.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "plugin/host/host_api.h"
#include "voicehost/cvhost/opus_codec.h"
#include "voicehost/cvhost/voice_mixer.h"

namespace cv::voicehost {

class VoiceReceiver {
 public:
  static constexpr std::chrono::seconds kReportInterval{5};
  using Report = std::function<void(const std::string& line)>;

  VoiceReceiver(VoiceMixer& mixer, Report report);

  // Reader thread.
  void OnFrame(cv_client_t talker, std::uint16_t sequence, std::span<const std::uint8_t> packet);
  void Forget(cv_client_t talker);
  // Any thread: frames that come from now on are dropped without a word (the
  // audio thread is about to stop and would leave the queue full).
  void Close() { closed_.store(true); }

 private:
  struct Talker {
    VoiceDecoder decoder;
    std::optional<std::uint16_t> last_sequence;
  };
  void Drop(cv_client_t talker, std::uint16_t sequence, const std::string& why);

  VoiceMixer& mixer_;
  Report report_;
  std::atomic<bool> closed_{false};
  // The reader thread's own.
  std::map<cv_client_t, std::unique_ptr<Talker>> talkers_;
  DecodedBlock block_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::uint64_t unreported_ = 0;
};

}  // namespace cv::voicehost
