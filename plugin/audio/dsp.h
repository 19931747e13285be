// The building blocks of the radio voice: a biquad filter, the two pink noise
// generators, the gains, the modulation garble, the encryption scrambler, the
// filter stage and the instructor's forced quality.
//
// Pure functions over spans of signed 16-bit mono samples at 48000 Hz and
// explicit state passed by the caller. Nothing here allocates, locks, logs or
// reads a clock, so every function may run on the host's audio thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace cv::audio {

inline constexpr double kSampleRate = 48000.0;

// ---- biquad ---------------------------------------------------------------

// Types 0..6, in the order the filter presets number them.
enum class BiquadType : int {
  LowPass = 0,
  HighPass = 1,
  BandPass = 2,
  Notch = 3,
  Peak = 4,
  LowShelf = 5,
  HighShelf = 6,
};

// A second-order section in transposed direct form II. a0..a2 weigh the
// input, b1 and b2 the output (the denominator's leading 1 is implied).
// The usual bilinear designs with the cut-off pre-warped (K = tan(pi x fc)),
// so each form meets its nominal gain exactly at the cut-off: Q for the
// low- and high-pass, 1 for the band-pass, 0 for the notch, the peak gain for
// the peak. The shelves have a fixed Butterworth slope and ignore Q.
class Biquad {
 public:
  // Samples beyond this after the output sum are clipped before they feed
  // the state, so a wild input cannot wind the filter up.
  static constexpr double kOutputLimit = 32760.0;

  Biquad() = default;

  // `cutoff_fraction`: the cut-off (or centre) frequency over the sample
  // rate, 0 < f < 0.5. `peak_gain_db` counts for the peak and shelves only.
  // Clears the state.
  void Set(BiquadType type, double cutoff_fraction, double q, double peak_gain_db);

  // One sample through the filter.
  double Process(double x) {
    double out = x * a0_ + z1_;
    out = std::clamp(out, -kOutputLimit, kOutputLimit);
    z1_ = x * a1_ + z2_ - b1_ * out;
    z2_ = x * a2_ - b2_ * out;
    return out;
  }

  void Reset() { z1_ = z2_ = 0.0; }

  BiquadType type() const { return type_; }
  double cutoff_fraction() const { return fc_; }
  double cutoff_hz() const { return fc_ * kSampleRate; }
  double q() const { return q_; }
  double peak_gain_db() const { return peak_gain_db_; }
  double a0() const { return a0_; }
  double a1() const { return a1_; }
  double a2() const { return a2_; }
  double b1() const { return b1_; }
  double b2() const { return b2_; }

 private:
  BiquadType type_ = BiquadType::LowPass;
  // A pass-through until Set is called.
  double a0_ = 1.0, a1_ = 0.0, a2_ = 0.0, b1_ = 0.0, b2_ = 0.0;
  double fc_ = 0.5, q_ = 0.707, peak_gain_db_ = 0.0;
  double z1_ = 0.0, z2_ = 0.0;
};

// The receiving filter for a talker: a high-pass whose cut-off and Q follow
// the talker's altitude type (his role), the receiving modulation and the
// band. `level` is the voice effect level setting. Clears the state.
//   types 1, 2, 101: Q = level + 1.4,   4000 Hz
//   types 200, 500:  Q = level + 0.707, 1500 Hz
//   any other:       Q = level + 1.0,   2750 Hz
//   modulation 'F':  Q / 1.414
//   below 200, 100 and 30 MHz: the cut-off x 1.0707 at each step
void PresetFilterByCVtype(Biquad& filter, int alt_type, double freq_mhz, char modulation,
                          double level);

// ---- random source and pink noise -----------------------------------------

// A linear congruential generator whose high bits are used: the noise only
// has to sound random, and the C library's rand() is both slow and shared by
// every thread of the process.
class FastRandom {
 public:
  explicit FastRandom(std::uint32_t seed = 0x9E3779B9u) : s_(seed) {}
  std::uint32_t Next() {
    s_ = s_ * 1664525u + 1013904223u;
    return s_;
  }
  // Uniform in 0..range-1 by a multiply and a shift (no division).
  std::uint32_t Below(std::uint32_t range) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(Next()) * range) >> 32);
  }
  // 0..32767, the range of the rand() the instructor's quality 1 was tuned with.
  int Next15() { return static_cast<int>(Next() >> 17); }

 private:
  std::uint32_t s_;
};

// Pink noise by the Voss method: five rows, each redrawn in 0..range-1 when
// its bit (1, 2, 4, 8, 16) of a 5-bit counter changes as the counter moves
// on by one per value; the value is the sum of the rows with a sign that
// alternates from one value to the next, the first of a run negative.
//
// Made for the audio loop: row 0 changes at every value and rows 1..4 only
// at even counts, so odd and even values take two short paths that a branch
// predictor follows easily, and the draws come from three linear
// congruential streams (row 0 at odd counts, row 0 at even counts, rows
// 1..4) that do not wait on each other. Only the high bits of a draw count.
class PinkNoise {
 public:
  static constexpr int kRows = 5;
  static constexpr std::uint32_t kRangeA = 1638;  // static of a weak link
  static constexpr std::uint32_t kRangeB = 4096;  // noise of competing talkers

  PinkNoise(std::uint32_t range, std::uint32_t seed);

  // A fresh run, as at the start of each voice block: counter 0, every row
  // redrawn, the next value negative. The random streams run on.
  void Restart();
  // The next values of the run.
  void Fill(std::span<int> out);
  int Next() { return (counter_ & 1u) ? EvenValue() : OddValue(); }

