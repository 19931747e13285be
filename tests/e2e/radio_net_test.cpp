// A small radio net on this machine: one channel server, stations made of
// the stand-in host and the real plugin, cockpit and desk frames over UDP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "tests/support/radio_net.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;

TEST(RadioNet, PilotsAndAControllerSeeEachOtherTalkAndQuery) {
  Server server({"Lobby=Training area", "Strike=Strike package +BLOCKING", "Free=Radio check -blocking",
                 "Class=Classroom +instruction"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int base = ReservePortOffsets(3);  // a block of 100 ports a station
  const std::string plain = "[LOG]\nLOGLEVEL=4\n[SYSTEM]\nREFRESHTIME=50\n[SECURE]\nTRNSPDRKEY=123\n";
  Station lead(server.address, "Viper 1-1", base, plain);
  Station wing(server.address, "Viper 1-2", base + 100, plain);
  Station tower(server.address, "Tower", base + 200, "[LOG]\nLOGLEVEL=0\n[SECURE]\nTRNSPDRKEY=123\n");
  for (Station* s : {&lead, &wing, &tower}) {
    ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected as " + s->nickname, kPatience))
        << s->process->Transcript() << s->process->Errors();
  }

  // Cockpits: the pilots on 251.000 AM two miles apart, mode 4 set with the tower's key.
  lead.Frames({"SET_MODEL: FA-18C_hornet", "SET_DCSID: 00A1", "SET_RADIO: 251.000A 124.500A 030.000F 000.000 0",
               "SET_ACTIV: TRR", "SET_TRNSP: 11234561"});
  wing.Frames({"SET_MODEL: FA-18C_hornet", "SET_DCSID: 00A2", "SET_RADIO: 251.000A 124.500A 030.000F 000.000 0",
               "SET_ACTIV: RRR", "SET_LST13: 1 0 0"});
  UdpPeer wing_panel(static_cast<std::uint16_t>(10604 + wing.port_offset));
  wing_panel.SendTo(wing.Link(), "SET_ACTIV: RRR");
  tower.Frames({"SET_RDATC: 251.000A 000.000A 000.000A 000.000 0", "SET_ATCID: 00C1"});

  PositionFeed feed;
  feed.Add(lead, "SET_DCS3D: 42.000000 41.700000 9000 100");
  feed.Add(wing, "SET_DCS3D: 42.030000 41.700000 9000 100");
  feed.Add(tower, "SET_LLALT: 41.950000 41.650000 60 500");
  feed.Start();

  // The wingman reads the lead's radios from the metadata within seconds
  // (with its log on, by frequency; the tower, log off, by number).
  std::string about_lead;
  ASSERT_TRUE(WaitFor([&] {
    about_lead = Info(wing, "Viper 1-1");
    return about_lead.find("251.000 AM") != std::string::npos;
  }, 2s)) << about_lead;
  EXPECT_NE(about_lead.find("Pilot (12)3456"), std::string::npos) << about_lead;
  EXPECT_NE(about_lead.find("124.500 AM\n030.000 FM"), std::string::npos) << about_lead;
  const std::string about_wing = Info(tower, "Viper 1-2");
  EXPECT_NE(about_wing.find("RADIO #1\nRADIO #2\nRADIO #3"), std::string::npos) << about_wing;
  std::string about_tower;
  EXPECT_TRUE(WaitFor([&] {
    about_tower = Info(lead, "Tower");
    return about_tower.find("\nATC") != std::string::npos;
  }, 3s)) << about_tower;

  // The lead talks on 251.000: the wingman hears him in the right ear (radio 1 on +1),
  // and the wingman's panel lights radio 1 with the bearing to him.
  lead.process->Send("talk on");
  EXPECT_TRUE(wing.Says("3d: Viper 1-1 1.00 0.00 0.00")) << wing.process->Transcript();
  EXPECT_EQ(NextFrame(wing_panel, "SET_TALKG"), "SET_TALKG: 1");
  auto heading = NextFrame(wing_panel, "SET_HEADG");
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->rfind("SET_HEADG: 1 180", 0), 0u) << *heading;
  lead.process->Send("talk off");
  EXPECT_EQ(NextFrame(wing_panel, "SET_TALKG"), "SET_TALKG: 0");

  // The tower's desk asks what the lead squawks: mode 1 and 3 with its key, friend.
  UdpPeer desk;
  desk.SendTo(tower.Link(), "SET_LCKON: 42.000000 41.700000 9000 A1 -- 0000");
  std::this_thread::sleep_for(200ms);
  desk.SendTo(tower.Link(), "GET_QUERY: ");
  EXPECT_EQ(desk.Receive(3000ms), "SET_SQWQY: 12 3456 FR");
  desk.SendTo(tower.Link(), "GET_CKIFC: 00C1");
  EXPECT_EQ(desk.Receive(3000ms), "SET_CKIFC: 000000C1 0") << "the tower is not among the others";
  desk.SendTo(tower.Link(), "GET_SQKID: 0 359");
  std::set<std::string> answers;
  while (auto a = desk.Receive(1000ms)) answers.insert(*a);
  EXPECT_TRUE(answers.count("SET_SQKID: 000000A1 1123456FR")) << answers.size();

  // Channel descriptions: "+BLOCKING" takes the menu switch away.
  wing.process->Send("move Strike");
  ASSERT_TRUE(wing.Says("move: Strike")) << wing.process->Transcript();
  wing.process->Send("menu 2");
  EXPECT_TRUE(wing.Says("box: Cirrovox Blocked comm switching (ON/OFF): This menu is unavailable in this channel"));
  wing.process->Send("move Free");
  ASSERT_TRUE(wing.Says("move: Free"));
  wing.process->Send("menu 2");
  EXPECT_TRUE(wing.Says("box: Cirrovox Blocked comm switching (ON/OFF): This menu is unavailable in this channel"));
  wing.process->Send("move Class");
  ASSERT_TRUE(wing.Says("move: Class"));
  wing.process->Send("menu 2");
  EXPECT_TRUE(wing.Says("box: Cirrovox Blocked comm switching (ON/OFF): Blocked communication is now OFF"));
  EXPECT_NE(wing.Log().find("Forcing instruction mode when Remote player is in Spectator role"), std::string::npos);
  wing.process->Send("move Lobby");
  ASSERT_TRUE(wing.Says("move: Lobby"));

  // Another plugin takes most of the tower's metadata: the next publication
  // no longer fits in 127 characters and the plugin steps aside.
  tower.process->Send("setmeta " + std::string(60, 'z'));
  ASSERT_TRUE(tower.Says("setmeta: ok"));
  tower.Frames({"SET_RDATC: 251.000A 121.500A 000.000A 000.000 0"});
  EXPECT_TRUE(tower.Says(
      "box: Cirrovox can not work !: Cirrovox is now disabled because it can not work, due to missing memory.  "
      "Check and unload other TS communication plugin !"))
      << tower.process->Transcript();
  tower.process->Send("meta Tower");
  EXPECT_TRUE(tower.Says("meta Tower:"));
  EXPECT_TRUE(tower.Says("  text: " + std::string(60, 'z'))) << "the other plugin's data are kept";

  for (Station* s : {&lead, &wing, &tower}) {
    s->process->Send("quit");
    EXPECT_EQ(s->process->WaitExit(kPatience), 0) << s->nickname << "\n" << s->process->Errors();
  }
  server.process.Signal(SIGTERM);
  EXPECT_EQ(server.process.WaitExit(kPatience), 0);
}

TEST(RadioNet, RelayModeSendsRecordsToTheRelay) {
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty());
  const int base = ReservePortOffsets();
  UdpPeer relay(static_cast<std::uint16_t>(10607 + base));
  Station awacs(server.address, "Magic", base, "[SYSTEM]\nMETA_2=1\nCVS_ADRRESS=127.0.0.1\n");
  ASSERT_TRUE(awacs.process->WaitForPrefix("cvhost: connected as Magic", kPatience)) << awacs.process->Errors();
  awacs.Frames({"SET_RADIO: 251.000A 000.000A 000.000A 000.000 0"});
  std::optional<std::string> frame;
  ASSERT_TRUE(WaitFor([&] {
    frame = relay.Receive(500ms);
    return frame && frame->size() == 112;
  }, 5s));
  EXPECT_EQ(frame->substr(0, 18), "SET_META2: 000001 ");
  awacs.process->Send("meta Magic");
  EXPECT_TRUE(awacs.Says("meta Magic:"));
  EXPECT_TRUE(awacs.Says("  text: ")) << "relay mode leaves the metadata alone";
  awacs.process->Send("quit");
  EXPECT_EQ(awacs.process->WaitExit(kPatience), 0);
}

