/*
 * Checks the ATIS playback pieces against small WAV files generated in a temporary folder. It
 * covers the voice and noise levels and loop offset of LoopPlayer, how CWave trims and rewrites a
 * bulletin, and the player's state changes on SDL's dummy audio driver. It also checks which local
 * radio receives an ATIS transmitter. Tone, WriteRaw, ReadRaw and Le32At build and inspect files
 * byte by byte, so a test can corrupt a header field and then check the header CWave writes. Local
 * and Transmitter build the two station records that ReceiveAtis compares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <vector>

#include "common/audio/wav_io.h"
#include "common/log/log.h"
#include "plugin/atis/atis_client.h"
#include "plugin/atis/atis_player.h"
#include "tests/support/test_support.h"

namespace cv::atis {
namespace {

using test::TempDir;

// Sine samples at amplitude 8000, computed for 48 kHz to match the 48000 rate every WAV here is
// written with; 4800 samples last 0.1 s.
std::vector<std::int16_t> Tone(double hz, std::size_t samples) {
  std::vector<std::int16_t> s(samples);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  }
  return s;
}

void WriteRaw(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> ReadRaw(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian 32-bit field at byte `at`; in a 44-byte WAV header, offset 4 is the RIFF
// size and offset 40 the data size.
std::uint32_t Le32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(LoopPlayer, LevelsAndLoopOffset) {
  // The third case, volume 40 with no gain, expects 2500/12100, about 0.207, not 0.4, so the voice
  // level does not scale linearly with volume.
  struct Case {
    int volume;
    float gain;
    float voice, noise;
  } cases[] = {
      {100, 0.0f, 1.0f, 0.0f},       // a perfect link: voice only
      {100, 10.0f, 0.5f, 0.0625f},   // half the range: half the voice, some noise
      {40, 0.0f, 2500.0f / 12100.0f, 0.0f},
      {100, 20.0f, 0.0f, 0.125f},
  };
  for (const Case& c : cases) {
    const LoopLevels l = LoopVolumes(c.volume, c.gain);
    EXPECT_NEAR(l.voice, c.voice, 1e-6) << c.volume << " " << c.gain;
    EXPECT_NEAR(l.noise, c.noise, 1e-6) << c.volume << " " << c.gain;
  }
  // The offset is the simulator time modulo the bulletin length: 95000 - 2 * 40000 = 15000. A zero
  // length and a negative time both give 0.
  EXPECT_EQ(LoopOffsetMs(95000, 40000), 15000u) << "simulator time 95 s in a 40 s bulletin";
  EXPECT_EQ(LoopOffsetMs(95000, 0), 0u);
  EXPECT_EQ(LoopOffsetMs(-5, 40000), 0u);
}

TEST(CWave, KeepsWholeBlocksAndNeverReadsPastTheFile) {
  TempDir dir("cwave");
  CLog log;
  std::string error;
  // 960 data bytes are 480 16-bit mono samples, 10 ms at 48 kHz; every expected size is a whole
  // multiple of that block.
  struct Case {
    const char* what;
    std::size_t data_bytes;   // what the file holds
    std::uint32_t claimed;    // what its header says (0: the truth)
    std::uint32_t expect;     // data bytes of the generated file
  } cases[] = {
      {"1005 bytes keep one block of 960", 1005, 0, 960},
      {"a header that claims more than the file holds", 2000, 1000000, 1920},
      {"less than one block gives nothing to write", 500, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto raw = dir.Path() / "pre.wav";
    // Tone gets half the byte count, so 1005 bytes give 502 samples, which is 1004 data bytes.
    std::vector<std::int16_t> samples = Tone(1000, c.data_bytes / 2);
    ASSERT_TRUE(audio::WriteWav(raw, 48000, 1, samples, &error)) << error;
    std::vector<std::uint8_t> bytes = ReadRaw(raw);
    // An odd count appends one zero byte, so the file holds 1005 data bytes while its header still
    // says 1004.
    if (c.data_bytes % 2) bytes.push_back(0);
    if (c.claimed) {
      // Overwrites the data-size field at offsets 40 to 43, low byte first. The 2000 real bytes
      // then keep 1920, two blocks, not the claimed million.
      for (int i = 0; i < 4; ++i) bytes[40 + i] = static_cast<std::uint8_t>(c.claimed >> (8 * i));
    }
    WriteRaw(raw, bytes);
    CWave wave(log);
    ASSERT_TRUE(wave.SetWaveData(raw));
    const auto out = dir.Path() / "ATIS.wav";
    std::filesystem::remove(out);
    // The result tells whether anything was written: false exactly in the case with less than one
    // block.
    EXPECT_EQ(wave.GenerateWaveFile(out, true), c.expect > 0);
    if (!c.expect) continue;
    const std::vector<std::uint8_t> made = ReadRaw(out);
    ASSERT_EQ(made.size(), 44u + c.expect);
    EXPECT_EQ(Le32At(made, 40), c.expect);
    // The RIFF size is the data size plus the 36 header bytes that follow that field.
    EXPECT_EQ(Le32At(made, 4), c.expect + 36);
  }
  CWave wave(log);
  EXPECT_FALSE(wave.SetWaveData(dir.Path() / "missing.wav"));
}

TEST(CWave, TheWrongModulationGarblesTheBulletin) {
  TempDir dir("cwave-mod");
  CLog log;
  std::string error;
  const auto raw = dir.Path() / "pre.wav";
  ASSERT_TRUE(audio::WriteWav(raw, 48000, 1, Tone(1000, 4800), &error));
  CWave wave(log);
  ASSERT_TRUE(wave.SetWaveData(raw));
  ASSERT_TRUE(wave.GenerateWaveFile(dir.Path() / "right.wav", true));
  ASSERT_TRUE(wave.GenerateWaveFile(dir.Path() / "wrong.wav", false));
  // With the matching modulation the output equals the input byte for byte, header included. The
  // mismatched one keeps the size but changes the samples.
  EXPECT_EQ(ReadRaw(dir.Path() / "right.wav"), ReadRaw(raw)) << "the right modulation changes nothing";
  const auto wrong = ReadRaw(dir.Path() / "wrong.wav");
  ASSERT_EQ(wrong.size(), ReadRaw(raw).size());
  EXPECT_NE(wrong, ReadRaw(raw));
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::string error;
    // A 4-second bulletin, so simulator times map to offsets modulo 4000 ms. The noise file is a
    // 1-second 3000 Hz tone.
    ASSERT_TRUE(audio::WriteWav(dir_.Path() / "ATIS.wav", 48000, 1, Tone(700, 48000 * 4), &error));
    ASSERT_TRUE(audio::WriteWav(dir_.Path() / "WhiteNoise.wav", 48000, 1, Tone(3000, 48000), &error));
    ASSERT_EQ(system_.Init({}), sound::kOk);
    player_.Attach(&system_);
    player_.SetFiles(dir_.Path() / "ATIS.wav", dir_.Path() / "WhiteNoise.wav");
  }
  TempDir dir_{"loop-player"};
  CLog log_;
  sound::System system_;
  // Declared after system_, so it is destroyed first, while the system it is attached to still
  // exists.
  LoopPlayer player_{log_, "ATIS"};
};

TEST_F(PlayerTest, StartsOnSimulatorTimeChangesVolumeAndStops) {
  // The last argument is simulator time in milliseconds: 9500 mod 4000 gives the 1500 ms offset
  // checked below.
  player_.Play(0, -1, 100, 0.0f, 9500);
  EXPECT_EQ(player_.State(), 1);
  EXPECT_EQ(player_.StartOffsetMs(), 1500u) << "9.5 s into a 4 s loop";
  EXPECT_NEAR(player_.Levels().voice, 1.0f, 1e-6);
  player_.Play(0, -1, 100, 10.0f, 20000);  // playing: only the volume changes
  EXPECT_EQ(player_.State(), 1);
  // Still 1500 although 20000 ms would give 0: a running loop is not restarted.
  EXPECT_EQ(player_.StartOffsetMs(), 1500u);
  EXPECT_NEAR(player_.Levels().voice, 0.5f, 1e-6);
  EXPECT_NEAR(player_.Levels().noise, 0.0625f, 1e-6);
  player_.Play(0, -1, 100, 21.0f, 20000);  // out of range: muted
  EXPECT_EQ(player_.State(), 0);
  player_.Play(1, 0, 0, 21.0f, 0);
  EXPECT_EQ(player_.State(), 0);
}

TEST_F(PlayerTest, AMissingBulletinLeavesThePlayerIdle) {
  // Only the bulletin is missing; the noise file still exists, so the idle state comes from the
  // bulletin alone.
  player_.SetFiles(dir_.Path() / "none.wav", dir_.Path() / "WhiteNoise.wav");
  player_.Play(0, 0, 100, 0.0f, 0);
  EXPECT_EQ(player_.State(), 0);
}

station::CVDATA Local(const char* freq, char modulation) {
  // Both the latitude text and lat_deg are set, because the last reception check changes only the
  // text.
  station::CVDATA local = station::DefaultRecord(80);
  local.lat_text.Assign("42.100000");
  local.lon_text.Assign("41.800000");
  local.lat_deg = 42.1f;
  local.lon_deg = 41.8f;
  local.alt_ft = 3000;
  local.radios[1].freq = *station::FreqText::Parse(freq);
  local.radios[1].freq_mhz = static_cast<float>(local.radios[1].freq.Mhz());
  local.radios[1].modulation = modulation;
  local.radios[1].status = station::RadioStatus::RC;
  local.radios[1].on = 1;
  local.radios[1].balance = 1;
  return local;
}

station::CVDATA Transmitter(const char* freq, char modulation, float lat) {
  // Same longitude as Local, so latitude alone sets the distance; one degree of latitude is about
  // 60 nautical miles.
  station::CVDATA t = station::DefaultRecord(100);
  t.alt_type = station::kAltTypeAtc;
  t.lat_deg = lat;
  t.lon_deg = 41.8f;
  t.lat_text.Assign(std::to_string(lat));
  t.lon_text.Assign("41.800000");
  t.alt_ft = 100;
  t.radios[0].freq = *station::FreqText::Parse(freq);
  t.radios[0].freq_mhz = static_cast<float>(t.radios[0].freq.Mhz());
  t.radios[0].modulation = modulation;
  t.radios[0].status = station::RadioStatus::TR;
  t.radios[0].on = 1;
  return t;
}

TEST(AtisReception, TheRadioTunedToItHearsItNearerLouder) {
  // 0.02 degrees away, about 1.2 nautical miles: heard on local radio 1, ear 1, at volume 80.
  const AtisReception near = ReceiveAtis(Local("127.400", 'A'), Transmitter("127.400", 'A', 42.12f), nullptr, false, nullptr);
  ASSERT_TRUE(near.heard);
  EXPECT_EQ(near.local_radio, 1);
  EXPECT_EQ(near.ear, 1);
  EXPECT_EQ(near.volume, 80);
  EXPECT_TRUE(near.modulation_correct);
  // At 43.2, about 66 nautical miles away, still heard but with more loss than the near one.
  const AtisReception far = ReceiveAtis(Local("127.400", 'A'), Transmitter("127.400", 'A', 43.2f), nullptr, false, nullptr);
  ASSERT_TRUE(far.heard);
  EXPECT_GT(far.loss, near.loss);
  // At 50.0, about 474 nautical miles away, nothing is heard.
  EXPECT_FALSE(ReceiveAtis(Local("127.400", 'A'), Transmitter("127.400", 'A', 50.0f), nullptr, false, nullptr).heard)
      << "out of range";
  EXPECT_FALSE(ReceiveAtis(Local("131.000", 'A'), Transmitter("127.400", 'A', 42.12f), nullptr, false, nullptr).heard)
      << "another frequency";
  EXPECT_FALSE(ReceiveAtis(Local("925.000", 'A'), Transmitter("925.000", 'A', 42.12f), nullptr, false, nullptr).heard)
      << "the intercom band never plays the ATIS";
  EXPECT_FALSE(ReceiveAtis(Local("127.400", 'F'), Transmitter("127.400", 'A', 42.12f), nullptr, false, nullptr)
                   .modulation_correct);
  station::CVDATA not_in_sim = Local("127.400", 'A');
  // Only the text latitude changes and lat_deg stays 42.1, yet the station is no longer heard.
  not_in_sim.lat_text.Assign("089.0000");
  EXPECT_FALSE(ReceiveAtis(not_in_sim, Transmitter("127.400", 'A', 42.12f), nullptr, false, nullptr).heard);
}

}  // namespace
}  // namespace cv::atis
