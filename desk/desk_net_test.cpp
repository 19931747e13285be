// The desk's core driving real plugins: stations made of the stand-in voice
// host with the plugin, the desk on the station's desk port.
#include <gtest/gtest.h>

#include <thread>

#include "desk/desk_core.h"
#include "tests/support/radio_net.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;
using desk::DeskCore;

// A desk beside a station: its own ini folder, the station's ports.
struct Desk {
  Desk(Station& s, const std::string& ini) : dir("desk") {
    WriteFile(dir.Path() / "Cirrovox.ini", ini);
    core_ptr = std::make_unique<DeskCore>(log, clock, dir.Path() / "Cirrovox.ini");
    core_ptr->Load(CIRROVOX_AIRFIELD_DB);
    std::string error;
    started = core_ptr->Start(static_cast<std::uint16_t>(10604 + s.port_offset), s.Link(), &error);
    EXPECT_TRUE(started) << error;
  }
  DeskCore& operator*() { return *core_ptr; }
  DeskCore* operator->() { return core_ptr.get(); }
  TempDir dir;
  CLog log;
  platform::SystemClock clock;
  std::unique_ptr<DeskCore> core_ptr;
  bool started = false;
};

// Keeps the desk's location coming, as the window's timer does.
std::jthread KeepLocation(DeskCore& core) {
  return std::jthread([&core](std::stop_token stop) {
    while (!stop.stop_requested()) {
      core.RefreshLocation();
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
}

desk::AtcRadio Tuned(const char* name, const char* freq) {
  desk::AtcRadio r;
  r.name = name;
  r.freq = freq;
  return r;
}

TEST(DeskNet, AGroundStationAtTheChosenAirfieldHearsAPilotWithHisBearing) {
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int base = ReservePortOffsets(2);
  Station tower(server.address, "Tower", base, "[SYSTEM]\nREFRESHTIME=50\n");
  Station viper(server.address, "Viper 1-1", base + 100, "[SYSTEM]\nREFRESHTIME=50\n");
  for (Station* s : {&tower, &viper})
    ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected as " + s->nickname, kPatience)) << s->Story();

  Desk desk(tower, "[ATC_SYSTEM]\nDISPLAY=2 2\n");
  ASSERT_TRUE(desk.started);
  desk->ApplyRadio(0, Tuned("TOWER", "124.010"));
  desk->ApplyRadio(1, Tuned("GROUND", "251.000"));
  const auto batumi = desk->FindAirfield("UGSB");
  ASSERT_TRUE(batumi);
  desk->ChooseAirfield(batumi);
  auto location = KeepLocation(*desk);

  // The pilot three miles north of Batumi on the tower's frequency.
  viper.Frames({"SET_MODEL: FA-18C_hornet", "SET_DCSID: 00A1", "SET_RADIO: 124.000A 000.000A 000.000A 000.000 0",
                "SET_ACTIV: TRR"});
  PositionFeed feed;
  feed.Add(viper, "SET_DCS3D: 41.660000 41.599701 3000 100");
  feed.Start();

  // The published record: a ground station (type 500) at the airfield, on the desk's frequencies.
  std::string meta;
  ASSERT_TRUE(WaitFor([&] {
    viper.process->Send("meta Tower");
    meta.clear();
    while (auto line = viper.process->ReadLine(2s)) {
      if (*line == "end") break;
      meta += *line + "\n";
    }
    return meta.find("type 500") != std::string::npos && meta.find("124.000 A") != std::string::npos &&
           meta.find("position 041.61") != std::string::npos;
  }, 10s)) << meta << tower.Story();
  EXPECT_NE(meta.find("DCS id 0DC50002"), std::string::npos) << meta;
  EXPECT_NE(meta.find("radio  1  124.000 A"), std::string::npos) << meta;
  EXPECT_NE(meta.find("radio  2  251.000 A"), std::string::npos) << meta;
  EXPECT_NE(meta.find("radio  4  243.000 A"), std::string::npos) << "the guard radio" << meta;

  // The pilot talks: the tower's plugin names radio 1 with his bearing (north), and the cell shows it.
  viper.process->Send("talk on");
  ASSERT_TRUE(WaitFor([&] { return desk->Model().BearingAt(0, desk->Now(), 2000).has_value(); }, 8s))
      << tower.Story();
  EXPECT_EQ(desk->Model().BearingAt(0, desk->Now(), 2000), "000");
  EXPECT_EQ(desk->Model().Receiving(), 1);
  viper.process->Send("talk off");
  EXPECT_TRUE(WaitFor([&] { return desk->Model().Receiving() == 0; }, 5s));

  tower.process->Send("quit");
  EXPECT_EQ(tower.process->WaitExit(kPatience), 0) << tower.Story();
  // The pilot's host is not what this test is about: under the address
  // sanitizer a host that talked leaves a few bytes of SDL's behind at exit.
  viper.process->Send("quit");
  EXPECT_TRUE(viper.process->WaitExit(kPatience).has_value()) << viper.Story();
}

TEST(DeskNet, PeerLinePanelsCallRingPickUpLinkHangUpAndReset) {
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty());
  const int base = ReservePortOffsets(2);
  Station tower(server.address, "Tower", base, "");
  Station approach(server.address, "Approach", base + 100, "[LOG]\nLOGLEVEL=4\n");
  for (Station* s : {&tower, &approach}) ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected", kPatience));
  Desk tdesk(tower, "");
  Desk adesk(approach, "");
  ASSERT_TRUE(tdesk.started && adesk.started);
  tdesk->ChooseAirfield(tdesk->FindAirfield("UGSB"));
  adesk->ChooseAirfield(adesk->FindAirfield("UGKO"));
  auto t_loc = KeepLocation(*tdesk);
  auto a_loc = KeepLocation(*adesk);
  tdesk->ToggleLocal(1);
  adesk->ToggleLocal(2);
  using desk::LineState;
  const auto state = [](Desk& d, int n) { return d->Peers().Line(n).state; };

  // The tower calls approach's line 2 from its line 1.
  ASSERT_EQ(tdesk->PressLine(2), desk::PressOutcome::OpenCallDialog);
  tdesk->Call(1, 2);
  EXPECT_EQ(state(tdesk, 2), LineState::Calling);
  ASSERT_TRUE(WaitFor([&] { return state(adesk, 2) == LineState::Ringing; }, 10s)) << approach.Story();
  EXPECT_EQ(adesk->Peers().RingingCaller(), 1);
  // Approach picks up: both panels show the link.
  EXPECT_EQ(adesk->PressLine(2), desk::PressOutcome::Sent);
  EXPECT_TRUE(WaitFor([&] { return state(adesk, 2) == LineState::Linked; }, 10s));
  EXPECT_TRUE(WaitFor([&] { return tdesk->Peers().LinkedPair() == std::pair<int, int>{1, 2}; }, 10s))
      << tower.Story();
  EXPECT_TRUE(WaitFor([&] { return state(tdesk, 1) == LineState::Linked; }, 10s));
  // The tower hangs up: approach's line is idle again.
  // (A busy report the plugin sent before it saw the hang-up may still come.)
  tdesk->HangUp();
  EXPECT_TRUE(WaitFor([&] { return state(tdesk, 1) == LineState::LocalIdle; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return state(adesk, 2) == LineState::LocalIdle; }, 10s)) << approach.Story();
  // Reset: the plugin empties its lines and the desk declares its own again.
  adesk->ResetPeers();
  EXPECT_TRUE(WaitFor([&] { return approach.Log().find("All date have been reset") != std::string::npos; }, 5s))
      << approach.Log();
  // The plugin's next report may come between its reset and the desk's own lines.
  EXPECT_TRUE(WaitFor([&] { return state(adesk, 2) == LineState::LocalIdle; }, 5s));

  for (Station* s : {&tower, &approach}) {
    s->process->Send("quit");
    EXPECT_EQ(s->process->WaitExit(kPatience), 0) << s->Story();
  }
}

}  // namespace
}  // namespace cv::test
