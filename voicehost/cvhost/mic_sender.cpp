/*
 * Talk and the sender thread share a talking flag and a spurt counter under one mutex. Loop waits
 * on the condition variable for a new spurt, then sends block after block, releasing the lock for
 * each. sending_ together with notify_all lets Talk(false) wait out the block in flight.
 */
#include "voicehost/cvhost/mic_sender.h"

#include <algorithm>
#include <chrono>

#include "voicehost/protocol/wire.h"

namespace cv::voicehost {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBlockDuration{20};

MicSender::MicSender(std::vector<std::int16_t> samples, cv_connection_t connection,
                     CaptureHook hook, SendFrame send, EndOfFile on_end, VoiceTrace* trace,
                     LiveMic live)
    : samples_(std::move(samples)),
      connection_(connection),
      hook_(hook),
      send_(std::move(send)),
      on_end_(std::move(on_end)),
      trace_(trace),
      live_(std::move(live)) {
  frame_.reserve(wire::kHeaderBytes + 3 + wire::kMaxVoicePacketBytes);
}

void MicSender::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void MicSender::Talk(bool on) {
  std::unique_lock lock(mutex_);
  talking_ = on;
  if (on) ++spurt_;
  wake_.notify_all();
  if (!on) wake_.wait(lock, [&] { return !sending_; });
}

void MicSender::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void MicSender::Loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::uint64_t done_spurt = 0;  // the last spurt played to its end or stopped
  while (true) {
    // Only a spurt newer than done_spurt wakes the thread, so after the file's end it stays parked
    // even though talking_ is still true.
    wake_.wait(lock, stop, [&] { return talking_ && spurt_ != done_spurt; });
    if (stop.stop_requested()) return;
    const std::uint64_t spurt = spurt_;
    encoder_.Reset();
    // Deadlines count from the spurt's start, 20 ms apiece, so a slow block does not shift the
    // later ones: block k goes out at start + k × 20 ms.
    Clock::time_point deadline = Clock::now();
    std::uint16_t sequence = 0;
    std::size_t next = 0;
    // Blocks until the spurt ends: talk off, a new talk on, the file's end.
    while (talking_ && spurt_ == spurt) {
      sending_ = true;
      lock.unlock();
      SendBlock(next, sequence);
      lock.lock();
      sending_ = false;
      wake_.notify_all();
      next += kBlockSamples;
      ++sequence;
      if (!live_ && next >= samples_.size()) {
        if (spurt_ == spurt && talking_) {
          lock.unlock();
          // on_end runs with the lock released, and only if this spurt is still the one talking.
          if (on_end_) on_end_();
          lock.lock();
        }
        break;
      }
      deadline += kBlockDuration;
      if (wake_.wait_until(lock, stop, deadline, [&] { return !talking_ || spurt_ != spurt; }))
        break;
      if (stop.stop_requested()) return;
    }
    done_spurt = spurt;
  }
}

void MicSender::SendBlock(std::size_t first_sample, std::uint16_t sequence) {
  if (live_) {
    live_(block_, sequence == 0);
  } else {
    // A short last block is padded with zeros: a 1000-sample file sends 960 samples, then 40
    // samples and 920 zeros.
    const std::size_t n = std::min(kBlockSamples, samples_.size() - first_sample);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(first_sample), n, block_.begin());
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(n), block_.end(), std::int16_t{0});
  }

  const Clock::time_point captured = Clock::now();
  int edited = CV_VOICE_SEND;
  // The hook may clear CV_VOICE_SEND; the block is then neither encoded, traced nor sent, though
  // Loop still uses up its sequence number.
  if (hook_) hook_(connection_, block_.data(), static_cast<int>(kBlockSamples), 1, &edited);
  if (!(edited & CV_VOICE_SEND)) return;  // the plugin keeps this one back
  const std::span<const std::uint8_t> packet = encoder_.Encode(block_);
  if (!wire::EncodeVoice(sequence, packet, frame_)) return;
  if (trace_)
    trace_->Add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch()).count(),
        0, sequence);
  send_(frame_);
}

}  // namespace cv::voicehost