TEST(RadioNet, ControllersCallRingPickUpAndHangUp) {
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty());
  const int base = ReservePortOffsets(2);  // the second station sits 50 ports up
  Station tower(server.address, "Tower", base, "");
  Station approach(server.address, "Approach", base + 50, "");
  for (Station* s : {&tower, &approach}) ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected", kPatience));
  // The desks: each announces itself, tunes a radio and opens its lines.
  UdpPeer tower_desk, approach_desk;
  tower_desk.SendTo(tower.Link(), "SET_ARATC: RR");
  approach_desk.SendTo(approach.Link(), "SET_ARATC: RR");
  std::this_thread::sleep_for(100ms);
  tower_desk.SendTo(tower.Link(), "SET_LLALT: 41.950000 41.650000 60 500");
  approach_desk.SendTo(approach.Link(), "SET_LLALT: 41.900000 41.600000 60 500");
  tower_desk.SendTo(tower.Link(), "SET_P2PID: 1 1");
  approach_desk.SendTo(approach.Link(), "SET_P2PID: 2 1");

  auto wait_for = [](UdpPeer& desk, const std::string& frame) {
    return WaitFor([&] {
      auto f = desk.Receive(200ms);
      return f && *f == frame;
    }, 8s);
  };
  tower_desk.SendTo(tower.Link(), "SET_P2PCL: 1 2");
  EXPECT_TRUE(wait_for(approach_desk, "SET_P2PRG: 2 1 ")) << "approach's line 2 rings";
  approach_desk.SendTo(approach.Link(), "SET_P2PHD: 2 1");
  EXPECT_TRUE(wait_for(tower_desk, "SET_P2PLK: 1 2 ")) << "the tower is linked";
  EXPECT_TRUE(wait_for(approach_desk, "SET_P2PBY: 2 "));
  tower_desk.SendTo(tower.Link(), "SET_P2PFR: 1");
  EXPECT_TRUE(wait_for(approach_desk, "SET_P2PFR: 2 ")) << "the hang-up frees approach's line";
  for (Station* s : {&tower, &approach}) {
    s->process->Send("quit");
    EXPECT_EQ(s->process->WaitExit(kPatience), 0) << s->process->Errors();
  }
}

}  // namespace
}  // namespace cv::test
