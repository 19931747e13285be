// The desk's core: the frequency rule, the frames of a radio change, the
// profile, bearings on a fake clock, the peer-line panel, and the link on
// real UDP sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "desk/desk_core.h"
#include "desk/desk_test_support.h"
#include "tests/support/test_support.h"

namespace cv::desk {
namespace {

using Frames = std::vector<std::string>;

// Each row is typed text and what NormalizeFrequency must return. Frequencies round down to a
// 0.025 step (124.024 → 124.000, 118.0999 → 118.075) and pad to three integer digits (251 →
// 251.000, 2.000 → 002.000). The values 925 to 929 are kept, but only whole (925.010 is refused).
// Anything else gives 118.000: 1.975 and 400.000 as well as empty text, signs, exponents, two
// points and nan.
TEST(DeskFrequency, RuleTable) {
  const struct {
    const char* typed;
    const char* want;
  } cases[] = {
      {"124.010", "124.000"},  {"124.024", "124.000"}, {"124.025", "124.025"}, {"118.0999", "118.075"},
      {"251", "251.000"},      {"2.000", "002.000"},   {"1.975", "118.000"},   {"1.500", "118.000"},
      {"399.975", "399.975"},  {"399.999", "399.975"}, {"400.000", "118.000"}, {"925.000", "925.000"},
      {"926.000", "926.000"},  {"929.000", "929.000"}, {"930.000", "118.000"}, {"925.010", "118.000"},
      {"000.000", "000.000"},  {"", "118.000"},        {"abc", "118.000"},     {"-124.000", "118.000"},
      {"1e2", "118.000"},      {"1.2.3", "118.000"},   {"nan", "118.000"},     {" 30.0 ", "030.000"},
  };
  // The typed text is streamed with the failure, so a broken row names itself inside the loop.
  for (const auto& c : cases) EXPECT_EQ(NormalizeFrequency(c.typed), c.want) << "typed " << c.typed;
}

// ParseGrid reads "rows cols". The table accepts 1 1 up to 4 3. It falls back to 3 by 3 for five
// rows, zero or negative sizes, one or three numbers, letters, or a number too large for int.
TEST(DeskFrequency, GridSettingTable) {
  const struct {
    const char* text;
    int rows, cols;
  } cases[] = {{"3 3", 3, 3}, {"2 2", 2, 2}, {"4 3", 4, 3}, {"1 1", 1, 1}, {"5 3", 3, 3}, {"0 4", 3, 3},
               {"-2 -6", 3, 3}, {"3", 3, 3}, {"a b", 3, 3}, {"3 3 3", 3, 3}, {"99999999999 1", 3, 3}};
  for (const auto& c : cases) {
    const Grid g = ParseGrid(c.text);
    EXPECT_EQ(g.rows, c.rows) << c.text;
    EXPECT_EQ(g.cols, c.cols) << c.text;
  }
}

// Only the name, frequency and modulation are set; every other field keeps its AtcRadio default,
// so each case differs from an empty radio only where it says.
AtcRadio Tuned(std::string name, std::string freq, char mod = 'A') {
  AtcRadio r;
  r.name = std::move(name);
  r.freq = std::move(freq);
  r.modulation = mod;
  return r;
}

// Each case compares the frames SetRadio returns, in order. First come the thirteen active
// letters, 'R' for each grid radio and '_' beyond the grid. Then one SET_SECID for each grid radio
// in the changed row of three, that row's SET_RATCn, and the coupler frame.
TEST(DeskFrames, RadioChangeTable) {
  struct Case {
    const char* what;
    Grid grid;
    int index;
    AtcRadio radio;
    Frames want;
  };
  // With code 4 on radio 5, only "SET_SECID: 5 4" carries a code and its neighbours get -1. Its
  // 251.010 reaches the row frame as 251.000.
  AtcRadio secured = Tuned("APP", "251.010");
  secured.secured = true;
  secured.code = 4;
  // Put on the grid's last radio, none of this edit survives: the frame carries 243.000A and
  // "SET_SECID: 9 -1".
  AtcRadio guard_edit = Tuned("MINE", "130.000", 'F');
  guard_edit.secured = true;
  const Case cases[] = {
      {"radio 5 sends the SECID of 4, 5, 6 and the second line",
       {3, 3}, 4, secured,
       {"SET_ARATC: RRRRRRRRR____  ", "SET_SECID: 4 -1", "SET_SECID: 5 4", "SET_SECID: 6 -1",
        "SET_RATC2: 000.000A 251.000A 000.000A ", "SET_COUPL: 000.000 000.000 000.000 000.000"}},
      {"the emergency radio keeps its guard frequency",
       {3, 3}, 8, guard_edit,
       {"SET_ARATC: RRRRRRRRR____  ", "SET_SECID: 7 -1", "SET_SECID: 8 -1", "SET_SECID: 9 -1",
        "SET_RATC3: 000.000A 000.000A 243.000A ", "SET_COUPL: 000.000 000.000 000.000 000.000"}},
      {"a line cut short by the grid fills with empty radios",
       {2, 2}, 3, Tuned("X", "1.500"),
       {"SET_ARATC: RRRR_________  ", "SET_SECID: 4 -1", "SET_RATC2: 243.000A 000.000A 000.000A ",
        "SET_COUPL: 000.000 000.000 000.000 000.000"}},
      {"a twelve-radio grid's last line is RATC4",
       {4, 3}, 9, Tuned("TWR", "124.010", 'F'),
       {"SET_ARATC: RRRRRRRRRRRR_  ", "SET_SECID: 10 -1", "SET_SECID: 11 -1", "SET_SECID: 12 -1",
        "SET_RATC4: 124.000F 000.000A 243.000A ", "SET_COUPL: 000.000 000.000 000.000 000.000"}},
      {"outside the grid: nothing", {3, 3}, 9, Tuned("X", "124.000"), {}},
  };
  // A fresh model per case keeps radios set by earlier cases out of the frames. The last case,
  // index 9 on a nine-radio grid, expects an empty list.
  for (const Case& c : cases) {
    DeskModel m(c.grid);
    EXPECT_EQ(m.SetRadio(c.index, c.radio), c.want) << c.what;
  }
}

TEST(DeskFrames, OffAndTransmittingRadiosVolumesEarsAndCouplers) {
  DeskModel m({3, 3});
  AtcRadio a = Tuned("A", "251.000");
  a.transmitting = true;
  a.volume_pos = 3;
  a.ear = -5;
  m.SetRadio(0, a);
  AtcRadio b = Tuned("B", "124.000");
  b.on = false;
  b.ear = 7;
  m.SetRadio(1, b);
  m.SetRadio(2, Tuned("C", "030.000", 'F'));
  // The transmitting radio 1 gives 'T', the switched-off radio 2 gives '_', and the other grid
  // radios stay 'R'.
  EXPECT_EQ(m.ActiveFrame(), "SET_ARATC: T_RRRRRRR____  ");
  // VolumeFrame(0) covers radios 1 to 3: position 3 shows as 070, and the two untouched radios as
  // 100.
  EXPECT_EQ(m.VolumeFrame(0), "SET_VOL13: 070 100 100");
  // Ears are clamped: -5 reads as -1 and 7 as 1, while radio 3's default stays 0.
  EXPECT_EQ(m.EarFrame(0), "SET_LST13: -1 1 0");

  // Coupler 0 joins radios 1 and 3. The frame lists their frequencies in its first two slots and
  // the unused coupler as zeros.
  ASSERT_TRUE(m.SetCoupler(0, {true, 0, 2}));
  EXPECT_EQ(m.CouplerFrame(), "SET_COUPL: 251.000 030.000 000.000 000.000");
  // A coupler whose two ends are the same radio, or whose end lies outside the grid, is refused
  // with false.
  EXPECT_FALSE(m.SetCoupler(1, {true, 1, 1})) << "a radio with itself";
  EXPECT_FALSE(m.SetCoupler(1, {true, 1, 9})) << "outside the grid";
  // A coupled radio moved to a conference releases its coupler.
  auto frames = m.SetRadio(2, Tuned("C", "927.000"));
  // Retuning radio 3 to 927.000 frees coupler 0, so the last frame SetRadio returns is the
  // all-zero coupler frame.
  EXPECT_EQ(frames.back(), "SET_COUPL: 000.000 000.000 000.000 000.000");
  // While radio 3 sits on 927.000, the same pairing is refused.
  EXPECT_FALSE(m.SetCoupler(0, {true, 0, 2})) << "a conference cannot be coupled";
  EXPECT_EQ(SpecialCaption(m.Radio(2).freq), "CONFERENCE_2");
}

TEST(DeskFrames, LocationAndInstructor) {
  // Without an airfield nothing is sent.
  EXPECT_EQ(LocationFrames(std::nullopt), Frames{}) << "LotATC: no airfield, no frame";
  const AirfieldChoice kutaisi{"UGKO", 0x0DC50005, 42.176701, 42.482601, 45};
  // A chosen airfield yields two frames: its position with six decimals, then its identifier as
  // eight uppercase hex digits.
  EXPECT_EQ(LocationFrames(kutaisi), (Frames{"SET_LLALT: 42.176701 42.482601 147 500 ", "SET_ATCID: 0DC50005"}));
  // The two digits 5 and 3 become "53", the flag becomes 1 or 0, and the frequency is normalised
  // (124.010 → 124.000). A two-digit value (10) or an unknown modulation ('Q') gives no frame.
  EXPECT_EQ(EffectFrame("251.000", 'A', 5, 3, true), "SET_EFFEC: 251.000A 53 1 ");
  EXPECT_EQ(EffectFrame("124.010", 'F', 0, 5, false), "SET_EFFEC: 124.000F 05 0 ");
  EXPECT_EQ(EffectFrame("251.000", 'A', 10, 3, true), std::nullopt);
  EXPECT_EQ(EffectFrame("251.000", 'Q', 5, 3, true), std::nullopt);
  // The payload after the head is the fourteen characters the plugin takes.
  EXPECT_EQ(EffectFrame("251.000", 'A', 5, 3, true)->size(), 11u + 14u);
}

TEST(DeskProfile, RoundTripAndBadKeys) {
  test::TempDir dir("desk-profile");
  DeskModel m({2, 3});
  AtcRadio r = Tuned("GROUND", "121.900");
  r.ear = 1;
  r.volume_pos = 4;
  r.secured = true;
  r.code = 3;
  m.SetRadio(0, r);
  m.SetRadio(1, Tuned("TOWER", "118.100", 'F'));
  m.SetRadio(2, Tuned("INTER", "925.000"));
  m.SetCoupler(1, {true, 0, 1});
  m.server_address = "10.0.0.7";
  CP2P peers;
  peers.Rename(3, "APPROACH");
  std::vector<std::string> ignored;
  ASSERT_TRUE(peers.ToggleLocal(5, 0));
  // One file holds the radio part followed by the peer part. DeskModel and CP2P each read back
  // their own sections from it.
  ASSERT_TRUE(WriteFileReplacing(dir.Path() / "a.atc", m.ProfileText() + peers.ProfileText(), nullptr));

  DeskModel back({2, 3});
  back.LoadProfile(dir.Path() / "a.atc");
  // Every radio of the grid is compared, including the unset ones, so loading adds nothing stray.
  for (int i = 0; i < back.Count(); ++i) EXPECT_EQ(back.Radio(i), m.Radio(i)) << "radio " << i;
  EXPECT_EQ(back.GetCoupler(1), m.GetCoupler(1));
  EXPECT_EQ(back.server_address, "10.0.0.7");
  CP2P peers_back;
  peers_back.Load(dir.Path() / "a.atc");
  EXPECT_EQ(peers_back.Label(3), "APPROACH");
  EXPECT_EQ(peers_back.Line(5).state, LineState::LocalIdle);
  // An unnamed peer line reads back with its default two-digit label.
  EXPECT_EQ(peers_back.Label(4), "PEER_04");

  // Nonsense everywhere: every radio falls back to what the rules allow.
  test::WriteFile(dir.Path() / "bad.atc",
                  "[ATC_RADIO]\nNAME_01=A_NAME_MUCH_LONGER_THAN_FIFTEEN\nFREQUENCY_01=1\nLISTENING_01=-7\n"
                  "FREQUENCY_02=xyz.abcQ\nVOLUME_02=99\nSECURED_02=77\nFREQUENCY_06=130.000F\n"
                  "[COUPLERS]\nCOUPLER_1=1 0 44\nCOUPLER_2=banana\n[CV_SERVER]\nIP_ADRRESS=;rm -rf\n"
                  "[P2P]\nPEER01_NAME=\nPEER02_LOCAL=yes\n");
  // Same 2 by 3 grid as above, so radio 6 is the last.
  DeskModel bad({2, 3});
  bad.LoadProfile(dir.Path() / "bad.atc");
  // Names are cut to fifteen characters.
  EXPECT_EQ(bad.Radio(0).name, "A_NAME_MUCH_LON");
  // "1" is below the accepted range and falls back like in the rule table.
  EXPECT_EQ(bad.Radio(0).freq, "118.000");
  // LISTENING -7 clamps to -1, as ears do in the frames.
  EXPECT_EQ(bad.Radio(0).ear, -1);
  EXPECT_EQ(bad.Radio(1).freq, "118.000");
  EXPECT_EQ(bad.Radio(1).modulation, 'A');
  // VOLUME 99 and SECURED 77 read back as 10 and code 6.
  EXPECT_EQ(bad.Radio(1).volume_pos, 10);
  EXPECT_EQ(bad.Radio(1).code, 6);
  EXPECT_EQ(bad.Radio(3).freq, "000.000") << "a missing radio stays empty";
  // Radio 6 ends the 2 by 3 grid, so its 130.000F gives way to the guard.
  EXPECT_EQ(bad.Radio(5).freq, "243.000") << "the last radio is always the guard";
  // COUPLER_1 (read by GetCoupler(0)) names radio 44, outside the grid, and COUPLER_2 is
  // unreadable. Both stay inactive.
  EXPECT_FALSE(bad.GetCoupler(0).active);
  EXPECT_FALSE(bad.GetCoupler(1).active);
  // The IP_ADRRESS value is refused and the default address stands.
  EXPECT_EQ(bad.server_address, "127.0.0.1");
  CP2P bad_peers;
  bad_peers.Load(dir.Path() / "bad.atc");
  // An empty PEER01_NAME keeps the default label, and "yes" does not make a line local.
  EXPECT_EQ(bad_peers.Label(1), "PEER_01");
  EXPECT_FALSE(bad_peers.Line(2).local);

  // A missing file: the defaults.
  DeskModel none({3, 3});
  none.LoadProfile(dir.Path() / "missing.atc");
  // A missing file leaves every field at its default; radio 1 is checked as a sample.
  EXPECT_EQ(none.Radio(0), AtcRadio{});
}

TEST(DeskSettingsFile, KeysAndDefaults) {
  test::TempDir dir("desk-ini");
  const auto defaults = ReadDeskSettings(dir.Path() / "none.ini");
  // With no file, the grid is 3 by 3 and the window rectangle is 100 100 700 500.
  EXPECT_EQ(defaults.grid.Count(), 9);
  EXPECT_EQ(defaults.qdm_delay_ms, 2000);
  EXPECT_EQ(defaults.window, (std::array<int, 4>{100, 100, 700, 500}));
  EXPECT_EQ(defaults.max_time_min, 45);
  test::WriteFile(dir.Path() / "c.ini",
                  "[ATC_SYSTEM]\nDISPLAY=4 3\nLOCATION=10 20 300\nQDM_DELAY=500\n2NDPASS=1\nPEER=0\n"
                  "PROFILE_FILE=\nMAX_TIME=-3\n[SYSTEM]\nRECORDING=1\n");
  const auto s = ReadDeskSettings(dir.Path() / "c.ini");
  EXPECT_EQ(s.grid.Count(), 12);
  // LOCATION holds the rectangle. Three numbers are refused, so the default stays.
  EXPECT_EQ(s.window, (std::array<int, 4>{100, 100, 700, 500})) << "three numbers are no rectangle";
  EXPECT_EQ(s.qdm_delay_ms, 500);
  EXPECT_TRUE(s.second_pass);
  EXPECT_FALSE(s.peer_shown);
  // An empty PROFILE_FILE gives Default.atc.
  EXPECT_EQ(s.profile_file, "Default.atc");
  // A negative MAX_TIME reads as 1.
  EXPECT_EQ(s.max_time_min, 1);
  // RECORDING comes from the [SYSTEM] section, not [ATC_SYSTEM].
  EXPECT_TRUE(s.recording);
}

TEST(DeskBearing, ShownForTheDelayOnTheRadioThePluginNames) {
  DeskModel m({3, 3});
  // The plugin numbers radios from 1 ("SET_HEADG: 3 275" is the third radio).
  ASSERT_TRUE(m.OnHeading("SET_HEADG: 3 275", 10000));
  // Received at 10000 with a delay of 2000, the bearing shows through 11999 and is gone at exactly
  // 12000.
  EXPECT_EQ(m.BearingAt(2, 10000, 2000), "275");
  EXPECT_EQ(m.BearingAt(2, 11999, 2000), "275");
  EXPECT_EQ(m.BearingAt(2, 12000, 2000), std::nullopt) << "gone after QDM_DELAY";
  // Only the named radio shows it; radio 2 (index 1) has none.
  EXPECT_EQ(m.BearingAt(1, 10000, 2000), std::nullopt);
  // Receiving reports the plugin's 1-based number.
  EXPECT_EQ(m.Receiving(), 3);
  ASSERT_TRUE(m.OnHeading("SET_HEADG: 1 ---", 20000));
  // "---" is kept as text and shown like a number.
  EXPECT_EQ(m.BearingAt(0, 20500, 2000), "---") << "a talker without position";
  // Radio 0 means no one talks: Receiving drops to 0, but radio 1's bearing stays until its 2000
  // ms end.
  ASSERT_TRUE(m.OnHeading("SET_HEADG: 0 ---", 20600));
  EXPECT_EQ(m.Receiving(), 0) << "the talk ended";
  EXPECT_EQ(m.BearingAt(0, 20700, 2000), "---") << "the bearing stays its time";

  // Each of these is refused: radio 10 on a nine-radio grid, a negative radio, four digits,
  // letters, missing fields, an overflowing number, a colon as separator, a letter for the radio.
  for (const char* bad : {"SET_HEADG: 10 275", "SET_HEADG: -1 275", "SET_HEADG: 2 2755", "SET_HEADG: 2 27a",
                          "SET_HEADG: 2", "SET_HEADG: ", "SET_HEADG", "SET_HEADG: 99999999999999999999 1",
                          "SET_HEADG: 2:275", "SET_HEADG: x 275"}) {
    // A fresh model per frame, so a refusal is shown to leave no bearing on any of the nine
    // radios.
    DeskModel fresh({3, 3});
    EXPECT_FALSE(fresh.OnHeading(bad, 1000)) << bad;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(fresh.BearingAt(i, 1000, 2000), std::nullopt) << bad;
  }
}

// A sequence of steps on the peer panel: a click or a plugin frame, the frames
// the click sends, and the states of a few lines afterwards.
TEST(DeskPeers, CallRingPickUpLinkHangUpTable) {
  CP2P p;
  std::uint64_t t = 0;
  // States are compared as ints. Below, 3 follows making a line local, 2 is ringing, 4 linked, 1
  // the line being called, and 0 free again.
  const auto state = [&](int n) { return static_cast<int>(p.Line(n).state); };
  ASSERT_EQ(p.ToggleLocal(2, t), (Frames{"SET_P2PID: 2 1 "}));
  EXPECT_EQ(state(2), 3);
  // Someone calls our line 2 from his line 7: both ring, the line blinks.
  EXPECT_TRUE(p.OnFrame("SET_P2PRG: 2 7 ", t = 1000));
  // A repeated ring returns false, so the window is not repainted for it.
  EXPECT_FALSE(p.OnFrame("SET_P2PRG: 2 7 ", 1100)) << "already ringing";
  EXPECT_EQ(state(2), 2);
  EXPECT_EQ(state(7), 2);
  // The ringing blink alternates between samples a third of a second apart: lit at 1000, dark at
  // 1333, lit again at 1666.
  EXPECT_TRUE(p.BlinkLit(1000));
  EXPECT_FALSE(p.BlinkLit(1333));
  EXPECT_TRUE(p.BlinkLit(1666));
  EXPECT_FALSE(p.ToggleLocal(3, t)) << "no new local line while one rings";
  Frames sent;
  // Pressing the ringing local line answers it with "SET_P2PHD" naming both lines.
  EXPECT_EQ(p.Press(2, t, sent), PressOutcome::Sent);
  EXPECT_EQ(sent, (Frames{"SET_P2PHD: 2 7 "}));
  // The plugin says the line is busy: linked with the caller.
  EXPECT_TRUE(p.OnFrame("SET_P2PBY: 2 ", 1200));
  EXPECT_EQ(state(2), 4);
  EXPECT_EQ(state(7), 4);
  // LinkedPair gives (local line, remote line).
  EXPECT_EQ(p.LinkedPair(), (std::pair<int, int>{2, 7}));
  EXPECT_FALSE(p.OnFrame("SET_P2PBY: 2 ", 1400)) << "repeats change nothing";
  // The other end hangs up: our line is idle again.
  EXPECT_TRUE(p.OnFrame("SET_P2PFR: 2 ", 2000));
  EXPECT_EQ(state(2), 3);
  EXPECT_EQ(state(7), 0);

  // We call line 9 from line 2; the plugin links; we hang up.
  EXPECT_EQ(p.Press(9, t, sent), PressOutcome::OpenCallDialog);
  EXPECT_EQ(p.Call(2, 9, t), (Frames{"SET_P2PCL: 2 9 "}));
  EXPECT_EQ(state(9), 1);
  // While our line calls, the plugin's "free" for it changes nothing.
  EXPECT_FALSE(p.OnFrame("SET_P2PFR: 2 ", 2100)) << "our idle line is free in the plugin while it calls";
  EXPECT_TRUE(p.OnFrame("SET_P2PLK: 2 9 ", 2200));
  EXPECT_FALSE(p.OnFrame("SET_P2PLK: 2 9 ", 2300));
  // Pressing a linked local line hangs up. It sends "free" for 0, the local line and the remote
  // line, and both lines change state at once.
  EXPECT_EQ(p.Press(2, t, sent), PressOutcome::Sent);
  EXPECT_EQ(sent, (Frames{"SET_P2PFR: 0 ", "SET_P2PFR: 2 ", "SET_P2PFR: 9 "}));
  EXPECT_EQ(state(2), 3);
  EXPECT_EQ(state(9), 0);

  // A call that nobody answers is hung up from the "Hang Up" button.
  ASSERT_TRUE(p.Call(2, 11, t));
  EXPECT_EQ(p.HangUp(t), (Frames{"SET_P2PFR: 0 ", "SET_P2PFR: 11 "}));
  // A caller who gives up before the pick-up stops the ringing.
  EXPECT_TRUE(p.OnFrame("SET_P2PRG: 2 5 ", 3000));
  EXPECT_TRUE(p.OnFrame("SET_P2PFR: 2 ", 3500));
  EXPECT_EQ(state(2), 3);
  EXPECT_EQ(state(5), 0);
  // After the caller gives up, no line is ringing, which RingingLine reports as 0.
  EXPECT_EQ(p.RingingLine(), 0);

  // Unchecking the idle local line frees it; the status of every line.
  EXPECT_EQ(p.ToggleLocal(2, t), (Frames{"SET_P2PID: 2 0 "}));
  EXPECT_EQ(p.AllStatusFrames().size(), 12u);
  EXPECT_EQ(p.AllStatusFrames().front(), "SET_P2PID: 1 0 ");
  EXPECT_EQ(p.VolumeFrame(80), "SET_PRVOL: 80 ");
  EXPECT_EQ(p.EarFrame(-1), "SET_PRLST: -1 ");
  // An ear outside -1..1 gives no frame.
  EXPECT_EQ(p.EarFrame(2), std::nullopt);
}

TEST(DeskPeers, RefusedFramesChangeNothing) {
  for (const char* bad : {"SET_P2PRG: 13 1 ", "SET_P2PRG: 0 1 ", "SET_P2PRG: 2 ", "SET_P2PRG: 2 -1 ",
                          "SET_P2PRG: 2 1x", "SET_P2PBY: 99999999 ", "SET_P2PLK: 1 ", "SET_P2PPU: 1 1 ",
                          "SET_P2PFR: 1.5", "SET_P2PXX: 1 1 ", "SET_P2PRG", ""}) {
    CP2P p;
    EXPECT_FALSE(p.OnFrame(bad, 1000)) << bad;
    // A fresh panel per frame, and all lines from 1 to kPeerLines must stay free.
    for (int n = 1; n <= kPeerLines; ++n) EXPECT_EQ(p.Line(n).state, LineState::Free) << bad;
  }
}

// The link on real sockets: a fake plugin gets the desk's frames; whatever
// arrives on the desk's port, only well-formed frames move the desk.
TEST(DeskLinkTest, FramesBothWaysAndAnyDatagram) {
  test::TempDir dir("desk-link");
  test_support::StartedDesk desk(dir.Path() / "Cirrovox.ini");
  ASSERT_TRUE(desk.Start());
  auto& [airfields, log, clock, plugin, core] = desk;
  std::vector<std::string> first;
  while (auto f = plugin.Receive(std::chrono::milliseconds(300))) first.push_back(*f);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "SET_ARATC: RRRRRRRRR____  ");
  EXPECT_NE(std::find(first.begin(), first.end(), "SET_P2PON: 1"), first.end());
  EXPECT_EQ(first.back(), "SET_P2PID: 12 0 ");

