/*
 * Checks how settings, per-aircraft inputs, module info and the online version check are read from
 * INI text. Most tests build a file in a temporary directory, load it and compare the parsed
 * fields. The first test loads a path that does not exist, so every field comes from defaults.
 */
#include <gtest/gtest.h>

#include "plugin/config/settings.h"
#include "plugin/config/version_check.h"
#include "tests/support/test_support.h"

namespace cv::config {
namespace {

// Writes the text inside the temporary directory and loads it back, so each test parses exactly
// the file it built.
ini::IniFile IniOf(const test::TempDir& dir, const std::string& name, const std::string& text) {
  test::WriteFile(dir.Path() / name, text);
  return ini::IniFile::Load(dir.Path() / name);
}

TEST(Settings, DefaultsWhenTheFileIsMissing) {
  PluginSettings s = ReadSettings(ini::IniFile::Load("/nonexistent/Cirrovox.ini"));
  EXPECT_EQ(s.log_level, 0);
  EXPECT_EQ(s.log_mode, "AUTO");
  EXPECT_EQ(s.default_volume, 75);
  EXPECT_EQ(s.refresh_time_ms, 100);
  EXPECT_TRUE(s.force_cv_preset);
  EXPECT_EQ(s.mode4_key, "000");
  EXPECT_EQ(s.secure_code, 10);
  EXPECT_EQ(s.playback_volume_percent, 80);
  EXPECT_EQ(s.status_port, 10682);
  EXPECT_EQ(s.status_bind, "127.0.0.1");
  EXPECT_TRUE(s.version_host.empty()) << "no online check unless asked for";
  EXPECT_EQ(s.vs_max_download_mb, 50);
  EXPECT_EQ(s.radios_file, "defaultradio.ini");
}

// Most keys here are out of range or too long, so the expectations show the limits: log level 12
// becomes 9, volume 150 becomes 100, 70 frame characters keep 60, a four-letter key keeps three,
// and code 77 falls back to 10.
TEST(Settings, ValuesAreReadAndBounded) {
  test::TempDir dir("settings");
  auto ini = IniOf(dir, "Cirrovox.ini",
                   "[LOG]\nLOGLEVEL=12\nLOGMODE=THREAD\n"
                   "[SYSTEM]\nDEFAULTVOLUME=150\nPLAYBACK_VOLUME=5\nCUSTOM_3DPOSITION=0.5 1 -2\n"
                   "IgnoreFrames=" + std::string(70, 'B') + "\nMETA_2=1\nUpdateVoiceServices=0\n"
                   "VS_MAX_DOWNLOAD_MB=0\n"
                   "[SECURE]\nCODE=77\nTRNSPDRKEY=ABCD\n");
  PluginSettings s = ReadSettings(ini);
  EXPECT_EQ(s.log_level, 9);
  EXPECT_EQ(s.log_mode, "THREAD");
  EXPECT_EQ(s.default_volume, 100);
  EXPECT_TRUE(s.video_edition);
  EXPECT_EQ(s.playback_volume_percent, 100);
  // The position is three space-separated numbers; index 2 is the third, "-2".
  EXPECT_FLOAT_EQ(s.custom_3d_position[2], -2.0f);
  EXPECT_EQ(s.ignore_frames.size(), 60u);
  EXPECT_TRUE(s.meta2);
  EXPECT_FALSE(s.update_voice_services);
  EXPECT_EQ(s.vs_max_download_mb, 1) << "a download limit of nothing would refuse every file";
  EXPECT_EQ(s.secure_code, 10) << "codes beyond 0..50 fall back";
  EXPECT_EQ(s.mode4_key, "ABC");
}

// At level 0 even THREAD yields kDirect, while at level 3 each mode picks its own bits; an unknown
// mode such as FILE returns false, and its options are then not compared.
TEST(Settings, LogModeByLevel) {
  struct Case {
    int level;
    const char* mode;
    bool ok;
    unsigned options;
  } cases[] = {
      {0, "THREAD", true, logopt::kDirect},
      {3, "AUTO", true, logopt::kDirect | logopt::kStampIfVerbose},
      {3, "SYSLOG", true, logopt::kSyslog},
      {3, "THREAD", true, logopt::kQueue},
      {3, "FILE", false, 0},
  };
  for (const auto& c : cases) {
    unsigned options = 0;
    EXPECT_EQ(LogOptionsFor(c.level, c.mode, &options), c.ok) << c.mode;
    if (c.ok) {
      EXPECT_EQ(options, c.options) << c.level << " " << c.mode;
    }
  }
}

// The aircraft's own section overrides "[! Default !]", and the module file's radio count limits
// which slots are filled.
TEST(Settings, AircraftInputsFollowTheModule) {
  test::TempDir dir("inputs");
  auto ini = IniOf(dir, "Cirrovox.ini",
                   "[! Default !]\nINPUT_RADIO1=001k002\nINPUT_RADIO2=003k004\nINPUT_RADIO3=005k006\n"
                   "INPUT_RADIO4=007k008\nLISTENING_RADIO1=-1\n"
                   "[UH-1H]\nINPUT_RADIO1=010k011\nINPUT_RADIO2=012k013\nINPUT_PTTRADIO1=020j0\n"
                   "LISTENING_RADIO2=1\nLISTENING_RADIO3=5\n");
  auto modules = IniOf(dir, "DCS Modules.dat", "[UH-1H]\nN=2\nMULTICREW=1\n");

  ModuleInfo huey = ReadModuleInfo(modules, "UH-1H");
  EXPECT_EQ(huey.radios, 2);
  EXPECT_TRUE(huey.multicrew);
  AircraftInputs a = ReadAircraftInputs(ini, huey, "UH-1H", 100);
  EXPECT_FALSE(a.defaulted);
  // Slots 0 to 3 select radios and slots from 4 on hold their push-to-talk keys, so slot 4 belongs
  // to radio 1.
  EXPECT_EQ(a.slots[0].input, "010k011");
  EXPECT_EQ(a.slots[4].input, "020j0") << "push-to-talk of radio 1";
  EXPECT_EQ(a.slots[5].input, "999n999") << "radio 2 has no push-to-talk key set";
  EXPECT_FALSE(a.slots[2].set) << "a two-radio aircraft selects no third radio";
  EXPECT_FALSE(a.slots[6].set);
  EXPECT_EQ(a.listening[1], 1);
  // LISTENING_RADIO3=5 is clamped to 1.
  EXPECT_EQ(a.listening[2], 1) << "ears are -1, 0 or +1";

  // F-16C_50 has no section in either file, so the default section is used and the result is
  // marked defaulted.
  AircraftInputs other = ReadAircraftInputs(ini, ReadModuleInfo(modules, "F-16C_50"), "F-16C_50", 100);
  EXPECT_TRUE(other.defaulted);
  EXPECT_EQ(other.slots[2].input, "005k006");
  EXPECT_FALSE(other.slots[3].set) << "three radios by default";
  EXPECT_EQ(other.listening[0], -1);

  AircraftInputs awacs = ReadAircraftInputs(ini, huey, "UH-1H", 200);
  EXPECT_FALSE(awacs.read_listening);
}

// Equal versions, "AA" against "A" and a malformed string such as "v9" all count as not newer. The
// reason string separates an answer that is no version from one too long to use.
TEST(Version, ComparisonAndAnswers) {
  EXPECT_TRUE(OnlineVersionIsNewer("0.2.4.0-QB", "0.2.3.0-QB"));
  EXPECT_FALSE(OnlineVersionIsNewer("0.2.3.0-QB", "0.2.3.0-QB"));
  EXPECT_FALSE(OnlineVersionIsNewer("0.0.0.0-AA", "0.0.0.0-A"));
  EXPECT_FALSE(OnlineVersionIsNewer("v9", "0.2.3.0-QB"));
  std::string why;
  EXPECT_EQ(VersionFromAnswer("0.2.4.0-QB\r\n", &why), "0.2.4.0-QB");
  EXPECT_EQ(VersionFromAnswer("<html>", &why), "");
  EXPECT_EQ(why, "Bad raw data");
  EXPECT_EQ(VersionFromAnswer(std::string(3000, '1'), &why), "");
  EXPECT_EQ(why, "! Can not get CV Version from Internet");
}

TEST(Version, NoHostMeansNoCheck) {
  test::TempDir dir("version");
  CLog log;
  log.Initialize(dir.Path() / "v.log", 1, logopt::kDirect);
  bool boxed = false;
  std::string online = CheckOnlineVersion(log, "", kPluginVersion,
                                          [&](platform::BoxKind, std::string_view, std::string_view) { boxed = true; });
  EXPECT_EQ(online, "0.0.0.0-AA");
  EXPECT_FALSE(boxed);
  EXPECT_NE(test::ReadFile(log.FileName()).find("not checked"), std::string::npos);
}

}  // namespace
}  // namespace cv::config
