/*
 * Takes Opus frames from the connection's reader thread and hands decoded blocks to the mixer.
 * Each talker gets a decoder on his first frame, kept until Forget. OnFrame decodes into the one
 * reused block_ and pushes it to the mixer's queue. Every frame that fails along the way goes to
 * Drop, which rate-limits the report lines.
 */
#include "voicehost/cvhost/voice_receiver.h"

#include <exception>

namespace cv::voicehost {

VoiceReceiver::VoiceReceiver(VoiceMixer& mixer, Report report)
    : mixer_(mixer), report_(std::move(report)) {}

void VoiceReceiver::OnFrame(cv_client_t talker, std::uint16_t sequence,
                            std::span<const std::uint8_t> packet) {
  if (closed_.load()) return;
  // operator[] inserts an empty entry for an unknown talker; if making its decoder throws, the
  // catch removes that entry again, so the next frame retries.
  std::unique_ptr<Talker>& t = talkers_[talker];
  if (!t) {
    try {
      t = std::make_unique<Talker>();
    } catch (const std::exception& e) {
      talkers_.erase(talker);
      Drop(talker, sequence, std::string("no decoder: ") + e.what());
      return;
    }
  }
  // A new talk spurt, or blocks the talker kept back: the decoder starts
  // afresh rather than bridge a gap it knows nothing about.
  if (t->last_sequence && sequence != static_cast<std::uint16_t>(*t->last_sequence + 1))
    t->decoder.Reset();
  // Recorded even when the frame then fails to decode, so the next frame is judged against this
  // one. The cast above lets 0 follow 65535 without a reset.
  t->last_sequence = sequence;

  std::string why;
  if (!t->decoder.Decode(packet, block_.samples, why)) {
    Drop(talker, sequence, why);
    return;
  }
  block_.talker = talker;
  block_.sequence = sequence;
  if (!mixer_.Push(block_)) Drop(talker, sequence, "the audio thread is behind");
}

void VoiceReceiver::Forget(cv_client_t talker) { talkers_.erase(talker); }

void VoiceReceiver::Drop(cv_client_t talker, std::uint16_t sequence, const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  // The first drop is always reported, since no report has been made yet. Example: drops at 0 s, 1
  // s, 2 s and 6 s give a line at 0 s and a line at 6 s that ends "(and 2 more dropped since the
  // last report)".
  if (last_report_ && now - *last_report_ < kReportInterval) {
    ++unreported_;
    return;
  }
  std::string line = "dropped voice frame " + std::to_string(sequence) + " of client " +
                     std::to_string(talker) + ": " + why;
  if (unreported_ > 0)
    line += " (and " + std::to_string(unreported_) + " more dropped since the last report)";
  report_(line);
  last_report_ = now;
  unreported_ = 0;
}

}  // namespace cv::voicehost
