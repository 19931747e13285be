/*
 * Checks the cvfx tool through its public functions: ParseArgs against a base argument list that
 * each case extends, ParamsFor against a table of frequencies and modulation letters, and Run
 * against WAV files written into a private temporary folder. Run's output is compared with
 * ProcessVoice applied to the same samples in memory. The test therefore pins that the file path
 * and the in-memory path agree, not any particular sound.
 */
#include "tools/cvfx/cvfx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "common/audio/wav_io.h"

namespace cv::cvfx {
namespace {

namespace fs = std::filesystem;

// An argument list that ParseArgs accepts on its own. Cases append to it, so each one differs from
// a valid line by a single option.
std::vector<std::string> Base() {
  return {"--in",   "a.wav", "--out",  "b.wav",   "--loss", "4.5",
          "--type", "200",   "--freq", "251.000", "--mod",  "A"};
}

// Takes the list by value, so Base() can be passed in directly and extended without touching a
// shared copy.
std::vector<std::string> With(std::vector<std::string> v, std::initializer_list<std::string> more) {
  v.insert(v.end(), more);
  return v;
}

TEST(CvfxArgs, AcceptsTheChainsSettingsAndRefusesTheRest) {
  const ParseResult ok = ParseArgs((
      With(Base(), {"--gray", "10", "--volume", "60", "--unreadable-code", "3", "--encrypted"})));
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.options.in, fs::path("a.wav"));
  EXPECT_EQ(ok.options.loss, 4.5f);
  EXPECT_EQ(ok.options.talker_type, 200);
  EXPECT_EQ(ok.options.freq_mhz, 251.0);
  EXPECT_EQ(ok.options.local_modulation, 'A');  // --mod when not given
  EXPECT_EQ(ok.options.gray_gain, 10.0f);
  EXPECT_EQ(ok.options.volume, 60);
  EXPECT_TRUE(ok.options.unreadable);
  EXPECT_EQ(ok.options.code, 3);
  EXPECT_TRUE(ok.options.encryption_switch);

  struct Case {
    std::vector<std::string> args;
    const char* error_part;
  };
  const Case bad[] = {
      {{"--in", "a.wav"}, "--out is required"},
      {With(Base(), {"--loss", "3"}), "--loss: At Most 1 required but received 2"},
      {With(Base(), {"--speed", "3"}), "not expected: 3 --speed"},
      {With(Base(), {"--volume"}), "--volume: 1 required V:INT in [0 - 100] missing"},
      {With(Base(), {"--volume", "101"}), "--volume: Value 101 not in range 0 to 100"},
      {With(Base(), {"--local-mod", "X"}), "--local-mod: X not in {A,F,D,S,P}"},
      {With(Base(), {"--gray", "nan"}), "--gray: Value nan not in range 0 to 21"},
      {{"--in", "a", "--out", "b", "--loss", "21", "--type", "1", "--freq", "1", "--mod", "A"},
       "--loss: Value 21 not in range 0 to 20"},
      {{"--in", "a", "--out", "b", "--loss", "1", "--type", "1", "--freq", "1000", "--mod", "A"},
       "--freq: Value 1000 not in range 0.001 to 999.999"},
  };
  // Only a substring of each message is compared, so each case pins the part that names the option
  // and the reason. "--gray nan" shows that a NaN fails the range check rather than passing it.
  for (const Case& c : bad) {
    const ParseResult r = ParseArgs((c.args));
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << "want \"" << c.error_part << "\", got \"" << r.error << "\"";
  }
  EXPECT_TRUE(ParseArgs({"--help"}).options.help);
}

TEST(CvfxArgs, TheFrequencyAndLettersChooseThePath) {
  struct Case {
    double freq;
    char mod, local_mod;
    bool intercom, conference, peer, digital;
  };
  // Each row holds one frequency and letter pair and the single path flag it should raise. 251 MHz
  // with A raises none, and every row must still be heard.
  const Case cases[] = {
      {251.0, 'A', 'A', false, false, false, false}, {925.0, 'A', 'A', true, false, false, false},
      {927.0, 'A', 'A', false, true, false, false},  {950.0, 'P', 'P', false, false, true, false},
      {251.0, 'D', 'D', false, false, false, true},
  };
  for (const Case& c : cases) {
    Options o;
    o.freq_mhz = c.freq;
    o.modulation = c.mod;
    o.local_modulation = c.local_mod;
    const audio::VoiceParams p = ParamsFor(o);
    EXPECT_TRUE(p.heard);
    EXPECT_EQ(p.intercom, c.intercom) << c.freq;
    EXPECT_EQ(p.conference, c.conference) << c.freq;
    EXPECT_EQ(p.peer_line, c.peer) << c.freq;
    EXPECT_EQ(p.digital, c.digital) << c.freq;
  }
}

// Owns a folder made by mkdtemp and removes it, with its contents, on destruction. Copying is
// deleted so that two owners never remove the same folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cvfx-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place, which is why a mutable data() is passed.
    // On failure path_ stays empty, and the test checks for that before use.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Sine samples at 48000 Hz, the rate the WAV files are written with. At 8000 Hz each cycle spans 6
// samples. The amplitude must stay within int16 range, because the rounded value is cast without
// clamping.
std::vector<std::int16_t> Tone(double hz, double amplitude, std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t k = 0; k < n; ++k) {
    s[k] = static_cast<std::int16_t>(std::lround(
        amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(k) / 48000.0)));
  }
  return s;
}

