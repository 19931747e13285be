/*
 * Computes the datalink's three sounds as 16-bit mono samples at 48 kHz from fixed formulas and
 * writes them as WAV files. SynthesizeSound maps each name to Click or a Tones sequence.
 * WriteSounds writes each sound under a temporary name and renames it, stopping at the first
 * failure.
 */
#include "datalink/sounds.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "common/audio/wav_io.h"

namespace cv::datalink {
namespace {

constexpr int kRate = 48000;

// Tones in a row, (Hz, seconds), each with 5 ms raised-cosine edges; `odd`
// adds a third harmonic for a harsher buzz.
std::vector<std::int16_t> Tones(std::initializer_list<std::pair<double, double>> tones, double amplitude,
                                bool odd) {
  std::vector<std::int16_t> out;
  for (const auto& [hz, seconds] : tones) {
    // Rounded to whole samples: 0.12 s gives 5760.
    const auto n = static_cast<std::size_t>(std::lround(seconds * kRate));
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // Distance to the nearer end of the tone, so the gain rises over the first 5 ms (240
      // samples) and falls over the last.
      const double edge = std::min(t, seconds - t);
      // Raised cosine: gain 0 at the very edge, 0.5 at 2.5 ms.
      const double gain = edge >= 0.005 ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / 0.005);
      double v = std::sin(2 * std::numbers::pi * hz * t);
      // The mix peaks at most 1.1; with amplitude 0.5 the samples stay well inside the int16
      // range.
      if (odd) v = 0.8 * v + 0.3 * std::sin(2 * std::numbers::pi * 3 * hz * t);
      // A tone of 0 Hz gives silence of its length, the gap between two tones.
      out.push_back(static_cast<std::int16_t>(std::lround(32767 * amplitude * gain * v * (hz > 0 ? 1 : 0))));
    }
  }
  return out;
}

std::vector<std::int16_t> Click() {  // 40 ms: a decaying tick
  // 1920 samples; the 6 ms decay ends near 0.13% of the start level.
  std::vector<std::int16_t> out(static_cast<std::size_t>(0.040 * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    out[i] = static_cast<std::int16_t>(std::lround(32767 * 0.6 * std::exp(-t / 0.006) * std::sin(2 * std::numbers::pi * 1800 * t)));
  }
  return out;
}

}  // namespace

std::vector<std::int16_t> SynthesizeSound(std::string_view file) {
  if (file == "button.wav") return Click();
  if (file == "DL_SUCCESS.wav") return Tones({{880, 0.12}, {0, 0.03}, {1320, 0.18}}, 0.5, false);
  if (file == "DL_FAILED.wav") return Tones({{440, 0.20}, {0, 0.05}, {330, 0.30}}, 0.5, true);
  return {};
}

bool WriteSounds(const std::filesystem::path& dir, std::string* error) {
  std::error_code ec;
  // Its error is not checked here; a folder that cannot be made makes the write below fail.
  std::filesystem::create_directories(dir, ec);
  for (std::string_view file : kSoundFiles) {
    const std::filesystem::path path = dir / file;
    const std::filesystem::path temp = path.string() + ".tmp";
    if (!audio::WriteWav(temp, kRate, 1, SynthesizeSound(file), error)) return false;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
      *error = "cannot rename " + temp.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace cv::datalink
