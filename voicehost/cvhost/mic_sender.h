// cvhost's microphone: a sound file played into the voice path while the
// station talks. Its own thread (the capture side of the host's audio) takes
// the file 960 samples at a time, on absolute deadlines of the steady clock
// (one block every 20 ms from the talk's start), hands each block to the
// plugin's ts3plugin_onEditCapturedVoiceDataEvent with CV_VOICE_SEND set,
// and, unless the plugin cleared that flag, encodes it with Opus and sends
// it as a Voice frame numbered from 0 in the spurt.
//
// Each Talk(true) starts again from the start of the file. At its end the
// station stays talking, silent, until Talk(false); `on_end` is told once.
// Talk(false) returns once no block is on its way, so that nothing follows
// the talk-off request on the wire.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "plugin/host/host_api.h"
#include "voicehost/cvhost/opus_codec.h"
#include "voicehost/cvhost/voice_mixer.h"

namespace cv::voicehost {

using CaptureHook = void (*)(cv_connection_t connection, short* samples, int sample_count,
                             int channels, int* edited);

class MicSender {
 public:
  // Sends one whole encoded frame; called on the sender's thread.
  using SendFrame = std::function<void(std::span<const std::uint8_t> frame)>;
  using EndOfFile = std::function<void()>;
  // A live microphone instead of the file: fills each block (first = true
  // at a talk's start); it never ends.
  using LiveMic = std::function<void(VoiceBlock& block, bool first)>;

  // `hook` may be null. `trace`, when given, receives each sent block's
  // capture time (talker 0).
  MicSender(std::vector<std::int16_t> samples, cv_connection_t connection, CaptureHook hook,
            SendFrame send, EndOfFile on_end, VoiceTrace* trace = nullptr, LiveMic live = {});
  ~MicSender() { Stop(); }
  MicSender(const MicSender&) = delete;
  MicSender& operator=(const MicSender&) = delete;

  void Start();
  void Talk(bool on);
  // Joins the thread; nothing is captured or sent after it returns.
  void Stop();

 private:
  void Loop(std::stop_token stop);
  // One block: the plugin's edit, then encoding and sending.
  void SendBlock(std::size_t first_sample, std::uint16_t sequence);

  const std::vector<std::int16_t> samples_;
  const cv_connection_t connection_;
  const CaptureHook hook_;
  const SendFrame send_;
  const EndOfFile on_end_;
  VoiceTrace* const trace_;
  const LiveMic live_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool talking_ = false;
  std::uint64_t spurt_ = 0;  // one more at each Talk(true)
  bool sending_ = false;     // a block is between the file and the wire

  // The thread's own.
  VoiceEncoder encoder_;
  VoiceBlock block_{};
  std::vector<std::uint8_t> frame_;
  std::jthread thread_;
};

}  // namespace cv::voicehost
