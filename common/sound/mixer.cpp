/*
 * Implements the mixer as three slot tables (sounds, channels, high-pass units) plus fixed
 * recording lanes. Slots are addressed by handles that carry the slot's index and a generation, so
 * a handle to a freed or reused slot is rejected. Channels and units are linked both ways: each
 * channel keeps an ordered chain of unit indices, and each unit keeps the index of its channel.
 * Ending a channel or releasing a unit undoes both sides. `Mix` walks the channels in blocks:
 * `Render` resamples a channel's sound into `scratch_` and runs it through its chain, then the
 * block is added to the stereo output with the channel's gains. Releasing a sound first stops
 * every channel and lane that refers to it.
 */
#include "common/sound/mixer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace cv::sound {
namespace {

// A handle: the slot's generation above, its index + 1 in the low 12 bits,
// so 0 is never a handle and a reused slot gives a new handle.
constexpr std::uint32_t kIndexBits = 12;
// 0xFFF. Index + 1 must fit here, so at most 4095 slots per table, the value of kMaxChannels,
// kMaxSounds and kMaxDsps.
constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
// The 20 bits left above the index.
constexpr std::uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;

// Example: index 2, generation 3 gives (3 << 12) | 3 = 12291.
std::uint32_t MakeHandle(std::uint32_t index, std::uint32_t generation) {
  return (generation << kIndexBits) | (index + 1);
}
// Wraps from 0xFFFFF back to 1, skipping 0. A slot therefore never reuses generation 0, which it
// holds only before its first use.
std::uint32_t NextGeneration(std::uint32_t generation) {
  const std::uint32_t next = (generation + 1) & kGenerationMask;
  return next == 0 ? 1 : next;
}
// Checks only the index part. Comparing the generation is left to the callers. Example: 12291
// splits into index 2 and generation 3. A handle whose index is past the table fails here.
bool SplitHandle(std::uint32_t handle, std::size_t table_size, std::uint32_t* index, std::uint32_t* generation) {
  if ((handle & kIndexMask) == 0) return false;
  *index = (handle & kIndexMask) - 1;
  *generation = handle >> kIndexBits;
  return *index < table_size;
}

// False for NaN and the infinities, which the setters below reject.
bool Finite(float v) { return std::isfinite(v); }

}  // namespace

// ---- HighPass ---------------------------------------------------------------

void HighPass::Set(double cutoff_hz, double q, int sample_rate) {
  // Cookbook high-pass coefficients, all divided by a0 so the recurrence in Process needs no a0.
  const double nyquist = sample_rate / 2.0;
  // Example: at 44100 Hz the ceiling is 22050 × 0.98 = 21609 Hz, so the largest allowed cutoff of
  // 22000 Hz is held at 21609 Hz.
  const double f = std::clamp(cutoff_hz, 1.0, nyquist * 0.98);
  const double w0 = 2 * std::numbers::pi * f / sample_rate;
  const double cos_w0 = std::cos(w0);
  // q must be positive. SetParameterFloat keeps it within kMinResonance..kMaxResonance.
  const double alpha = std::sin(w0) / (2 * q);
  const double a0 = 1 + alpha;
  b0_ = (1 + cos_w0) / 2 / a0;
  b1_ = -(1 + cos_w0) / a0;
  // A high-pass has equal outer feed-forward coefficients.
  b2_ = b0_;
  a1_ = -2 * cos_w0 / a0;
  a2_ = (1 - alpha) / a0;
}

// Transposed direct form II. The two state values are kept in locals for the loop and stored back
// afterwards, so the next block continues the same signal without a click.
void HighPass::Process(std::span<float> block) {
  double z1 = z1_, z2 = z2_;
  for (float& sample : block) {
    const double x = sample;
    const double y = b0_ * x + z1;
    z1 = b1_ * x - a1_ * y + z2;
    z2 = b2_ * x - a2_ * y;
    sample = static_cast<float>(y);
  }
  // A filter fed silence decays towards denormal numbers, which are slow on
  // most processors; far below audibility the state is simply zero.
  constexpr double kTiny = 1e-15;
  if (std::abs(z1) < kTiny && std::abs(z2) < kTiny) z1 = z2 = 0;
  z1_ = z1;
  z2_ = z2;
}

