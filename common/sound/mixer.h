// The mixing core of the audio layer, with no device behind it: a table of
// sounds, channels that play them and high-pass units, and the recording
// lanes that write into sounds. `Mix` renders any number of stereo frames
// into a buffer; the device's audio callback calls it, and so do the tests
// and the benchmark, without a device.
//
// Sounds are mono float samples at the mixer's rate (files are converted
// once, at load). A channel places its mono sound on the left and right
// outputs by its ear levels and pan.
//
// Not thread-safe by itself: the System guards it with one mutex, which the
// audio callbacks take around `Mix` and `Record` and the control calls take
// for their few copies. `Mix` and `Record` never allocate and never wait.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/sound/sound.h"

namespace cv::sound {

// The high-pass unit's parameters and their defaults.
inline constexpr int kHighPassCutoff = 0;     // Hz
inline constexpr int kHighPassResonance = 1;  // Q
inline constexpr float kDefaultCutoffHz = 5000.0f;
inline constexpr float kDefaultResonance = 1.0f;
inline constexpr float kMinCutoffHz = 1.0f;
inline constexpr float kMaxCutoffHz = 22000.0f;
inline constexpr float kMinResonance = 0.1f;
inline constexpr float kMaxResonance = 10.0f;

// A second-order high-pass filter (the audio cookbook's form, direct form II
// transposed). A cut-off at or above Nyquist is held just below it.
class HighPass {
 public:
  HighPass() = default;
  void Set(double cutoff_hz, double q, int sample_rate);
  void Process(std::span<float> block);
  void Reset();

 private:
  double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  double z1_ = 0, z2_ = 0;
};

class Mixer {
 public:
  // Frames rendered per pass; a longer Mix is done in passes of this size.
  static constexpr std::size_t kBlockFrames = 256;
  static constexpr int kMaxDspsPerChannel = 4;
  static constexpr int kMaxRecordLanes = 8;
  static constexpr int kMaxChannels = 4095;
  static constexpr std::size_t kMaxSounds = 4095;
  static constexpr std::size_t kMaxDsps = 4095;

  // `max_channels` in 1..kMaxChannels, `sample_rate` positive; the caller
  // checks them. All channel state is allocated here.
  Mixer(int sample_rate, int max_channels);

  int SampleRate() const { return rate_; }

  // Sounds. Adding takes the samples over; releasing stops the channels and
  // the recordings of the sound and hands the samples back through
  // `storage`, so the caller can free them outside its lock.
  int AddSound(std::vector<float> samples, SoundMode mode, SoundId* out);
  int ReleaseSound(SoundId sound, std::vector<float>* storage);
  int SoundLength(SoundId sound, unsigned* length_ms) const;
  // The samples of a sound (nothing for a bad handle): for tests and tools.
  std::span<const float> SoundSamples(SoundId sound) const;

  // Channels: as System's operations of the same names.
  int Play(SoundId sound, bool paused, ChannelId* out);
  int SetPaused(ChannelId channel, bool paused);
  int GetPaused(ChannelId channel, bool* paused) const;
  int IsPlaying(ChannelId channel, bool* playing) const;
  int Stop(ChannelId channel);
  int SetPosition(ChannelId channel, unsigned position_ms);
  int GetPosition(ChannelId channel, unsigned* position_ms) const;
  int SetFrequency(ChannelId channel, float hz);
  int GetFrequency(ChannelId channel, float* hz) const;
  int SetVolume(ChannelId channel, float volume);
  int SetPan(ChannelId channel, float pan);
  int SetMixLevelsOutput(ChannelId channel, float left, float right);
  int ActiveChannels() const;

  // High-pass units. A unit filters at most one channel at a time; it is
  // free again when its channel ends or it is removed.
  int CreateHighPass(DspId* out);
  int SetParameterFloat(DspId dsp, int index, float value);
  int SetBypass(DspId dsp, bool bypass);
  int AddDsp(ChannelId channel, DspId dsp);
  int RemoveDsp(ChannelId channel, DspId dsp);
  int ReleaseDsp(DspId dsp);

  // Recording lanes (one per recording device). Record writes mono samples
  // at the lane's position, wrapping when the lane loops and ending at the
  // sound's end when it does not. Called on the capture device's thread.
  int BeginRecord(int lane, SoundId into, bool loop);
  void Record(int lane, std::span<const float> mono);
  int EndRecord(int lane);
  // The next sample the lane writes, in samples into its sound.
  int RecordPosition(int lane, unsigned* position) const;
  bool Recording(int lane) const;

  // Renders interleaved stereo frames (left, right) into `out`, whose size
  // is twice the frame count. Called on the audio thread.
  void Mix(std::span<float> out);

 private:
  struct SoundSlot {
    std::vector<float> samples;
    SoundMode mode = SoundMode::Once;
    std::uint32_t generation = 0;
    bool used = false;
  };
  struct Channel {
    bool used = false;
    std::uint32_t generation = 0;
    std::uint32_t sound = 0;  // index into sounds_
    bool paused = false;
    bool loop = false;
    double position = 0;  // in frames of the sound, fractional
    double step = 1;      // frames of the sound per output frame
    float volume = 1, pan = 0, left = 1, right = 1;
    std::array<std::uint32_t, kMaxDspsPerChannel> dsps{};  // indices into dsps_
    int dsp_count = 0;
  };
  struct Dsp {
    bool used = false;
    std::uint32_t generation = 0;
    HighPass filter;
    float cutoff = kDefaultCutoffHz;
    float resonance = kDefaultResonance;
    bool bypass = false;
    int channel = -1;  // the channel it filters, or -1
  };
  struct Lane {
    bool active = false;
    bool loop = false;
    std::uint32_t sound = 0;
    std::size_t position = 0;
  };

  int FindSound(SoundId id, std::uint32_t* index) const;
  int FindChannel(ChannelId id, std::uint32_t* index) const;
  int FindDsp(DspId id, std::uint32_t* index) const;
  // Runs `f` on the channel when the handle is good; else its result code.
  template <class F>
  int OnChannel(ChannelId id, F&& f) {
    std::uint32_t index = 0;
    const int r = FindChannel(id, &index);
    return r == kOk ? f(channels_[index]) : r;
  }
  template <class F>
  int OnChannel(ChannelId id, F&& f) const {
    std::uint32_t index = 0;
    const int r = FindChannel(id, &index);
    return r == kOk ? f(channels_[index]) : r;
  }
  void EndChannel(std::uint32_t index);
  // Takes unit `d` out of the chain of the channel it filters.
  void Detach(std::uint32_t d);
  // Renders `frames` of one channel into scratch_; false when it played out.
  bool Render(Channel& channel, std::size_t frames);

  int rate_;
  std::vector<SoundSlot> sounds_;
  std::vector<Channel> channels_;
  std::vector<Dsp> dsps_;
  std::array<Lane, kMaxRecordLanes> lanes_{};
  std::array<float, kBlockFrames> scratch_{};
};

}  // namespace cv::sound
