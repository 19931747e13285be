/*
 * Checks the voice effects from their DSP parts up to the whole chain. It covers the biquad forms
 * and their output limit, the preset receiving filter, pink noise, the volume gains, garble and
 * forced quality, then ProcessPlaybackBlock path by path, MakeVoiceParams, the microphone
 * decision, and the talker table with its per-slot DSP bank. Most playback tests build the
 * expected block by hand from the same parts (Filtered, Gained, ForceQuality) and compare it
 * sample by sample, so a change in the order of the chain's stages shows up as a mismatch.
 * Frequency content is measured by projection (AmplitudeAt, MeasureGain) or by Goertzel power.
 */
#include "plugin/audio/voice_effects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "plugin/audio/dsp.h"
#include "plugin/audio/talker_table.h"

namespace cv::audio {
namespace {

using Samples = std::vector<std::int16_t>;
constexpr double kPi = std::numbers::pi;

// A text that does not parse fails the current test through EXPECT_TRUE, yet still returns a
// default FreqText so the test can run on.
station::FreqText F(std::string_view text) {
  auto f = station::FreqText::Parse(text);
  EXPECT_TRUE(f.has_value()) << text;
  return f.value_or(station::FreqText{});
}

// Rounds to the nearest integer and does not clamp, so the amplitude must stay inside the int16
// range (the tests go up to 32500).
Samples Tone(double hz, double amplitude, std::size_t n) {
  Samples s(n);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * kPi * hz * static_cast<double>(k) / kSampleRate)));
  }
  return s;
}

// Amplitude of the component at `hz` of `y`, by projection on cos and sin
// (exact for a whole number of periods; DC and Nyquist have no sin part).
double AmplitudeAt(const std::vector<double>& y, double hz) {
  // cc and ss are the energies of the cos and sin bases; dividing the correlations by them gives a
  // pure cosine of amplitude A the result c = A.
  double yc = 0, ys = 0, cc = 0, ss = 0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double w = 2 * kPi * hz * static_cast<double>(n) / kSampleRate;
    yc += y[n] * std::cos(w);
    ys += y[n] * std::sin(w);
    cc += std::cos(w) * std::cos(w);
    ss += std::sin(w) * std::sin(w);
  }
  const double c = yc / cc;
  // At 0 Hz and 24000 Hz the sine is 0 at every sample, so ss is about 0 and dividing by it would
  // blow up; the sin part is taken as 0 instead.
  const double s = ss > 1e-6 ? ys / ss : 0.0;
  return std::hypot(c, s);
}

// Steady-state gain of `filter` at `hz` (0 and 24000 included), from a cosine
// of amplitude 1000: 4800 samples to settle, 4800 measured.
double MeasureGain(Biquad filter, double hz) {
  // The filter is taken by value, so the caller's Biquad keeps its state and can be measured again
  // at another frequency.
  std::vector<double> out;
  for (int n = 0; n < 9600; ++n) {
    const double y = filter.Process(1000.0 * std::cos(2 * kPi * hz * n / kSampleRate));
    if (n >= 4800) out.push_back(y);
  }
  return AmplitudeAt(out, hz) / 1000.0;
}