// Clears only the history. The coefficients stay.
void HighPass::Reset() { z1_ = z2_ = 0; }

// ---- Mixer: tables ----------------------------------------------------------

Mixer::Mixer(int sample_rate, int max_channels)
    : rate_(sample_rate), channels_(static_cast<std::size_t>(max_channels)) {}

// A stale or malformed sound handle both give kErrInvalidHandle.
int Mixer::FindSound(SoundId id, std::uint32_t* index) const {
  std::uint32_t generation = 0;
  if (!SplitHandle(id, sounds_.size(), index, &generation)) return kErrInvalidHandle;
  const SoundSlot& slot = sounds_[*index];
  return slot.used && slot.generation == generation ? kOk : kErrInvalidHandle;
}

int Mixer::FindChannel(ChannelId id, std::uint32_t* index) const {
  std::uint32_t generation = 0;
  if (!SplitHandle(id, channels_.size(), index, &generation)) return kErrInvalidHandle;
  const Channel& c = channels_[*index];
  // Unlike sounds and units, a channel whose handle is well formed but stale reports
  // kErrChannelStolen: the channel ended, or its slot was reused by a later Play.
  return c.used && c.generation == generation ? kOk : kErrChannelStolen;
}

int Mixer::FindDsp(DspId id, std::uint32_t* index) const {
  std::uint32_t generation = 0;
  if (!SplitHandle(id, dsps_.size(), index, &generation)) return kErrInvalidHandle;
  const Dsp& d = dsps_[*index];
  return d.used && d.generation == generation ? kOk : kErrInvalidHandle;
}

// Empty samples are refused, so every sound has at least one sample; Record's wrap loop needs that
// to make progress. The first free slot is reused; otherwise the table grows to kMaxSounds, beyond
// which the call fails with kErrInvalidParam.
int Mixer::AddSound(std::vector<float> samples, SoundMode mode, SoundId* out) {
  if (!out || samples.empty()) return kErrInvalidParam;
  auto free_slot = std::find_if(sounds_.begin(), sounds_.end(), [](const SoundSlot& s) { return !s.used; });
  if (free_slot == sounds_.end()) {
    if (sounds_.size() >= kMaxSounds) return kErrInvalidParam;
    sounds_.emplace_back();
    free_slot = sounds_.end() - 1;
  }
  free_slot->samples = std::move(samples);
  free_slot->mode = mode;
  // A new generation, so handles held for the slot's previous sound no longer match.
  free_slot->generation = NextGeneration(free_slot->generation);
  free_slot->used = true;
  *out = MakeHandle(static_cast<std::uint32_t>(free_slot - sounds_.begin()), free_slot->generation);
  return kOk;
}

// Channels and lanes refer to sounds by index, so they are stopped before the slot is emptied;
// otherwise they would go on reading or writing it.
int Mixer::ReleaseSound(SoundId sound, std::vector<float>* storage) {
  std::uint32_t index = 0;
  if (const int r = FindSound(sound, &index); r != kOk) return r;
  for (std::uint32_t c = 0; c < channels_.size(); ++c)
    if (channels_[c].used && channels_[c].sound == index) EndChannel(c);
  for (Lane& lane : lanes_)
    if (lane.active && lane.sound == index) lane.active = false;
  SoundSlot& slot = sounds_[index];
  if (storage) *storage = std::move(slot.samples);
  // Without `storage` the samples are freed here. With it, the moved-from vector is cleared to be
  // sure the slot holds none.
  slot.samples = {};
  slot.used = false;
  return kOk;
}

// Truncates: 48000 samples at 44100 Hz give 48000000 / 44100 = 1088 ms.
int Mixer::SoundLength(SoundId sound, unsigned* length_ms) const {
  std::uint32_t index = 0;
  if (const int r = FindSound(sound, &index); r != kOk) return r;
  if (!length_ms) return kErrInvalidParam;
  *length_ms = static_cast<unsigned>(sounds_[index].samples.size() * 1000 / static_cast<std::size_t>(rate_));
  return kOk;
}

