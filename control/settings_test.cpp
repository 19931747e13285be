/*
 * Checks the settings code against files written into temporary folders. It covers loading
 * defaults and out-of-range values, saving with code corrections, what the sliders show, module
 * parsing and detection, key name descriptions and profile handling. Most tests run a table of
 * cases through one loop, so a new case is a new row. Each case gets a fresh ini file or folder,
 * so no value leaks from one case into the next.
 */
#include "control/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/ini/ini.h"
#include "tests/support/test_support.h"

namespace cv::control {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

TEST(Settings, DefaultsAndNonsenseTakeTheDefault) {
  TempDir tmp("ctl-settings");
  const fs::path ini = tmp.Path() / "Cirrovox.ini";
  // The ini file does not exist yet, so every value comes from its default, and the device list's
  // first entry becomes the output device.
  const Settings def = LoadSettings(ini, kDefaultProfile, {"00:Built-in Audio", "01:USB Headset"});
  EXPECT_EQ(def.listening, (std::array<int, 4>{2, 0, 0, 0}));
  // Bindings default to the no-input string.
  EXPECT_EQ(def.input_radio[3], "999n999");
  EXPECT_EQ(def.input_ident, "999n999");
  EXPECT_EQ(def.output_device, "00:Built-in Audio") << "the first device is the default";
  // With an empty device list the fixed "00:Default" is used instead.
  EXPECT_EQ(LoadSettings(ini, kDefaultProfile, {}).output_device, "00:Default");

  struct Case {
    const char* section;
    const char* key;
    const char* value;
    std::function<std::string(const Settings&)> field;
    std::string want;
  };
  // num and flag turn a pointer to a Settings member into a function that prints that field, so
  // every row compares plain strings.
  auto num = [](int Settings::*f) { return [f](const Settings& s) { return std::to_string(s.*f); }; };
  auto flag = [](bool Settings::*f) { return [f](const Settings& s) { return std::string(s.*f ? "1" : "0"); }; };
  // Traced: LEVEL 2.5 / 0.5 = 5; 99 / 0.5 = 198 is past 8, so 6. Latency (80 - 20) / 6 = 10, while
  // (5 - 20) / 6 rounds to -3, so 1. Volume -3 is below 0, so 3. SIZE (2.0 - 0.5) / 0.25 = 6, and
  // "nan" is not finite, so 2. DEFAULTVOLUME 250 caps at 100. LISTENING_RADIO2 "7" is above 2, so
  // 0.
  const Case cases[] = {
      // slider positions from stored values; outside the slider: the default
      {"SYSTEM", "LEVEL_VOICEEFFECT", "", num(&Settings::level_position), "6"},
      {"SYSTEM", "LEVEL_VOICEEFFECT", "2.5", num(&Settings::level_position), "5"},
      {"SYSTEM", "LEVEL_VOICEEFFECT", "99", num(&Settings::level_position), "6"},
      {"SYSTEM", "PLAYBACK_LATENCY", "", num(&Settings::latency_position), "1"},
      {"SYSTEM", "PLAYBACK_LATENCY", "80", num(&Settings::latency_position), "10"},
      {"SYSTEM", "PLAYBACK_LATENCY", "5", num(&Settings::latency_position), "1"},
      {"SYSTEM", "PLAYBACK_VOLUME", "5", num(&Settings::volume_position), "5"},
      {"SYSTEM", "PLAYBACK_VOLUME", "-3", num(&Settings::volume_position), "3"},
      {"ER_SYSTEM", "SIZE", "", num(&Settings::zoom_position), "2"},
      {"ER_SYSTEM", "SIZE", "2.0", num(&Settings::zoom_position), "6"},
      {"ER_SYSTEM", "SIZE", "nan", num(&Settings::zoom_position), "2"},
      {"SYSTEM", "DEFAULTVOLUME", "250", num(&Settings::default_volume), "100"},
      {"SYSTEM", "DEFAULTVOLUME", "loud", num(&Settings::default_volume), "75"},
      // switches: "1" / "0", anything else its default
      {"SYSTEM", "EXCLUSIVE", "", flag(&Settings::exclusive), "0"},
      {"SYSTEM", "EXCLUSIVE", "yes", flag(&Settings::exclusive), "0"},
      {"CV_VSS", "INTERNET_MODE", "", flag(&Settings::internet), "1"},
      {"CV_VSS", "INTERNET_MODE", "0", flag(&Settings::internet), "0"},
      {"SYSTEM", "SOUND_EFFECT", "", flag(&Settings::sound_effect), "1"},
      {"SYSTEM", "FORCECVPRESET", "", flag(&Settings::force_cv_preset), "1"},
      {"SYSTEM", "PLAYBACK", "", flag(&Settings::playback), "1"},
      {"SYSTEM", "RELIEF_CUT", "", flag(&Settings::relief_cut), "1"},
      {"SYSTEM", "BLOCKEDCOMM_ALARM", "", flag(&Settings::blocked_alarm), "1"},
      {"ER_SYSTEM", "TRANSPONDER_ENLARGED", "", flag(&Settings::transponder_enlarged), "0"},
      {"SECURE", "CODE", "", [](const Settings& s) { return s.voice_code; }, "10"},
      {"SECURE", "TRNSPDRKEY", "", [](const Settings& s) { return s.iff_key; }, "000"},
      {"ER_SYSTEM", "RADIOSFILE", "", [](const Settings& s) { return s.radios_file; }, "DefaultRadios"},
      {"ER_SYSTEM", "RADIOSFILE", "Squadron.INI", [](const Settings& s) { return s.radios_file; }, "Squadron"},
      {"ER_SYSTEM", "RADIOSFILE", "../../etc/passwd", [](const Settings& s) { return s.radios_file; }, "DefaultRadios"},
      {"! Default !", "LISTENING_RADIO2", "-1", [](const Settings& s) { return std::to_string(s.listening[1]); }, "-1"},
      {"! Default !", "LISTENING_RADIO2", "7", [](const Settings& s) { return std::to_string(s.listening[1]); }, "0"},
  };
  for (const Case& c : cases) {
    // Removing the file first means each case sees only its own key; fs::remove of a missing file
    // just returns false.
    fs::remove(ini);
    // An empty value writes nothing, so the key is missing and the default path is what gets
    // tested.
    if (*c.value) { ASSERT_TRUE(ini::WriteString(ini, c.section, c.key, c.value)); }
    // The key and value are streamed into the failure message to name the failing row.
    EXPECT_EQ(c.field(LoadSettings(ini, kDefaultProfile, {})), c.want) << c.key << "=" << c.value;
  }
}

TEST(Settings, SaveCorrectsCodesAndWritesEveryKey) {
  struct Case {
    const char* voice;
    const char* iff;
    const char* want_voice;
    const char* want_iff;
    std::vector<std::string> boxes;  // captions
  } cases[] = {
      {"50", "a1Z", "50", "a1Z", {}},
      {"0", "000", "0", "000", {}},
      {"51", "a1Z", "10", "a1Z", {"Voice secured code error !"}},
      {"-1", "a1", "10", "000", {"Voice secured code error !", "IFF secured code error !"}},
      {"ten", "a-1", "10", "000", {"Voice secured code error !", "IFF secured code error !"}},
      {"7", "a1Z4", "7", "000", {"IFF secured code error !"}},
      {"7", "\xC3\xA9z", "7", "000", {"IFF secured code error !"}},
  };
  // Traced: "-1" fails the sign check and "a1" has two characters, so both boxes appear, voice
  // first. "a1Z4" has four characters. The last key's first two bytes are above 0x7F and fail the
  // ASCII test. "50", "0" and "000" sit at the limits and pass.
  for (const Case& c : cases) {
    // A fresh folder per case, so the values read back come from this save alone.
    TempDir tmp("ctl-save");
    const fs::path ini = tmp.Path() / "Cirrovox.ini";
    Settings s;
    s.voice_code = c.voice;
    s.iff_key = c.iff;
    std::vector<Correction> boxes;
    std::string error;
    ASSERT_TRUE(SaveSettings(ini, "A-10C", s, boxes, error)) << error;
    std::vector<std::string> captions;
    for (const auto& b : boxes) captions.push_back(b.caption);
    // Boxes are compared by caption and in order, voice code before IFF key.
    EXPECT_EQ(captions, c.boxes) << c.voice << " " << c.iff;
    EXPECT_EQ(ini::ReadString(ini, "SECURE", "CODE", "?"), c.want_voice);
    EXPECT_EQ(ini::ReadString(ini, "SECURE", "TRNSPDRKEY", "?"), c.want_iff);
  }

  // This part sets fields away from their defaults and checks the stored units SaveSettings
  // writes.
  TempDir tmp("ctl-save-all");
  const fs::path ini = tmp.Path() / "Cirrovox.ini";
  Settings s;
  s.listening = {-1, 0, 1, 2};
  s.input_radio[0] = "160k084";
  s.input_ptt[1] = "005jSaitek X52";
  s.input_ident = "000k073";
  s.level_position = 3;
  s.latency_position = 0;
  s.volume_position = 5;
  s.zoom_position = 6;
  // 130 is past the cap and is expected back as 100.
  s.default_volume = 130;
  s.sound_effect = false;  // takes relief cut and the alarm along
  s.output_device = kDefaultDevice;
  s.radios_file = "Squadron";
  std::vector<Correction> boxes;
  std::string error;
  ASSERT_TRUE(SaveSettings(ini, "A-10C", s, boxes, error)) << error;
  const auto f = ini::IniFile::Load(ini);
  // Expected: level 3 × 0.5 = 1.5, latency 20 + 6 × 0 = 20 and zoom 0.5 + 0.25 × 6 = 2.00. The
  // radios file gets ".ini" added. Relief cut and the alarm are 0 because the effect is off, and
  // untouched switches keep their defaults.
  const std::tuple<const char*, const char*, const char*> want[] = {
      {"A-10C", "LISTENING_RADIO1", "-1"},        {"A-10C", "LISTENING_RADIO3", "1"},
      {"A-10C", "INPUT_RADIO1", "160k084"},       {"A-10C", "INPUT_PTTRADIO2", "005jSaitek X52"},
      {"A-10C", "INPUT_RADIO4", "999n999"},       {"A-10C", "INPUT_IDENT", "000k073"},
      {"ER_SYSTEM", "RADIOSFILE", "Squadron.ini"}, {"SYSTEM", "LEVEL_VOICEEFFECT", "1.5"},
      {"SYSTEM", "PLAYBACK_LATENCY", "20"},       {"SYSTEM", "PLAYBACK_VOLUME", "5"},
      {"ER_SYSTEM", "SIZE", "2.00"},              {"SYSTEM", "DEFAULTVOLUME", "100"},
      {"SYSTEM", "SOUND_EFFECT", "0"},            {"SYSTEM", "RELIEF_CUT", "0"},
      {"SYSTEM", "BLOCKEDCOMM_ALARM", "0"},       {"SYSTEM", "OUTPUT_AUDIODEVICE", "00:DefaultSoundDevice"},
      {"SYSTEM", "EXCLUSIVE", "0"},               {"CV_VSS", "INTERNET_MODE", "1"},
      {"SYSTEM", "FORCECVPRESET", "1"},           {"ER_SYSTEM", "TRANSPONDER_ENLARGED", "0"},
  };
  for (const auto& [section, key, value] : want) EXPECT_EQ(f.GetString(section, key, "?"), value) << key;
  EXPECT_FALSE(f.HasKey("! Default !", "INPUT_RADIO1")) << "only the selected profile is written";
}

TEST(Settings, WhatTheSlidersShow) {
  // Boundaries: 26 ms is still red because the limit is below 30, 44 ms is orange, and 50 ms is
  // the first normal value.
  EXPECT_EQ(LatencyMs(0), 20);
  EXPECT_EQ(LatencyTone(0), Tone::Red);     // 20 ms
  EXPECT_EQ(LatencyTone(1), Tone::Red);     // 26 ms
  EXPECT_EQ(LatencyTone(2), Tone::Orange);  // 32 ms
  EXPECT_EQ(LatencyTone(4), Tone::Orange);  // 44 ms
  EXPECT_EQ(LatencyTone(5), Tone::Normal);  // 50 ms
  EXPECT_EQ(ZoomText(0), "x0.50 ");
  EXPECT_EQ(ZoomText(3), "x1.25 ");
  EXPECT_TRUE(VideoEditingMode(5));
  EXPECT_FALSE(VideoEditingMode(4));
}

TEST(Modules, ListChecksAndOffers) {
  TempDir tmp("ctl-modules");
  const fs::path dat = tmp.Path() / "DCS Modules.dat";
  // Trimming removes the space before the long name, which at 33 characters is over 31. The second
  // A-10C is a duplicate, and Trailing has no comma after it.
  WriteFile(dat,
            "[List]\nmodules=A-10C,F-16C_50,TF-51D, A_module_name_far_too_long_for_it,A-10C,Ka-50,Trailing\n"
            "[A-10C]\nCHECK=A-10C\nFORCEPRESET=1\nN=3\nR1=VHF AM :\n"
            "[F-16C_50]\nCHECK=F-16C\nFORCEPRESET=1\nN=12\nMULTICREW=maybe\n"
            "[TF-51D]\nCHECK=NONE\nN=1\n"
            "[Ka-50]\nCHECK=Ka-50\nFORCEPRESET=1\nN=2\nMULTICREW=1\n");
  CLog log;
  const auto modules = ReadModules(dat, log);
  std::vector<std::string> names;
  for (const auto& m : modules) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A-10C", "F-16C_50", "TF-51D", "Ka-50"}))
      << "too long, twice, and without a comma are left out";
  // N=3 is kept; only R1 is given, so the other labels take their defaults.
  EXPECT_EQ(modules[0].radios, 3);
  EXPECT_EQ(modules[0].labels[0], "VHF AM :");
  EXPECT_EQ(modules[0].labels[1], "Radio 2 :");
  // N=12 is above kMaxRadios, and MULTICREW=maybe is neither 1 nor 0, so both take their defaults.
  EXPECT_EQ(modules[1].radios, 0) << "N out of range";
  EXPECT_FALSE(modules[1].multicrew);
  EXPECT_TRUE(modules[3].multicrew);

  // A-10C in the release, Ka-50 in OpenBeta only (its folder in another case), F-16C nowhere.
  const fs::path release = tmp.Path() / "DCS World", ob = tmp.Path() / "DCS World OpenBeta";
  // These folder names differ in case from CHECK and from the fixed spelling, so detection relies
  // on the case-insensitive lookup.
  WriteFile(release / "Mods/aircraft/A-10C/entry.lua", "");
  WriteFile(ob / "mods/Aircraft/KA-50/entry.lua", "");
  std::vector<Module> offered;
  for (const auto& m : modules)
    if (IsOffered(m, release, ob, log)) offered.push_back(m);
  names.clear();
  for (const auto& m : offered) names.push_back(m.name);
  // F-16C_50 is missing from both installs, while TF-51D has CHECK=NONE and is offered without a
  // folder.
  EXPECT_EQ(names, (std::vector<std::string>{"A-10C", "TF-51D", "Ka-50"}));
  // With both folders empty each install is skipped, so even A-10C is not offered.
  EXPECT_FALSE(IsOffered(modules[0], {}, {}, log)) << "no install folder known";
  // TF-51D has no FORCEPRESET and F-16C_50 is not offered, so two names appear, each followed by
  // ", ", with no break.
  EXPECT_EQ(PresetsListText(offered, log), "A-10C, Ka-50, ");
  // A missing file yields an empty list rather than an error.
  EXPECT_TRUE(ReadModules(tmp.Path() / "absent.dat", log).empty());
}

TEST(Modules, PresetsListBreaksPast65Then130) {
  CLog log;
  std::vector<Module> offered;
  for (int i = 0; i < 12; ++i) {
    Module m;
    m.name = "Module-" + std::to_string(10 + i);  // "Module-10, " is 11 characters
    m.force_preset = true;
    offered.push_back(m);
  }
  // Module-10 through Module-21, each 11 characters with its separator.
  const std::string text = PresetsListText(offered, log);
  // Breaks after the entry that takes the text past 65 (66 characters), then past 130.
  EXPECT_EQ(text.find('\n'), 66u);
  // After the first break the text is 67 characters; six more entries add 66, reaching 133 > 130,
  // so the second newline sits at index 133.
  EXPECT_EQ(text.find('\n', 67), 67u + 66u);
  // The threshold then becomes 260, which twelve entries never reach, so there are only two
  // breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Bindings, DescribedWithKeyNames) {
  TempDir tmp("ctl-keys");
  // "32=" has an empty name and 85=U sits in another section, so both codes fall back to "key N".
  // 161 is not listed, so it shows as "ext 161".
  WriteFile(tmp.Path() / "keyname.dat", "; names\n[KEY]\n84=T\n160=Left Shift\n32=\n[OTHER]\n85=U\n");
  const KeyNames names = KeyNames::Load(tmp.Path() / "keyname.dat");
  const std::pair<const char*, const char*> cases[] = {
      {"160k084", "Left Shift + T"}, {"000k084", "T"},         {"161k084", "ext 161 + T"},
      {"160k085", "Left Shift + key 85"}, {"000k032", "key 32"}, {"005jSaitek X52", "5 (Saitek X52)"},
      {"999n999", "none"},           {"", "none"},             {"300k084", "none"},
  };
  // The test expects "none" for the no-input string, for an empty string and for a first field of
  // 300.
  for (const auto& [input, want] : cases) EXPECT_EQ(names.Describe(input), want) << input;
}

TEST(Profiles, ExistRemoveAndPresetsFiles) {
  TempDir tmp("ctl-profiles");
  const fs::path ini = tmp.Path() / "Cirrovox.ini";
  // The A-10C header has spaces inside its brackets, which ProfileExists trims before comparing.
  WriteFile(ini, "[SYSTEM]\nEXCLUSIVE=1\n[ A-10C ]\nINPUT_RADIO1=000k084\n[F-16C_50]\nN=1\n");
  EXPECT_TRUE(ProfileExists(ini, "a-10c"));
  EXPECT_FALSE(ProfileExists(ini, "Ka-50"));
  std::string error;
  // Removing "A-10C" must drop the spaced section, while the other profile and the SYSTEM keys
  // stay.
  ASSERT_TRUE(RemoveProfile(ini, "A-10C", error)) << error;
  EXPECT_FALSE(ProfileExists(ini, "A-10C"));
  EXPECT_TRUE(ProfileExists(ini, "F-16C_50")) << "other profiles stay";
  EXPECT_EQ(ini::ReadString(ini, "SYSTEM", "EXCLUSIVE", "?"), "1");

  WriteFile(tmp.Path() / "DefaultRadios.ini", "");
  WriteFile(tmp.Path() / "Squadron.INI", "");
  WriteFile(tmp.Path() / "notes.txt", "");
  // A folder named folder.ini and notes.txt must both be skipped; Squadron.INI is listed without
  // its upper-case extension.
  fs::create_directories(tmp.Path() / "folder.ini");
  EXPECT_EQ(PresetsFiles(tmp.Path()), (std::vector<std::string>{"DefaultRadios", "Squadron"}));
}

}  // namespace
}  // namespace cv::control
