// Test signals for the voice path: tones to talk with, the level of one
// frequency in what came out, and cvhost's stereo output files read back.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace cv::voicehost::signals {

inline constexpr int kRate = 48000;

// A sum of sines, each (frequency Hz, amplitude), `samples` long.
inline std::vector<std::int16_t> Tones(std::size_t samples,
                                       std::initializer_list<std::pair<double, double>> tones) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    double v = 0;
    for (const auto& [hz, amplitude] : tones)
      v += amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
    out[i] = static_cast<std::int16_t>(std::lround(v));
  }
  return out;
}

// The amplitude of the `hz` component of `samples` (a Goertzel filter over
// the whole span): a sine of amplitude A at `hz` reads about A.
inline double ToneLevel(std::span<const std::int16_t> samples, double hz) {
  if (samples.empty()) return 0;
  const double w = 2 * std::numbers::pi * hz / kRate;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::int16_t x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

// The highest ToneLevel of any 100 ms window of `samples`: the tone's level
// where it is, however much silence surrounds it.
inline double PeakToneLevel(std::span<const std::int16_t> samples, double hz) {
  constexpr std::size_t kWindow = kRate / 10;
  double peak = 0;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow / 2)
    peak = std::max(peak, ToneLevel(samples.subspan(at, kWindow), hz));
  return peak;
}

inline double Rms(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (std::int16_t x : samples) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

struct Stereo {
  std::vector<std::int16_t> left, right;
};

// A 16-bit stereo WAV file as cvhost writes it (the 44-byte header, then
// interleaved samples); nothing when the header is not that.
inline std::optional<Stereo> ReadStereoWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || bytes[22] != 2 ||
      bytes[34] != 16)
    return std::nullopt;
  Stereo s;
  for (std::size_t i = 44; i + 4 <= bytes.size(); i += 4) {
    const auto sample = [&](std::size_t at) {
      return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                       static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    };
    s.left.push_back(sample(i));
    s.right.push_back(sample(i + 2));
  }
  return s;
}

}  // namespace cv::voicehost::signals