// The span points into the slot's vector and is valid only until the sound is released.
std::span<const float> Mixer::SoundSamples(SoundId sound) const {
  std::uint32_t index = 0;
  if (FindSound(sound, &index) != kOk) return {};
  return sounds_[index].samples;
}

// The first free channel is taken. When all are in use the call fails; no playing channel is ended
// to make room.
int Mixer::Play(SoundId sound, bool paused, ChannelId* out) {
  std::uint32_t sound_index = 0;
  if (const int r = FindSound(sound, &sound_index); r != kOk) return r;
  if (!out) return kErrInvalidParam;
  auto free_channel = std::find_if(channels_.begin(), channels_.end(), [](const Channel& c) { return !c.used; });
  if (free_channel == channels_.end()) return kErrTooManyChannels;
  Channel& c = *free_channel;
  // Taken before the reset below, because Channel{} sets the generation back to 0.
  const std::uint32_t generation = NextGeneration(c.generation);
  // Clears position, pitch, gains and the unit chain left from the slot's previous use.
  c = Channel{};
  c.used = true;
  c.generation = generation;
  c.sound = sound_index;
  c.paused = paused;
  // The loop flag is fixed when play starts; the sound's mode is not read again.
  c.loop = sounds_[sound_index].mode == SoundMode::Loop;
  *out = MakeHandle(static_cast<std::uint32_t>(free_channel - channels_.begin()), generation);
  return kOk;
}

// Units on the channel are unlinked but stay allocated and can be added to another channel. The
// generation is bumped only at the slot's next Play, so until then old handles report
// kErrChannelStolen.
void Mixer::EndChannel(std::uint32_t index) {
  Channel& c = channels_[index];
  for (int i = 0; i < c.dsp_count; ++i) dsps_[c.dsps[static_cast<std::size_t>(i)]].channel = -1;
  c.dsp_count = 0;
  c.used = false;
}

int Mixer::SetPaused(ChannelId channel, bool paused) {
  return OnChannel(channel, [&](Channel& c) {
    c.paused = paused;
    return kOk;
  });
}

// The handle is checked before the pointer, so a stale channel reports its own code even when
// `paused` is null.
int Mixer::GetPaused(ChannelId channel, bool* paused) const {
  return OnChannel(channel, [&](const Channel& c) {
    if (!paused) return kErrInvalidParam;
    *paused = c.paused;
    return kOk;
  });
}

// Writes false on every failure, stale handles included, and still returns the code. A paused
// channel counts as playing.
int Mixer::IsPlaying(ChannelId channel, bool* playing) const {
  if (!playing) return kErrInvalidParam;
  std::uint32_t i = 0;
  const int r = FindChannel(channel, &i);
  *playing = r == kOk;
  return r;
}

int Mixer::Stop(ChannelId channel) {
  std::uint32_t i = 0;
  if (const int r = FindChannel(channel, &i); r != kOk) return r;
  EndChannel(i);
  return kOk;
}

// Truncates: 1500 ms at 48000 Hz is frame 72000. A frame at or past the end is refused. Any
// fractional position is dropped.
int Mixer::SetPosition(ChannelId channel, unsigned position_ms) {
  return OnChannel(channel, [&](Channel& c) {
    const auto frame = static_cast<std::size_t>(position_ms) * static_cast<std::size_t>(rate_) / 1000;
    if (frame >= sounds_[c.sound].samples.size()) return kErrInvalidParam;
    c.position = static_cast<double>(frame);
    return kOk;
  });
}

// Truncates: 72000.5 frames at 48000 Hz give 1500 ms.
int Mixer::GetPosition(ChannelId channel, unsigned* position_ms) const {
  return OnChannel(channel, [&](const Channel& c) {
    if (!position_ms) return kErrInvalidParam;
    *position_ms = static_cast<unsigned>(c.position * 1000.0 / rate_);
    return kOk;
  });
}

int Mixer::SetFrequency(ChannelId channel, float hz) {
  return OnChannel(channel, [&](Channel& c) {
    // Up to 16 times the mixer's rate; no reverse play.
    if (!Finite(hz) || hz <= 0 || hz > 16.0f * static_cast<float>(rate_)) return kErrInvalidParam;
    // Example: 96000 Hz at a 48000 Hz mixer gives step 2, one octave up.
    c.step = static_cast<double>(hz) / rate_;
    return kOk;
  });
}

