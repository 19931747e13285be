// merge_bench: what consolidating a day of recordings costs.
//
// Makes up a day of recordings in a temporary folder (default 300 over four
// frequencies, about two hours of traffic: each transmission 6 to 42 s of a
// gliding tone with a little noise, a few seconds to a minute apart), then
// times with steady_clock:
//   - the merge alone (passes and stereo WAV files, no compression);
//   - the whole merge as the desk runs it: passes, WAV files and MP3 through
//     LAME's library;
//   - LAME's own program compressing the same merged WAV files with the same
//     settings (lame --noreplaygain -b 64 -m j -q 5 --resample 48: the
//     library computes no ReplayGain, and the program's default analysis
//     alone costs it several times the encoding on radio traffic, whose
//     filters decay into denormal numbers after every transmission).
// The goal is the whole merge within 1.2 times LAME's own time. It measures
// and reports; it asserts nothing. Run it by hand or through bench/run.sh.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/audio/wav_io.h"
#include "common/cli/cli.h"
#include "desk/merge.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kDay = 20240102;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs argv without a shell; true when it exits 0.
bool Run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app;
  cv::cli::Describe(app, "merge_bench", "Times merging a made-up day of recordings against LAME's own program");
  int recordings = 300;
  app.add_option("--recordings", recordings, "recordings in the day (over four frequencies)")
      ->check(CLI::Range(4, 5000))
      ->capture_default_str();
  int code = 0;
  if (!cv::cli::Parse(app, argc, argv, code)) return code;

  cv::test::TempDir root("merge-bench");
  const fs::path rec = root.Path() / "record";
  fs::create_directories(rec);
  const char* freqs[] = {"124.000", "251.000", "121.500", "925.000"};
  std::mt19937 rng(42);
  double traffic_s = 0;
  for (int f = 0; f < 4; ++f) {
    std::uint32_t t = 9u * 3600000u;
    for (int i = f; i < recordings; i += 4) {
      const std::uint32_t ms = 6000 + static_cast<std::uint32_t>(rng() % 36000);
      std::vector<std::int16_t> s(ms * 48);
      const double base = 300.0 + static_cast<double>(rng() % 400);
      double phase = 0;
      for (std::size_t k = 0; k < s.size(); ++k) {
        phase += 2 * M_PI * (base + 100 * std::sin(static_cast<double>(k) / 48000.0)) / 48000.0;
        s[k] = static_cast<std::int16_t>(8000 * std::sin(phase) + static_cast<int>(rng() % 600) - 300);
      }
      char name[64];
      std::snprintf(name, sizeof name, "%s-%u%02u%02u%02u%03u.wav", freqs[f], kDay, t / 3600000u, t / 60000u % 60u,
                    t / 1000u % 60u, t % 1000u);
      cv::audio::WriteWav(rec / name, 48000, 1, s, nullptr);
      traffic_s += ms / 1000.0;
      t += ms + 2000 + static_cast<std::uint32_t>(rng() % 60000);
    }
  }
  std::printf("day: %d recordings over 4 frequencies, %.0f min of traffic\n", recordings, traffic_s / 60);

  cv::CLog log;
  cv::desk::MergeOptions o;
  o.record_dir = rec;
  o.merge_dir = o.mp3_dir = root.Path() / "wav-only";
  o.compress = false;
  auto start = Clock::now();
  cv::desk::CConcataneWaveFile only(log, o);
  only.GetListOfWAVEFiles();
  const auto wav_report = only.Concatenate(kDay);
  const double merge_s = Seconds(start);
  double merged_s = 0;
  for (const auto& m : wav_report.files) merged_s += (m.end_ms - m.start_ms) / 1000.0;

  o.merge_dir = o.mp3_dir = root.Path() / "whole";
  o.compress = true;
  start = Clock::now();
  cv::desk::CConcataneWaveFile whole(log, o);
  whole.GetListOfWAVEFiles();
  const auto report = whole.Concatenate(kDay);
  const double whole_s = Seconds(start);
  if (!report.Ok()) {
    std::fprintf(stderr, "merge_bench: the merge failed: %s\n", report.errors.empty() ? "" : report.errors[0].c_str());
    return 1;
  }

  start = Clock::now();
  for (const auto& m : report.files) {
    const std::string out = (root.Path() / "lame" / (m.wav.stem().string() + ".mp3")).string();
    fs::create_directories(root.Path() / "lame");
    if (!Run({"lame", "--quiet", "--noreplaygain", "-b", "64", "-m", "j", "-q", "5", "--resample", "48", "--tt",
              cv::desk::MergeLabel(m.freq), m.wav.string(), out})) {
      std::fprintf(stderr, "merge_bench: lame failed (is the lame package installed?)\n");
      return 1;
    }
  }
  const double lame_s = Seconds(start);
  std::printf("merged files: %zu, %.0f min of audio (silences included)\n", report.files.size(), merged_s / 60);
  std::printf("merge alone (passes, stereo WAV):      %7.2f s\n", merge_s);
  std::printf("whole merge (WAV + MP3 by the library): %7.2f s\n", whole_s);
  std::printf("lame compressing the same WAV files:    %7.2f s\n", lame_s);
  std::printf("whole merge / lame: %.2f (goal: under 1.20)\n", whole_s / lame_s);
  return 0;
}
