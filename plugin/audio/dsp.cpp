/*
 * Implements the radio voice's signal blocks: biquad coefficient design, the role-based receiving
 * filter, the start and fill of the pink noise, gains, the modulation garble, the encryption
 * scrambler, the filter stage and the forced quality. Every function works in place on spans and
 * state that the caller owns. Biquad::Set computes the coefficients that Process then applies
 * sample by sample, and PresetFilterByCVtype only chooses a cut-off and a Q before calling Set.
 * The scrambler replaces the voice with rectified tone blocks, using a per-digit rotation table
 * built once at load.
 */
#include "plugin/audio/dsp.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace cv::audio {
namespace {

constexpr double kSqrt2 = std::numbers::sqrt2;

// The clamp comes before the cast because converting an out-of-range double to int16 is undefined.
std::int16_t Saturate16(double v) {
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

}  // namespace

void Biquad::Set(BiquadType type, double cutoff_fraction, double q, double peak_gain_db) {
  type_ = type;
  fc_ = cutoff_fraction;
  q_ = q;
  peak_gain_db_ = peak_gain_db;
  // Clearing the state keeps samples shaped by the old coefficients from ringing through the new
  // ones.
  Reset();

  // v is the linear form of |gain|, so 6 dB gives about 1.995. The sign of the gain picks the
  // boost or cut branch. Each cut branch swaps the numerator and denominator of its boost, so a
  // cut exactly undoes the same boost.
  const double v = std::pow(10.0, std::fabs(peak_gain_db) / 20.0);
  // The pre-warp: 2750 Hz gives fc of about 0.0573 and K of about 0.182.
  const double k = std::tan(std::numbers::pi * cutoff_fraction);
  const double kk = k * k;
  const bool boost = peak_gain_db >= 0.0;
  double norm = 0.0;
  switch (type) {
    case BiquadType::LowPass:
      norm = 1.0 / (1.0 + k / q + kk);
      a0_ = kk * norm;
      a1_ = 2.0 * a0_;
      a2_ = a0_;
      b1_ = 2.0 * (kk - 1.0) * norm;
      b2_ = (1.0 - k / q + kk) * norm;
      break;
    case BiquadType::HighPass:
      // a0 + a1 + a2 = 0, so the gain at DC is zero. The denominator is the same one the low-pass
      // uses.
      norm = 1.0 / (1.0 + k / q + kk);
      a0_ = norm;
      a1_ = -2.0 * a0_;
      a2_ = a0_;
      b1_ = 2.0 * (kk - 1.0) * norm;
      b2_ = (1.0 - k / q + kk) * norm;
      break;
    case BiquadType::BandPass:
      norm = 1.0 / (1.0 + k / q + kk);
      // With a1 = 0 and a2 = -a0, there are zeros at both DC and Nyquist.
      a0_ = k / q * norm;
      a1_ = 0.0;
      a2_ = -a0_;
      b1_ = 2.0 * (kk - 1.0) * norm;
      b2_ = (1.0 - k / q + kk) * norm;
      break;
    case BiquadType::Notch:
      norm = 1.0 / (1.0 + k / q + kk);
      a0_ = (1.0 + kk) * norm;
      a1_ = 2.0 * (kk - 1.0) * norm;
      a2_ = a0_;
      // The notch's numerator and denominator share their middle term, so b1 reuses a1.
      b1_ = a1_;
      b2_ = (1.0 - k / q + kk) * norm;
      break;
    case BiquadType::Peak:
      if (boost) {
        norm = 1.0 / (1.0 + 1.0 / q * k + kk);
        a0_ = (1.0 + v / q * k + kk) * norm;
        a1_ = 2.0 * (kk - 1.0) * norm;
        a2_ = (1.0 - v / q * k + kk) * norm;
        b1_ = a1_;
        b2_ = (1.0 - 1.0 / q * k + kk) * norm;
      } else {
        norm = 1.0 / (1.0 + v / q * k + kk);
        a0_ = (1.0 + 1.0 / q * k + kk) * norm;
        a1_ = 2.0 * (kk - 1.0) * norm;
        a2_ = (1.0 - 1.0 / q * k + kk) * norm;
        b1_ = a1_;
        b2_ = (1.0 - v / q * k + kk) * norm;
      }
      break;
    case BiquadType::LowShelf:
      if (boost) {
        // The shelves use sqrt2 where 1/Q would go, which gives a fixed Butterworth slope whatever
        // q holds.
        norm = 1.0 / (1.0 + kSqrt2 * k + kk);
        a0_ = (1.0 + std::sqrt(2.0 * v) * k + v * kk) * norm;
        a1_ = 2.0 * (v * kk - 1.0) * norm;
        a2_ = (1.0 - std::sqrt(2.0 * v) * k + v * kk) * norm;
        b1_ = 2.0 * (kk - 1.0) * norm;
        b2_ = (1.0 - kSqrt2 * k + kk) * norm;
      } else {
        norm = 1.0 / (1.0 + std::sqrt(2.0 * v) * k + v * kk);
        a0_ = (1.0 + kSqrt2 * k + kk) * norm;
        a1_ = 2.0 * (kk - 1.0) * norm;
        a2_ = (1.0 - kSqrt2 * k + kk) * norm;
        b1_ = 2.0 * (v * kk - 1.0) * norm;
        b2_ = (1.0 - std::sqrt(2.0 * v) * k + v * kk) * norm;
      }
      break;
    case BiquadType::HighShelf:
      if (boost) {
        norm = 1.0 / (1.0 + kSqrt2 * k + kk);
        a0_ = (v + std::sqrt(2.0 * v) * k + kk) * norm;
        a1_ = 2.0 * (kk - v) * norm;
        a2_ = (v - std::sqrt(2.0 * v) * k + kk) * norm;
        b1_ = 2.0 * (kk - 1.0) * norm;
        b2_ = (1.0 - kSqrt2 * k + kk) * norm;
      } else {
        // The cut divides by the term in v, so the denominator's leading coefficient stays 1.
        norm = 1.0 / (v + std::sqrt(2.0 * v) * k + kk);
        a0_ = (1.0 + kSqrt2 * k + kk) * norm;
        a1_ = 2.0 * (kk - 1.0) * norm;
        a2_ = (1.0 - kSqrt2 * k + kk) * norm;
        b1_ = 2.0 * (kk - v) * norm;
        b2_ = (v - std::sqrt(2.0 * v) * k + kk) * norm;
      }
      break;
  }
}

void PresetFilterByCVtype(Biquad& filter, int alt_type, double freq_mhz, char modulation,
                          double level) {
  double q = 0.0;
  double cutoff_hz = 0.0;
  // Example: an unlisted type with level 3 and 'A' at 120 MHz gives Q = 4.0 and 2750 x 1.0707,
  // about 2944 Hz. At 25 MHz all three band steps apply, giving about 3375 Hz. With 'F', Q becomes
  // 4.0 / 1.414, about 2.83.
  switch (alt_type) {
    case 1:
    case 2:
    case 101:  // JTAC, ground station or instructor, ejected pilot: a handheld set
      q = level + 1.4;
      cutoff_hz = 4000.0;
      break;
    case 200:
    case 500:  // AWACS and ATC: a console
      q = level + 0.707;
      cutoff_hz = 1500.0;
      break;
    default:
      q = level + 1.0;
      cutoff_hz = 2750.0;
      break;
  }
  if (modulation == 'F') q /= 1.414;
  if (freq_mhz < 200.0) cutoff_hz *= 1.0707;
  if (freq_mhz < 100.0) cutoff_hz *= 1.0707;
  if (freq_mhz < 30.0) cutoff_hz *= 1.0707;
  // The cut-off is passed as a fraction of the sample rate. The peak gain of 0 plays no part in a
  // high-pass.
  filter.Set(BiquadType::HighPass, cutoff_hz / kSampleRate, q, 0.0);
}

// The three streams start from states derived from the one seed by different multipliers and
// offsets.
PinkNoise::PinkNoise(std::uint32_t range, std::uint32_t seed)
    : range_(range),
      odd_(seed * 2654435761u + 0x68E31DA4u),
      even_(seed * 2246822519u + 0xB5297A4Du),
      high_draws_(seed * 3266489917u + 0x1B56C4E9u) {
  Restart();
}

void PinkNoise::Restart() {
  counter_ = 0;
  // Row 0 is drawn again before its first use.
  rows_[0] = Row(Step(odd_));
  high_ = 0;
  // Rows 1..4 come from their own stream. high_ holds their sum, which OddValue adds without
  // redrawing them.
  for (int k = 1; k < kRows; ++k) {
    rows_[k] = Row(Step(high_draws_));
    high_ += rows_[k];
  }
}

void PinkNoise::Fill(std::span<int> out) {
  std::size_t k = 0;
  const std::size_t n = out.size();
  // If the counter is odd, the next value is an even one. One EvenValue is emitted first so the
  // loop keeps its odd-then-even pairing. For example, counter 1 with n = 3 gives even, odd, even,
  // just as three Next calls would.
  if (k < n && (counter_ & 1u)) out[k++] = EvenValue();
  for (; k + 2 <= n; k += 2) {
    out[k] = OddValue();
    out[k + 1] = EvenValue();
  }
  if (k < n) out[k] = OddValue();
}

void ApplyGain(std::span<const std::int16_t> in, std::span<std::int16_t> out, double gain) {
  // Only the common prefix is written when the sizes differ.
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = GainSample(in[i], gain);
}

void ModulationGarble(std::span<std::int16_t> samples, int& counter) {
  int i = counter;
  for (std::int16_t& s : samples) {
    // The counter increments before the test. From counter 0, the first eight samples are shifted
    // by 1..8 and the ninth becomes 0. The counter then restarts, so the tenth sample is shifted
    // by 1 again.
    if (++i > 8) {
      s = 0;
      i = 0;
    } else {
      // |s| of a 16-bit sample fits an int, so the shift never sees a negative.
      s = static_cast<std::int16_t>(std::min(std::abs(int{s}) >> i, 32767));
    }
  }
  // Writing the counter back lets the next block continue the same nine-sample cycle.
  counter = i;
}

namespace {

// The scrambler's tone step: 440 Hz per unit of the digit.
constexpr double kToneStep = 440.0 * 6.2831853 / kSampleRate;
constexpr std::size_t kDigitSamples = 256;
constexpr int kLanes = 4;

// Per digit, the rotation by one step and by kLanes steps of its tone, made
// once at load so the audio thread calls no trigonometry for them.
struct Rotation {
  double sin1, cos1, sin_lanes, cos_lanes;
};
// Built during static initialisation. Entry 0 is never read, because ScrambleDigit returns early
// for digit 0.
const std::array<Rotation, 10> kRotations = [] {
  std::array<Rotation, 10> t{};
  for (int d = 0; d < 10; ++d) {
    const double phi = d * kToneStep;
    t[d] = {std::sin(phi), std::cos(phi), std::sin(kLanes * phi), std::cos(kLanes * phi)};
  }
  return t;
}();

// out[k] = max(0, trunc(sin((j0 + k) x phi) x amplitude)) for the samples of
// one digit: the sine by rotation, kLanes samples apart so the lanes do not
// wait on each other; the start angle exactly, once per digit.
void ScrambleDigit(std::span<std::int16_t> out, std::size_t j0, int digit, int amplitude) {
  if (digit == 0) {  // sin(0): silence
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  const Rotation& r = kRotations[digit];
  // The exact angle is computed at each digit's start, so rounding from the rotations never builds
  // up across digits.
  const double theta = static_cast<double>(j0) * digit * kToneStep;
  double s[kLanes], c[kLanes];
  s[0] = std::sin(theta);
  c[0] = std::cos(theta);
  // Lanes 1..3 are seeded one step apart from lane 0. Each pass of the loop below then moves every
  // lane on by kLanes steps, so lane i always holds sample k + i.
  for (int i = 1; i < kLanes; ++i) {
    s[i] = s[i - 1] * r.cos1 + c[i - 1] * r.sin1;
    c[i] = c[i - 1] * r.cos1 - s[i - 1] * r.sin1;
  }
  const double a = amplitude;
  std::size_t k = 0;
  for (; k + kLanes <= out.size(); k += kLanes) {
    for (int i = 0; i < kLanes; ++i) {
      // Truncating and then taking the maximum with 0 rectifies the tone, so negative half-waves
      // become silence.
      out[k + i] = Saturate16(std::max(0.0, std::trunc(s[i] * a)));
      const double sn = s[i] * r.cos_lanes + c[i] * r.sin_lanes;
      c[i] = c[i] * r.cos_lanes - s[i] * r.sin_lanes;
      s[i] = sn;
    }
  }
  // Fewer than kLanes samples are left here, and lane i already holds the angle of sample k + i.
  // Because 256 is a multiple of 4, only a buffer's final short block gets here.
  for (int i = 0; k < out.size(); ++k, ++i) {
    out[k] = Saturate16(std::max(0.0, std::trunc(s[i] * a)));
  }
}

}  // namespace

// No formatting library: this runs on the audio thread.
std::array<int, 4> ScramblerDigits(int code) {
  // Examples: code 1 gives 951, written "0951", digits 0, 9, 5, 1. Code -1000 gives -50, written
  // "-050", digits 0, 0, 5, 0. Code 99999 gives 100949, whose first four digits are 1, 0, 0, 9.
  const long long value = static_cast<long long>(code) + 950;
  char text[24];
  std::size_t n = 0;
  char digits[20];
  std::size_t count = 0;
  // The negation is done in unsigned arithmetic, so it cannot overflow. The count == 0 test makes
  // the value 0 still produce one digit.
  for (unsigned long long a = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value);
       count == 0 || a != 0; a /= 10) {
    digits[count++] = static_cast<char>('0' + a % 10);
  }
  if (value < 0) text[n++] = '-';
  const std::size_t width = value < 0 ? 3 : 4;  // "%04d" pads the whole field to 4
  for (std::size_t pad = count; pad < width; ++pad) text[n++] = '0';
  while (count > 0) text[n++] = digits[--count];
  std::array<int, 4> d{};
  for (std::size_t k = 0; k < 4 && k < n; ++k) d[k] = text[k] == '-' ? 0 : text[k] - '0';
  return d;
}

void EncryptionScrambler(std::span<std::int16_t> samples, int transmitter_code) {
  const std::size_t n = samples.size();
  if (n == 0) return;
  const std::array<int, 4> digit = ScramblerDigits(transmitter_code);

  const long long count = static_cast<long long>(n);
  // This is a weighted mean of the block's ends: with n = 4, a first sample of 1000 and a last of
  // 2000, it gives (3000 + 2000) / 4 = 1250.
  const int amplitude = static_cast<int>((samples.front() * (count - 1) + samples.back()) / count);
  // Sample k is step j = k + 1 of the tone; the digit moves on every 256 samples.
  for (std::size_t at = 0, d = 0; at < n; at += kDigitSamples, d = (d + 1) % 4) {
    const std::size_t len = std::min(kDigitSamples, n - at);
    ScrambleDigit(samples.subspan(at, len), at + 1, digit[d], amplitude);
  }
  // ApplyGain clamps the product to +-32700.
  FixedGain(samples, 4.0);
}

void FilterStage(std::span<std::int16_t> samples, Biquad& filter, double level, int mode) {
  constexpr double kLimit = kStageLimit;
  // At a level of 0.1 or below, the filter is bypassed and its state does not advance; only the
  // limit applies. Example: level 3 in radio mode 3 gives a gain of 9.
  if (level > 0.1) {
    const double gain = level * 2.0 + mode;
    for (std::int16_t& s : samples) {
      const double v = filter.Process(s) * gain;
      s = static_cast<std::int16_t>(std::clamp(v, -kLimit, kLimit));
    }
  } else {
    for (std::int16_t& s : samples) {
      s = static_cast<std::int16_t>(std::clamp(int{s}, -kStageLimit, kStageLimit));
    }
  }
}

void ForceQuality(std::span<std::int16_t> samples, int volume, int quality, FastRandom& random) {
  // For example, volume 4 gives x = 0.8, so the noise of quality 1 reaches at most 32767 x 0.16,
  // about 5243.
  const double x = volume * 0.225 - 0.1;
  switch (quality) {
    case 1: {
      // Integer arithmetic: 480 samples give 320 noisy ones.
      const std::size_t noisy = samples.size() * 2 / 3;
      const double scale = x * 0.2;
      for (std::size_t k = 0; k < noisy; ++k) {
        samples[k] = Saturate16(std::trunc(random.Next15() * scale));
      }
      for (std::size_t k = noisy; k < samples.size(); ++k) {
        samples[k] = Saturate16(std::trunc(samples[k] * x));
      }
      break;
    }
    case 2:
      // The garble starts from a fresh counter on every block, so its nine-sample cycle restarts
      // at each block.
      ModulationGarble(samples);
      for (std::int16_t& s : samples) s = Saturate16(std::trunc(s * x));
      break;
    case 3:
      // Taking the absolute value after truncating rectifies the block.
      for (std::int16_t& s : samples) s = Saturate16(std::fabs(std::trunc(s * x)));
      break;
    default:
      break;
  }
}

}  // namespace cv::audio
