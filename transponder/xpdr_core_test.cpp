// The transponder's core: zones, digit rules, IDENT and EMER, the replies
// and their alarms, module selection and the radio panel's messages.
#include "transponder/xpdr_core.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace cv::xpdr {
namespace {

using Frames = std::vector<std::string>;

struct Point {
  int x, y;
};
// Takes the midpoint of the zone scaled to window pixels, with integer halves. Knob1 at 1x
// {0,66,22,88} gives (11, 77); at 2x it is {0,132,44,176}, which gives (22, 154).
Point Centre(Zone zone, int scale = 1) {
  const Rect r = ZoneRectOf(zone).Scaled(scale);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}
// Clicks at the transponder's own scale, so the same helper works for a Transponder built with any
// scale.
Effects Press(Transponder& t, Zone zone, xpdr::Press how = xpdr::Press::Left) {
  const Point p = Centre(zone, t.Scale());
  return t.Click(p.x, p.y, how);
}

// Contains is strict, so a point on a shared edge belongs to no zone: x = 22 is Knob1's right edge
// and Knob2's left edge. At 2x, IDENT spans x 176..264, so 176 misses it and 200 hits it. Point
// (11, 77), Knob1's centre at 1x, lies above the knobs at 2x.
TEST(TransponderZones, EdgesAreOutsideAndTheScaleMultipliesEveryZone) {
  struct Case {
    int x, y, scale;
    Zone want;
  };
  const Case cases[] = {
      {11, 77, 1, Zone::Knob1},     {22, 77, 1, Zone::None},  // on the line between two knobs
      {23, 77, 1, Zone::Knob2},     {121, 77, 1, Zone::Knob6},
      {110, 30, 1, Zone::Query},    {88, 30, 1, Zone::None},   {22, 99, 1, Zone::Emer},
      {55, 99, 1, Zone::Standby},   {77, 99, 1, Zone::M4},     {100, 99, 1, Zone::Ident},
      {99, 11, 1, Zone::Minimise},  {120, 11, 1, Zone::Close}, {40, 30, 1, Zone::None},  // the reply display
      {22, 154, 2, Zone::Knob1},    {11, 77, 2, Zone::None},   // a 1x zone is elsewhere at 2x
      {242, 22, 2, Zone::Close},    {176, 198, 2, Zone::None},  // IDENT's left edge at 2x
      {200, 198, 2, Zone::Ident},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZoneAt(c.x, c.y, c.scale), c.want) << c.x << "," << c.y << " at " << c.scale << "x";
  }
}

// Knob1 wraps in 0..7 and Knob2 in 0..3 (the Mode 1 digits), while Knobs 3 to 6 wrap as octal Mode
// 3/A digits. A left press or a wheel step up adds one; a right press or a step down subtracts
// one. Knob6 pressed nine times gives 9 mod 8 = 1, and Knob5 stepped down twice goes 0 → 7 → 6.
TEST(TransponderCodes, KnobsWrapWithinTheirDigits) {
  struct Case {
    Zone zone;
    xpdr::Press press;
    int wheel;  // wheel steps instead of the press when not 0
    int times;
    std::string mode1, mode3a;
  };
  const Case cases[] = {
      {Zone::Knob1, xpdr::Press::Left, 0, 7, "70", "0000"},
      {Zone::Knob1, xpdr::Press::Left, 0, 8, "00", "0000"},   // 7 + 1 gives 0
      {Zone::Knob1, xpdr::Press::Right, 0, 1, "70", "0000"},  // 0 - 1 gives 7
      {Zone::Knob2, xpdr::Press::Left, 0, 3, "03", "0000"},
      {Zone::Knob2, xpdr::Press::Left, 0, 4, "00", "0000"},   // 3 + 1 gives 0
      {Zone::Knob2, xpdr::Press::Right, 0, 1, "03", "0000"},  // 0 - 1 gives 3
      {Zone::Knob3, xpdr::Press::Right, 0, 1, "00", "7000"},
      {Zone::Knob6, xpdr::Press::Left, 0, 9, "00", "0001"},
      {Zone::Knob4, xpdr::Press::Left, 1, 3, "00", "0300"},   // wheel up
      {Zone::Knob5, xpdr::Press::Left, -1, 2, "00", "0060"},  // wheel down
  };
  for (const Case& c : cases) {
    // Each case starts from a new Transponder, with every digit at 0.
    Transponder t;
    // Only the last call's effects are kept, so each step must send exactly one frame and one
    // click.
    Effects last;
    for (int i = 0; i < c.times; ++i) {
      const Point p = Centre(c.zone);
      last = c.wheel ? t.Wheel(p.x, p.y, c.wheel) : t.Click(p.x, p.y, c.press);
    }
    EXPECT_EQ(t.State().mode1, c.mode1) << static_cast<int>(c.zone) << " x" << c.times;
    EXPECT_EQ(t.State().mode3a, c.mode3a) << static_cast<int>(c.zone) << " x" << c.times;
    EXPECT_EQ(t.SavedCode(), c.mode3a) << "a knob change becomes the saved code";
    EXPECT_EQ(last.frames, Frames{SetTrnspFrame(t.State())});
    EXPECT_EQ(last.sounds, Frames{kClickSound});
  }
}