// Returns the squared magnitude at hz over the whole span, with no normalisation; the tests only
// compare it against other frequencies on the same span, so none is needed.
double Goertzel(std::span<const std::int16_t> x, double hz) {
  const double coeff = 2 * std::cos(2 * kPi * hz / kSampleRate);
  double s1 = 0, s2 = 0;
  for (std::int16_t v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// ---- biquad ---------------------------------------------------------------

TEST(Biquad, EachFormMeetsItsResponse) {
  // Each row probes one filter form at one frequency; expected is a linear gain, not dB.
  struct Case {
    BiquadType type;
    double fc_hz, q, gain_db;
    double probe_hz, expected, tolerance;
  };
  // The linear factor of +6 dB, about 1.995.
  const double db6 = std::pow(10.0, 6.0 / 20.0);
  // The rows check the textbook limits: low-pass passes DC, gives 0.707 at the cut-off with Q
  // 0.707 and nothing at 24000 Hz; high-pass reaches Q (2) at its cut-off; band-pass is 1 at the
  // centre and the notch 0; the peak and shelves reach ±6 dB where they act and 1 elsewhere. The
  // 10 kHz low-pass row has a looser tolerance because the roll-off there is still about 0.04.
  const Case cases[] = {
      {BiquadType::LowPass, 2000, 0.707, 0, 0, 1.0, 0.01},
      {BiquadType::LowPass, 2000, 0.707, 0, 2000, 0.707, 0.01},
      {BiquadType::LowPass, 2000, 0.707, 0, 24000, 0.0, 0.01},
      {BiquadType::LowPass, 2000, 0.707, 0, 10000, 0.0, 0.06},
      {BiquadType::HighPass, 2000, 2.0, 0, 0, 0.0, 0.01},
      {BiquadType::HighPass, 2000, 2.0, 0, 2000, 2.0, 0.02},
      {BiquadType::HighPass, 2000, 2.0, 0, 24000, 1.0, 0.01},
      {BiquadType::BandPass, 2000, 2.0, 0, 0, 0.0, 0.01},
      {BiquadType::BandPass, 2000, 2.0, 0, 2000, 1.0, 0.01},
      {BiquadType::BandPass, 2000, 2.0, 0, 24000, 0.0, 0.01},
      {BiquadType::Notch, 2000, 2.0, 0, 0, 1.0, 0.01},
      {BiquadType::Notch, 2000, 2.0, 0, 2000, 0.0, 0.01},
      {BiquadType::Notch, 2000, 2.0, 0, 24000, 1.0, 0.01},
      {BiquadType::Peak, 2000, 1.0, 6, 0, 1.0, 0.01},
      {BiquadType::Peak, 2000, 1.0, 6, 2000, db6, 0.02},
      {BiquadType::Peak, 2000, 1.0, -6, 2000, 1 / db6, 0.01},
      {BiquadType::Peak, 2000, 1.0, -6, 24000, 1.0, 0.01},
      {BiquadType::LowShelf, 1000, 0.707, 6, 0, db6, 0.02},
      {BiquadType::LowShelf, 1000, 0.707, 6, 24000, 1.0, 0.01},
      {BiquadType::LowShelf, 1000, 0.707, -6, 0, 1 / db6, 0.01},
      {BiquadType::HighShelf, 1000, 0.707, 6, 0, 1.0, 0.01},
      {BiquadType::HighShelf, 1000, 0.707, 6, 24000, db6, 0.02},
      {BiquadType::HighShelf, 1000, 0.707, -6, 24000, 1 / db6, 0.01},
  };
  for (const Case& c : cases) {
    Biquad f;
    // Set takes the cut-off as a fraction of the sample rate, not in Hz.
    f.Set(c.type, c.fc_hz / kSampleRate, c.q, c.gain_db);
    EXPECT_NEAR(MeasureGain(f, c.probe_hz), c.expected, c.tolerance)
        << "type " << static_cast<int>(c.type) << " fc " << c.fc_hz << " gain " << c.gain_db
        << " dB at " << c.probe_hz << " Hz";
  }
}

TEST(Biquad, OutputIsClippedBeforeItFeedsTheState) {
  Biquad f;
  // At 2 kHz the input of 30000 would become about 300000, far beyond the limit, so the output
  // must stop at exactly kOutputLimit both ways.
  f.Set(BiquadType::Peak, 2000 / kSampleRate, 1.0, 20.0);  // x10 at 2 kHz
  double lo = 0, hi = 0;
  for (int n = 0; n < 4800; ++n) {
    const double y = f.Process(30000.0 * std::sin(2 * kPi * 2000 * n / kSampleRate));
    lo = std::min(lo, y);
    hi = std::max(hi, y);
  }
  EXPECT_EQ(hi, Biquad::kOutputLimit);
  EXPECT_EQ(lo, -Biquad::kOutputLimit);
  // And the clipped state has not run away: silence brings it back to rest.
  double last = 0;
  for (int n = 0; n < 48000; ++n) last = f.Process(0.0);
  EXPECT_NEAR(last, 0.0, 1e-3);
}

TEST(PresetFilter, CutOffAndQFollowRoleBandAndModulation) {
  struct Case {
    int alt_type;
    double freq_mhz;
    char modulation;
    double level;
    double cutoff_hz, q;
  };
  // The step factor on the cut-off: once for ATC on VHF, twice for FM below 100 MHz, three times
  // for HF; for example 2750 × 1.0707³ ≈ 3375 Hz.
  const double s = 1.0707;
  // Q also follows the level column: the pilot on UHF gets 4.0 at level 3 and 2.0 at level 1.
  const Case cases[] = {
      {100, 251.0, 'A', 3.0, 2750, 4.0},                 // pilot, UHF
      {1, 251.0, 'A', 3.0, 4000, 4.4},                   // JTAC
      {2, 251.0, 'A', 3.0, 4000, 4.4},                   // ground station
      {101, 251.0, 'A', 3.0, 4000, 4.4},                 // ejected pilot
      {200, 251.0, 'A', 3.0, 1500, 3.707},               // AWACS
      {500, 124.0, 'A', 3.0, 1500 * s, 3.707},           // ATC on VHF
      {100, 60.0, 'F', 3.0, 2750 * s * s, 4.0 / 1.414},  // FM below 100 MHz
      {100, 14.0, 'A', 0.0, 2750 * s * s * s, 1.0},      // HF
      {100, 200.0, 'A', 1.0, 2750, 2.0},                 // 200 MHz is not below 200
  };
  for (const Case& c : cases) {
    Biquad f;
    PresetFilterByCVtype(f, c.alt_type, c.freq_mhz, c.modulation, c.level);
    EXPECT_EQ(f.type(), BiquadType::HighPass);
    EXPECT_NEAR(f.cutoff_hz(), c.cutoff_hz, 1e-6) << c.alt_type << " " << c.freq_mhz;
    EXPECT_NEAR(f.q(), c.q, 1e-9) << c.alt_type << " " << c.freq_mhz;
    // A tone well below the cut-off is held back, one well above passes.
    const double below = std::round(c.cutoff_hz / 3 / 10) * 10;
    const double above = std::round(c.cutoff_hz * 2.5 / 10) * 10;
    EXPECT_LT(MeasureGain(f, below), 0.15) << c.alt_type << " at " << below << " Hz";
    // Both bounds are checked because a high-pass with Q above 0.707 can still lift a tone above
    // the cut-off a little.
    const double pass = MeasureGain(f, above);
    EXPECT_GT(pass, 0.8) << c.alt_type << " at " << above << " Hz";
    EXPECT_LT(pass, 1.3) << c.alt_type << " at " << above << " Hz";
  }
}

// ---- noise, gains, garble, forced quality ---------------------------------

TEST(PinkNoise, VossRowsWithAlternatingSign) {
  for (std::uint32_t range : {PinkNoise::kRangeA, PinkNoise::kRangeB}) {
    PinkNoise noise(range, 12345);
    // The top value of the sum of five rows, each of which gives at most range − 1.
    const int max = 5 * static_cast<int>(range - 1);
    EXPECT_EQ(noise.Max(), max);
    double sum_abs = 0;
    int previous = 0;
    for (int call = 0; call < 3200; ++call) {
      const int v = noise.Next();
      ASSERT_LE(std::abs(v), max);
      // Even-numbered calls must give 0 or less and odd ones more than 0.
      ASSERT_EQ(v <= 0, call % 2 == 0) << "call " << call << " value " << v;
      // The counter moves to `call + 1`; an odd counter flips only the
      // lowest bit, so only one row was drawn again.
      if (call > 0 && (call + 1) % 32 % 2 == 1) {
        // Only one row changed, so the magnitude may move by at most one row's range, range − 1.
        ASSERT_LE(std::abs(std::abs(v) - std::abs(previous)), static_cast<int>(range - 1));
      }
      previous = v;
      sum_abs += std::abs(v);
    }
    // Five uniform rows: the mean magnitude sits near half the maximum.
    const double mean = sum_abs / 3200;
    EXPECT_GT(mean, 0.4 * max);
    EXPECT_LT(mean, 0.6 * max);
    // A restart begins a new negative run.
    noise.Next();
    noise.Restart();
    EXPECT_LE(noise.Next(), 0);
    EXPECT_GE(noise.Next(), 0);

    // A run is the same whatever pieces it is drawn in.
    PinkNoise whole(range, 99), pieces(range, 99);
    std::vector<int> expected(960), got;
    whole.Fill(expected);
    for (std::size_t piece : {1, 3, 64, 7, 2, 500, 383}) {
      std::vector<int> part(piece);
      pieces.Fill(part);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(Gains, VolumeCurveTruncationAndLimits) {
  // The rows fit gain = ((volume + 10) / 110)²: 100 gives 1, 45 gives 55²/12100, and 150 gives
  // about 2.12.
  EXPECT_DOUBLE_EQ(VolumeGain(100), 1.0);
  EXPECT_DOUBLE_EQ(VolumeGain(0), 100.0 / 12100.0);
  EXPECT_DOUBLE_EQ(VolumeGain(45), 55.0 * 55.0 / 12100.0);
  EXPECT_DOUBLE_EQ(VolumeGain(150), 160.0 * 160.0 / 12100.0);
  // The clamped form holds the volume to 0..100 first: 150 gives 1.0, and −20 gives the same as 0.
  EXPECT_DOUBLE_EQ(ClampedVolumeGain(150), 1.0);
  EXPECT_DOUBLE_EQ(ClampedVolumeGain(-20), VolumeGain(0));

  struct Case {
    std::int16_t in;
    double gain;
    std::int16_t out;
  };
  // FixedGain saturates at ±32700, not ±32767, and otherwise truncates toward zero: 1001 × 0.5 =
  // 500.5 becomes 500.
  const Case cases[] = {
      {20000, 2.0, 32700},                      // 40000 after the gain
      {-20000, 2.0, -32700},                    // -40000
      {32767, 1.0, 32700},                      // full scale at 100 %
      {-32768, 1.0, -32700}, {1001, 0.5, 500},  // truncated toward zero
      {-1001, 0.5, -500},    {300, 1.0, 300},
  };
  for (const Case& c : cases) {
    Samples s{c.in};
    FixedGain(s, c.gain);
    EXPECT_EQ(s[0], c.out) << c.in << " x " << c.gain;
  }
}

TEST(ModulationGarble, ShiftsByARunningCounterAndDropsEveryNinth) {
  // Alternating signs show that the garble rectifies: each output is |x| shifted right.
  Samples s(20, 1024);
  for (std::size_t k = 1; k < s.size(); k += 2) s[k] = -1024;  // the sign does not count
  int counter = 0;
  ModulationGarble(s, counter);
  // The shift runs 1..8 and the ninth sample is dropped to 0, then it starts again: 1024 >> 1 =
  // 512 down to 1024 >> 8 = 4.
  const Samples expected{512, 256, 128, 64, 32, 16, 8, 4, 0,   512,
                         256, 128, 64,  32, 16, 8,  4, 0, 512, 256};
  EXPECT_EQ(s, expected);
  // 20 samples are 9 + 9 + 2, so the counter ends at 2 and the next call shifts by 3: 1024 >> 3 =
  // 128.
  EXPECT_EQ(counter, 2);
  // The counter carries on into the next call.
  Samples more(2, 1024);
  ModulationGarble(more, counter);
  EXPECT_EQ(more, (Samples{128, 64}));
}

TEST(ForceQuality, EachQualityDegradesAsTheInstructorAsked) {
  const Samples in = Tone(440, 20000, 960);
  FastRandom random(7);
  {  // the instructor's "251.000A 53 1 ": volume 5, quality 3
    auto entry = reception::ParseForcedQuality("251.000A 53 1 ");
    ASSERT_TRUE(entry);
    Samples s = in;
    ForceQuality(s, entry->volume, entry->quality, random);
    for (std::size_t k = 0; k < s.size(); ++k) {
      // The rows fit a volume factor of volume × 0.225 − 0.1, so volume 5 gives 1.025. Quality 3
      // truncates x × 1.025 to an int and then takes its absolute value.
      ASSERT_EQ(s[k], static_cast<std::int16_t>(std::abs(static_cast<int>(in[k] * 1.025))));
    }
  }
  {  // quality 1: two thirds random, the rest scaled
    Samples s = in;
    ForceQuality(s, 5, 1, random);
    // The first 640 samples are random values in 0..32767 × 1.025 × 0.2; more than 600 changes
    // between neighbours show that a value is drawn for each sample.
    const std::size_t noisy = 960 * 2 / 3;
    int distinct = 0;
    for (std::size_t k = 0; k < noisy; ++k) {
      ASSERT_GE(s[k], 0);
      ASSERT_LE(s[k], static_cast<int>(32767 * 1.025 * 0.2));
      if (k > 0 && s[k] != s[k - 1]) ++distinct;
    }
    EXPECT_GT(distinct, 600);
    for (std::size_t k = noisy; k < s.size(); ++k) {
      ASSERT_EQ(s[k], static_cast<std::int16_t>(in[k] * 1.025));
    }
  }
  {  // quality 2: garble, then the volume
    Samples s = in;
    ForceQuality(s, 2, 2, random);
    Samples g = in;
    // Called without a counter, so the garble starts from its own beginning, the same way the
    // forced quality starts it.
    ModulationGarble(g);
    for (std::size_t k = 0; k < s.size(); ++k) {
      // Volume 2 gives 2 × 0.225 − 0.1 = 0.35, and the product is truncated.
      ASSERT_EQ(s[k], static_cast<std::int16_t>(g[k] * (2 * 0.225 - 0.1)));
    }
  }
  {  // a loud volume saturates instead of wrapping
    Samples s{-30000, 30000};
    // Volume 9 gives 1.925; −30000 × 1.925 = −57750 is rectified and then stops at 32767 in both
    // samples.
    ForceQuality(s, 9, 3, random);
    EXPECT_EQ(s, (Samples{32767, 32767}));
  }
  {  // quality 5 (or any other) leaves the voice, whatever the volume
    Samples s = in;
    ForceQuality(s, 9, 5, random);
    EXPECT_EQ(s, in);
  }
}

// ---- the playback chain -----------------------------------------------------

VoiceParams OrdinaryRadio() {
  // Heard on radio 0 at 251.000 with loss 0, volume 100 and every special flag off: the plain
  // Radio path with no loss, noise or garble.
  VoiceParams p;
  p.heard = true;
  p.freq = F("251.000");
  p.freq_mhz = 251.0f;
  p.local_radio = 0;
  p.volume = 100;
  return p;
}

struct Played {
  Samples out;
  PlaybackResult result;
};

Played Play(const VoiceParams& p, Samples in, EffectSettings settings = {},
            std::uint64_t tick_ms = 0) {
  // A fresh TalkerDsp with seed 3 for each call, so the filter starts cleared, as in Filtered, and
  // two runs with the same noise settings draw the same noise.
  TalkerDsp dsp(3);
  Played r;
  // `in` is edited in place through the span and then moved into the result.
  r.result = ProcessPlaybackBlock(p, dsp, in, settings, tick_ms);
  r.out = std::move(in);
  return r;
}

// The receiving filter of `p` with its stage gain, from a fresh state.
Samples Filtered(const VoiceParams& p, Samples in, int mode, double level = 3.0) {
  Biquad f;
  // Uses the same preset the chain picks for p, with level 3.0, the default of EffectSettings.
  PresetFilterByCVtype(f, p.talker_alt_type, p.freq_mhz, p.local_modulation, level);
  FilterStage(in, f, level, mode);
  return in;
}

Samples Gained(Samples s, double gain) {
  ApplyGain(s, gain);
  return s;
}

// 8 kHz lies well above the highest cut-off in the PresetFilter table (4000 Hz), so the filter
// leaves the tone almost whole.
const Samples kHighTone = Tone(8000, 1000, 960);  // well above every cut-off

TEST(Playback, LossScalesTheVoiceAndAddsTheStatic) {
  VoiceParams p = OrdinaryRadio();
  p.volume = 75;
  // 85² / 12100 ≈ 0.597.
  const double g = VolumeGain(75);

  const Played clean = Play(p, kHighTone);
  EXPECT_EQ(clean.out,
            Gained(Filtered(p, kHighTone, kStageRadio), g));  // filtered x gain, no noise

  // Loss 10 scales the voice by (20 − 10) / 20 = 0.5; the ±1 allows for rounding.
  p.loss = 10.0f;
  const Played half = Play(p, kHighTone);
  for (std::size_t k = 0; k < kHighTone.size(); ++k) {
    ASSERT_NEAR(half.out[k], clean.out[k] / 2.0, 1.0) << k;
  }

  // The receiving radio's encryption switch lets the static in, at loss / 20
  // of noise A, swayed by the clock.
  p.encryption_switch = true;
  const std::uint64_t tick = 1571;  // sin(1.571) is 1: the loudest sway
  // 0.8 × 1.414 ≈ 1.131 at the loudest sway.
  const double fade = (std::sin(1.571) * 0.2 + 0.6) * 1.414;
  const Played noisy = Play(p, kHighTone, {}, tick);
  // 5 × 1637 × 0.5 (loss / 20) × 1.131 × 0.597 + 2 ≈ 2765.
  const double bound = 5 * 1637 * 0.5 * fade * g + 2;
  int loud = 0, in_step = 0;
  for (std::size_t k = 0; k < kHighTone.size(); ++k) {
    const int d = noisy.out[k] - half.out[k];
    ASSERT_LE(std::abs(d), bound) << k;
    // Differences above 2 count as noise; every one of them must follow noise A's sign pattern.
    if (std::abs(d) > 2) {
      ++loud;
      if ((d < 0) == (k % 2 == 0)) ++in_step;  // first value negative, then alternating
    }
  }
  EXPECT_GT(loud, 900);
  EXPECT_EQ(in_step, loud);

  p.loss = 20.0f;
  // Loss 20 takes the RadioLost path: the block becomes silence.
  const Played lost = Play(p, kHighTone);
  EXPECT_EQ(lost.out, Samples(960, 0));
  EXPECT_EQ(lost.result.path, VoicePath::RadioLost);
  EXPECT_FALSE(lost.result.record);
}

TEST(Playback, BelowThirtyMegahertzTheLossIsFiveAndSatelliteHasNone) {
  VoiceParams hf = OrdinaryRadio();
  hf.freq = F("014.000");
  hf.freq_mhz = 14.0f;
  // With 'S' the loss is 0, so the output is the filtered voice alone at a gain of 1.
  hf.local_modulation = hf.remote_modulation = 'S';  // satellite: no loss at all
  hf.loss = 17.0f;
  const Samples reference = Play(hf, kHighTone).out;
  EXPECT_EQ(reference, Filtered(hf, kHighTone, kStageRadio));

  hf.local_modulation = hf.remote_modulation = 'A';  // same filter, loss 5 whatever the distance
  for (float loss : {0.0f, 3.0f, 17.0f}) {
    hf.loss = loss;
    const Samples out = Play(hf, kHighTone).out;
    for (std::size_t k = 0; k < out.size(); ++k) {
      // Below 30 MHz with 'A' the loss is forced to 5, giving (20 − 5) / 20 = 0.75 whatever loss
      // the params carry.
      ASSERT_NEAR(out[k], reference[k] * 0.75, 1.0) << "loss " << loss << " sample " << k;
    }
  }
}

TEST(Playback, SamplesAreLimitedAfterTheVolume) {
  VoiceParams p = OrdinaryRadio();
  p.volume = 150;  // plain gain above 2
  // VolumeGain(150) ≈ 2.12 would take the tone to about 63500; the result must stop at exactly
  // ±32700.
  const Played loud = Play(p, Tone(8000, 30000, 960));
  EXPECT_EQ(*std::max_element(loud.out.begin(), loud.out.end()), 32700);
  EXPECT_EQ(*std::min_element(loud.out.begin(), loud.out.end()), -32700);
}

TEST(Playback, DigitalHoldsGroupsOfThreeWithoutTheLowBits) {
  VoiceParams p = OrdinaryRadio();
  p.local_modulation = p.remote_modulation = 'D';
  p.digital = true;
  p.volume = 100;
  // 962 samples leave a last group of two, at 960 and 961, which both hold sample 960.
  const Samples in = Tone(8000, 1000, 962);  // the last group has two samples
  const Played run = Play(p, in, {.recording = true});
  const Samples filtered = Filtered(p, in, kStageRadio);
  for (std::size_t k = 0; k < in.size(); ++k) {
    const std::size_t first = k / 3 * 3;
    // The first value of each group with its low 4 bits cleared: for example 1000 becomes 992.
    ASSERT_EQ(run.out[k], static_cast<std::int16_t>(filtered[first] & ~0xF)) << k;
    ASSERT_EQ(run.out[k] % 16, 0);
  }
  EXPECT_EQ(run.result.path, VoicePath::Digital);
  // Recorded as held, before the volume.
  p.volume = 40;
  TalkerDsp dsp(1);
  Samples block = in;
  const PlaybackResult r = ProcessPlaybackBlock(p, dsp, block, {.recording = true}, 0);
  ASSERT_TRUE(r.record);
  EXPECT_EQ(Samples(r.record_samples.begin(), r.record_samples.end()), run.out);
  EXPECT_EQ(block, Gained(run.out, VolumeGain(40)));
}

TEST(Playback, UnreadableEncryptionBecomesTonesOfTheCode) {
  // Code + 950 written as four digits; each digit d sounds at d × 440 Hz for 256 samples, 0 is
  // silence, and the fifth segment repeats the first digit.
  struct Case {
    int code;
    std::array<double, 4> tones_hz;  // the digits of code + 950, x 440 Hz
  };
  const Case cases[] = {
      {1, {0, 3960, 2200, 440}},
      {3, {0, 3960, 2200, 1320}},
      {7, {0, 3960, 2200, 3080}},
      {24, {0, 3960, 3080, 1760}},  // 0974
  };
  for (const Case& c : cases) {
    VoiceParams p = OrdinaryRadio();
    p.unreadable_encryption = true;
    p.transmitter_code = c.code;
    // First and last samples 1000: the tones' amplitude, x 4 after the scrambler.
    const Played run = Play(p, Samples(256 * 5, 1000));
    EXPECT_EQ(*std::min_element(run.out.begin(), run.out.end()), 0) << "rectified";
    // The input of 1000 comes out rectified, with a peak between 3900 and 4000, about four times
    // the input.
    EXPECT_GE(*std::max_element(run.out.begin(), run.out.end()), 3900);
    EXPECT_LE(*std::max_element(run.out.begin(), run.out.end()), 4000);
    for (int seg = 0; seg < 5; ++seg) {
      const std::span<const std::int16_t> part(run.out.data() + seg * 256, 256);
      const double tone = c.tones_hz[seg % 4];
      if (tone == 0) {
        EXPECT_TRUE(std::all_of(part.begin(), part.end(), [](std::int16_t v) { return v == 0; }))
            << "code " << c.code << " segment " << seg;
        continue;
      }
      // The sounding tone must carry more than four times the Goertzel power of every other
      // multiple of 440 Hz up to 3960 Hz.
      const double power = Goertzel(part, tone);
      for (int d = 1; d <= 9; ++d) {
        if (d * 440.0 == tone) continue;
        EXPECT_GT(power, 4 * Goertzel(part, d * 440.0))
            << "code " << c.code << " segment " << seg << " against " << d * 440 << " Hz";
      }
    }
  }
}

TEST(EncryptionScrambler, DigitsAreTheCodePlus950AsFourDigits) {
  struct Case {
    int code;
    std::array<int, 4> digits;
  };
  // 6 gives 956, written with a leading 0 as 0956.
  const Case cases[] = {
      {0, {0, 9, 5, 0}},     {6, {0, 9, 5, 6}},
      {50, {1, 0, 0, 0}},    {9050, {1, 0, 0, 0}},  // "10000": the first four characters
      {-1000, {0, 0, 5, 0}},                        // "-050": the sign counts as 0
      {-950, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScramblerDigits(c.code), c.digits) << c.code;
}

TEST(Playback, DifferentModulationsGarble) {
  VoiceParams p = OrdinaryRadio();
  p.local_modulation = 'A';
  p.remote_modulation = 'F';
  // A constant negative input: without the filter, each output is 4096 >> (k % 9 + 1), so k = 0
  // gives 2048, k = 7 gives 16 and k = 8 gives 0.
  const Samples in(960, -4096);
  // Without the filter the receiver garbles once: |x| >> 1..8, every ninth dropped.
  const Played once = Play(p, in, {.filter_stage = false});
  for (std::size_t k = 0; k < in.size(); ++k) {
    const int i = static_cast<int>(k % 9) + 1;
    ASSERT_EQ(once.out[k], i > 8 ? 0 : 4096 >> i) << k;
  }
  // With it, the filtered voice is garbled twice: still rectified, still
  // dropped on every ninth sample, and the first sample shifted by 2.
  const Played twice = Play(p, kHighTone);
  const Samples filtered = Filtered(p, kHighTone, kStageRadio);
  // Each garble starts its own count, so both shift the first sample by 1, which gives >> 2; both
  // drop the same ninth samples.
  EXPECT_EQ(twice.out[0], std::abs(filtered[0]) >> 2);
  for (std::size_t k = 0; k < twice.out.size(); ++k) {
    ASSERT_GE(twice.out[k], 0);
    if (k % 9 == 8) {
      ASSERT_EQ(twice.out[k], 0) << k;
    }
  }
  // Same letters: no garble.
  p.remote_modulation = 'A';
  const Played same = Play(p, kHighTone);
  // A negative sample survives, which shows that no rectifying garble ran.
  EXPECT_LT(*std::min_element(same.out.begin(), same.out.end()), 0);
}

TEST(Playback, BlockingAndGrayNoise) {
  struct Case {
    unsigned bits;
    float gray;
    bool voice;  // the talker's voice comes through
    bool noise;  // noise B comes through
    bool block_silent;
  };
  using namespace reception;
  // NoisyAm keeps the voice and adds noise; NoisyFm drops the voice and keeps noise B only when
  // the gray gain is above 0; Mute drops both; any Alarm bit silences the block as RadioLost, even
  // with Mute and gray 21.
  const Case cases[] = {
      {0, 0.0f, true, false, false},
      {kBlockedNoisyAm, 10.0f, true, true, false},
      {kBlockedNoisyFm, 19.5f, false, true, false},
      {kBlockedNoisyFm, 0.0f, false, false, false},
      {kBlockedMute, 0.0f, false, false, false},
      {kBlockedMute | kBlockedAlarm, 21.0f, false, false, true},
      {kBlockedAlarm, 0.0f, false, false, true},
  };
  for (const Case& c : cases) {
    VoiceParams p = OrdinaryRadio();
    p.blocking_bits = c.bits;
    p.gray_gain = c.gray;
    const Played voice = Play(p, kHighTone);
    const Played quiet = Play(p, Samples(960, 0));
    const std::string label = "bits " + std::to_string(c.bits) + " gray " + std::to_string(c.gray);
    if (c.block_silent) {
      EXPECT_EQ(voice.out, Samples(960, 0)) << label;
      EXPECT_EQ(voice.result.path, VoicePath::RadioLost) << label;
      continue;
    }
    // For example, gray 10 gives 5 × 4095 × 0.5 × 0.177 ≈ 1812, plus 1.
    const int bound = static_cast<int>(5 * 4095 * c.gray / 20 * 0.177) + 1;
    int noise_peak = 0;
    for (std::int16_t v : quiet.out) noise_peak = std::max(noise_peak, std::abs(int{v}));
    EXPECT_LE(noise_peak, bound) << label;
    // With gray 0 the bound is 1 and bound / 2 is 0, so the quiet output must be exact silence.
    EXPECT_EQ(noise_peak > bound / 2, c.noise) << label;
    // The voice is what remains once the noise is taken out.
    Samples without_noise(960);
    for (std::size_t k = 0; k < 960; ++k) {
      // Both runs use seed 3 and draw the same noise, so subtracting the quiet run leaves only the
      // voice, measured at 8 kHz.
      without_noise[k] = static_cast<std::int16_t>(voice.out[k] - quiet.out[k]);
    }
    const double amplitude =
        AmplitudeAt(std::vector<double>(without_noise.begin(), without_noise.end()), 8000);
    if (c.voice) {
      EXPECT_GT(amplitude, 500) << label;
    } else {
      EXPECT_LT(amplitude, 2) << label;
    }
  }
}

// Each row changes OrdinaryRadio through setup and states the path and what the caller is asked to
// do: only Radio ends the talking indication, the peer line sends no heading frame, a cut and a
// conference record nothing, conference wins over intercom, and a cut has no effect on the peer
// line.
TEST(Playback, PathsAndWhatTheyAskOfTheCaller) {
  struct Case {
    const char* name;
    void (*setup)(VoiceParams&);
    VoicePath path;
    bool record, heading, talking_off;
  };
  const Case cases[] = {
      {"ordinary", [](VoiceParams&) {}, VoicePath::Radio, true, true, true},
      {"peer line",
       [](VoiceParams& p) {
         p.peer_line = true;
         p.local_modulation = 'P';
       },
       VoicePath::PeerLine, true, false, false},
      {"peer line is never cut",
       [](VoiceParams& p) {
         p.peer_line = true;
         p.has_forced_quality = true;
         p.forced.receiving_cut = true;
       },
       VoicePath::PeerLine, true, false, false},
      {"cut",
       [](VoiceParams& p) {
         p.has_forced_quality = true;
         p.forced.receiving_cut = true;
       },
       VoicePath::Cut, false, false, false},
      {"conference", [](VoiceParams& p) { p.conference = true; }, VoicePath::Conference, false,
       true, false},
      {"digital", [](VoiceParams& p) { p.digital = true; }, VoicePath::Digital, true, true, false},
      {"intercom", [](VoiceParams& p) { p.intercom = true; }, VoicePath::Intercom, true, true,
       false},
      {"conference before intercom", [](VoiceParams& p) { p.conference = p.intercom = true; },
       VoicePath::Conference, false, true, false},
  };
  for (const Case& c : cases) {
    VoiceParams p = OrdinaryRadio();
    c.setup(p);
    const Played run = Play(p, kHighTone, {.recording = true});
    EXPECT_EQ(run.result.path, c.path) << c.name;
    EXPECT_EQ(run.result.record, c.record) << c.name;
    EXPECT_EQ(run.result.heading_frame, c.heading) << c.name;
    EXPECT_EQ(run.result.talking_off_frame, c.talking_off) << c.name;
    if (c.path == VoicePath::Cut) {
      EXPECT_EQ(run.out, Samples(960, 0)) << c.name;
    }
    // Digital is left out here because it records the held block from before the volume, which
    // need not match out.
    if (c.record && c.path != VoicePath::Digital) {
      EXPECT_EQ(Samples(run.result.record_samples.begin(), run.result.record_samples.end()),
                run.out)
          << c.name;
    }
  }
  // Recording off: nothing to record.
  EXPECT_FALSE(Play(OrdinaryRadio(), kHighTone).result.record);
}

TEST(Playback, EachPathHasItsOwnFilterAndVolume) {
  VoiceParams p = OrdinaryRadio();
  p.volume = 60;
  // 70² / 12100 ≈ 0.405.
  const double g = VolumeGain(60);
  {
    VoiceParams c = p;
    c.conference = true;
    c.volume = 130;  // the clamped form: at most 100 %
    // A conference has no filter stage, and its clamped gain turns 130 % into 1.0, so the tone
    // comes out as it went in.
    EXPECT_EQ(Play(c, kHighTone).out, Gained(kHighTone, 1.0));
  }
  {
    VoiceParams c = p;
    c.intercom = true;
    EXPECT_EQ(Play(c, kHighTone).out, Gained(Filtered(c, kHighTone, kStageIntercom), g));
  }
  {
    VoiceParams c = p;
    c.peer_line = true;
    c.local_modulation = 'P';
    EXPECT_EQ(Play(c, kHighTone).out, Gained(Filtered(c, kHighTone, kStagePeerLine), g));
  }
  {  // a filter level of 0.1 or less leaves the biquad out, but not the limit
    VoiceParams c = p;
    c.intercom = true;
    const Samples loud = Tone(300, 32500, 960);
    Samples limited = loud;
    // With the biquad left out, the stage still clamps at ±32000 before the volume gain.
    for (std::int16_t& s : limited) s = std::clamp<std::int16_t>(s, -32000, 32000);
    EXPECT_EQ(Play(c, loud, {.filter_level = 0.1}).out, Gained(limited, g));
  }
}

TEST(Playback, ForcedQualityComesBeforeLossAndNoise) {
  VoiceParams p = OrdinaryRadio();
  p.has_forced_quality = true;
  p.forced = *reception::ParseForcedQuality("251.000A 53 1 ");
  p.loss = 10.0f;
  const Samples in = Tone(8000, 1000, 960);
  Samples forced = in;
  FastRandom unused;
  ForceQuality(forced, 5, 3, unused);
  // Forced quality first (|x × 1.025|), then the filter, then the loss of 10 halves it; the volume
  // is 100.
  const Samples expected = Gained(Filtered(p, forced, kStageRadio), 0.5);
  const Samples out = Play(p, in).out;
  for (std::size_t k = 0; k < in.size(); ++k) ASSERT_NEAR(out[k], expected[k], 1.0) << k;
}

TEST(Playback, NothingChangesWhenNotHeardOrEffectsOff) {
  VoiceParams p = OrdinaryRadio();
  p.loss = 10.0f;
  // Effects off leave the block as it is, even with loss 10.
  EXPECT_EQ(Play(p, kHighTone, {.effects_on = false}).out, kHighTone);
  p.heard = false;
  const Played run = Play(p, kHighTone);
  EXPECT_EQ(run.out, kHighTone);
  EXPECT_EQ(run.result.path, VoicePath::Unchanged);
}

TEST(Playback, GroundStationsReportToTheirScanner) {
  VoiceParams p = OrdinaryRadio();
  p.loss = 7.5f;
  p.local_ground_station = true;
  EXPECT_FALSE(Play(p, kHighTone).result.scanner_frame);
  const PlaybackResult r = Play(p, kHighTone, {.scanner_reporting = true}).result;
  EXPECT_TRUE(r.scanner_frame);
  // 20 − 7.5 = 12.5 is reported as 12, so the strength is truncated.
  EXPECT_EQ(r.scanner_strength, 12);
  p.local_ground_station = false;
  // A report needs both the setting and a local ground station.
  EXPECT_FALSE(Play(p, kHighTone, {.scanner_reporting = true}).result.scanner_frame);
}

TEST(Playback, LongBlocksGoThroughInPasses) {
  VoiceParams p = OrdinaryRadio();
  // 9630 samples run in passes of 4800, 4800 and 30; the output must match one unbroken filter
  // run.
  const Samples in = Tone(8000, 1000, kMaxBlockSamples * 2 + 30);
  const Played run = Play(p, in, {.recording = true});
  EXPECT_EQ(run.out, Filtered(p, in, kStageRadio));  // the filter state runs on across passes
  // The record span covers the whole block, not just the last pass.
  EXPECT_EQ(run.result.record_samples.size(), in.size());
}

TEST(MakeVoiceParams, ReadsTheReceivingRadio) {
  // The local station receives on radio 2 and the talker sends on radio 5; each value below must
  // come from the right one of the two.
  station::CVDATA local = station::DefaultRecord(75);
  station::CVDATA talker = station::DefaultRecord(75);
  local.alt_type = station::kAltTypeAtc;
  local.radios[2].volume = 40;
  local.radios[2].encrypted = 1;
  talker.radios[5].modulation = 'F';
  talker.radios[5].code = 4;
  talker.alt_type = station::kAltTypeAwacs;

  reception::TransmissionData td;
  td.heard = true;
  td.freq = F("251.000");
  td.freq_mhz = 251.0f;
  td.modulation = 'A';
  td.local_radio = 2;
  td.remote_radio = 5;
  td.loss = 6.5f;
  const reception::Blocking blocking{reception::kBlockedNoisyAm, 10.0f, 2};
  const VoiceParams p = MakeVoiceParams(
      {td, local, talker, {true, reception::kEncryptionBadKey}, blocking, std::nullopt, 100});
  EXPECT_TRUE(p.heard);
  EXPECT_EQ(p.volume, 40);
  EXPECT_EQ(p.remote_modulation, 'F');
  EXPECT_EQ(p.loss, 6.5f);
  EXPECT_TRUE(p.encryption_switch);
  EXPECT_TRUE(p.unreadable_encryption);
  EXPECT_EQ(p.transmitter_code, 4);
  EXPECT_EQ(p.blocking_bits, reception::kBlockedNoisyAm);
  EXPECT_EQ(p.gray_gain, 10.0f);
  EXPECT_EQ(p.talker_alt_type, station::kAltTypeAwacs);
  // The local ATC station counts as a ground station, while the filter type follows the talker
  // (AWACS).
  EXPECT_TRUE(p.local_ground_station);
  EXPECT_FALSE(p.conference || p.intercom || p.peer_line || p.digital);

  struct Case {
    const char* name;
    const char* freq;
    int local_radio;
    char modulation;
    int conference_flag, intercom_flag;
    bool conference, intercom, peer, digital;
    int volume;
  };
  const Case cases[] = {
      {"conference by frequency", "927.000", 2, 'A', 0, 0, true, false, false, false, 40},
      {"conference by flag", "251.000", 2, 'A', 1, 0, true, false, false, false, 40},
      {"intercom by frequency", "925.000", 2, 'A', 0, 0, false, true, false, false, 40},
      {"intercom by flag", "251.000", 2, 'A', 0, 1, false, true, false, false, 40},
      {"spectator", "925.000", 97, 'F', 0, 0, false, true, false, false, 100},
      {"peer line", "950.000", 98, 'P', 0, 0, true, false, true, false, 55},
      {"digital", "251.000", 2, 'D', 0, 0, false, false, false, true, 40},
  };
  for (const Case& c : cases) {
    station::CVDATA l = local;
    l.radios[2].conference = c.conference_flag;
    l.radios[2].intercom = c.intercom_flag;
    reception::TransmissionData t = td;
    t.freq = F(c.freq);
    // Derived from the text so that the two frequency fields agree.
    t.freq_mhz = static_cast<float>(t.freq.Mhz());
    t.local_radio = c.local_radio;
    t.modulation = c.modulation;
    // An empty encryption check and blocking, so no row may come out unreadable.
    const VoiceParams v = MakeVoiceParams({t, l, talker, {}, {}, std::nullopt, 55});
    EXPECT_EQ(v.peer_line, c.peer) << c.name;
    // The peer line is decided before the conference test ever runs.
    if (!c.peer) {
      EXPECT_EQ(v.conference, c.conference) << c.name;
    }
    EXPECT_EQ(v.intercom, c.intercom) << c.name;
    EXPECT_EQ(v.digital, c.digital) << c.name;
    EXPECT_EQ(v.volume, c.volume) << c.name;
    EXPECT_FALSE(v.unreadable_encryption) << c.name;
  }
}

// ---- the microphone --------------------------------------------------------

TEST(CapturedBlock, SilencedOnlyWhenTheInstructorCutsAnOrdinaryFrequency) {
  struct Case {
    const char* name;
    CaptureParams p;
    bool silence, record;
  };
  const CaptureParams cut{.connected = true,
                          .has_local_entry = true,
                          .freq_mhz = 251.0f,
                          .transmitting_cut = true,
                          .local_peer_linked = false,
                          .local_talking = true,
                          .recording = true};
  auto with = [&](auto change) {
    CaptureParams p = cut;
    change(p);
    return p;
  };
  // Silence needs a connection, a local entry, the cut, no peer link and a frequency below 925 MHz
  // (924.975 still counts); recording needs a connection, an entry, talking, a frequency above 0.5
  // and recording on.
  const Case cases[] = {
      {"cut", cut, true, true},
      {"not cut", with([](CaptureParams& p) { p.transmitting_cut = false; }), false, true},
      {"peer line linked", with([](CaptureParams& p) { p.local_peer_linked = true; }), false, true},
      {"924.975 is still a radio", with([](CaptureParams& p) { p.freq_mhz = 924.975f; }), true,
       true},
      {"intercom band", with([](CaptureParams& p) { p.freq_mhz = 925.0f; }), false, true},
      {"not connected", with([](CaptureParams& p) { p.connected = false; }), false, false},
      {"no local entry", with([](CaptureParams& p) { p.has_local_entry = false; }), false, false},
      {"not talking", with([](CaptureParams& p) { p.local_talking = false; }), true, false},
      {"no frequency", with([](CaptureParams& p) { p.freq_mhz = 0.5f; }), true, false},
      {"recording off", with([](CaptureParams& p) { p.recording = false; }), true, false},
  };
  for (const Case& c : cases) {
    const CapturedDecision d = CapturedBlockDecision(c.p);
    EXPECT_EQ(d.silence, c.silence) << c.name;
    EXPECT_EQ(d.record, c.record) << c.name;
    Samples block = kHighTone;
    // Starting from 0x02 shows that the call adds kEditedChanged and keeps the other bits: 0x03
    // when silenced, 0x02 otherwise.
    unsigned edited = 0x02;
    ApplyCapturedDecision(d, block, edited);
    EXPECT_EQ(block == Samples(960, 0), c.silence) << c.name;
    EXPECT_EQ(edited, c.silence ? 0x03u : 0x02u) << c.name;
  }
}

// ---- the talker table --------------------------------------------------------

VoiceParams Numbered(int k) {
  // Every field is derived from k, so a copy that mixes two writes no longer matches any single
  // Numbered(k).
  VoiceParams p;
  p.heard = (k % 2) == 0;
  p.loss = static_cast<float>(k);
  p.freq_mhz = static_cast<float>(k) * 2.0f;
  p.volume = k;
  p.transmitter_code = -k;
  p.gray_gain = static_cast<float>(k) / 4.0f;
  p.blocking_bits = static_cast<unsigned>(k) * 3u;
  p.talker_alt_type = k + 7;
  p.forced.volume = k;
  p.forced.quality = k + 1;
  return p;
}

// Whether `p` is exactly one writer's Numbered(k), no mix of two.
bool Consistent(const VoiceParams& p) {
  // The volume holds k itself, which serves as the key for rebuilding the expected params.
  const int k = p.volume;
  const VoiceParams e = Numbered(k);
  return p.heard == e.heard && p.loss == e.loss && p.freq_mhz == e.freq_mhz &&
         p.transmitter_code == e.transmitter_code && p.gray_gain == e.gray_gain &&
         p.blocking_bits == e.blocking_bits && p.talker_alt_type == e.talker_alt_type &&
         p.forced.volume == e.forced.volume && p.forced.quality == e.forced.quality;
}

TEST(TalkerTable, PublishFindRemoveAndGenerations) {
  TalkerTable table;
  EXPECT_EQ(table.Find(5).status, TalkerTable::FindStatus::Absent);

  // The third argument marks a new transmission.
  ASSERT_TRUE(table.Publish(5, Numbered(1), true));
  auto a = table.Find(5);
  ASSERT_EQ(a.status, TalkerTable::FindStatus::Found);
  EXPECT_EQ(a.entry.params.volume, 1);

  // A refresh keeps the generation; a new transmission moves it on.
  ASSERT_TRUE(table.Publish(5, Numbered(2), false));
  auto b = table.Find(5);
  EXPECT_EQ(b.entry.params.volume, 2);
  EXPECT_EQ(b.entry.slot, a.entry.slot);
  EXPECT_EQ(b.entry.generation, a.entry.generation);
  // Publishing with a new transmission moves the generation on, which later tells the DSP bank to
  // reset.
  ASSERT_TRUE(table.Publish(5, Numbered(3), true));
  EXPECT_NE(table.Find(5).entry.generation, a.entry.generation);

  // Client 0 and 65535 are ordinary ids.
  ASSERT_TRUE(table.Publish(0, Numbered(4), true));
  ASSERT_TRUE(table.Publish(65535, Numbered(6), true));
  EXPECT_EQ(table.Find(0).entry.params.volume, 4);
  EXPECT_EQ(table.Find(65535).entry.params.volume, 6);

  EXPECT_TRUE(table.Remove(5));
  EXPECT_FALSE(table.Remove(5));
  EXPECT_EQ(table.Find(5).status, TalkerTable::FindStatus::Absent);
  EXPECT_EQ(table.Find(0).entry.params.volume, 4);

  // 64 slots: the 65th talker is refused and changes nothing.
  table.Clear();
  for (int c = 0; c < TalkerTable::kSlots; ++c) {
    ASSERT_TRUE(table.Publish(static_cast<std::uint16_t>(100 + c), Numbered(c), true));
  }
  // Publish returns false when all slots are taken, and the table stays as it was.
  EXPECT_FALSE(table.Publish(999, Numbered(1), true));
  EXPECT_EQ(table.Find(999).status, TalkerTable::FindStatus::Absent);
  // A freed slot goes to the next talker, with a generation of its own.
  const auto before = table.Find(130);
  ASSERT_TRUE(table.Remove(130));
  ASSERT_TRUE(table.Publish(999, Numbered(9), false));
  const auto after = table.Find(999);
  ASSERT_EQ(after.status, TalkerTable::FindStatus::Found);
  EXPECT_EQ(after.entry.slot, before.entry.slot);
  // The generation changes even though this Publish was not a new transmission, because the slot
  // changed hands.
  EXPECT_NE(after.entry.generation, before.entry.generation);
}

TEST(TalkerTable, ReaderNeverSeesAMixOfTwoWrites) {
  TalkerTable table;
  ASSERT_TRUE(table.Publish(42, Numbered(0), true));
  ASSERT_TRUE(table.Publish(43, Numbered(0), true));
  constexpr int kWrites = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  // Two writers alternate between clients 42 and 43 and write values no other writer writes (k × 2
  // + w); every 100th write is a new transmission.
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&table, w] {
      for (int k = 1; k <= kWrites; ++k) {
        table.Publish(static_cast<std::uint16_t>(42 + (k % 2)), Numbered(k * 2 + w), k % 100 == 0);
      }
    });
  }
  int found = 0, torn = 0;
  std::thread reader([&] {
    bool last_round = false;
    do {
      // The flag is read before the round, so after the writers finish the reader still makes one
      // full round over the final state.
      last_round = done.load(std::memory_order_acquire);
      for (std::uint16_t client : {std::uint16_t{42}, std::uint16_t{43}}) {
        const auto r = table.Find(client);
        if (r.status != TalkerTable::FindStatus::Found) continue;
        ++found;
        if (!Consistent(r.entry.params)) ++torn;
      }
    } while (!last_round);
  });
  for (std::thread& t : writers) t.join();
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(found, 0);
  // The last write of each client is the one left.
  EXPECT_TRUE(Consistent(table.Find(42).entry.params));
}

TEST(TalkerDspBank, StateFollowsTheSlotsHolderAndTransmission) {
  TalkerTable table;
  TalkerDspBank bank;
  VoiceParams p = OrdinaryRadio();
  // Loss 10 with the encryption switch on lets noise A into silent input, so the output shows the
  // noise state alone.
  p.loss = 10.0f;
  p.encryption_switch = true;  // static: the noise state shows
  ASSERT_TRUE(table.Publish(7, p, true));

  Samples first(960, 0), second(960, 0), again(960, 0);
  EXPECT_EQ(bank.Process(table, 7, first, {}, 0).path, VoicePath::Radio);
  bank.Process(table, 7, second, {}, 0);
  // The second block differs from the first because the noise carries on from where it stopped.
  EXPECT_NE(first, second);  // the noise runs on from block to block

  // A new transmission makes a new generation, so the bank resets the slot's state with a new
  // seed.
  ASSERT_TRUE(table.Publish(7, p, true));  // he talks again: fresh state
  bank.Process(table, 7, again, {}, 0);
  EXPECT_NE(again, first);  // and a fresh seed, not a replay

  Samples absent = kHighTone;
  // A client that is not in the table is left untouched and reported as Unchanged.
  EXPECT_EQ(bank.Process(table, 8, absent, {}, 0).path, VoicePath::Unchanged);
  EXPECT_EQ(absent, kHighTone);

  const auto e = table.Find(7).entry;
  TalkerDsp& dsp = bank.For(e.slot, 7, e.generation);
  EXPECT_TRUE(dsp.filter_preset);
  // The same slot, client and generation give back the same TalkerDsp without resetting it.
  EXPECT_EQ(&bank.For(e.slot, 7, e.generation), &dsp);
  // A different generation resets the state, so the filter must be preset again at the next block.
  bank.For(e.slot, 7, e.generation + 1);
  EXPECT_FALSE(dsp.filter_preset);  // a new generation starts from scratch
}

}  // namespace
}  // namespace cv::audio