  // The largest magnitude a value can reach.
  int Max() const { return kRows * static_cast<int>(range_ - 1); }

 private:
  static std::uint32_t Step(std::uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    return x;
  }
  int Row(std::uint32_t draw) const {
    return static_cast<int>((static_cast<std::uint64_t>(draw) * range_) >> 32);
  }
  // The counter has just become odd: row 0 alone changes.
  int OddValue() {
    counter_ = (counter_ + 1) & 31u;
    rows_[0] = Row(Step(odd_));
    return -(rows_[0] + high_);
  }
  // The counter has just become even: row 0, row 1 and maybe more. Row k
  // changes when the counter's low k bits have all just become 0 (31 -> 0
  // changes every row).
  int EvenValue() {
    counter_ = (counter_ + 1) & 31u;
    rows_[1] = Row(Step(high_draws_));
    if ((counter_ & 3u) == 0) [[unlikely]] {
      rows_[2] = Row(Step(high_draws_));
      if ((counter_ & 7u) == 0) {
        rows_[3] = Row(Step(high_draws_));
        if ((counter_ & 15u) == 0) rows_[4] = Row(Step(high_draws_));
      }
    }
    high_ = rows_[1] + rows_[2] + rows_[3] + rows_[4];
    rows_[0] = Row(Step(even_));
    return rows_[0] + high_;
  }

  std::uint32_t range_;
  std::uint32_t odd_, even_, high_draws_;
  unsigned counter_ = 0;
  int rows_[kRows] = {};
  int high_ = 0;  // rows 1..4 summed
};

// ---- gains ----------------------------------------------------------------

// Limit of every gain stage.
inline constexpr int kGainLimit = 32700;
// Limit of the filter stage and of the noise mix.
inline constexpr int kStageLimit = 32000;

// g(v) = (v + 10)^2 / 12100: 1.0 at 100 %.
inline double VolumeGain(int volume_percent) {
  const double v = volume_percent + 10.0;
  return v * v / 12100.0;
}
// The same with the volume first limited to 0..100.
inline double ClampedVolumeGain(int volume_percent) {
  return VolumeGain(std::clamp(volume_percent, 0, 100));
}

inline std::int16_t GainSample(int sample, double gain) {
  const double v = static_cast<double>(sample) * gain;
  return static_cast<std::int16_t>(std::clamp(v, -double{kGainLimit}, double{kGainLimit}));
}

// Each sample = truncate(sample x gain), clamped to +-32700. `in` and `out`
// have the same size and may be the same span.
void ApplyGain(std::span<const std::int16_t> in, std::span<std::int16_t> out, double gain);
inline void ApplyGain(std::span<std::int16_t> samples, double gain) {
  ApplyGain(samples, samples, gain);
}
inline void VolumeGainBlock(std::span<std::int16_t> samples, int volume_percent) {
  ApplyGain(samples, VolumeGain(volume_percent));
}
inline void ClampedVolumeGainBlock(std::span<std::int16_t> samples, int volume_percent) {
  ApplyGain(samples, ClampedVolumeGain(volume_percent));
}
inline void FixedGain(std::span<std::int16_t> samples, double gain) { ApplyGain(samples, gain); }

// ---- effects --------------------------------------------------------------

// The sound of a receiver on the wrong modulation: a counter runs over the
// samples, 1 at the first; each sample becomes |sample| >> counter, and every
// ninth sample is dropped to 0 as the counter starts again. `counter` carries
// the count in and out (0 starts a fresh pass).
void ModulationGarble(std::span<std::int16_t> samples, int& counter);
inline void ModulationGarble(std::span<std::int16_t> samples) {
  int counter = 0;
  ModulationGarble(samples, counter);
}
// One sample of `passes` garbles from fresh counters, at count i (1..9):
// the shifts add up, and the ninth sample is 0 whatever the passes.
inline int GarbleSample(int sample, int i, int passes) {
  if (i > 8) return 0;
  const int magnitude = sample < 0 ? -sample : sample;
  return magnitude >> std::min(i * passes, 31);
}

// What a listener without the right key hears: the voice becomes rectified
// tones keyed by the digits of (code + 950) written as four digits, 256
// samples per digit, digit d giving d x 440 Hz, repeating after the fourth.
// Their amplitude is taken from the block's first and last samples; a fixed
// gain of 4 follows.
void EncryptionScrambler(std::span<std::int16_t> samples, int transmitter_code);
// The scrambler's digits: the first four characters of code + 950 as "%04d"
// writes it ("0951" for code 1), a minus sign counting as 0.
std::array<int, 4> ScramblerDigits(int transmitter_code);

// Filter stage modes: the gain after the filter is level x 2 + mode.
inline constexpr int kStagePeerLine = 2;
inline constexpr int kStageRadio = 3;  // ordinary and digital radios
inline constexpr int kStageIntercom = 4;

// With `level` above 0.1 every sample goes through the filter and is
// multiplied by level x 2 + mode; every sample is then limited to +-32000.
void FilterStage(std::span<std::int16_t> samples, Biquad& filter, double level, int mode);

// The instructor's forced quality on a block, with x = volume x 0.225 - 0.1:
//   1: the first 2/3 of the block become random values (0..32767) x x x 0.2,
//      the rest is multiplied by x;
//   2: the modulation garble, then every sample x x;
//   3: every sample becomes |sample x x|;
//   other qualities leave the block as it is.
// Products are truncated and kept within the 16-bit range.
void ForceQuality(std::span<std::int16_t> samples, int volume, int quality, FastRandom& random);

}  // namespace cv::audio
