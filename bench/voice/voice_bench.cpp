// voice_bench: what the voice effects cost the host's audio thread.
//
// For one 960-sample block (20 ms at 48 kHz) of a synthetic voice (a few
// harmonics with a little noise) it reports the median time, in nanoseconds,
// of each path of the playback chain:
//   - ordinary radio with every effect on: receiving filter, static (noise A,
//     the receiving radio's encryption switch on), gray noise B of other
//     talkers, and the garble of a modulation mismatch;
//   - ordinary radio, filter and loss only;
//   - digital radio (filter and sample-and-hold);
//   - intercom;
//   - unreadable encryption (the scrambler);
//   - the instructor's forced quality 1 on top of the full chain;
//   - and, for reference, one bare biquad over the block.
// Each timing covers one block, copied in from the clean voice before the
// clock starts. It measures and reports; it asserts nothing about time.
//
//   voice_bench [ROUNDS [VOICE_SCALE]]   (defaults 20000 blocks, 6000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "plugin/audio/dsp.h"
#include "plugin/audio/voice_effects.h"

namespace {

namespace au = cv::audio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 960;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps the compiler from dropping blocks whose results nobody reads.
volatile std::int64_t g_sink = 0;

// Scale of the synthetic voice's harmonics (a second argument changes it, to
// time a voice loud enough to clip).
double g_voice_scale = 6000.0;

std::vector<std::int16_t> Voice(std::size_t n) {
  std::vector<std::int16_t> v(n);
  au::FastRandom random(99);
  for (std::size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / au::kSampleRate;
    double s = 0;
    for (int h = 1; h <= 6; ++h) s += std::sin(2 * std::numbers::pi * 180.0 * h * t) / h;
    s = s * g_voice_scale + (random.Below(2001) - 1000.0);
    v[k] = static_cast<std::int16_t>(std::clamp(s, -32000.0, 32000.0));
  }
  return v;
}

template <typename F>
double MedianNs(const std::vector<std::int16_t>& voice, int rounds, F&& run) {
  std::vector<std::int16_t> block(kBlock);
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(rounds));
  std::size_t at = 0;
  for (int i = 0; i < rounds; ++i) {
    std::copy_n(voice.begin() + static_cast<std::ptrdiff_t>(at), kBlock, block.begin());
    at = (at + kBlock) % (voice.size() - kBlock);
    const Clock::time_point start = Clock::now();
    run(std::span<std::int16_t>(block), static_cast<std::uint64_t>(i) * 20);
    const Clock::time_point end = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    g_sink = g_sink + block[static_cast<std::size_t>(i) % kBlock];
  }
  return Median(ns);
}

au::VoiceParams Ordinary() {
  au::VoiceParams p;
  p.heard = true;
  p.freq_mhz = 251.0f;
  p.local_radio = 0;
  p.volume = 75;
  p.loss = 8.0f;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (argc > 2) g_voice_scale = std::atof(argv[2]);
  if (rounds < 1 || g_voice_scale <= 0) {
    std::fprintf(stderr, "usage: voice_bench [ROUNDS [VOICE_SCALE]]\n");
    return 2;
  }
  const std::vector<std::int16_t> voice = Voice(48000);
  const au::EffectSettings settings;

  struct Path {
    const char* name;
    au::VoiceParams params;
  };
  au::VoiceParams full = Ordinary();
  full.encryption_switch = true;
  full.gray_gain = 10.0f;
  full.blocking_bits = cv::reception::kBlockedNoisyAm;
  full.remote_modulation = 'F';
  au::VoiceParams plain = Ordinary();
  au::VoiceParams digital = Ordinary();
  digital.local_modulation = digital.remote_modulation = 'D';
  digital.digital = true;
  au::VoiceParams intercom = Ordinary();
  intercom.intercom = true;
  au::VoiceParams scrambled = Ordinary();
  scrambled.unreadable_encryption = true;
  scrambled.transmitter_code = 3;
  scrambled.encryption_switch = true;
  au::VoiceParams forced = full;
  forced.has_forced_quality = true;
  forced.forced.volume = 5;
  forced.forced.quality = 1;
  const Path paths[] = {
      {"ordinary radio, every effect on", full},
      {"ordinary radio, filter and loss only", plain},
      {"digital radio", digital},
      {"intercom", intercom},
      {"unreadable encryption", scrambled},
      {"every effect and forced quality 1", forced},
  };

  std::printf("median ns per %zu-sample block, %d blocks each\n", kBlock, rounds);
  for (const Path& path : paths) {
    au::TalkerDsp dsp(1);
    const double ns =
        MedianNs(voice, rounds, [&](std::span<std::int16_t> block, std::uint64_t tick) {
          au::ProcessPlaybackBlock(path.params, dsp, block, settings, tick);
        });
    std::printf("  %-40s %8.0f ns  (%.2f ns/sample)\n", path.name, ns, ns / kBlock);
  }
  au::Biquad biquad;
  au::PresetFilterByCVtype(biquad, cv::station::kAltTypePilot, 251.0, 'A', 3.0);
  const double ns = MedianNs(voice, rounds, [&](std::span<std::int16_t> block, std::uint64_t) {
    for (std::int16_t& s : block) s = static_cast<std::int16_t>(biquad.Process(s));
  });
  std::printf("  %-40s %8.0f ns  (%.2f ns/sample)\n", "bare biquad (reference)", ns, ns / kBlock);
  return 0;
}