// The frame is the mode character, the two Mode 1 digits, the four Mode 3/A digits and the M4
// character; "-0077000" is standby, "00", "7700", off. A Knob6 press during an emergency turns
// 7700 into 7701 and saves it. The next EMER squawks 7700 again, and the one after that restores
// 7701.
TEST(TransponderCodes, ModeIdentEmerAndM4Sequences) {
  struct Case {
    const char* what;
    std::vector<Zone> presses;
    std::string frame;  // the last SET_TRNSP sent
  };
  const Case cases[] = {
      {"standby toggles normal", {Zone::Standby}, "SET_TRNSP: N0000000"},
      {"and back", {Zone::Standby, Zone::Standby}, "SET_TRNSP: -0000000"},
      {"IDENT in standby changes nothing but is sent", {Zone::Ident}, "SET_TRNSP: -0000000"},
      {"IDENT stays on", {Zone::Standby, Zone::Ident}, "SET_TRNSP: I0000000"},
      {"until toggled off", {Zone::Standby, Zone::Ident, Zone::Ident}, "SET_TRNSP: N0000000"},
      {"standby from IDENT", {Zone::Standby, Zone::Ident, Zone::Standby}, "SET_TRNSP: -0000000"},
      {"EMER squawks 7700", {Zone::Knob3, Zone::Emer}, "SET_TRNSP: -0077000"},
      {"EMER twice returns to the code set before", {Zone::Knob3, Zone::Emer, Zone::Emer}, "SET_TRNSP: -0010000"},
      {"EMER, a knob, EMER twice ends on the changed code",
       {Zone::Knob3, Zone::Emer, Zone::Knob6, Zone::Emer, Zone::Emer}, "SET_TRNSP: -0077010"},
      {"M4 on", {Zone::M4}, "SET_TRNSP: -0000001"},
      {"M4 off again", {Zone::M4, Zone::M4}, "SET_TRNSP: -0000000"},
  };
  for (const Case& c : cases) {
    Transponder t;
    Effects last;
    for (Zone z : c.presses) last = Press(t, z);
    EXPECT_EQ(last.frames, Frames{c.frame}) << c.what;
    EXPECT_EQ(last.sounds, Frames{kClickSound}) << c.what;
    EXPECT_TRUE(last.repaint) << c.what;
  }
}

// Knob2 pressed five times goes 0→1→2→3→0→1, and Knob1 pressed right four times goes 0→7→6→5→4,
// giving "N4100000". The key "123" appears nowhere in it.
TEST(TransponderCodes, FrameHoldsModeCodesAndM4ButNotTheKey) {
  Transponder t;
  t.SetKey("123");
  Press(t, Zone::Standby);
  for (int i = 0; i < 5; ++i) Press(t, Zone::Knob2, xpdr::Press::Left);  // 0 -> 1 (wraps at 3)
  for (int i = 0; i < 4; ++i) Press(t, Zone::Knob1, xpdr::Press::Right);  // 0 -> 4
  EXPECT_EQ(SetTrnspFrame(t.State()), "SET_TRNSP: N4100000");
  EXPECT_EQ(t.Tick().frames, Frames{"SET_TRNSP: N4100000"}) << "the 2 s timer";
}