int Mixer::GetFrequency(ChannelId channel, float* hz) const {
  return OnChannel(channel, [&](const Channel& c) {
    if (!hz) return kErrInvalidParam;
    *hz = static_cast<float>(c.step * rate_);
    return kOk;
  });
}

int Mixer::SetVolume(ChannelId channel, float volume) {
  return OnChannel(channel, [&](Channel& c) {
    // No upper bound; Mix clips only the final sum.
    if (!Finite(volume) || volume < 0) return kErrInvalidParam;
    c.volume = volume;
    return kOk;
  });
}

int Mixer::SetPan(ChannelId channel, float pan) {
  return OnChannel(channel, [&](Channel& c) {
    if (!Finite(pan) || pan < -1 || pan > 1) return kErrInvalidParam;
    c.pan = pan;
    return kOk;
  });
}

// Per-ear gains that Mix multiplies with the volume and the pan factors.
int Mixer::SetMixLevelsOutput(ChannelId channel, float left, float right) {
  return OnChannel(channel, [&](Channel& c) {
    if (!Finite(left) || !Finite(right) || left < 0 || right < 0) return kErrInvalidParam;
    c.left = left;
    c.right = right;
    return kOk;
  });
}

// Paused channels count as active.
int Mixer::ActiveChannels() const {
  return static_cast<int>(std::count_if(channels_.begin(), channels_.end(), [](const Channel& c) { return c.used; }));
}

// ---- Mixer: high-pass units -------------------------------------------------

int Mixer::CreateHighPass(DspId* out) {
  // Slot reuse and the kMaxDsps limit work as in AddSound.
  if (!out) return kErrInvalidParam;
  auto free_dsp = std::find_if(dsps_.begin(), dsps_.end(), [](const Dsp& d) { return !d.used; });
  if (free_dsp == dsps_.end()) {
    if (dsps_.size() >= kMaxDsps) return kErrInvalidParam;
    dsps_.emplace_back();
    free_dsp = dsps_.end() - 1;
  }
  // Taken before the reset, which would zero it.
  const std::uint32_t generation = NextGeneration(free_dsp->generation);
  *free_dsp = Dsp{};
  free_dsp->used = true;
  free_dsp->generation = generation;
  // Coefficients for the default 5000 Hz cutoff and Q of 1, so a new unit filters before any
  // parameter is set.
  free_dsp->filter.Set(free_dsp->cutoff, free_dsp->resonance, rate_);
  *out = MakeHandle(static_cast<std::uint32_t>(free_dsp - dsps_.begin()), generation);
  return kOk;
}

int Mixer::SetParameterFloat(DspId dsp, int index, float value) {
  std::uint32_t i = 0;
  if (const int r = FindDsp(dsp, &i); r != kOk) return r;
  Dsp& d = dsps_[i];
  // Checked first, because NaN fails both range comparisons below and would otherwise be accepted.
  if (!Finite(value)) return kErrInvalidParam;
  if (index == kHighPassCutoff) {
    if (value < kMinCutoffHz || value > kMaxCutoffHz) return kErrInvalidParam;
    d.cutoff = value;
  } else if (index == kHighPassResonance) {
    if (value < kMinResonance || value > kMaxResonance) return kErrInvalidParam;
    d.resonance = value;
  } else {
    return kErrInvalidParam;
  }
  // Both parameters are recomputed on each change. The filter history is kept, so a sweep does not
  // restart the filter.
  d.filter.Set(d.cutoff, d.resonance, rate_);
  return kOk;
}

// A bypassed unit stays in its chain; Render skips it, so its history stays frozen until the
// bypass ends.
int Mixer::SetBypass(DspId dsp, bool bypass) {
  std::uint32_t i = 0;
  if (const int r = FindDsp(dsp, &i); r != kOk) return r;
  dsps_[i].bypass = bypass;
  return kOk;
}

