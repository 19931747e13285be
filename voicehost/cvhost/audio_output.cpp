/*
 * Runs the voice mixer on a steady 20 ms schedule from its own thread. Start launches the loop,
 * and each tick mixes into `out_`, appends that block to the file and hands it to the sink. Stop
 * joins the thread before it closes the file, so no append can overlap the close.
 */
#include "voicehost/cvhost/audio_output.h"

namespace cv::voicehost {

using Clock = std::chrono::steady_clock;

AudioOutput::AudioOutput(VoiceMixer& mixer, std::unique_ptr<audio::WavStreamWriter> file,
                         Sink sink)
    : mixer_(mixer), file_(std::move(file)), sink_(std::move(sink)) {}

void AudioOutput::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

std::string AudioOutput::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (file_) {
    if (!file_->Close() && file_error_.empty())
      file_error_ =
          file_->Error().empty() ? "cannot finish " + file_->Path().string() : file_->Error();
    file_.reset();
  }
  return file_error_;
}

void AudioOutput::Loop(std::stop_token stop) {
  Clock::time_point deadline = Clock::now();
  while (!stop.stop_requested()) {
    std::this_thread::sleep_until(deadline);
    if (stop.stop_requested()) break;
    const Clock::time_point now = Clock::now();
    mixer_.Tick(
        out_, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    // A failed write ends the file's writing for good; Stop says why.
    if (file_ && !file_->Failed()) file_->Append(out_);
    if (sink_) sink_(out_);
    deadline += kBlockDuration;
    // After a stall, for example a 500 ms stop, the deadline jumps to now plus 20 ms instead of
    // running about 25 ticks back to back to catch up.
    if (now - deadline > kMaxLag) deadline = now + kBlockDuration;
  }
}

}  // namespace cv::voicehost