TEST(TransponderButtons, QueryMinimiseCloseAndButtonsIgnoreOtherPresses) {
  Transponder t;
  Effects q = Press(t, Zone::Query);
  EXPECT_EQ(q.frames, Frames{kQueryFrame});
  EXPECT_EQ(q.sounds, Frames{kClickSound});
  // The right button on QUERY and EMER sends nothing.
  EXPECT_TRUE(Press(t, Zone::Query, xpdr::Press::Right).frames.empty()) << "buttons take the left button only";
  EXPECT_TRUE(Press(t, Zone::Emer, xpdr::Press::Right).frames.empty());
  EXPECT_TRUE(t.Click(40, 30, xpdr::Press::Left).frames.empty()) << "the reply display is no zone";

  // Minimise leaves top mode and sends no frame.
  Effects m = Press(t, Zone::Minimise);
  EXPECT_EQ(m.window, WindowAction::Minimise);
  EXPECT_FALSE(t.TopMode());
  EXPECT_TRUE(m.frames.empty());
  // (5, 5) is in the title strip, outside every zone; the middle button works there all the same.
  t.Click(5, 5, xpdr::Press::Middle);
  EXPECT_TRUE(t.TopMode()) << "the middle button toggles top mode";
  EXPECT_EQ(t.Click(5, 5, xpdr::Press::Middle).window, WindowAction::Desktop);

  // Close asks the window to quit and still plays the click.
  Effects c = Press(t, Zone::Close);
  EXPECT_TRUE(c.quit);
  EXPECT_EQ(c.sounds, Frames{kClickSound});
}

// The ids follow InputAction: 0 hides or shows the window, 1 queries, 2 toggles IDENT; a pressed
// value of 0 is a release. The Query action sends the query frame followed by the current
// SET_TRNSP.
TEST(TransponderInputs, ActionsAndReleases) {
  Transponder t;
  EXPECT_TRUE(t.Action(0, 1).frames.empty()) << "a release does nothing";
  EXPECT_TRUE(t.Action(1, 7).frames.empty()) << "an unknown id does nothing";
  EXPECT_EQ(t.Action(1, 1).frames, (Frames{kQueryFrame, "SET_TRNSP: -0000000"}));
  EXPECT_EQ(t.Action(1, 2).frames, Frames{"SET_TRNSP: -0000000"}) << "IDENT in standby";
  Press(t, Zone::Standby);
  EXPECT_EQ(t.Action(1, 2).frames, Frames{"SET_TRNSP: I0000000"}) << "sent once";

  // Hiding by input leaves top mode and asks for a minimise, and it sends the current frame.
  Effects hide = t.Action(1, 0);
  EXPECT_FALSE(t.TopMode());
  EXPECT_EQ(hide.window, WindowAction::Minimise);
  EXPECT_EQ(hide.frames, Frames{"SET_TRNSP: I0000000"});
  EXPECT_EQ(t.Action(1, 0).window, WindowAction::RestoreAndFocus);
  EXPECT_TRUE(t.TopMode());

  // Linked to the radio panel, the panel's message sets top mode, not the input.
  ASSERT_TRUE(t.OnDockMessage("10 20 130 1 0 ", 5000).frames.empty());
  // After a radio panel message the core is linked, and the same input no longer changes top mode.
  t.Action(1, 0);
  EXPECT_TRUE(t.TopMode());
}