int Mixer::AddDsp(ChannelId channel, DspId dsp) {
  std::uint32_t c = 0, d = 0;
  if (const int r = FindChannel(channel, &c); r != kOk) return r;
  if (const int r = FindDsp(dsp, &d); r != kOk) return r;
  Channel& ch = channels_[c];
  // A unit already on any channel, this one included, is refused, as is a fifth unit on a full
  // chain.
  if (dsps_[d].channel != -1 || ch.dsp_count == kMaxDspsPerChannel) return kErrInvalidParam;
  ch.dsps[static_cast<std::size_t>(ch.dsp_count++)] = d;  // at the tail of the chain
  dsps_[d].channel = static_cast<int>(c);
  // Clears history left from the unit's previous channel.
  dsps_[d].filter.Reset();
  return kOk;
}

int Mixer::RemoveDsp(ChannelId channel, DspId dsp) {
  std::uint32_t c = 0, d = 0;
  if (const int r = FindChannel(channel, &c); r != kOk) return r;
  if (const int r = FindDsp(dsp, &d); r != kOk) return r;
  // Only the channel that holds the unit can remove it.
  if (dsps_[d].channel != static_cast<int>(c)) return kErrInvalidParam;
  Detach(d);
  return kOk;
}

// Needs the unit to be attached. The later entries shift down one place, so the chain keeps its
// order.
void Mixer::Detach(std::uint32_t d) {
  Channel& ch = channels_[static_cast<std::size_t>(dsps_[d].channel)];
  auto* end = ch.dsps.begin() + ch.dsp_count;
  auto* at = std::find(ch.dsps.begin(), end, d);
  std::copy(at + 1, end, at);
  --ch.dsp_count;
  dsps_[d].channel = -1;
}

// Detached first, so no chain keeps the index of a free slot.
int Mixer::ReleaseDsp(DspId dsp) {
  std::uint32_t d = 0;
  if (const int r = FindDsp(dsp, &d); r != kOk) return r;
  if (dsps_[d].channel >= 0) Detach(d);
  dsps_[d].used = false;
  return kOk;
}

// ---- Mixer: recording -------------------------------------------------------

int Mixer::BeginRecord(int lane, SoundId into, bool loop) {
  if (lane < 0 || lane >= kMaxRecordLanes) return kErrNoDevice;
  std::uint32_t index = 0;
  if (const int r = FindSound(into, &index); r != kOk) return r;
  Lane& l = lanes_[static_cast<std::size_t>(lane)];
  // Starts at sample 0 and replaces whatever the lane did before.
  l = Lane{true, loop, index, 0};
  return kOk;
}

// A bad lane or an idle lane drops the samples without a report, since this runs on the capture
// thread.
void Mixer::Record(int lane, std::span<const float> mono) {
  if (lane < 0 || lane >= kMaxRecordLanes) return;
  Lane& l = lanes_[static_cast<std::size_t>(lane)];
  if (!l.active) return;
  std::vector<float>& into = sounds_[l.sound].samples;
  while (!mono.empty()) {
    // Example: a 1000-sample sound at position 900 gets 250 samples. 100 are copied, then a
    // looping lane wraps, copies 150 and ends at 150. A lane that does not loop ends after the 100
    // and drops the other 150.
    const std::size_t n = std::min(mono.size(), into.size() - l.position);
    std::copy_n(mono.begin(), n, into.begin() + static_cast<std::ptrdiff_t>(l.position));
    mono = mono.subspan(n);
    l.position += n;
    if (l.position == into.size()) {
      if (!l.loop) {
        l.active = false;
        return;
      }
      l.position = 0;
    }
  }
}

int Mixer::EndRecord(int lane) {
  if (lane < 0 || lane >= kMaxRecordLanes) return kErrNoDevice;
  // The position is kept, so RecordPosition still reports where the recording stopped.
  lanes_[static_cast<std::size_t>(lane)].active = false;
  return kOk;
}

int Mixer::RecordPosition(int lane, unsigned* position) const {
  if (lane < 0 || lane >= kMaxRecordLanes) return kErrNoDevice;
  if (!position) return kErrInvalidParam;
  *position = static_cast<unsigned>(lanes_[static_cast<std::size_t>(lane)].position);
  return kOk;
}

bool Mixer::Recording(int lane) const {
  return lane >= 0 && lane < kMaxRecordLanes && lanes_[static_cast<std::size_t>(lane)].active;
}

// ---- Mixer: mixing ----------------------------------------------------------

