// cvhost's audio thread: the stand-in for a voice client's sound device. Every
// 20 ms, on absolute deadlines of the steady clock, it runs one mixer tick
// (the plugin's playback edits happen there, on this thread only) and, with
// an output file, appends the stereo block to it: silence while nobody talks,
// so the file's timeline is the station's.
//
// The file is written here, once per block after the mix, outside every
// sample loop: it is what this host has for a sound card. WavStreamWriter
// writes straight to the operating system and keeps the header current, so
// the file is playable even while cvhost runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/audio/wav_io.h"
#include "voicehost/cvhost/voice_mixer.h"

namespace cv::voicehost {

inline constexpr std::chrono::milliseconds kBlockDuration{20};

class AudioOutput {
 public:
  // A tick later than this behind its deadline (the process was stopped, the
  // machine stalled) moves the schedule on instead of catching up.
  static constexpr std::chrono::milliseconds kMaxLag{200};

  // Where each block goes besides the file (a sound device), on this thread.
  using Sink = std::function<void(const StereoBlock& block)>;

  // `file`, when given, is open (48 kHz, 2 channels) and is closed by Stop.
  AudioOutput(VoiceMixer& mixer, std::unique_ptr<audio::WavStreamWriter> file, Sink sink = {});
  ~AudioOutput() { Stop(); }
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  void Start();
  // Joins the thread and closes the file. Idempotent. Returns why the file
  // is incomplete, or an empty text when it is whole (or there is none).
  std::string Stop();

 private:
  void Loop(std::stop_token stop);

  VoiceMixer& mixer_;
  std::unique_ptr<audio::WavStreamWriter> file_;
  const Sink sink_;
  StereoBlock out_{};
  std::string file_error_;
  std::jthread thread_;
};

}  // namespace cv::voicehost