// A reply is the 10 characters after "SET_SQWQY: ". An EN, FR or UN suffix plays
// <suffix>_ALARM.wav, while ER plays nothing, and an EN reply is shown as "IN VALI D*". A payload
// of another length is still shown. A wrong keyword, lower case, an empty payload or a datagram
// outside 11..119 bytes is refused. No case sends a frame.
TEST(TransponderReplies, TextsAlarmsAndRefusals) {
  struct Case {
    std::string datagram;
    std::string shown;  // empty: refused, the display unchanged
    Frames sounds;
  };
  const Case cases[] = {
      {"SET_SQWQY: 12 3456 EN", "IN VALI D*", {"EN_ALARM.wav"}},
      {"SET_SQWQY: 12 3456 FR", "12 3456 FR", {"FR_ALARM.wav"}},
      {"SET_SQWQY: -- 1234 UN", "-- 1234 UN", {"UN_ALARM.wav"}},
      {"SET_SQWQY: 12 3456 ER", "12 3456 ER", {}},  // no alarm
      {"SET_SQWQY: 37 ----", "37 ----", {}},         // not 10 characters: no result
      {"SET_SQWQY: 12 3456 EN ", "", {}},            // 22 characters
      {"SET_SQWQY: 12 3456 xx", "", {}},             // lower case
      {"SET_SQWQY: ", "", {}},                       // empty
      {std::string("SET_SQWQY: 12 3\0456 EN", 21), "", {}},
      {"SET_SQWQX: 12 3456 EN", "", {}},             // another keyword
      {"SET_SQWQ", "", {}},                          // short
      {"SET_SQWQY: " + std::string(200, '1'), "", {}},
  };
  for (const Case& c : cases) {
    Transponder t;
    std::string why;
    Effects e = t.OnDatagram(c.datagram, &why);
    // An empty `shown` means refused, so the display must still hold its starting text.
    EXPECT_EQ(t.State().reply, c.shown.empty() ? "-- ---- --" : c.shown) << c.datagram;
    EXPECT_EQ(e.sounds, c.sounds) << c.datagram;
    // A reason is given exactly when the datagram is refused.
    EXPECT_EQ(why.empty(), !c.shown.empty()) << c.datagram << ": " << why;
    EXPECT_TRUE(e.frames.empty());
  }
}

TEST(TransponderModules, SameModuleTwiceReloadsNothingAndQueryOnlyShrinksThePanel) {
  test::TempDir dir("xpdr-modules");
  test::WriteFile(dir.Path() / "Cirrovox.ini",
                  "[SECURE]\nTRNSPDRKEY=4567\n"
                  "[! Default !]\nINPUT_RADIO1=999n999\nINPUT_QUERY=000k081\n"
                  "[Ka-50]\nINPUT_RADIO1=999n999\nINPUT_IDENT=005jStick\n");
  test::WriteFile(dir.Path() / "DCS Modules.dat", "[Ka-50]\nQUERY_ONLY=1\n[UH-1H]\nQUERY_ONLY=0\n");
  const ini::IniFile ini = ini::IniFile::Load(dir.Path() / "Cirrovox.ini");
  const ini::IniFile modules = ini::IniFile::Load(dir.Path() / "DCS Modules.dat");

  // At scale 2 the panel is 130 × 108 × 2 = 260 × 216 pixels.
  Transponder t(2);
  EXPECT_EQ(t.Width(), 260);
  EXPECT_EQ(t.Height(), 216);
  // A new model name asks the window to reload the module's settings; the same name again does
  // not.
  EXPECT_TRUE(t.OnDatagram("SET_MODEL: Ka-50").reload);
  EXPECT_EQ(t.Module(), "Ka-50");
  EXPECT_FALSE(t.OnDatagram("SET_MODEL: Ka-50").reload) << "the same name twice";

  const ModuleSettings ka50 = ReadModuleSettings(t.Module(), ini, modules);
  EXPECT_EQ(ka50.section, "Ka-50");
  // The values come in InputAction order. Keys missing from Ka-50's own section are not taken from
  // the default section: QUERY reads "999n999", not the default's "000k081".
  EXPECT_EQ(ka50.inputs, (std::array<std::string, 3>{"999n999", "999n999", "005jStick"}));
  EXPECT_EQ(ka50.key, "456") << "the first three characters";
  EXPECT_TRUE(ka50.query_only);
  // Turning query-only on asks for a resize, and the height becomes 44 × 2.
  EXPECT_TRUE(t.ApplyModule(ka50).resize);
  EXPECT_EQ(t.Height(), 88) << "130 x 44 at 2x";
  EXPECT_EQ(t.State().key, "456");

  // A module without a section of its own takes the default section's inputs.
  const ModuleSettings uh1 = ReadModuleSettings("UH-1H", ini, modules);
  EXPECT_EQ(uh1.section, "! Default !");
  EXPECT_EQ(uh1.inputs[1], "000k081");
  EXPECT_FALSE(uh1.query_only) << "read from the default section too";
  EXPECT_EQ(ReadModuleSettings("!anything", ini, modules).section, "! Default !");
  // Leaving query-only resizes back to the full 108 × 2.
  EXPECT_TRUE(t.ApplyModule(uh1).resize);
  EXPECT_EQ(t.Height(), 216);
}

