// The emergency radio's core: zones, manual entry and volume limits, the
// frames it sends, the position lines and the 10 s forwarding rule.
#include "guard/guard_core.h"

#include <gtest/gtest.h>

namespace cv::guard {
namespace {

using Lines = std::vector<std::string>;

// Clicks the centre of the zone's rect; with Contains excluding the edges, the centre is the point
// sure to hit.
Effects Press(Guard& g, Zone zone, guard::Press how = guard::Press::Left) {
  const Rect r = ZoneRectOf(zone);
  return g.Click((r.left + r.right) / 2, (r.top + r.bottom) / 2, how);
}

TEST(GuardFrames, StatusFramesFieldByField) {
  GuardState s;
  EXPECT_EQ(StatusFrames(s), (Lines{
                                 // frequency+modulation, two empty radios, no secure frequency, code
                                 "SET_EMRAD: 243.000A 000.000A 000.000A 000.000 0 ",
                                 // (volume 5 + 1) x 12.5, two unused volumes
                                 "SET_EMVOL: 075 000 000",
                                 // radio 1 transmits and receives
                                 "SET_EMACT: T__",
                             }));
  // Secure voice repeats the frequency in the fourth field.
  s.secure = true;
  EXPECT_EQ(StatusFrames(s)[0], "SET_EMRAD: 243.000A 000.000A 000.000A 243.000 0 ");
  // (v + 1) x 12.5 truncated: 0 gives 12.5, that is 12, and 2 gives 37.5, that is 37.
  const int want[] = {12, 25, 37, 50, 62, 75, 87, 100};
  for (int v = 0; v <= kMaxVolume; ++v) EXPECT_EQ(VolumePercent(v), want[v]) << v;
}

TEST(GuardFrequency, TextAndManualEntry) {
  EXPECT_EQ(FrequencyText(243000), "243.000");
  EXPECT_EQ(FrequencyText(121500), "121.500");
  EXPECT_EQ(FrequencyText(30000), "030.000");
  EXPECT_EQ(ManualFieldText(121500), "121.500");
  struct Case {
    const char* text;
    int khz;
  };
  // "121.51" is cut to 121500; "400" parses but is above 399975, so it gives 20000; "nan", "1e300"
  // and negative values fall back to the minimum; atof stops at "FM" in "127.4FM".
  const Case cases[] = {
      {"121.51", 121500},  {"500", 20000},        {"19.9", 20000},        {"20", 20000},
      {"399.975", 399975}, {"399.99", 399975},    {"400", 20000},         {"243.025", 243025},
      {"30.0249", 30000},  {"251.000000", 251000}, {"251.0009999", 251000},  // read up to 8 characters
      {"", 20000},         {"abc", 20000},        {"-121.5", 20000},      {"nan", 20000},
      {"1e300", 20000},    {"127.4FM", 127400},
  };
  for (const Case& c : cases) EXPECT_EQ(ManualFrequencyKhz(c.text), c.khz) << c.text;
}

TEST(GuardPanel, ButtonsManualEntryAndVolumeLimits) {
  struct Step {
    Zone zone;
    guard::Press press;
    const char* line3;  // after the step
    int volume;
    bool sends;
  };
  // From the defaults (243.000, AM, volume 5). The right button on SECUR does nothing, and at
  // volume 7 a further step sends nothing.
  const Step steps[] = {
      {Zone::AmFm, guard::Press::Left, "@ 243.000 F ", 5, true},
      {Zone::Secur, guard::Press::Left, "@ 243.000 FS", 5, true},
      {Zone::EmerU, guard::Press::Left, "@ 243.000 A ", 5, true},  // FM and secure off
      {Zone::EmerV, guard::Press::Left, "@ 121.500 A ", 5, true},
      {Zone::Secur, guard::Press::Right, "@ 121.500 A ", 5, false},  // buttons take the left button
      {Zone::Volume, guard::Press::Left, "@ 121.500 A ", 6, true},
      {Zone::Volume, guard::Press::Left, "@ 121.500 A ", 7, true},
      {Zone::Volume, guard::Press::Left, "@ 121.500 A ", 7, false},  // at 7: no frame, no sound
      {Zone::Volume, guard::Press::Right, "@ 121.500 A ", 6, true},
  };
  Guard g;
  for (const Step& s : steps) {
    Effects e = Press(g, s.zone, s.press);
    EXPECT_EQ(Line3(g.State()), s.line3) << static_cast<int>(s.zone);
    EXPECT_EQ(g.State().volume, s.volume);
    EXPECT_EQ(e.frames.size(), s.sends ? 3u : 0u) << static_cast<int>(s.zone);
    EXPECT_EQ(e.sounds.size(), s.sends ? 1u : 0u) << static_cast<int>(s.zone);
  }
  // Wheel over the knob down to 0 and not beyond; elsewhere nothing.
  const Rect knob = ZoneRectOf(Zone::Volume);
  // From 6, six steps down reach 0.
  for (int i = 0; i < 6; ++i) g.Wheel(knob.left + 5, knob.top + 5, -1);
  EXPECT_EQ(g.State().volume, 0);
  EXPECT_TRUE(g.Wheel(knob.left + 5, knob.top + 5, -1).frames.empty());
  // (60, 60) lies in no zone, so the wheel does nothing there.
  EXPECT_TRUE(g.Wheel(60, 60, 1).frames.empty());
  EXPECT_EQ(g.State().volume, 0);

  // MANUAL leaves top mode and opens the dialog; the modulation and secure stay.
  Press(g, Zone::AmFm);
  Press(g, Zone::Secur);
  Effects open = Press(g, Zone::Manual);
  EXPECT_EQ(open.window, WindowAction::ManualDialog);
  EXPECT_FALSE(g.State().top_mode);
  EXPECT_TRUE(open.frames.empty());
  // The frame shows the new frequency with FM and the secure frequency repeated.
  Effects set = g.ManualSet("251.000");
  EXPECT_EQ(set.frames[0], "SET_EMRAD: 251.000F 000.000A 000.000A 251.000 0 ");
  Effects cancel = g.ManualSet(std::nullopt);
  EXPECT_EQ(g.State().freq_khz, 251000) << "closing the dialog otherwise changes nothing";
  EXPECT_EQ(cancel.frames.size(), 3u) << "but the settings are reported";

  EXPECT_TRUE(Press(g, Zone::Close).quit);
  // MANUAL left top mode, so MINIMISE enters it again and answers Show.
  EXPECT_EQ(Press(g, Zone::Minimise).window, WindowAction::Show) << "out of top mode since MANUAL";
  EXPECT_EQ(Press(g, Zone::Minimise).window, WindowAction::Minimise);
}

TEST(GuardPosition, LinesTruncateAndNameTheHemisphere) {
  struct Case {
    double lat, lon;
    const char* line1;
    const char* line2;
  };
  // -0.5 is 30000 thousandths of a minute: 0 degrees 30.000. -33.123456 is 1987407 thousandths: 33
  // degrees 07.407.
  const Case cases[] = {
      {-0.5, 5.25, "S  00\xC2\xB0" "30.000", "E 005\xC2\xB0" "15.000"},
      {42.03, -41.7, "N  42\xC2\xB0" "01.800", "W 041\xC2\xB0" "42.000"},
      {0.0, 0.0, "N  00\xC2\xB0" "00.000", "E 000\xC2\xB0" "00.000"},
      {89.9999999, -179.99999, "N  89\xC2\xB0" "59.999", "W 179\xC2\xB0" "59.999"},  // truncated, not rounded
      {-33.123456, 151.2, "S  33\xC2\xB0" "07.407", "E 151\xC2\xB0" "12.000"},
  };
  for (const Case& c : cases) {
    const auto [l1, l2] = PositionLines(c.lat, c.lon);
    EXPECT_EQ(l1, c.line1) << c.lat;
    EXPECT_EQ(l2, c.line2) << c.lon;
  }
}

TEST(GuardPosition, SameFixForwardedOnceUntilItIsLost) {
  Guard g;
  const std::string fix = "SET_EMLLA: 42.500000 41.750000 300 101";
  std::uint64_t now = 100000;
  // The time of the fix is 100000 ms.
  Effects first = g.OnDatagram(fix, now);
  ASSERT_TRUE(first.forward_position);
  EXPECT_EQ(first.frames, Lines{fix}) << "passed on unchanged";
  g.PositionForwarded(true, now);
  EXPECT_EQ(g.State().line1, "N  42\xC2\xB0" "30.000");
  EXPECT_EQ(g.State().line2, "E 041\xC2\xB0" "45.000");

  Effects again = g.OnDatagram(fix, now + 4000);
  EXPECT_TRUE(again.frames.empty()) << "the same frame within 10 s";
  EXPECT_EQ(again.log, Lines{"Coordinates setting is unchanged"});
  // 5555 ms after the forward is within the 10 s, so the fix stays.
  EXPECT_EQ(g.StatusTick(now + 5555).frames.size(), 3u);
  EXPECT_EQ(g.State().line1, "N  42\xC2\xB0" "30.000") << "the fix is 5.5 s old";
  EXPECT_TRUE(g.OnDatagram(fix, now + 9000).frames.empty());

  // 11110 ms after the forward is past 10 s: the lines go back to waiting and last_position_ is
  // cleared.
  Effects lost = g.StatusTick(now + 11110);
  EXPECT_TRUE(lost.repaint);
  EXPECT_EQ(g.State().line1, kWaiting1);
  EXPECT_EQ(g.State().line2, kWaiting2);
  EXPECT_EQ(lost.frames.size(), 3u) << "the status frames follow";
  // Because the last frame was cleared, the identical frame is taken and forwarded again.
  EXPECT_EQ(g.OnDatagram(fix, now + 11200).frames, Lines{fix}) << "after the 10 s timeout";

  // A fix the plugin did not take is no fix: it is lost at the next tick.
  Guard unsent;
  unsent.OnDatagram(fix, now);
  // The failed send leaves the forward time at 0, so the tick at 105555 finds it expired.
  unsent.PositionForwarded(false, now);
  unsent.StatusTick(now + 5555);
  EXPECT_EQ(unsent.State().line1, kWaiting1);
}

TEST(GuardLink, TalkPulseAndBadDatagramsChangeNothing) {
  Guard g;
  // The pulse starts shown, so the first tick clears it and repaints.
  EXPECT_TRUE(g.PulseTick().repaint);
  EXPECT_FALSE(g.State().talk);
  EXPECT_TRUE(g.OnDatagram("SET_TALKG: 1", 0).repaint);
  EXPECT_TRUE(g.State().talk);
  EXPECT_FALSE(g.OnDatagram("SET_TALKG: 1", 0).repaint) << "already shown";
  g.PulseTick();
  // The earlier PulseTick cleared the pulse, and the value 2 does not light it again.
  EXPECT_FALSE(g.OnDatagram("SET_TALKG: 2", 0).repaint) << "only 1 lights it";
  EXPECT_FALSE(g.State().talk);

  // Refused for length ("", 10 bytes, 141 bytes), a non-integer or trailing blank, a missing
  // longitude, non-numbers including NaN and an embedded NUL, out-of-range degrees, or an unknown
  // keyword.
  const std::string refused[] = {
      "",
      "SET_TALKG:",                                  // 10 bytes
      "SET_TALKG: x",
      "SET_TALKG: 1 ",
      "SET_EMLLA: ",
      "SET_EMLLA: 42.5",
      "SET_EMLLA: north 41.7 300 101",
      "SET_EMLLA: 91.0 41.7 300 101",
      "SET_EMLLA: 42.5 181 300 101",
      "SET_EMLLA: nan 41.7 300 101",
      std::string("SET_EMLLA: 42.5\0 41.7 300 101", 29),
      "SET_EMLLA: 42.5 41.7 " + std::string(120, '1'),  // 141 bytes
      "GET_EMLLA: 42.5 41.7 300 101",
      std::string(60, '\xff'),
  };
  for (const std::string& d : refused) {
    std::string why;
    // Each one must give a reason, no frames and no repaint, and must leave the display waiting.
    Effects e = g.OnDatagram(d, 0, &why);
    EXPECT_FALSE(why.empty()) << d;
    EXPECT_TRUE(e.frames.empty()) << d;
    EXPECT_FALSE(e.repaint) << d;
    EXPECT_EQ(g.State().line1, kWaiting1) << d;
    EXPECT_TRUE(g.LastPosition().empty()) << d;
  }
}

TEST(GuardTopMode, MinimiseInputAndMiddleButtonToggle) {
  Guard g;
  // Top mode is on by default, so the pulse tick keeps the window on top.
  EXPECT_EQ(g.PulseTick().window, WindowAction::KeepOnTop);
  EXPECT_EQ(g.Action(0, 0).window, WindowAction::None) << "a release";
  EXPECT_EQ(g.Action(1, 0).window, WindowAction::Minimise);
  // Out of top mode, the tick asks for nothing.
  EXPECT_EQ(g.PulseTick().window, WindowAction::None);
  EXPECT_EQ(g.Action(1, 0).window, WindowAction::RestoreAndFocus);
  // The middle button, out of top mode since RestoreAndFocus, leaves it again and answers Desktop.
  EXPECT_EQ(g.Click(60, 60, guard::Press::Middle).window, WindowAction::Desktop);
  EXPECT_FALSE(g.State().top_mode);
  // Entering top mode by the middle button asks for no window action.
  EXPECT_EQ(g.Click(60, 60, guard::Press::Middle).window, WindowAction::None);
  EXPECT_TRUE(g.State().top_mode);
}

}  // namespace
}  // namespace cv::guard
