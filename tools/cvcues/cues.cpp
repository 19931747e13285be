/*
 * Builds each cue as a vector of doubles near [-1, 1] from tone, click and seeded-noise helpers,
 * turns it into 16-bit PCM and writes it as a WAV file. Synthesize maps a cue's file name to its
 * recipe, and WriteAll walks kCues in order, writing each file under a temporary name and renaming
 * it, and stops at the first failure. Run reports that failure with status 1, or prints a one-line
 * summary and returns 0. Time comes from the sample index at kRate and the noise seeds are fixed,
 * so the output depends only on the name and the noise length.
 */
#include "tools/cvcues/cues.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <system_error>

#include "common/audio/wav_io.h"
#include "common/cli/cli.h"

namespace cv::cvcues {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Rounds to the nearest frame: 0.07 s gives 3360 frames and 0.01 s gives 480.
std::size_t Frames(double seconds) { return static_cast<std::size_t>(std::lround(seconds * kRate)); }
double Time(std::size_t i) { return static_cast<double>(i) / kRate; }

// A fixed-seed generator (xorshift32): the same noise on every machine.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : state_(seed) {}
  double Next() {  // uniform in [-1, 1)
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Dividing by 2^31 maps the 32-bit state onto [0, 2), so subtracting 1 gives the range in the
    // comment: 0 becomes -1.0, and 2^32-1 lands just below 1.0.
    return static_cast<double>(state_) / 2147483648.0 - 1.0;
  }

 private:
  std::uint32_t state_;
};

// A band-pass filter (the audio cookbook's constant peak gain form).
class BandPass {
 public:
  BandPass(double centre_hz, double q) {
    const double w0 = kTwoPi * centre_hz / kRate;
    const double alpha = std::sin(w0) / (2 * q);
    const double a0 = 1 + alpha;
    b0_ = alpha / a0;
    b2_ = -alpha / a0;
    a1_ = -2 * std::cos(w0) / a0;
    a2_ = (1 - alpha) / a0;
  }
  // Transposed direct form II. The b1 term is zero for this filter, so it is left out. z1_ and z2_
  // carry state from one call to the next, so one BandPass must be fed its samples in order.
  double Process(double x) {
    const double y = b0_ * x + z1_;
    z1_ = -a1_ * y + z2_;
    z2_ = b2_ * x - a2_ * y;
    return y;
  }

 private:
  double b0_, b2_, a1_, a2_;
  double z1_ = 0, z2_ = 0;
};

// Raised-cosine edges of `ramp` seconds on a tone that lasts `length`.
double Edges(double t, double length, double ramp) {
  if (t < 0 || t >= length) return 0;
  // This is the distance to the nearer end. For length 0.07 and ramp 0.005, t = 0.0025 gives 0.5 -
  // 0.5*cos(pi/2) = 0.5, and t = 0 gives 0, so a tone starts and ends at rest.
  const double edge = std::min(t, length - t);
  return edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / ramp);
}

// A click: a decaying burst at `hz`, starting at `at` seconds.
double Click(double t, double at, double hz, double decay) {
  if (t < at) return 0;
  const double u = t - at;
  return std::exp(-u / decay) * std::sin(kTwoPi * hz * u);
}

using Signal = std::vector<double>;

// Beeps in a row: (frequency, seconds) pairs, 0 Hz for a pause.
Signal Beeps(std::initializer_list<std::pair<double, double>> beeps, double amplitude) {
  Signal s;
  // Time restarts at 0 for each pair, so every tone starts at phase zero and a 0 Hz pair adds only
  // zeros. For ENCRX that is 3360 + 1440 + 3360 + 480 = 8640 frames.
  for (const auto& [hz, seconds] : beeps) {
    const std::size_t n = Frames(seconds);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = Time(i);
      s.push_back(hz > 0 ? amplitude * Edges(t, seconds, 0.005) * std::sin(kTwoPi * hz * t) : 0.0);
    }
  }
  return s;
}

Signal PrePtt() {  // 60 ms: the relay's click, a short breath of carrier
  Signal s(Frames(0.060));
  Noise noise(0x5EED0001u);
  BandPass band(2500, 0.8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = Time(i);
    const double hiss = band.Process(noise.Next()) * 0.5 * std::exp(-t / 0.012);
    const double thump = 0.35 * std::exp(-t / 0.010) * std::sin(kTwoPi * 180 * t);
    // The click begins 0.5 ms in, and the outer Edges is 0 at t = 0, so the first sample is 0.
    s[i] = 0.7 * Click(t, 0.0005, 2200, 0.0008) + hiss + thump;
    s[i] *= Edges(t, 0.060, 0.004);
  }
  return s;
}

Signal PostPtt() {  // 150 ms: squelch noise, then the squelch closing with a click
  Signal s(Frames(0.150));
  Noise noise(0x5EED0002u);
  BandPass band(1800, 0.7);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = Time(i);
    // The noise body ends at 0.125 s and the click starts 1 ms later. The 2 ms outer edge brings
    // the last sample back to rest.
    const double body = Edges(t, 0.125, 0.003);
    s[i] = 0.9 * band.Process(noise.Next()) * body + 0.6 * Click(t, 0.126, 1900, 0.0015);
    s[i] *= Edges(t, 0.150, 0.002);
  }
  return s;
}

