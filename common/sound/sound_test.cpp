/*
 * Tests the sound layer two ways: through System with SDL's disk driver, reading back the raw file
 * it mixes into and feeding it a raw file to record from, and directly against Mixer by mixing
 * into a vector. Ramp, Cosine and Sine build signals whose every sample can be predicted, so
 * outputs are compared sample by sample, while Rms measures one stereo side for the filter case.
 * Other tests count the process's threads to show Close joins the device threads, replay refusals
 * against a reference channel that must not change, and send SIGTERM to a forked child. DiskDriver
 * sets environment variables that SDL reads when audio starts, so it must be built before the
 * System is initialised.
 */
#include "common/sound/sound.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/audio/wav_io.h"
#include "common/sound/mixer.h"
#include "tests/support/test_support.h"

namespace cv::sound {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WaitFor;

// Equal to the default SystemOptions sample rate, so Init({}) and Mixer(kRate) mix at the rate the
// test signals are generated at.
constexpr int kRate = 48000;

// SDL's disk driver: what the layer mixes goes to `out` (32-bit float,
// stereo, interleaved), what it records comes from `in` (32-bit float, mono).
struct DiskDriver {
  // setenv's overwrite flag is 1, so each test's files replace those of the test before it,
  // including the bogus driver name set by the no-device test.
  explicit DiskDriver(const fs::path& dir) : out(dir / "out.raw"), in(dir / "in.raw") {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
  }
  fs::path out, in;
};

std::vector<float> ReadFloats(const fs::path& path) {
  const std::string bytes = test::ReadFile(path);
  // Whole floats only: integer division drops any trailing partial float. memcpy avoids reading
  // the string's bytes through a float pointer.
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

void WriteFloats(const fs::path& path, const std::vector<float>& v) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before SDL opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

std::vector<std::int16_t> Cosine(double hz, double amplitude, std::size_t n) {
  // A cosine starts at its peak: amplitude 0.5 gives lround(16383.5) = 16384, exactly 0.5 after
  // division by 32768, so the cue's first frame is nonzero and findable in the output.
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(
        std::lround(32767 * amplitude * std::cos(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate)));
  return s;
}

std::vector<float> Sine(double hz, double amplitude, std::size_t n) {
  // Float samples starting at 0, used where the mixer or capture file takes float directly.
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  return s;
}

// s[i] = i / n: every sample tells where it came from.
std::vector<float> Ramp(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(i) / static_cast<float>(n);
  return s;
}

double Rms(const std::vector<float>& stereo, int side, std::size_t from_frame) {
  // `side` 0 is left and 1 is right in interleaved stereo. The loop stops before a frame whose
  // right sample would lie past the end; with no frames the result is 0.
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t f = from_frame; 2 * f + 1 < stereo.size(); ++f, ++n) sum += stereo[2 * f + side] * stereo[2 * f + side];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

std::vector<float> MixFrames(Mixer& mixer, std::size_t frames) {
  // Two floats per frame, because Mix fills interleaved stereo.
  std::vector<float> out(2 * frames);
  mixer.Mix(out);
  return out;
}

// ---- Ears and volume, through the device ----------------------------------

struct EarCase {
  const char* name;
  float left, right;  // the ear's output levels
  float volume;
};

// gtest prints a parameter with this overload, so failures name the case instead of dumping bytes.
void PrintTo(const EarCase& c, std::ostream* os) { *os << c.name; }

class EarTest : public ::testing::TestWithParam<EarCase> {};

TEST_P(EarTest, CueComesOutOnItsEarsAtTheVolumeAsked) {
  const EarCase& c = GetParam();
  TempDir dir("sound-ear");
  DiskDriver disk(dir.Path());
  const std::vector<std::int16_t> cue = Cosine(1000, 0.5, kRate / 10);  // 100 ms, first sample 0.5
  std::string error;
  ASSERT_TRUE(audio::WriteWav(dir.Path() / "cue.wav", kRate, 1, cue, &error)) << error;

  System system;
  ASSERT_EQ(system.Init({}), kOk);
  SoundId sound = 0;
  ChannelId channel = 0;
  ASSERT_EQ(system.CreateSound(dir.Path() / "cue.wav", SoundMode::Once, &sound), kOk);
  // The channel starts paused so levels and volume are in place before its first sample is mixed.
  ASSERT_EQ(system.PlaySound(sound, true, &channel), kOk);
  ASSERT_EQ(system.SetMixLevelsOutput(channel, c.left, c.right), kOk);
  ASSERT_EQ(system.SetVolume(channel, c.volume), kOk);
  ASSERT_EQ(system.SetPaused(channel, false), kOk);
  ASSERT_TRUE(WaitFor([&] {
    bool playing = true;
    system.IsPlaying(channel, &playing);
    return !playing;
  }));
  bool playing = true;
  EXPECT_EQ(system.IsPlaying(channel, &playing), kErrChannelStolen) << "a cue that played out has ended";
  EXPECT_FALSE(playing);
  // The silence after the cue must reach the file as well, since the check below requires frames
  // after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // silence after it
  // Close joins the device thread, so the disk file is complete before it is read.
  system.Close();

  const std::vector<float> out = ReadFloats(disk.out);
  for (int side = 0; side < 2; ++side) {
    const float level = (side == 0 ? c.left : c.right) * c.volume;
    std::size_t first = 0;
    while (first < out.size() / 2 && out[2 * first + 1 - side] == 0.0f && out[2 * first + side] == 0.0f) ++first;
    ASSERT_LT(first + cue.size(), out.size() / 2) << "the cue and the silence after it never came out";
    for (std::size_t k = 0; k < out.size() / 2 - first; ++k) {
      // Expected value is level × sample/32768 during the cue and 0 after it. For "right", the
      // right side's first frame is 0.5 × 0.5 = 0.25 and the left side is 0 throughout.
      const float expected = k < cue.size() ? level * static_cast<float>(cue[k]) / 32768.0f : 0.0f;
      ASSERT_NEAR(out[2 * (first + k) + side], expected, 1e-6) << (side ? "right" : "left") << " at frame " << k;
    }
  }
}

// One case per ear: right only at half volume, left only at a quarter, and both at full volume.
INSTANTIATE_TEST_SUITE_P(Ears, EarTest,
                         ::testing::Values(EarCase{"right", 0, 1, 0.5f}, EarCase{"left", 1, 0, 0.25f},
                                           EarCase{"centre", 1, 1, 1.0f}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Channels in the mixer --------------------------------------------------

TEST(Mixer, LoopingSoundPausesAndResumesWhereItWasAndWraps) {
  Mixer mixer(kRate, 8);
  const std::size_t n = 1000;
  SoundId sound = 0;
  ChannelId channel = 0;
  ASSERT_EQ(mixer.AddSound(Ramp(n), SoundMode::Loop, &sound), kOk);
  ASSERT_EQ(mixer.Play(sound, false, &channel), kOk);

  // The output is discarded; mixing only moves the channel to frame 700.
  MixFrames(mixer, 700);
  ASSERT_EQ(mixer.SetPaused(channel, true), kOk);
  const std::vector<float> paused = MixFrames(mixer, 480);
  EXPECT_EQ(Rms(paused, 0, 0) + Rms(paused, 1, 0), 0.0) << "a paused channel is silent";

  ASSERT_EQ(mixer.SetPaused(channel, false), kOk);
  const std::vector<float> resumed = MixFrames(mixer, 600);
  for (std::size_t k = 0; k < 600; ++k) {
    // Resuming continues at 700 and wraps at 1000: frame k = 300 reads (700 + 300) % 1000 = 0, so
    // sample 0.
    const float expected = static_cast<float>((700 + k) % n) / static_cast<float>(n);
    ASSERT_EQ(resumed[2 * k], expected) << "frame " << k << " after resuming";
    ASSERT_EQ(resumed[2 * k + 1], expected);
  }
  bool playing = false;
  EXPECT_EQ(mixer.IsPlaying(channel, &playing), kOk);
  EXPECT_TRUE(playing) << "a looping sound plays on past its end";
}

struct RateCase {
  const char* name;
  float hz;           // the channel's playback rate
  unsigned start_ms;  // set before mixing
  std::size_t frames;
  unsigned position_ms;  // after mixing
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTest, PositionAdvancesByTheRateAndSamplesAreInterpolated) {
  const RateCase& c = GetParam();
  Mixer mixer(kRate, 4);
  const std::size_t n = kRate;  // one second
  SoundId sound = 0;
  ChannelId channel = 0;
  ASSERT_EQ(mixer.AddSound(Ramp(n), SoundMode::Once, &sound), kOk);
  ASSERT_EQ(mixer.Play(sound, true, &channel), kOk);
  // Position and rate are set while paused, so nothing is mixed before they are read back.
  ASSERT_EQ(mixer.SetPosition(channel, c.start_ms), kOk);
  ASSERT_EQ(mixer.SetFrequency(channel, c.hz), kOk);
  unsigned at = 0;
  ASSERT_EQ(mixer.GetPosition(channel, &at), kOk);
  EXPECT_EQ(at, c.start_ms);
  float hz = 0;
  ASSERT_EQ(mixer.GetFrequency(channel, &hz), kOk);
  EXPECT_FLOAT_EQ(hz, c.hz);

  ASSERT_EQ(mixer.SetPaused(channel, false), kOk);
  const std::vector<float> out = MixFrames(mixer, c.frames);
  ASSERT_EQ(mixer.GetPosition(channel, &at), kOk);
  EXPECT_EQ(at, c.position_ms);
  // `step` is source samples per output frame (0.5 at half rate). A linear interpolation of a ramp
  // lies on the ramp, so each output frame equals its exact fractional position divided by n.
  const double step = c.hz / kRate;
  const double start = c.start_ms * kRate / 1000.0;
  for (std::size_t k = 0; k < c.frames; ++k)
    ASSERT_NEAR(out[2 * k], (start + static_cast<double>(k) * step) / static_cast<double>(n), 1e-6) << "frame " << k;
}

// Positions are truncated to whole ms. "half": 4800 + 960 × 0.5 = 5280 samples = 110 ms. "double":
// 24000 + 960 = 24960 = 520 ms. "two_percent_slower": 4900 × 0.98 = 4802 samples ≈ 100.04 ms →
// 100. "two_percent_faster": 4900 × 1.02 = 4998 ≈ 104.1 ms → 104.
INSTANTIATE_TEST_SUITE_P(Rates, RateTest,
                         ::testing::Values(RateCase{"at_pitch", 48000, 0, 480, 10},
                                           RateCase{"half", 24000, 100, 960, 110},
                                           RateCase{"double", 96000, 500, 480, 520},
                                           RateCase{"two_percent_slower", 47040, 0, 4900, 100},
                                           RateCase{"two_percent_faster", 48960, 0, 4900, 104}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Mixer, BackToPitchAfterPassingTheLoopsEndGoesOnFromTheWrappedPosition) {
  // At three times the pitch, 334 frames end at sound frame 1002 of 1000:
  // past the end, between two passes. Back at pitch, playing goes on from
  // frame 2 of the loop, and the position says so.
  Mixer mixer(kRate, 4);
  const std::size_t n = 1000;
  SoundId sound = 0;
  ChannelId channel = 0;
  ASSERT_EQ(mixer.AddSound(Ramp(n), SoundMode::Loop, &sound), kOk);
  ASSERT_EQ(mixer.Play(sound, false, &channel), kOk);
  ASSERT_EQ(mixer.SetFrequency(channel, 3.0f * kRate), kOk);
  MixFrames(mixer, 334);
  ASSERT_EQ(mixer.SetFrequency(channel, static_cast<float>(kRate)), kOk);
  const std::vector<float> out = MixFrames(mixer, 10);
  for (std::size_t k = 0; k < 10; ++k)
    EXPECT_EQ(out[2 * k], static_cast<float>(2 + k) / static_cast<float>(n)) << "frame " << k;
  // Set to 99, not 0, so a GetPosition that writes nothing cannot pass; frame 12 at 48 samples per
  // ms is 0.25 ms, which truncates to 0.
  unsigned at = 99;
  ASSERT_EQ(mixer.GetPosition(channel, &at), kOk);
  EXPECT_EQ(at, 0u) << "frame 12 of the loop";
}

TEST(Mixer, HighPassAttenuates300HzAgainst4kHzAndBypassPassesBoth) {
  struct Case {
    double hz;
    bool bypass;
    double min_gain, max_gain;  // of the channel's RMS over the input's
  };
  const Case cases[] = {
      {300, false, 0.0, 0.12},  // two octaves below a 1 kHz cut-off: about -21 dB
      {4000, false, 0.95, 1.1},
      {300, true, 0.99, 1.01},
  };
  for (const Case& c : cases) {
    Mixer mixer(kRate, 4);
    SoundId sound = 0;
    ChannelId channel = 0;
    DspId dsp = 0;
    // A one-second loop of a whole number of cycles at both test rates, so the wrap adds no step
    // to the signal.
    ASSERT_EQ(mixer.AddSound(Sine(c.hz, 0.5, kRate), SoundMode::Loop, &sound), kOk);
    ASSERT_EQ(mixer.Play(sound, false, &channel), kOk);
    ASSERT_EQ(mixer.CreateHighPass(&dsp), kOk);
    ASSERT_EQ(mixer.SetParameterFloat(dsp, kHighPassCutoff, 1000.0f), kOk);
    ASSERT_EQ(mixer.SetParameterFloat(dsp, kHighPassResonance, 1.0f), kOk);
    ASSERT_EQ(mixer.SetBypass(dsp, c.bypass), kOk);
    ASSERT_EQ(mixer.AddDsp(channel, dsp), kOk);
    // The channel is the only input, so each output side is the filtered sine at the channel's
    // default levels.
    const std::vector<float> out = MixFrames(mixer, kRate / 2);
    // Gain is the right side's RMS from the second quarter second on, divided by the input's RMS,
    // 0.5/√2 ≈ 0.354; the first quarter second lets the filter's start-up transient die away.
    const double gain = Rms(out, 1, kRate / 4) / (0.5 / std::numbers::sqrt2);
    EXPECT_GE(gain, c.min_gain) << c.hz << " Hz, bypass " << c.bypass;
    EXPECT_LE(gain, c.max_gain) << c.hz << " Hz, bypass " << c.bypass;
  }
}

// ---- Recording, through the device -----------------------------------------

TEST(System, RecordingFromTheCaptureFileLandsInTheLoopingSound) {
  TempDir dir("sound-record");
  DiskDriver disk(dir.Path());
  // Three seconds of microphone, never zero, so every recorded sample shows.
  std::vector<float> mic = Sine(440, 0.25, 3 * kRate);
  // The 0.5 offset keeps every sample in 0.25..0.75, so silence and recorded audio cannot be
  // confused.
  for (float& s : mic) s += 0.5f;
  WriteFloats(disk.in, mic);

  System system;
  ASSERT_EQ(system.Init({}), kOk);
  SoundId buffer = 0;
  // 1000 ms at 48000 Hz is a loop of 48000 samples.
  ASSERT_EQ(system.CreateEmptySound(1000, SoundMode::Loop, &buffer), kOk);
  ASSERT_EQ(system.RecordStart(0, buffer, true), kOk);
  bool recording = false;
  ASSERT_EQ(system.IsRecording(0, &recording), kOk);
  EXPECT_TRUE(recording);
  unsigned first = 0, later = 0;
  // 4800 samples is 100 ms recorded, enough for the comparison below.
  ASSERT_TRUE(WaitFor([&] { return system.GetRecordPosition(0, &first) == kOk && first >= 4800; }));
  ASSERT_TRUE(WaitFor([&] { return system.GetRecordPosition(0, &later) == kOk && later > first; }))
      << "the record position advances";

  // Play what was recorded, as the sidetone does, behind the record position.
  ChannelId channel = 0;
  ASSERT_EQ(system.PlaySound(buffer, false, &channel), kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(system.RecordStop(0), kOk);
  ASSERT_EQ(system.IsRecording(0, &recording), kOk);
  EXPECT_FALSE(recording);
  system.Close();

  const std::vector<float> out = ReadFloats(disk.out);
  std::size_t start = 0;
  while (start < out.size() / 2 && out[2 * start] == 0.0f) ++start;
  ASSERT_LT(start + 4800, out.size() / 2) << "the recorded sound never came out";
  for (std::size_t k = 0; k < 4800; ++k) {
    // The played buffer's first 4800 samples must be the microphone's first 4800, on both sides,
    // since the sound is mono.
    ASSERT_NEAR(out[2 * (start + k)], mic[k], 1e-6) << "frame " << k;
    ASSERT_NEAR(out[2 * (start + k) + 1], mic[k], 1e-6) << "frame " << k;
  }
}

// ---- Start and stop ---------------------------------------------------------

// The threads of this process. A thread sanitizer starts a thread of its
// own with the program's first thread: one started and joined before the
// first count keeps it out of the comparison.
int ThreadCount() {
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  int n = 0;
  // Each entry of /proc/self/task is one thread, which ties this count to Linux.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(System, CloseClosesTheDevicesAndJoinsTheirThreads) {
  TempDir dir("sound-close");
  DiskDriver disk(dir.Path());
  // One second of capture input, so the capture device can open in every round.
  WriteFloats(disk.in, std::vector<float>(kRate, 0.5f));
  const int threads_before = ThreadCount();
  // Three rounds show Init, recording and Close can repeat in one process without leaving threads
  // behind.
  for (int round = 0; round < 3; ++round) {
    System system;
    ASSERT_EQ(system.Init({}), kOk);
    SoundId buffer = 0;
    ChannelId channel = 0;
    ASSERT_EQ(system.CreateEmptySound(500, SoundMode::Loop, &buffer), kOk);
    ASSERT_EQ(system.RecordStart(0, buffer, true), kOk);
    ASSERT_EQ(system.PlaySound(buffer, false, &channel), kOk);
    EXPECT_GT(ThreadCount(), threads_before) << "the output and capture threads run";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    system.Close();
    EXPECT_FALSE(system.Initialized());
    // A joined thread may stay listed for a moment while the kernel ends it.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads_before; }))
        << "round " << round << ": " << ThreadCount() << " threads, " << threads_before << " before";
    // The size taken after Close must not grow, since a running output thread would keep
    // appending.
    const auto size = fs::file_size(disk.out);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fs::file_size(disk.out), size) << "nothing mixes after Close";
    // Close destroyed the mixer, so even a handle that was valid before is refused as not
    // initialized.
    EXPECT_EQ(system.PlaySound(buffer, false, &channel), kErrNotInitialized);
  }
}

// ---- Refusals -----------------------------------------------------------------

TEST(System, WithoutAnyOutputDeviceInitFailsAndEveryCallAnswersNotInitialized) {
  ::setenv("SDL_AUDIODRIVER", "none-such", 1);
  // An unknown driver leaves no device to open; OutputDevices below goes through the same failed
  // start and lists nothing.
  System system;
  EXPECT_EQ(system.Init({}), kErrNoDevice);
  EXPECT_FALSE(system.Initialized());
  EXPECT_TRUE(OutputDevices().empty());
  SoundId sound = 0;
  ChannelId channel = 0;
  EXPECT_EQ(system.CreateEmptySound(100, SoundMode::Once, &sound), kErrNotInitialized);
  EXPECT_EQ(system.PlaySound(1, false, &channel), kErrNotInitialized);
  EXPECT_EQ(system.RecordStart(0, 1, true), kErrNotInitialized);
  // Update does no work, so it only reports whether the system is initialized.
  EXPECT_EQ(system.Update(), kErrNotInitialized);
  // Close on a system that never started returns at once.
  system.Close();
}

TEST(System, BadInputReturnsItsCodeAndChangesNothing) {
  TempDir dir("sound-refusals");
  // With no input file, SDL's disk capture device fails to open, which the last refusal case
  // relies on.
  DiskDriver disk(dir.Path());  // no capture file: the capture device cannot open
  const fs::path cue = dir.Path() / "cue.wav";
  std::string error;
  ASSERT_TRUE(audio::WriteWav(cue, kRate, 1, Cosine(500, 0.5, kRate), &error)) << error;
  test::WriteFile(dir.Path() / "notes.wav", "these are words, not a sound");
  fs::create_directory(dir.Path() / "folder.wav");

  System system;
  {
    SystemOptions bad_device;
    bad_device.device_index = 7;
    // The disk driver lists one output device, as asserted below, so index 7 is out of range.
    EXPECT_EQ(system.Init(bad_device), kErrNoDevice);
    SystemOptions bad_rate;
    bad_rate.sample_rate = 0;
    EXPECT_EQ(system.Init(bad_rate), kErrInvalidParam);
    // Each failed Init released SDL audio again, so the Init below starts from a clean state.
    EXPECT_FALSE(system.Initialized());
  }
  ASSERT_EQ(OutputDevices().size(), 1u);
  ASSERT_EQ(system.Init({}), kOk);
  EXPECT_EQ(system.Init({}), kErrInvalidParam) << "already initialized";

  // A paused reference channel that every refusal must leave as it is.
  SoundId sound = 0, gone_sound = 0, buffer = 0;
  ChannelId channel = 0, other = 0, stopped = 0;
  DspId dsp = 0, gone_dsp = 0;
  ASSERT_EQ(system.CreateSound(cue, SoundMode::Loop, &sound), kOk);
  ASSERT_EQ(system.CreateSound(cue, SoundMode::Once, &gone_sound), kOk);
  ASSERT_EQ(system.CreateEmptySound(500, SoundMode::Loop, &buffer), kOk);
  ASSERT_EQ(system.PlaySound(sound, true, &channel), kOk);
  // 250 ms into the one-second cue, a position every check below expects to keep.
  ASSERT_EQ(system.SetPosition(channel, 250), kOk);
  ASSERT_EQ(system.PlaySound(sound, true, &other), kOk);
  // `stopped` plays the sound released next; releasing stops it, so its handle answers
  // kErrChannelStolen.
  ASSERT_EQ(system.PlaySound(gone_sound, true, &stopped), kOk);
  ASSERT_EQ(system.ReleaseSound(gone_sound), kOk);
  ASSERT_EQ(system.CreateHighPass(&dsp), kOk);
  ASSERT_EQ(system.AddDsp(channel, dsp), kOk);
  ASSERT_EQ(system.CreateHighPass(&gone_dsp), kOk);
  ASSERT_EQ(system.ReleaseDsp(gone_dsp), kOk);
  const float nan = std::numeric_limits<float>::quiet_NaN();

  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  // Output slots for the calls that could create something, shared by reference among the cases.
  SoundId s = 0;
  ChannelId ch = 0;
  const Case cases[] = {
      {"missing file", [&] { return system.CreateSound(dir.Path() / "none.wav", SoundMode::Once, &s); }, kErrFile},
      {"a folder", [&] { return system.CreateSound(dir.Path() / "folder.wav", SoundMode::Once, &s); }, kErrFile},
      {"text, not sound", [&] { return system.CreateSound(dir.Path() / "notes.wav", SoundMode::Once, &s); },
       kErrFormat},
      {"empty sound of 0 ms", [&] { return system.CreateEmptySound(0, SoundMode::Loop, &s); }, kErrInvalidParam},
      {"play no sound", [&] { return system.PlaySound(0, false, &ch); }, kErrInvalidHandle},
      {"play a released sound", [&] { return system.PlaySound(gone_sound, false, &ch); }, kErrInvalidHandle},
      {"release a released sound", [&] { return system.ReleaseSound(gone_sound); }, kErrInvalidHandle},
      {"channel of a released sound", [&] { return system.SetPaused(stopped, false); }, kErrChannelStolen},
      {"a handle never given", [&] { return system.SetVolume(0xFFFFF001u, 1.0f); }, kErrChannelStolen},
      {"a channel out of the table", [&] { return system.SetVolume(0x00001FFFu, 1.0f); }, kErrInvalidHandle},
      {"position past the end", [&] { return system.SetPosition(channel, 1000); }, kErrInvalidParam},
      {"rate 0", [&] { return system.SetFrequency(channel, 0.0f); }, kErrInvalidParam},
      {"rate negative", [&] { return system.SetFrequency(channel, -48000.0f); }, kErrInvalidParam},
      {"rate nan", [&] { return system.SetFrequency(channel, nan); }, kErrInvalidParam},
      {"volume negative", [&] { return system.SetVolume(channel, -0.5f); }, kErrInvalidParam},
      {"pan past right", [&] { return system.SetPan(channel, 1.5f); }, kErrInvalidParam},
      {"ear level nan", [&] { return system.SetMixLevelsOutput(channel, nan, 1.0f); }, kErrInvalidParam},
      {"parameter 2", [&] { return system.SetParameterFloat(dsp, 2, 1.0f); }, kErrInvalidParam},
      {"cut-off 0 Hz", [&] { return system.SetParameterFloat(dsp, kHighPassCutoff, 0.0f); }, kErrInvalidParam},
      {"resonance 100", [&] { return system.SetParameterFloat(dsp, kHighPassResonance, 100.0f); },
       kErrInvalidParam},
      {"released unit", [&] { return system.SetBypass(gone_dsp, true); }, kErrInvalidHandle},
      {"unit already on a channel", [&] { return system.AddDsp(other, dsp); }, kErrInvalidParam},
      {"remove a unit from a channel without it", [&] { return system.RemoveDsp(other, dsp); }, kErrInvalidParam},
      {"record device 5", [&] { return system.RecordStart(5, buffer, true); }, kErrNoDevice},
      {"record device -1", [&] { return system.RecordStart(-1, buffer, true); }, kErrNoDevice},
      {"record into no sound", [&] { return system.RecordStart(0, gone_sound, true); }, kErrInvalidHandle},
      {"capture device that cannot open", [&] { return system.RecordStart(0, buffer, true); }, kErrDeviceFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what << ": " << ErrorText(c.expected);
    unsigned at = 0;
    float hz = 0;
    // `recording` starts true so an IsRecording that writes nothing would fail the check.
    bool paused = false, playing = false, recording = true;
    ASSERT_EQ(system.GetPosition(channel, &at), kOk) << c.what;
    ASSERT_EQ(system.GetFrequency(channel, &hz), kOk) << c.what;
    ASSERT_EQ(system.GetPaused(channel, &paused), kOk) << c.what;
    ASSERT_EQ(system.IsPlaying(channel, &playing), kOk) << c.what;
    ASSERT_EQ(system.IsRecording(0, &recording), kOk) << c.what;
    EXPECT_EQ(at, 250u) << c.what;
    EXPECT_EQ(hz, 48000.0f) << c.what;
    // A paused channel still counts as playing: it has not ended.
    EXPECT_TRUE(paused && playing) << c.what;
    // The failed capture open left no device behind, so lane 0 is not recording.
    EXPECT_FALSE(recording) << c.what;
  }
  // The unit stayed on its channel: removing it works once.
  EXPECT_EQ(system.RemoveDsp(channel, dsp), kOk);
  EXPECT_EQ(system.AddDsp(other, dsp), kOk);
}

// A program with sound still ends on SIGTERM: SDL must not take the signal
// for an event of its own that nobody reads.
TEST(System, SigtermStillEndsAProgramWithSound) {
  // The signal goes to a forked child, so it cannot end the test process itself.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    System system;
    // Exit code 3 marks a failed Init, so a child that never reached the signal is told apart from
    // one that swallowed it.
    if (system.Init({}) != kOk) ::_exit(3);
    ::raise(SIGTERM);
    ::_exit(0);  // reached only when the signal was swallowed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by the signal passes; an exit status of 0 or 3 shows in the message.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace cv::sound
