/*
 * Tests the cue player's pure rules (volume curve, ear levels, device lookup), the play and stop
 * rules of cue tracks under SDL's dummy driver, the sidetone drift control, and the sidetone end
 * to end through SDL's disk driver. Tone writes sine tones into WAV files for the tracks. Goertzel
 * measures one frequency in the captured headset output. The sidetone test feeds the microphone
 * from a file of raw float samples and reads back interleaved stereo float frames, so the filter
 * and the choice of ear can be checked numerically.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "common/audio/wav_io.h"
#include "common/log/log.h"
#include "plugin/audio/cue_player.h"
#include "tests/support/test_support.h"

namespace cv::audio {
namespace {

using test::TempDir;

// The length is 48000 x seconds samples: 2.0 s gives 96000. An amplitude of 8000 stays well inside
// the 16-bit range.
std::vector<std::int16_t> Tone(double hz, double seconds, double amplitude = 8000.0) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(48000 * seconds));
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  }
  return s;
}

// Single-bin Goertzel. The magnitude is divided by the length so that blocks of different lengths
// compare; a long sine of amplitude A gives about A/2.
double Goertzel(const std::vector<float>& x, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48000;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(x.size());
}

TEST(CuePlayer, VolumeEarAndDeviceRules) {
  // (v + 10)^2 / 12100: 100 gives 110^2 / 12100 = 1, 0 gives 100 / 12100, and 40 gives 50^2 = 2500
  // over 12100.
  EXPECT_FLOAT_EQ(CueVolume(100), 1.0f);
  EXPECT_FLOAT_EQ(CueVolume(0), 100.0f / 12100.0f);
  EXPECT_FLOAT_EQ(CueVolume(40), 2500.0f / 12100.0f);
  EXPECT_FLOAT_EQ(CueVolume(250), 1.0f) << "clamped to 100 %";
  struct EarCase {
    int ear;
    float left, right;
  } ears[] = {{-1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
  for (const EarCase& e : ears) {
    // Both levels start at -1, so the test proves that EarLevels writes both outputs for every
    // ear.
    float l = -1, r = -1;
    EarLevels(e.ear, l, r);
    EXPECT_EQ(l, e.left) << e.ear;
    EXPECT_EQ(r, e.right) << e.ear;
  }
  const std::vector<std::string> devices = {"Built-in Audio", "USB Headset"};
  // The name after the first three characters, "USB Headset", sits at index 1. The digits before
  // the colon play no part.
  EXPECT_EQ(DeviceIndexFor("01:USB Headset", devices), 1);
  EXPECT_EQ(DeviceIndexFor("00:Default", devices), 0) << "unknown names take device 0";
  EXPECT_EQ(DeviceIndexFor("", devices), 0);
  EXPECT_EQ(DeviceIndexFor("07:USB Headset", {}), 0);
}

// The play and stop rules of the cue table, step by step.
TEST(CuePlayer, PlayAndStopRules) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  // The one-shot lasts 2 s, so it is still playing through the steps that follow. The loop is
  // short because its repetition comes from the track mode.
  TempDir dir("cues");
  std::string error;
  const auto once = Tone(1000, 2.0);
  const auto loop = Tone(500, 0.2);
  ASSERT_TRUE(WriteWav(dir.Path() / "once.wav", 48000, 1, once, &error)) << error;
  ASSERT_TRUE(WriteWav(dir.Path() / "loop.wav", 48000, 1, loop, &error)) << error;

  CLog log;
  // The log file is read back right after the calls, so each expected line must already be in the
  // file.
  log.Initialize(dir.Path() / "cues.log", 9, logopt::kDirect);
  CFMOD_NG cues(log);
  ASSERT_TRUE(cues.Initialize(-1));
  cues.CreateSoundTrack(1, "ONCE", kTrackOnce, dir.Path() / "once.wav");
  cues.CreateSoundTrack(2, "LOOP", kTrackLoop, dir.Path() / "loop.wav");
  // A missing file still gets a track entry. Its creation is logged as a failure, and playing it
  // later does nothing.
  cues.CreateSoundTrack(3, "MISSING", kTrackOnce, dir.Path() / "missing.wav");
  const std::string text = test::ReadFile(log.FileName());
  EXPECT_NE(text.find("ONCE is initialized with file"), std::string::npos);
  EXPECT_NE(text.find("! Can not initialize MISSING with file"), std::string::npos);

  struct Step {
    const char* what;
    void (*act)(CFMOD_NG&);
    int key;
    bool playing, paused;
    const char* logged;  // "" for nothing to look for
  };
  // The steps run in order on one player, and each depends on the state the previous one left. For
  // example, the fourth step plays the one-shot only because the third released it.
  const Step steps[] = {
      {"play once", [](CFMOD_NG& c) { c.PlaySoundTrack(1, 1, 100); }, 1, true, false, "ONCE ID #1 -> Ear 1 , Volume 1.000000"},
      {"play again while it plays", [](CFMOD_NG& c) { c.PlaySoundTrack(1, 1, 100); }, 1, true, false,
       "ONCE ID #1 is already playing. Can not continue"},
      {"stop releases it", [](CFMOD_NG& c) { c.StopSoundTrack(1); }, 1, false, false, "ONCE ID #1 has been released"},
      {"play after the stop", [](CFMOD_NG& c) { c.PlaySoundTrack(1, 0, 50); }, 1, true, false, "ONCE ID #1 -> Ear 0"},
      {"a loop plays", [](CFMOD_NG& c) { c.PlaySoundTrack(2, -1, 100); }, 2, true, false, "LOOP ID #2 -> Ear -1"},
      {"stopping a loop pauses it", [](CFMOD_NG& c) { c.StopSoundTrack(2); }, 2, true, true, "LOOP ID #2 has been paused"},
      {"playing it again resumes it", [](CFMOD_NG& c) { c.PlaySoundTrack(2, -1, 100); }, 2, true, false,
       "LOOP ID #2 is unpaused"},
      {"a missing file plays nothing", [](CFMOD_NG& c) { c.PlaySoundTrack(3, 0, 100); }, 3, false, false, ""},
      {"an unknown key plays nothing", [](CFMOD_NG& c) { c.PlaySoundTrack(42, 0, 100); }, 42, false, false, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(cues);
    EXPECT_EQ(cues.TrackPlaying(s.key), s.playing);
    EXPECT_EQ(cues.TrackPaused(s.key), s.paused);
    // An empty string means there is no log line to look for.
    if (*s.logged) {
      EXPECT_NE(test::ReadFile(log.FileName()).find(s.logged), std::string::npos) << s.logged;
    }
  }
  cues.Terminate();
  // After Terminate, even the paused loop no longer counts as playing.
  EXPECT_FALSE(cues.TrackPlaying(2));
}

// The drift control keeps the distance between recording and playing near
// the latency: slower when the player catches up, faster when it lags.
TEST(Sidetone, DriftKeepsThePlaybackRateWithinTwoPercent) {
  SidetoneDrift drift(47, 48000);
  // 47 ms x 48000 / 1000 = 2256 samples.
  EXPECT_DOUBLE_EQ(drift.Target(), 2256.0);  // 47 ms
  struct Case {
    double distance;
    int steps;
    float rate;
  } cases[] = {
      {2256, 50, 48000.0f},  // on target
      {200, 200, 47040.0f},  // the player is too close behind: 2 % slower
      {2256, 300, 48000.0f},
      {6000, 200, 48960.0f},  // too far behind: 2 % faster
  };
  // The cases share one drift instance, so the smoothed distance carries over from case to case.
  // Each case runs long enough for the rate to settle at its bound: 48000 x 0.98 = 47040 and 48000
  // x 1.02 = 48960.
  for (const Case& c : cases) {
    float rate = 0;
    for (int i = 0; i < c.steps; ++i) rate = drift.Step(c.distance, 480);
    EXPECT_EQ(rate, c.rate) << "distance " << c.distance;
  }
  // A record step of 4096 samples exceeds the 2256-sample target, so the target grows to 4096.
  drift.Step(2256, 4096);
  EXPECT_DOUBLE_EQ(drift.Target(), 4096.0) << "a device recording in larger steps widens the target";
}

// The microphone, fed through the capture file, comes back in the headset:
// on the radio's ear only and through the high-pass filter.
TEST(Sidetone, TheMicrophoneComesBackOnTheRadiosEarHighPassed) {
  TempDir dir("sidetone");
  const auto in = dir.Path() / "mic.raw";
  const auto out = dir.Path() / "out.raw";
  {
    // 200 Hz (below the filter) and 3 kHz (above it), as raw float samples.
    std::ofstream f(in, std::ios::binary);
    for (int i = 0; i < 48000 * 2; ++i) {
      const double t = i / 48000.0;
      const float v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 200 * t) +
                                         0.3 * std::sin(2 * std::numbers::pi * 3000 * t));
      f.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  ::setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
  CLog log;
  log.Initialize(dir.Path() / "sidetone.log", 9, logopt::kDirect);
  {
    CFMOD_NG cues(log);
    SidetoneSettings s;
    // Ear +1 means right only. The default settings give a latency of 47 ms and a filter level of
    // 3.
    cues.StartPlayback(+1, 100, s);
    // The sidetone starts on its own thread, so the test polls the log for up to 5 s for the
    // launch line.
    ASSERT_TRUE(test::WaitFor([&] { return test::ReadFile(log.FileName()).find("Playback launched with Ear 1") !=
                                              std::string::npos; },
                              std::chrono::seconds(5)))
        << test::ReadFile(log.FileName());
    // 600 ms of sidetone leaves more than the quarter second of output the size check below needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    cues.StopPlayback();
    // The join here makes sure the output file is complete before the scope closes and the file is
    // read.
    cues.Terminate();  // joins the sidetone
  }
  EXPECT_NE(test::ReadFile(log.FileName()).find("Playback stopped"), std::string::npos);
  ::unsetenv("SDL_DISKAUDIOFILE");
  ::unsetenv("SDL_DISKAUDIOFILEIN");

  std::ifstream f(out, std::ios::binary);
  std::vector<float> left, right;
  float frame[2];
  // The output holds interleaved stereo float frames, left first.
  while (f.read(reinterpret_cast<char*>(frame), sizeof frame)) {
    left.push_back(frame[0]);
    right.push_back(frame[1]);
  }
  ASSERT_GT(right.size(), 48000u / 4) << "a quarter second of output at least";
  // The sound begins within the first 200 ms of the output (latency 47 ms).
  std::size_t first = 0;
  while (first < right.size() && std::fabs(right[first]) < 0.01f) ++first;
  // If every sample stays below 0.01, the sidetone never reached the right ear.
  ASSERT_LT(first, right.size());
  // 48000 / 5 = 9600 samples, which is 200 ms; dividing by 48 turns samples into milliseconds.
  EXPECT_LT(first, 48000u / 5) << "the sidetone started " << first / 48 << " ms into the output";
  // The analysis starts at the first audible sample so that leading silence does not dilute
  // Goertzel's per-sample average.
  const std::vector<float> heard(right.begin() + static_cast<std::ptrdiff_t>(first), right.end());
  const std::vector<float> other(left.begin() + static_cast<std::ptrdiff_t>(first), left.end());
  const double high = Goertzel(heard, 3000), low = Goertzel(heard, 200);
  EXPECT_GT(high, 0.02) << "3 kHz comes through";
  // 200 Hz must come out at under a quarter of the strength of 3 kHz.
  EXPECT_LT(low, high / 4) << "200 Hz is filtered out";
  // The left ear must carry less than 1 % of the right ear's 3 kHz.
  EXPECT_LT(Goertzel(other, 3000), high / 100) << "nothing on the other ear";
}

}  // namespace
}  // namespace cv::audio