// One Transponder runs through every case, so a refused message must leave the docking position of
// the previous good one. Empty, four numbers, six numbers, words and more than 23 bytes are
// refused; negative coordinates are taken. The docking position is the message's first number (x)
// and third number (y).
TEST(TransponderDocking, FollowsGoodMessagesAndRefusesBadOnes) {
  Transponder t;
  struct Case {
    std::string message;
    bool taken;
  };
  const Case cases[] = {
      {"", false},
      {"10 20 30 1", false},                   // short
      {"10 20 30 1 0 5", false},               // six numbers
      {"10 20 30 one 0", false},               // not numbers
      {"10 20 30 1 0 " + std::string(11, ' '), false},  // longer than 23 bytes
      {"-1920 -1080 -1000 1 0 ", true},
      {"300 400 508 1 0 ", true},
  };
  for (const Case& c : cases) {
    const int x = t.DockX(), y = t.DockY();
    std::string why;
    t.OnDockMessage(c.message, 1000, &why);
    EXPECT_EQ(why.empty(), c.taken) << "'" << c.message << "': " << why;
    if (!c.taken) {
      EXPECT_EQ(std::pair(t.DockX(), t.DockY()), std::pair(x, y)) << c.message;
    }
  }
  EXPECT_EQ(std::pair(t.DockX(), t.DockY()), std::pair(300, 508)) << "panel x and the docking y";
  EXPECT_TRUE(t.Linked());
  // The last message came at 1000 ms: 500 ms later the panel still counts as present and the
  // window docks, but 1500 ms later it is past the 1000 ms limit and the window only stays on top.
  EXPECT_EQ(t.KeepTop(1500).window, WindowAction::Dock);
  EXPECT_EQ(t.KeepTop(2500).window, WindowAction::KeepOnTop) << "the panel went quiet";

  // The panel leaves top mode minimised, then comes back.
  Effects hide = t.OnDockMessage("300 400 508 0 1 ", 3000);
  EXPECT_FALSE(t.TopMode());
  EXPECT_EQ(hide.window, WindowAction::Minimise);
  EXPECT_EQ(t.KeepTop(3100).window, WindowAction::None) << "out of top mode nothing is kept";
  Effects back = t.OnDockMessage("300 400 508 1 0 ", 3200);
  EXPECT_TRUE(t.TopMode());
  EXPECT_EQ(back.window, WindowAction::Show);
  EXPECT_EQ(t.OnDockMessage("300 400 508 1 0 ", 3250).window, WindowAction::None) << "no change";
}

// PositionValue writes y 108 less, and ReadXpdrSettings adds the 108 back, so what was written is
// what is read, including (0, 0) and a negative x.
TEST(XpdrSettings, ADraggedWindowOpensAgainWhereItWasLeft) {
  cv::test::TempDir dir("xpdr");
  const auto ini_path = dir.Path() / "Cirrovox.ini";
  for (const auto& [x, y] : {std::pair(300, 500), std::pair(0, 0), std::pair(-1200, 40)}) {
    ASSERT_TRUE(ini::WriteString(ini_path, "ER_SYSTEM", "TRANSPONDER_POSITION", PositionValue(x, y)));
    const XpdrSettings read = ReadXpdrSettings(ini::IniFile::Load(ini_path));
    EXPECT_EQ(std::pair(read.x, read.y), std::pair(x, y));
  }
}

}  // namespace
}  // namespace cv::xpdr