Signal BadFrequency() {  // 1 s loop: a buzz of 600 and 900 Hz warbling at 5 Hz
  Signal s(Frames(1.0));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = Time(i);
    // The warble swings between 0.3 and 1.0. The 5, 600 and 900 Hz terms all make whole cycles in
    // 1 s, so the last sample leads smoothly into the first.
    const double warble = 0.65 + 0.35 * std::cos(kTwoPi * 5 * t);
    s[i] = 0.3 * warble * (std::sin(kTwoPi * 600 * t) + 0.5 * std::sin(kTwoPi * 900 * t));
  }
  return s;
}

Signal Blocked() {  // 1 s loop: 700 and 1100 Hz by turns every 250 ms
  // Each quarter holds whole cycles of its tone (175 and 275), so every
  // change of tone, and the loop's end, falls on a zero crossing.
  Signal s(Frames(1.0));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = Time(i);
    // quarter runs 0 to 3, and subtracting 0.25*quarter restarts each tone at phase zero.
    const int quarter = static_cast<int>(t / 0.25);
    const double hz = quarter % 2 == 0 ? 700 : 1100;
    s[i] = 0.4 * std::sin(kTwoPi * hz * (t - 0.25 * quarter));
  }
  return s;
}

Signal PeerCall() {  // 2 s: ring (0.4 s), pause (0.2 s), ring (0.4 s), silence (1 s)
  Signal s(Frames(2.0));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = Time(i);
    // Edges is 0 outside its window, so the sum holds one ring at a time: 0-0.4 s, then 0.6-1.0 s,
    // then nothing.
    const double ring = Edges(t, 0.4, 0.01) + Edges(t - 0.6, 0.4, 0.01);
    const double bell = 0.5 + 0.5 * std::cos(kTwoPi * 25 * t);  // the bell's hammer
    s[i] = 0.25 * ring * (0.6 + 0.4 * bell) * (std::sin(kTwoPi * 400 * t) + std::sin(kTwoPi * 450 * t));
  }
  return s;
}

Signal WhiteNoise(int seconds) {  // no fades: it loops under the voice
  Signal s(Frames(seconds));
  Noise noise(0x5EED0009u);
  for (double& v : s) v = 0.5 * noise.Next();
  return s;
}

std::vector<std::int16_t> ToPcm(const Signal& s) {
  std::vector<std::int16_t> pcm(s.size());
  std::transform(s.begin(), s.end(), pcm.begin(), [](double v) {
    // Samples are clamped first, then scaled by 32767, so -1.0 maps to -32767 and never to -32768.
    return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
  });
  return pcm;
}

}  // namespace

std::vector<std::int16_t> Synthesize(std::string_view file, int noise_seconds) {
  if (file == "postPTT.wav") return ToPcm(PostPtt());
  if (file == "prePTT.wav") return ToPcm(PrePtt());
  if (file == "ENCRX.wav") return ToPcm(Beeps({{1500, 0.07}, {0, 0.03}, {1000, 0.07}, {0, 0.01}}, 0.45));
  if (file == "ENCTX.wav") return ToPcm(Beeps({{1000, 0.07}, {0, 0.03}, {1500, 0.07}, {0, 0.01}}, 0.45));
  if (file == "ENCON.wav")
    return ToPcm(Beeps({{2000, 0.06}, {2400, 0.06}, {2000, 0.06}, {2400, 0.06}, {0, 0.01}}, 0.4));
  if (file == "BADFQ.wav") return ToPcm(BadFrequency());
  if (file == "BLOCKED.wav") return ToPcm(Blocked());
  if (file == "PEER_CALL.wav") return ToPcm(PeerCall());
  if (file == "WhiteNoise.wav") return ToPcm(WhiteNoise(noise_seconds));
  // An unknown name yields an empty vector.
  return {};
}

bool WriteAll(const std::filesystem::path& dir, int noise_seconds, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot make " + dir.string() + ": " + ec.message();
    return false;
  }
  for (const Cue& cue : kCues) {
    const std::filesystem::path final_path = dir / cue.file;
    std::filesystem::path temp = final_path;
    // The process id in the name keeps two concurrent runs from writing the same temporary file.
    temp += ".tmp" + std::to_string(::getpid());
    if (!audio::WriteWav(temp, kRate, 1, Synthesize(cue.file, noise_seconds), error)) {
      // Its error code is ignored, so *error keeps the message from WriteWav.
      std::filesystem::remove(temp, ec);
      return false;
    }
    std::filesystem::rename(temp, final_path, ec);
    if (ec) {
      *error = "cannot rename " + temp.string() + " to " + final_path.string() + ": " + ec.message();
      // The message is already in *error, so reusing ec here loses nothing.
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  return true;
}

void AddCommandLine(CLI::App& app, Options& options) {
  cli::Describe(app, "cvcues",
                "Writes the plugin's cue sounds (mono, 48 kHz, 16-bit WAV), synthesised,\n"
                "into a folder.");
  app.add_option("--out", options.out, "the folder to write them into (made when missing)")
      ->type_name("DIR")
      ->required();
  app.add_option("--noise-seconds", options.noise_seconds, "length of WhiteNoise.wav in seconds")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 60));
  app.footer("Exit status: 0 written, 1 a file cannot be written, 2 bad arguments.");
}

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  std::string error;
  if (!WriteAll(options.out, options.noise_seconds, &error)) {
    err << "cvcues: " << error << "\n";
    return 1;
  }
  // The count is the size of kCues, not the number of files checked on disk.
  out << "cvcues: wrote " << kCues.size() << " cue sounds to " << options.out.string() << "\n";
  return 0;
}

}  // namespace cv::cvcues
