#include "tools/cvcues/cues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace cv::cvcues {
namespace {

namespace fs = std::filesystem;
using test::Le32;

std::uint16_t Le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes.at(at)) |
                                    static_cast<std::uint8_t>(bytes.at(at + 1)) << 8);
}

std::vector<double> Samples(const std::string& wav) {
  std::vector<double> s((wav.size() - 44) / 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(Le16(wav, 44 + 2 * i)) / 32768.0;
  return s;
}

double Rms(const std::vector<double>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += s[i] * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

fs::path Program() {
  const char* bin = std::getenv("CIRROVOX_BIN_DIR");
  return fs::path(bin ? bin : "bin") / "cvcues";
}

struct Expected {
  const char* file;
  std::size_t frames;  // at 48 kHz
  bool loops;
};

// The nine cues: name, length, and whether the plugin loops them.
constexpr Expected kExpected[] = {
    {"postPTT.wav", 7200, false},     // 150 ms
    {"prePTT.wav", 2880, false},      // 60 ms
    {"ENCRX.wav", 8640, false},       // 70 + 30 + 70 + 10 ms
    {"ENCTX.wav", 8640, false},       // 70 + 30 + 70 + 10 ms
    {"ENCON.wav", 12000, false},      // 4 x 60 + 10 ms
    {"BADFQ.wav", 48000, true},       // 1 s
    {"BLOCKED.wav", 48000, true},     // 1 s
    {"PEER_CALL.wav", 96000, false},  // 2 s
    {"WhiteNoise.wav", 192000, true}, // 4 s
};

TEST(Cvcues, WritesTheNineCuesAsCanonicalWavFilesThatLoopWithoutASeam) {
  test::TempDir dir("cvcues");
  test::ChildProcess child({Program().string(), "--out", (dir.Path() / "cirrovox").string()});
  ASSERT_EQ(child.WaitExit(std::chrono::seconds(20)), 0) << child.Errors();

  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir.Path() / "cirrovox")) found.push_back(entry.path().filename());
  EXPECT_EQ(found.size(), std::size(kExpected)) << "nine files and no temporary one left";

  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.file);
    const std::string wav = test::ReadFile(dir.Path() / "cirrovox" / e.file);
    ASSERT_EQ(wav.size(), 44 + 2 * e.frames);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(Le32(wav, 4), 36 + 2 * e.frames);  // RIFF size
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Le32(wav, 16), 16u);      // fmt chunk size
    EXPECT_EQ(Le16(wav, 20), 1u);       // PCM
    EXPECT_EQ(Le16(wav, 22), 1u);       // mono
    EXPECT_EQ(Le32(wav, 24), 48000u);   // sample rate
    EXPECT_EQ(Le32(wav, 28), 96000u);   // byte rate
    EXPECT_EQ(Le16(wav, 32), 2u);       // block align
    EXPECT_EQ(Le16(wav, 34), 16u);      // bits per sample
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(Le32(wav, 40), 2 * e.frames);

    const std::vector<double> s = Samples(wav);
    const double peak = std::abs(*std::max_element(s.begin(), s.end(), [](double a, double b) {
      return std::abs(a) < std::abs(b);
    }));
    EXPECT_GT(peak, 0.2) << "audible";
    EXPECT_LT(peak, 0.99) << "not clipped";
    if (e.loops) {
      // The jump from the last sample to the first is no larger than the
      // sound's own steps, and it neither fades in nor out.
      double largest_step = 0;
      for (std::size_t i = 1; i < s.size(); ++i) largest_step = std::max(largest_step, std::abs(s[i] - s[i - 1]));
      EXPECT_LE(std::abs(s.front() - s.back()), largest_step);
      const double whole = Rms(s, 0, s.size());
      const std::size_t ten_ms = 480;
      EXPECT_GT(Rms(s, 0, ten_ms), 0.5 * whole);
      EXPECT_GT(Rms(s, s.size() - ten_ms, s.size()), 0.5 * whole);
    } else {
      // A cue starts and ends at rest, so it does not click on its edges.
      EXPECT_LT(std::abs(s.front()), 0.01);
      EXPECT_LT(std::abs(s.back()), 0.01);
    }
  }
  // The secure tones tell apart.
  const auto rx = test::ReadFile(dir.Path() / "cirrovox" / "ENCRX.wav");
  const auto tx = test::ReadFile(dir.Path() / "cirrovox" / "ENCTX.wav");
  const auto on = test::ReadFile(dir.Path() / "cirrovox" / "ENCON.wav");
  EXPECT_NE(rx, tx);
  EXPECT_NE(rx, on);
  EXPECT_NE(tx, on);

  // The build wrote the same bytes into the plugin's data folder.
  const fs::path built = Program().parent_path() / "cirrovox";
  for (const Expected& e : kExpected)
    EXPECT_EQ(test::ReadFile(built / e.file), test::ReadFile(dir.Path() / "cirrovox" / e.file)) << e.file;
}

TEST(Cvcues, AFolderThatCannotBeMadeIsReportedWithExitStatus1) {
  test::TempDir dir("cvcues-fail");
  test::WriteFile(dir.Path() / "taken", "a file where the folder should go");
  test::ChildProcess child({Program().string(), "--out", (dir.Path() / "taken" / "cirrovox").string()});
  EXPECT_EQ(child.WaitExit(std::chrono::seconds(20)), 1);
  EXPECT_NE(child.Errors().find("cvcues: cannot make"), std::string::npos) << child.Errors();
}

}  // namespace
}  // namespace cv::cvcues
