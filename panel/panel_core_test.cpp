// The external radio panel's core: layouts, tuning and its limits, the
// presets file and radio storage, frames in and out, the dock message; and
// the runtime on real sockets and a real ini file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "panel/dock_message.h"
#include "panel/panel_core.h"
#include "panel/panel_runtime.h"
#include "tests/support/port_offsets.h"
#include "tests/support/test_support.h"

namespace cv::panel {
namespace {

using namespace std::chrono_literals;
using cv::test::TempDir;
using cv::test::WriteFile;

// Writes the text to f.ini in the temp directory and loads it back, so each call replaces the file
// the previous call wrote.
ini::IniFile IniOf(const TempDir& dir, const std::string& text) {
  WriteFile(dir.Path() / "f.ini", text);
  return ini::IniFile::Load(dir.Path() / "f.ini");
}

// Each test gets one core and empty presets. Module switches the core to a module and gives it the
// storage text as its ini, so each switch reads the storage afresh.
struct CoreFixture : ::testing::Test {
  CLog log;
  TempDir dir{"panel"};
  Presets presets;
  PanelCore core{log};
  void Module(std::string_view name, const std::string& storage = "") {
    core.SetModule(name, presets, IniOf(dir, storage));
  }
};

TEST_F(CoreFixture, ModulesGiveTheirLayoutSizeAndRadios) {
  struct Case {
    const char* module;
    int layout, width, height, radios;
    bool jtac;
  } cases[] = {
      {"F-15C", 0, 130, 198, 2, false},     {"A-10A", 0, 130, 198, 2, false},  {"MiG-29S", 5, 130, 110, 2, false},
      {"Su-25T", 5, 130, 110, 2, false},    {"Su-33", 6, 174, 108, 2, false},  {"JTAC", 10, 170, 125, 3, true},
      {"JTAC-NATO", 10, 170, 125, 3, true}, {"FA-18C_hornet", 0, 130, 198, 2, false},  // never seen: the default
  };
  // All rows run on the same core, so each row also shows that SetModule replaces the previous
  // layout and radio list rather than adding to them.
  for (const auto& c : cases) {
    Module(c.module);
    SCOPED_TRACE(c.module);
    EXPECT_EQ(core.Module(), c.module);  // an unknown name is kept, its layout is the default's
    EXPECT_EQ(core.CurrentLayout().id, c.layout);
    EXPECT_EQ(core.CurrentLayout().width, c.width);
    EXPECT_EQ(core.CurrentLayout().height, c.height);
    EXPECT_EQ(core.Radios().size(), static_cast<std::size_t>(c.radios));
    EXPECT_EQ(core.CurrentLayout().jtac, c.jtac);
  }
}

TEST_F(CoreFixture, EveryZoneLiesInsideItsWindowAndNoTwoOverlap) {
  for (int id : LayoutIds()) {
    const Layout& l = GetLayout(id);
    for (const Zone& z : l.zones) {
      SCOPED_TRACE("layout " + std::to_string(id) + " zone " + std::to_string(z.id));
      EXPECT_LT(z.left, z.right);
      EXPECT_LT(z.top, z.bottom);
      EXPECT_LE(z.bottom, l.height);
      EXPECT_LE(z.right, l.width + 2);  // the fixed zones of layout 0 reach x 132 on a 130 face
      EXPECT_EQ(HitZone(l, (z.left + z.right) / 2.0 * 1.5, (z.top + z.bottom) / 2.0 * 1.5, 1.5), &z);
      // A zone tied to a radio must index an existing radio of its layout; negative values are
      // left unchecked.
      if (z.radio >= 0) {
        EXPECT_LT(z.radio, static_cast<int>(l.radios.size()));
      }
    }
  }
  // Layout 0's fixed zones where they belong.
  const Layout& l0 = GetLayout(0);
  // Spot checks at zoom 1 on layout 0: points on the fixed zones give their ids, and (60, 100)
  // lies in no zone, so HitZone returns nullptr.
  EXPECT_EQ(HitZone(l0, 23, 177, 1.0)->id, 23);
  EXPECT_EQ(HitZone(l0, 56, 56, 1.0)->id, 1);
  EXPECT_EQ(HitZone(l0, 120, 164, 1.0)->id, 7);
  EXPECT_EQ(HitZone(l0, 34, 150, 1.0)->id, 28);
  EXPECT_EQ(HitZone(l0, 89, 1, 1.0)->id, 13);
  EXPECT_EQ(HitZone(l0, 111, 1, 1.0)->id, 15);
  EXPECT_EQ(HitZone(l0, 111, 177, 1.0)->id, 14);
  EXPECT_EQ(HitZone(l0, 60, 100, 1.0), nullptr);
}

// The rows run in order on one core, so a refused text leaves whatever the previous row set.
// Worked case: 124.049 is 124049 kHz, rounded down to a 25 kHz step that gives 124025, sent as
// 124.025. A trailing space, as in "250.5 ", is accepted.
TEST_F(CoreFixture, TypedFrequenciesRoundDownTo25KhzAndStayInRange) {
  Module("F-15C");  // radio 2: 118.000 .. 399.950
  struct Case {
    const char* text;
    const char* sent;  // radio 2's frequency afterwards
  } cases[] = {
      {"124.010", "124.000A"}, {"124.025", "124.025A"}, {"124.049", "124.025A"}, {"118", "118.000A"},
      {"399.950", "399.950A"}, {"399.975", "399.950A"},  // above the range: the old frequency stays
      {"117.990", "399.950A"}, {"abc", "399.950A"},      {"", "399.950A"},  {"12x", "399.950A"},
      {"-5", "399.950A"},      {"1e300", "399.950A"},    {"250.5 ", "250.500A"},
  };
  for (const auto& c : cases) {
    // The radio argument is zero-based: index 1 is radio 2, whose frame sits at index 2 after
    // radio 1's RADID and SECID pair.
    core.TypeFrequency(1, c.text);
    EXPECT_EQ(core.FrequencyFrames()[2], std::string("SET_RADID: 2 ") + c.sent + " ") << c.text;
  }
}

// Frames always cover three slots: a RADID and SECID pair per slot, then the volume and model
// frames. A slot without a radio reports 000.000 and volume 000.
TEST_F(CoreFixture, FramesOfATwoRadioLayoutReportTheThirdSlotEmpty) {
  Module("F-15C");
  core.Click(40, +1, presets);  // radio 1 (transmitting) level 5 -> 6
  core.Click(36, +1, presets);  // no zone 36 on this layout: nothing
  core.Click(14, +1, presets);  // radio 1 secured
  EXPECT_EQ(core.FrequencyFrames(), (std::vector<std::string>{
                                        "SET_RADID: 1 225.000A ", "SET_SECID: 1  1 ",  // typed frequency, secure
                                        "SET_RADID: 2 118.000A ", "SET_SECID: 2  0 ",
                                        "SET_RADID: 3 000.000A ", "SET_SECID: 3  0 ",  // no third radio
                                        "SET_VOLUM: 087 075 000 0 ",                    // levels 6, 5
                                        "SET_MODEL: F-15C",
                                    }));
  // One character per slot: T for the transmitting radio, R for the other radios, and an
  // underscore for a slot with no radio (here slots 3 and 4).
  EXPECT_EQ(core.ActiveFrame(), "SET_ACTIV: TR__ ");
}

// Level n gives 100 × (n + 1) / 8 rounded down, e.g. level 2 gives 37 and level 6 gives 87.
// FrequencyText turns kHz into three-digit MHz and three-digit kHz, so 3000 becomes 003.000.
TEST(PanelFormat, VolumesAndFrequencyTexts) {
  const int volumes[] = {12, 25, 37, 50, 62, 75, 87, 100};
  for (int level = 0; level <= 7; ++level) EXPECT_EQ(VolumeOfLevel(level), volumes[level]);
  EXPECT_EQ(FrequencyText(3000), "003.000");
  EXPECT_EQ(FrequencyText(29975), "029.975");
  EXPECT_EQ(FrequencyText(399950), "399.950");
}

// The steps run in order on one three-radio core. Zones 33 and 34 move the transmit selection down
// and up and stay within radios 0..2, yet still ask for the active frame at a limit. Zone 40
// raises the transmitting radio's level up to 7 and sends nothing once there. Zone 36 sets it
// secure. Index 1 is the transmitting radio whenever zones 40 and 36 act.
TEST_F(CoreFixture, ZonesChangeWhatTheirTableSays) {
  Module("JTAC-NATO");
  struct Step {
    int zone, direction;
    int tx, level1, secure1;
    std::string active;
    unsigned sent;
  } steps[] = {
      {34, +1, 1, 5, 0, "SET_ACTIV: RTR_ ", fx::kSendActive},        // next radio
      {34, +1, 2, 5, 0, "SET_ACTIV: RRT_ ", fx::kSendActive},
      {34, +1, 2, 5, 0, "SET_ACTIV: RRT_ ", fx::kSendActive},        // limited to the last radio
      {33, +1, 1, 5, 0, "SET_ACTIV: RTR_ ", fx::kSendActive},        // previous radio
      {40, +1, 1, 6, 0, "SET_ACTIV: RTR_ ", fx::kSendFrequencies},  // level of the transmitting radio
      {40, +1, 1, 7, 0, "SET_ACTIV: RTR_ ", fx::kSendFrequencies},
      {40, +1, 1, 7, 0, "SET_ACTIV: RTR_ ", 0},                     // up to 7, no more
      {36, +1, 1, 7, 1, "SET_ACTIV: RTR_ ", fx::kSendFrequencies},  // secure
      {36, -1, 1, 7, 1, "SET_ACTIV: RTR_ ", 0},                     // right button: not a tuning zone
      {33, +1, 0, 7, 1, "SET_ACTIV: TRR_ ", fx::kSendActive},
      {33, +1, 0, 7, 1, "SET_ACTIV: TRR_ ", fx::kSendActive},        // limited to the first
  };
  for (const auto& s : steps) {
    const Effects e = core.Click(s.zone, s.direction, presets);
    SCOPED_TRACE("zone " + std::to_string(s.zone));
    EXPECT_EQ(core.Transmitting(), s.tx);
    EXPECT_EQ(core.Radios()[1].level, s.level1);
    EXPECT_EQ(core.Radios()[1].secure, s.secure1);
    EXPECT_EQ(core.ActiveFrame(), s.active);
    // Only the two send bits are compared; other flags the click may set are ignored.
    EXPECT_EQ(e.flags & (fx::kSendActive | fx::kSendFrequencies), s.sent);
  }
  // Zone 13 minimises the window (hidden and minimised), zone 15 asks to quit, and an unknown zone
  // gives no effects at all.
  const Effects minimise = core.Click(13, +1, presets);
  EXPECT_TRUE(minimise.Has(fx::kWindow));
  EXPECT_FALSE(core.Shown());
  EXPECT_TRUE(core.Minimised());
  EXPECT_TRUE(core.Click(15, +1, presets).Has(fx::kQuit));
  EXPECT_EQ(core.Click(99, +1, presets).flags, 0u);  // no such zone
}

// Digit zones: zone 3 steps 25 kHz, zone 2 steps 1 MHz and zone 1 steps 10 MHz, in the click's
// direction. Trace: 225.000 +25 kHz = 225.025, +10 MHz = 235.025, −1 MHz = 234.025, and −10 MHz
// would give 224.025, below the range, so the frequency stays.
TEST_F(CoreFixture, DigitZonesTuneWithinTheRangeAndGuardSwitchingComesBack) {
  Module("F-15C");  // radio 1 225.000 .. 399.950, manual
  const auto freq1 = [&] { return FrequencyText(core.Radios()[0].FrequencyKhz()); };
  core.Click(3, +1, presets);
  EXPECT_EQ(freq1(), "225.025");
  core.Click(1, +1, presets);
  EXPECT_EQ(freq1(), "235.025");
  core.Click(2, -1, presets);
  EXPECT_EQ(freq1(), "234.025");
  core.Click(1, -1, presets);  // 224.025 would leave the range: the frequency stays
  EXPECT_EQ(freq1(), "234.025");
  core.Click(1, 0, presets);  // no direction: nothing
  EXPECT_EQ(freq1(), "234.025");
  // Zone 14: plain -> secure -> guard 243.000 -> plain on the old frequency.
  const std::uint32_t before = core.Radios()[0].FrequencyKhz();
  core.Click(14, +1, presets);
  EXPECT_EQ(core.Radios()[0].secure, 1);
  core.Click(14, +1, presets);
  EXPECT_EQ(core.Radios()[0].secure, 0);
  EXPECT_EQ(freq1(), "243.000");
  core.Click(14, +1, presets);
  EXPECT_EQ(core.Radios()[0].FrequencyKhz(), before);
}

// RADIO4 to RADIO6 are the channel tables of the three JTAC-NATO radios. 12345 and abcdef are
// dropped. 999999 in RADIO5 is kept in the table but refused by the radio. RADIO6 holds only
// nonsense, so it gets no section.
TEST_F(CoreFixture, PresetsFileWithMissingAndNonsenseChannels) {
  presets = ReadPresets(IniOf(dir,
                              "[RADIO4]\nCHANNEL01=005000\nCHANNEL02=12345\nCHANNEL03=abcdef\nCHANNEL05=031000\n"
                              "CHANNEL07=020000\n[RADIO5]\nCHANNEL01=999999\nCHANNEL02=251000\n"
                              "[RADIO6]\nCHANNEL11=x\n"),
                        log);
  // Nonsense is left out; an out-of-range channel stays in the file but not on the radio.
  EXPECT_EQ(presets.sections[4], (std::map<int, std::uint32_t>{{1, 5000}, {5, 31000}, {7, 20000}}));
  EXPECT_EQ(presets.sections.count(6), 0u);
  Module("JTAC-NATO");
  EXPECT_EQ(core.Radios()[0].FrequencyKhz(), 5000u);    // channel 1 of RADIO4
  EXPECT_EQ(core.Radios()[1].FrequencyKhz(), 30000u);   // channel 1 of RADIO5 is out of range: the lowest
  EXPECT_EQ(core.Radios()[2].FrequencyKhz(), 30000u);   // channel 11 of RADIO6 is missing: the lowest
  // Channel steps skip the channels the radio cannot take and wrap round.
  const int expected[] = {7, 1, 7};  // 5 (31.000 MHz) is outside the HF range
  // Zone 17 steps radio 1's channel. From 1 it skips 5, which is outside the radio's range,
  // reaches 7, wraps to 1, then goes to 7 again.
  for (int want : expected) {
    core.Click(17, +1, presets);
    EXPECT_EQ(core.Radios()[0].channel, want);
  }
  // Downwards it goes from 7 to 1, then wraps to 7, whose 20000 kHz is applied to the radio.
  core.Click(17, -1, presets);
  EXPECT_EQ(core.Radios()[0].channel, 1);
  core.Click(17, -1, presets);
  EXPECT_EQ(core.Radios()[0].channel, 7);
  EXPECT_EQ(core.Radios()[0].FrequencyKhz(), 20000u);
  // A radio whose section has no usable channel keeps what it has.
  const Radio before = core.Radios()[2];
  EXPECT_FALSE(core.Click(19, +1, presets).Has(fx::kSendFrequencies));
  EXPECT_EQ(core.Radios()[2].FrequencyKhz(), before.FrequencyKhz());
  EXPECT_EQ(core.Radios()[2].channel, before.channel);
}

// Storage keys end in a layout-type suffix (_3 here). A-10A shares it and gets 251000 kHz back;
// Su-27 looks up other keys, finds none, and keeps radio 1's lowest frequency, 225000.
TEST_F(CoreFixture, RadioStorageIsReadBackPerLayoutType) {
  Module("F-15C");
  core.TypeFrequency(0, "251.000");
  core.Click(28, +1, presets);  // radio 2 to FM
  std::string ini = "[ER_SYSTEM]\n";
  for (const auto& [k, v] : core.StorageKeys()) ini += k + "=" + v + "\n";
  // Frequencies are stored in kHz, so 251.000 is written as 251000.
  EXPECT_NE(ini.find("SAVE_FREQUENCY_RADIO1_3=251000\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("SAVE_MODE_RADIO1_3=1\n"), std::string::npos) << ini;

  PanelCore again(log);
  again.SetModule("A-10A", presets, IniOf(dir, ini));  // the same layout type
  EXPECT_EQ(again.Radios()[0].FrequencyKhz(), 251000u);
  PanelCore other(log);
  other.SetModule("Su-27", presets, IniOf(dir, ini));  // another type: its own keys
  EXPECT_EQ(other.Radios()[0].FrequencyKhz(), 225000u);

  // Nonsense and out-of-range values in the storage are not taken.
  PanelCore bad(log);
  // "none" and "x" are not numbers, 5 kHz is below radio 2's range, and mode 7 is refused, so
  // radio 1 keeps mode 1.
  bad.SetModule("F-15C", presets,
                IniOf(dir, "[ER_SYSTEM]\nSAVE_FREQUENCY_RADIO1_3=none\nSAVE_FREQUENCY_RADIO2_3=5\n"
                           "SAVE_MODE_RADIO1_3=7\nSAVE_CHANNEL_RADIO1_3=x\n"));
  EXPECT_EQ(bad.Radios()[0].FrequencyKhz(), 225000u);
  EXPECT_EQ(bad.Radios()[1].FrequencyKhz(), 118000u);
  EXPECT_EQ(bad.Radios()[0].mode, 1);
}

// OnDatagram only reports a new module's name with kNewModule; switching is left to the caller, so
// the core stays on JTAC-NATO in every row. Refused shapes give no flags: an empty or over-long
// model, a control byte, a talking radio outside 1..3, trailing junk, a missing value, a datagram
// over 119 bytes, zero bytes and unknown commands.
TEST_F(CoreFixture, FramesFromThePluginOfAnyShape) {
  Module("JTAC-NATO");
  struct Case {
    std::string datagram;
    unsigned flags;
    std::string new_module;
    int receiving;  // radio whose indicator is set, 0 none
  } cases[] = {
      {"SET_MODEL: JTAC-NATO", 0, "", 0},  // the current module: nothing
      {"SET_MODEL: F-15C", fx::kNewModule | fx::kRedraw | fx::kWindow, "F-15C", 0},
      {"SET_MODEL: ", 0, "", 0},
      {"SET_MODEL: a-very-long-module-name", 0, "", 0},
      {std::string("SET_MODEL: F-15\x01", 16), 0, "", 0},  // a control byte
      {"SET_TALKG: 3", fx::kRedraw, "", 3},
      {"SET_TALKG: 4", 0, "", 0},  // above the radio count
      {"SET_TALKG: 0", 0, "", 0},
      {"SET_TALKG: 1x", 0, "", 0},
      {"SET_TALKG: ", 0, "", 0},
      {"SET_TALKG:", 0, "", 0},  // 10 bytes
      {"SET_TALKG: 1" + std::string(120, ' '), 0, "", 0},  // longer than 119
      {"SET_FIX3D: 7", 0, "", 0},
      {"GET_QUERY: v1", 0, "", 0},
      {std::string(40, '\0'), 0, "", 0},
  };
  for (const auto& c : cases) {
    std::string module;
    const Effects e = core.OnDatagram(c.datagram, &module);
    SCOPED_TRACE(c.datagram);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(module, c.new_module);
    for (int r = 1; r <= 3; ++r) EXPECT_EQ(core.Radios()[static_cast<std::size_t>(r - 1)].receiving, r == c.receiving);
    // The indicators are cleared after each row so the next row's check starts from none.
    core.ClearReceiving();
    EXPECT_EQ(core.Module(), "JTAC-NATO");
  }
  // SET_FIX3D with 7 stored nothing; only 1 turns the stored position on.
  EXPECT_FALSE(core.StoredPosition());
  core.OnDatagram("SET_FIX3D: 1", nullptr);
  EXPECT_TRUE(core.StoredPosition());
  EXPECT_EQ(core.StoredPositionFrame(), "SET_FIX3D: v1");
}

// MiG-29A gets two radios. A press of kActionRadio1 + n selects radio n counting from 0, a missing
// radio or a release does nothing, the lock action toggles between the fix and unfix frames, and
// top-hide alternates between restored on top and minimised.
TEST_F(CoreFixture, InputActionsSelectStepAndLock) {
  Module("MiG-29A");  // two radios
  EXPECT_EQ(core.OnAction(1, kActionRadio1 + 1, presets).flags & fx::kSendActive, fx::kSendActive);
  EXPECT_EQ(core.Transmitting(), 1);
  EXPECT_EQ(core.OnAction(1, kActionRadio1 + 2, presets).flags, 0u);  // no radio 3 here
  EXPECT_EQ(core.OnAction(0, kActionRadio1, presets).flags, 0u);      // a release does nothing
  EXPECT_EQ(core.Transmitting(), 1);
  EXPECT_TRUE(core.OnAction(1, kActionLockLocation, presets).Has(fx::kSendStoredPosition));
  EXPECT_EQ(core.StoredPositionFrame(), "SET_FIX3D: v1");
  core.OnAction(1, kActionLockLocation, presets);
  EXPECT_EQ(core.StoredPositionFrame(), "SET_UFX3D: v1");
  // TOPHIDE: into top mode restored, out of it minimised.
  core.OnAction(1, kActionTopHide, presets);
  EXPECT_TRUE(core.Shown());
  EXPECT_TRUE(core.KeepsOnTop());
  core.OnAction(1, kActionTopHide, presets);
  EXPECT_FALSE(core.Shown());
  EXPECT_TRUE(core.Minimised());
  EXPECT_EQ(core.OnAction(1, 99, presets).flags, 0u);
}

// The third number is y plus the zoomed height cut to an integer: 60 + 198 × 1.5 = 357.
TEST_F(CoreFixture, DockMessageCarriesTheZoomedHeightAndFlags) {
  Module("F-15C");
  core.SetPosition(40, 60);
  core.SetZoom(1.5);
  core.ToggleTopMode(false);
  EXPECT_EQ(FormatDockMessage(core.Dock()), "40 60 357 1 0 ");
}

// Exactly five integers separated by single spaces, with an optional trailing space, are accepted.
// Commas, a count other than five, 200 trailing spaces and a number beyond the int range are
// refused. A formatted message parses back to the same value.
TEST(DockMessage, ReadsFiveNumbersAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"40 60 357 1 0 ", true}, {"40 60 357 1 0", true}, {"-20 -5 93 0 1 ", true},
      {"40 60 357 1 ", false},  {"40 60 357 1 0 9 ", false}, {"40 60 x 1 0 ", false},
      {"", false},              {"40,60,357,1,0", false},    {"40 60 357 1 0" + std::string(200, ' '), false},
      {"99999999999 0 0 0 0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDockMessage(c.text).has_value(), c.ok) << c.text;
  const DockMessage m{1, -2, 300, 1, 0};
  EXPECT_EQ(ParseDockMessage(FormatDockMessage(m)), m);
}

// With an empty ini every setting takes its default. SIZE accepts 2.0 but refuses 0.4, 2.01 and
// text, falling back to 1.0. A colour that is not hex reads as 0, and a POSITION with a single
// number leaves x at 0.
TEST(PanelSettingsTest, DefaultsAndRefusedValues) {
  CLog log;
  TempDir dir("panel-settings");
  const PanelSettings d = ReadSettings(IniOf(dir, ""), log);
  EXPECT_EQ(d.plugin_ip, "127.0.0.1");
  EXPECT_EQ(d.focus, "DCS");
  EXPECT_EQ(d.active_color, 0xFFFFFFu);
  EXPECT_EQ(d.radios_file, "defaultradio.ini");
  EXPECT_DOUBLE_EQ(d.zoom, 1.0);
  const PanelSettings s = ReadSettings(
      IniOf(dir, "[ER_SYSTEM]\nSIZE=2.0\nPOSITION=120 -40\nACTIV_COLOR=00ff80\nIDLE_COLOR=red\nFOCUS=Xterm\n"), log);
  EXPECT_DOUBLE_EQ(s.zoom, 2.0);
  EXPECT_EQ(s.x, 120);
  EXPECT_EQ(s.y, -40);
  EXPECT_EQ(s.active_color, 0x00FF80u);
  EXPECT_EQ(s.idle_color, 0x000000u);
  EXPECT_EQ(s.focus, "Xterm");
  for (const char* size : {"0.4", "2.01", "big"}) {
    EXPECT_DOUBLE_EQ(ReadSettings(IniOf(dir, std::string("[ER_SYSTEM]\nSIZE=") + size + "\n"), log).zoom, 1.0);
  }
  EXPECT_EQ(ReadSettings(IniOf(dir, "[ER_SYSTEM]\nPOSITION=12\n"), log).x, 0);
}

// ---- the runtime on real sockets ----

struct RuntimeFixture : ::testing::Test {
  CLog log;
  TempDir dir{"panel-rt"};
  cv::test::FakeClock clock;
  // A reserved offset keeps these ports apart from other tests. The plugin peer listens on 10602
  // plus that offset, the port the runtime sends its frames to.
  int offset = cv::test::ReservePortOffsets();
  cv::test::UdpPeer plugin{static_cast<std::uint16_t>(10602 + offset)};
  std::unique_ptr<PanelRuntime> rt;

  // Writes Cirrovox.ini before the runtime exists, since Start reads it.
  void Start(const std::string& ini) {
    WriteFile(dir.Path() / "Cirrovox.ini", ini);
    rt = std::make_unique<PanelRuntime>(log, clock, RuntimeOptions{dir.Path(), dir.Path(), offset, false});
    ASSERT_TRUE(rt->Start());
  }
  // Every frame the plugin gets within a short while.
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    while (auto f = plugin.Receive(200ms)) out.push_back(*f);
    return out;
  }
};

// The send timer fires 2000 ms after Start: at 1999 ms nothing goes out, and at 2000 ms the active
// frame, then the frequency frames of the JTAC-NATO start module.
TEST_F(RuntimeFixture, TimersSendTheStateAndClearTheIndicators) {
  Start("");
  clock.SetTick(clock.TickMs() + 1999);
  rt->Poll();
  EXPECT_TRUE(Frames().empty());
  clock.SetTick(clock.TickMs() + 1);
  rt->Poll();
  EXPECT_EQ(Frames(), (std::vector<std::string>{
                          "SET_ACTIV: TRR_ ", "SET_RADID: 1 003.000A ", "SET_SECID: 1  0 ", "SET_RADID: 2 030.000A ",
                          "SET_SECID: 2  0 ", "SET_RADID: 3 030.000A ", "SET_SECID: 3  0 ",
                          "SET_VOLUM: 075 075 075 0 ", "SET_MODEL: JTAC-NATO"}));
  // The storage followed, under the JTAC type 0.
  const auto ini = ini::IniFile::Load(dir.Path() / "Cirrovox.ini");
  // Sending the frequency frames also wrote the storage, under JTAC's type suffix _0.
  EXPECT_EQ(ini.GetString("ER_SYSTEM", "SAVE_CHANNELFQ_RADIO2_0", ""), "30000");

  // A receiving indicator from the plugin lasts until the 100 ms timer.
  cv::test::UdpPeer sender;
  // The datagram arrives on the link thread, so the test waits for the view to change.
  sender.SendTo(rt->Port(), "SET_TALKG: 2");
  ASSERT_TRUE(cv::test::WaitFor([&] { return rt->View().radios[1].receiving == 1; }));
  // The last Poll rescheduled the receiving timer 100 ms ahead, so this Poll clears the indicator.
  clock.SetTick(clock.TickMs() + 100);
  rt->Poll();
  EXPECT_EQ(rt->View().radios[1].receiving, 0);
}

// The module has no section of its own, so the default section is used. Key 84 is bound to radio
// 3, and a press followed by a release selects index 2 and sends one active frame.
TEST_F(RuntimeFixture, AKeyBoundForTheModuleSelectsItsRadio) {
  // JTAC-NATO has no section of its own: the default section's bindings apply.
  Start("[! Default !]\nINPUT_RADIO1=999n999\nINPUT_RADIO3=000k084\nINPUT_CHANNEL_UP=160k085\n");
  rt->Hotkeys().OnKeyEvent(true, 84);  // T
  rt->Hotkeys().OnKeyEvent(false, 84);
  EXPECT_EQ(rt->View().transmitting, 2);
  EXPECT_EQ(Frames(), std::vector<std::string>{"SET_ACTIV: RRT_ "});
}

TEST_F(RuntimeFixture, PositionIsWrittenAndTheDatalinkModeGoesToItsPort) {
  cv::test::UdpPeer datalink(static_cast<std::uint16_t>(10601 + offset));
  Start("[ER_SYSTEM]\nPOSITION=10 20\nSIZE=0.5\n");
  // 20 + 125 × 0.5 cut to 62 gives 82, from JTAC-NATO's 125 height at zoom 0.5.
  EXPECT_EQ(FormatDockMessage(rt->Dock()), "10 20 82 1 0 ");
  rt->Moved(300, 400);
  EXPECT_EQ(ini::ReadString(dir.Path() / "Cirrovox.ini", "ER_SYSTEM", "POSITION", ""), "300 400");
  // dock_y follows the move: 400 + 62.
  EXPECT_EQ(rt->Dock().dock_y, 400 + 62);
  // The datalink frame goes to 10601 plus the offset on loopback, not to the plugin's port.
  rt->Click(kZoneDatalink, +1);
  EXPECT_EQ(datalink.Receive(1000ms), "SET_DLMOD: 1");
}

TEST(PanelRuntimeBind, APortTakenIsFatalWithItsMessage) {
  CLog log;
  TempDir dir("panel-bind");
  cv::test::FakeClock clock;
  const int offset = cv::test::ReservePortOffsets();
  // This peer holds the runtime's listening port, so the bind in Start fails.
  cv::test::UdpPeer squatter(static_cast<std::uint16_t>(10604 + offset));
  std::vector<std::string> boxes;
  platform::SetMessageBoxHandler([&](platform::BoxKind, std::string_view caption, std::string_view text) {
    boxes.push_back(std::string(caption) + "|" + std::string(text));
  });
  PanelRuntime rt(log, clock, RuntimeOptions{dir.Path(), dir.Path(), offset, false});
  EXPECT_FALSE(rt.Start());
  platform::SetMessageBoxHandler({});
  ASSERT_EQ(boxes.size(), 1u);
  // 98 is EADDRINUSE on Linux.
  EXPECT_EQ(boxes[0], "Cirrovox VazizavoRidur ! Fatal Error !|Cannot initialize (bind udp/" +
                          std::to_string(10604 + offset) + "): 98");
  // After the failed Start the first send timer asks to quit rather than sending.
  bool quit = false;
  rt.SetOnChange([&](const Effects& e) { quit = quit || e.Has(fx::kQuit); });
  clock.SetTick(clock.TickMs() + 2000);
  rt.Poll();
  EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace cv::panel