  core.ApplyRadio(0, Tuned("TWR", "124.010"));
  // Only the first frame of the change is checked: the active letters.
  EXPECT_EQ(plugin.Receive(), "SET_ARATC: RRRRRRRRR____  ");

  // Datagrams of every length and content; then one good frame.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 599 bytes of random content.
    std::string junk(static_cast<std::size_t>(rng() % 600), '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    // Every third datagram longer than eleven bytes starts with a real head, so the parser gets
    // past the head before failing.
    if (i % 3 == 0 && junk.size() > 11) junk.replace(0, 9, i % 2 ? "SET_HEADG" : "SET_P2PRG");
    plugin.SendTo(core.Port(), junk);
    // Paced, so the socket's buffer keeps them all.
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A well-headed frame with 109 bytes of junk after it.
  plugin.SendTo(core.Port(), std::string(120, 'S').replace(0, 11, "SET_HEADG: "));
  plugin.SendTo(core.Port(), "SET_HEADG: 2 275");
  // The bearing of radio 2 (index 1) appearing shows the receive thread survived every junk
  // datagram. WaitFor polls because the frame arrives on another thread.
  ASSERT_TRUE(test::WaitFor([&] { return core.Model().BearingAt(1, clock.TickMs(), 2000).has_value(); }));
  EXPECT_EQ(core.Model().BearingAt(1, clock.TickMs(), 2000), "275");

  // A second desk on the same port: the message, and no link.
  DeskCore second(log, clock, dir.Path() / "Cirrovox.ini");
  std::string error;
  // Binding the port already held by `core` fails, and `error` carries the text the user would
  // see.
  EXPECT_FALSE(second.Start(core.Port(), plugin.Port(), &error));
  EXPECT_NE(error.find(" Fatal Error ! Cannot initialize (bind udp/" + std::to_string(core.Port()) + "): "),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("Check if cvdesk or cvpanel are not already launched."), std::string::npos);
}

}  // namespace
}  // namespace cv::desk