bool Mixer::Render(Channel& c, std::size_t frames) {
  const std::vector<float>& sound = sounds_[c.sound].samples;
  const float* s = sound.data();
  const std::size_t length = sound.size();
  const double end = static_cast<double>(length);
  // A pass off pitch may stop past the end (at three times the pitch, one
  // frame beyond): a loop goes on from where that wraps to.
  double pos = c.position >= end && c.loop ? std::fmod(c.position, end) : c.position;
  std::size_t i = 0;
  bool alive = pos < end;
  if (alive && c.step == 1.0 && pos == std::floor(pos)) {
    // At pitch and on a sample: straight copies.
    auto at = static_cast<std::size_t>(pos);
    while (i < frames) {
      // Copies up to the block's end or the sound's end, whichever is nearer. A looping sound
      // shorter than the block is copied several times.
      const std::size_t n = std::min(frames - i, length - at);
      std::copy_n(s + at, n, scratch_.begin() + static_cast<std::ptrdiff_t>(i));
      i += n;
      at += n;
      if (at == length) {
        if (!c.loop) {
          alive = false;
          break;
        }
        at = 0;
      }
    }
    pos = static_cast<double>(at);
  } else if (alive) {
    for (; i < frames; ++i) {
      if (pos >= end) {
        if (!c.loop) {
          alive = false;
          break;
        }
        pos = std::fmod(pos, end);
      }
      // Example: pos 10.25 takes s[10] and s[11] and gives s[10] + 0.25 × (s[11] − s[10]).
      const auto i0 = static_cast<std::size_t>(pos);
      const auto frac = static_cast<float>(pos - static_cast<double>(i0));
      const float a = s[i0];
      // Past the last sample a loop interpolates towards the first sample, and a sound that ends
      // interpolates towards silence.
      const float b = i0 + 1 < length ? s[i0 + 1] : (c.loop ? s[0] : 0.0f);
      scratch_[i] = a + (b - a) * frac;
      pos += c.step;
    }
    // A loop stores its position folded back into the sound. A sound that ends is dead even when
    // this block reached the end exactly.
    if (pos >= end) {
      if (c.loop)
        pos = std::fmod(pos, end);
      else
        alive = false;
    }
  }
  // Zeroes the part of the block after the sound ended, so Mix adds silence there.
  std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(i), scratch_.begin() + static_cast<std::ptrdiff_t>(frames),
            0.0f);
  c.position = pos;
  // Units run in chain order, each filtering the scratch block in place.
  for (int k = 0; k < c.dsp_count; ++k) {
    Dsp& d = dsps_[c.dsps[static_cast<std::size_t>(k)]];
    if (!d.bypass) d.filter.Process(std::span(scratch_.data(), frames));
  }
  return alive;
}

void Mixer::Mix(std::span<float> out) {
  // Zeroed first because channels are summed into the buffer. An odd trailing float is left at 0.
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t total = out.size() / 2;
  for (std::size_t done = 0; done < total;) {
    // Blocks of at most kBlockFrames, the size of scratch_.
    const std::size_t frames = std::min(kBlockFrames, total - done);
    float* block = out.data() + 2 * done;
    for (std::uint32_t index = 0; index < channels_.size(); ++index) {
      Channel& c = channels_[index];
      if (!c.used || c.paused) continue;
      const bool alive = Render(c, frames);
      // Linear balance: pan −1 gives the left factor min(1, 2) = 1 and the right factor 0. Pan 0.5
      // gives left 0.5, right 1.
      const float gain_left = c.volume * c.left * std::min(1.0f, 1.0f - c.pan);
      const float gain_right = c.volume * c.right * std::min(1.0f, 1.0f + c.pan);
      for (std::size_t f = 0; f < frames; ++f) {
        block[2 * f] += scratch_[f] * gain_left;
        block[2 * f + 1] += scratch_[f] * gain_right;
      }
      // Ended only after its last block is mixed in, which also frees its units.
      if (!alive) EndChannel(index);
    }
    done += frames;
  }
  // Hard clip of the sum, since volumes have no upper bound.
  for (float& sample : out) sample = std::clamp(sample, -1.0f, 1.0f);
}

}  // namespace cv::sound
