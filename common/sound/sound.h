// The suite's audio layer: sound output devices, sounds from WAV files,
// channels that play them with volume, pan, ear levels, rate and a high-pass
// unit, and microphone recording into a looping sound. Over SDL2 audio here;
// the operations and their results are what the callers rely on, so another
// audio library could stand behind the same class.
//
// Headless machines: with SDL_AUDIODRIVER=disk SDL writes the mixed output
// to the file SDL_DISKAUDIOFILE and records from SDL_DISKAUDIOFILEIN; with
// SDL_AUDIODRIVER=dummy nothing is heard. Without any output device Init
// fails with its error and the caller goes on without sound.
//
// Threads: every call may come from any thread; the device's audio callback
// mixes on SDL's audio thread and never waits on a lock held across slow
// work (control calls hold the mixer's lock only for a few copies).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cv::sound {

// The version of this header's operations (major << 16 | minor << 8 | patch).
inline constexpr unsigned kVersion = 0x010000;

// Result codes: 0 is success.
enum Result : int {
  kOk = 0,
  kErrNoDevice = 1,        // no output (or recording) device, or the index is out of range
  kErrDeviceFailed = 2,    // the device could not be opened
  kErrNotInitialized = 3,  // Init was not called or failed
  kErrFile = 4,            // the file is missing or unreadable
  kErrFormat = 5,          // the file is no sound we can read
  kErrInvalidHandle = 6,   // a sound, channel or unit that is not (or no longer) there
  kErrInvalidParam = 7,
  kErrChannelStolen = 8,   // the channel ended (played out or stopped)
  kErrTooManyChannels = 9,
};
// The published text of a result code ("the file is missing or unreadable").
const char* ErrorText(int code);

// Opaque handles; 0 is no handle. A channel handle stays valid until its
// channel is stopped or plays out; afterwards calls on it answer
// kErrChannelStolen (and IsPlaying answers false).
using SoundId = std::uint32_t;
using ChannelId = std::uint32_t;
using DspId = std::uint32_t;

enum class SoundMode { Once, Loop };

// The output devices, in device order, with their UTF-8 names.
std::vector<std::string> OutputDevices();
// The recording devices, in device order.
std::vector<std::string> RecordDevices();

struct SystemOptions {
  int max_channels = 32;
  int device_index = -1;    // into OutputDevices(); -1 the system's default device
  int sample_rate = 48000;  // of the mixer
  int buffer_frames = 480;  // the device period: 10 ms at 48 kHz
};

class System {
 public:
  System();
  ~System();  // Close()
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Opens the output device and starts mixing.
  int Init(const SystemOptions& options);
  void Close();
  bool Initialized() const;
  // The mixer's sample rate and channel count (2: left, right).
  int SampleRate() const;
  // The layer's version, for the log; callers built against this header
  // may compare it with kVersion.
  static unsigned Version();

  // A sound from a WAV file of any rate and channel count (converted to the
  // mixer's format once, at load), or an empty one of `length_ms` at the
  // mixer's rate, mono, for recording into.
  int CreateSound(const std::filesystem::path& file, SoundMode mode, SoundId* out);
  int CreateEmptySound(unsigned length_ms, SoundMode mode, SoundId* out);
  int SoundLength(SoundId sound, unsigned* length_ms) const;
  // Stops its channels first.
  int ReleaseSound(SoundId sound);

  // A channel for the sound; it starts paused when `paused`.
  int PlaySound(SoundId sound, bool paused, ChannelId* out);
  int SetPaused(ChannelId channel, bool paused);
  int GetPaused(ChannelId channel, bool* paused) const;
  int IsPlaying(ChannelId channel, bool* playing) const;
  int Stop(ChannelId channel);
  int SetPosition(ChannelId channel, unsigned position_ms);
  int GetPosition(ChannelId channel, unsigned* position_ms) const;
  // The playback rate in samples per second (the mixer's rate plays at pitch).
  int SetFrequency(ChannelId channel, float hz);
  int GetFrequency(ChannelId channel, float* hz) const;
  // Linear volume 0..1 (more amplifies).
  int SetVolume(ChannelId channel, float volume);
  // -1 left .. 0 centre .. +1 right.
  int SetPan(ChannelId channel, float pan);
  // Levels of the left and right outputs (the ear of a radio: 1,0 / 0,1 / 1,1).
  int SetMixLevelsOutput(ChannelId channel, float left, float right);

  // A high-pass unit: parameter 0 the cut-off in Hz, parameter 1 the
  // resonance (Q). Added to a channel, it filters what that channel plays.
  int CreateHighPass(DspId* out);
  int SetParameterFloat(DspId dsp, int index, float value);
  int SetBypass(DspId dsp, bool bypass);
  int AddDsp(ChannelId channel, DspId dsp);
  int RemoveDsp(ChannelId channel, DspId dsp);
  int ReleaseDsp(DspId dsp);

  // Recording from a recording device into a sound made by
  // CreateEmptySound, looping over it when `loop`.
  int RecordStart(int record_device, SoundId into, bool loop);
  // Where the next recorded sample will be written, in samples.
  int GetRecordPosition(int record_device, unsigned* position) const;
  int IsRecording(int record_device, bool* recording) const;
  int RecordStop(int record_device);

  // Pending operations take effect (kept for callers written against
  // libraries that need it; changes here apply at once).
  int Update();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::sound