TEST(CvfxRun, ProcessesAFileAndReportsWhatItCannotDo) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const fs::path in = dir.Path() / "tone.wav";
  const std::vector<std::int16_t> tone = Tone(8000, 8000, 2500);  // not whole blocks
  std::string error;
  ASSERT_TRUE(audio::WriteWav(in, 48000, 1, tone, &error)) << error;

  Options o;
  o.in = in;
  o.out = dir.Path() / "out.wav";
  o.freq_mhz = 251.0;
  std::ostringstream out, err;
  ASSERT_EQ(cvfx::Run(o, out, err), kExitOk) << err.str();
  auto heard = audio::ReadMono48k(o.out, &error);
  ASSERT_TRUE(heard) << error;
  std::vector<std::int16_t> expected = tone;
  // The expected result is ProcessVoice run on a copy of the input with the same options, so the
  // file round trip must neither add nor drop samples.
  ProcessVoice(o, expected);
  EXPECT_EQ(heard->samples, expected);
  // Guards against a pass-through: the processing must have changed the tone.
  EXPECT_NE(heard->samples, tone);

  // The same voice on two channels takes the converting reader: the same result.
  std::vector<std::int16_t> stereo;
  // Interleaves each sample as a left and right pair, so both channels carry the same voice.
  for (std::int16_t v : tone) stereo.insert(stereo.end(), {v, v});
  const fs::path in2 = dir.Path() / "tone-stereo.wav";
  ASSERT_TRUE(audio::WriteWav(in2, 48000, 2, stereo, &error)) << error;
  Options o2 = o;
  o2.in = in2;
  o2.out = dir.Path() / "out-stereo.wav";
  ASSERT_EQ(cvfx::Run(o2, out, err), kExitOk) << err.str();
  auto heard2 = audio::ReadMono48k(o2.out, &error);
  ASSERT_TRUE(heard2) << error;
  EXPECT_EQ(heard2->samples, expected);

  o.loss = 20.0f;  // lost: silence
  ASSERT_EQ(cvfx::Run(o, out, err), kExitOk) << err.str();
  heard = audio::ReadMono48k(o.out, &error);
  ASSERT_TRUE(heard) << error;
  // Silence keeps the input's length: 2500 zero samples, not an empty file.
  EXPECT_EQ(heard->samples, std::vector<std::int16_t>(tone.size(), 0));

  // An input that is not there, or not sound: exit 2 with the reason.
  for (const fs::path& unreadable : {dir.Path() / "missing.wav", dir.Path() / "text.wav"}) {
    // Rewritten on each pass, so text.wav exists as a non-WAV file while missing.wav is never
    // created.
    std::ofstream(dir.Path() / "text.wav") << "not a sound file";
    o.in = unreadable;
    std::ostringstream out2, err2;
    EXPECT_EQ(cvfx::Run(o, out2, err2), kExitUsage) << unreadable;
    EXPECT_NE(err2.str().find("cannot read"), std::string::npos) << err2.str();
    // The message must name the file, so the user can tell which input failed.
    EXPECT_NE(err2.str().find(unreadable.filename().string()), std::string::npos) << err2.str();
  }

  // An output that cannot be written: exit 1.
  o.in = in;
  // The parent folder does not exist, so the write fails after the input has been read.
  o.out = dir.Path() / "no-such-folder" / "out.wav";
  std::ostringstream out3, err3;
  EXPECT_EQ(cvfx::Run(o, out3, err3), kExitWriteError);
  EXPECT_FALSE(err3.str().empty());
}

}  // namespace
}  // namespace cv::cvfx
