// The export script's own aircraft, end to end: cvsim runs the script with
// the real cockpit profiles of three aircraft that know the transmitting
// radio in three ways (a transmitter selector and trigger, a push-to-talk
// argument, the radio set's own push-to-talk), each feeding a station of the
// stand-in voice host with the real plugin; a listener hears each talker on
// the radio tuned to the one his cockpit keyed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "tests/support/radio_net.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;

struct Talker {
  const char* nickname;
  const char* model;
  const char* radios;       // the scenario's radio step
  int keyed;                // the radio the cockpit keys
  const char* record;       // that radio in the talker's record
  const char* heard_on;     // the listener's radio that hears him
};

// The listener: radio 1 on 30.000 FM, radio 2 on 251.000 AM, radio 3 on
// 124.500 AM. Each talker has more than one of those tuned, so a wrong radio
// keyed shows as the wrong radio heard.
constexpr Talker kTalkers[] = {
    {"Huey 1", "UH-1H",
     "{ freq = 30, mod = 'FM', status = 'R' }, { freq = 251, status = 'R' }, { freq = 124.5, status = 'R' }", 2,
     "radio  2  251.000 A  TR", "SET_TALKG: 2"},
    {"Mustang 1", "P-51D", "{ freq = 124.5, status = 'R' }", 1, "radio  1  124.500 A  TR", "SET_TALKG: 3"},
    {"Tomcat 1", "F-14B", "{ freq = 251, status = 'R' }, { freq = 30, mod = 'FM', status = 'R' }", 2,
     "radio  2  030.000 F  TR", "SET_TALKG: 1"},
};

std::string Scenario(int base) {
  std::string stations;
  int i = 1;
  for (const Talker& t : kTalkers) {
    stations += "{ nickname = '" + std::string(t.nickname) + "', offset = " + std::to_string(base + 100 * i) +
                ", model = '" + t.model + "', own_cockpit = true, dcs_id = " + std::to_string(0x100 + i) +
                ", track = { { t = 0, lat = 42.0" + std::to_string(i) + ", lon = 41.7, alt = 1000 } }" +
                ", radios = { { t = 0, " + t.radios + " } }" +
                ", ptt = { { from = 1, to = 600, radio = " + std::to_string(t.keyed) + " } } },\n";
    ++i;
  }
  // Feeders left behind by a failed test end with the scenario.
  return "return { duration = 90, stations = {\n" + stations + "} }\n";
}

TEST(SimNet, EachAircraftKeysTheRadioItsCockpitSaysAndIsHeardOnIt) {
  const std::string lua = "/usr/bin/lua5.1";
  if (::access(lua.c_str(), X_OK) != 0) GTEST_SKIP() << "lua5.1 is not installed";
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int base = ReservePortOffsets(4);
  const std::string ini = "[LOG]\nLOGLEVEL=4\n[SYSTEM]\nREFRESHTIME=50\n";
  Station listener(server.address, "Viper 1-2", base, ini);
  std::vector<std::unique_ptr<Station>> talkers;
  for (std::size_t i = 0; i < std::size(kTalkers); ++i) {
    talkers.push_back(
        std::make_unique<Station>(server.address, kTalkers[i].nickname, base + 100 * static_cast<int>(i + 1), ini));
  }
  ASSERT_TRUE(listener.process->WaitForPrefix("cvhost: connected as " + listener.nickname, kPatience))
      << listener.process->Errors();
  for (auto& t : talkers) {
    ASSERT_TRUE(t->process->WaitForPrefix("cvhost: connected as " + t->nickname, kPatience)) << t->process->Errors();
  }
  listener.Frames({"SET_RADIO: 030.000F 251.000A 124.500A 000.000 0"});
  UdpPeer panel(static_cast<std::uint16_t>(10604 + listener.port_offset));
  panel.SendTo(listener.Link(), "SET_ACTIV: RRR");
  PositionFeed feed;
  feed.Add(listener, "SET_DCS3D: 42.000000 41.700000 3281 100");
  feed.Start();

  TempDir dir("simnet");
  WriteFile(dir.Path() / "net.lua", Scenario(base));
  ChildProcess cvsim({"/bin/bash", std::string(CV_SIM_DIR) + "/cvsim", (dir.Path() / "net.lua").string()}, {});

  for (std::size_t i = 0; i < std::size(kTalkers); ++i) {
    const Talker& t = kTalkers[i];
    Station& s = *talkers[i];
    ASSERT_TRUE(SeesInRecord(listener, t.nickname, t.record))
        << t.model << ": the cockpit's push-to-talk did not key radio " << t.keyed << "\n"
        << s.Story() << cvsim.Transcript() << cvsim.Errors();
    s.process->Send("talk on");
    EXPECT_EQ(NextFrame(panel, "SET_TALKG"), t.heard_on) << t.model << "\n" << listener.Story();
    EXPECT_TRUE(listener.process->WaitForPrefix(std::string("3d: ") + t.nickname, kPatience)) << t.model;
    s.process->Send("talk off");
    EXPECT_EQ(NextFrame(panel, "SET_TALKG"), "SET_TALKG: 0") << t.model;
  }

  cvsim.Signal(SIGTERM);
  EXPECT_EQ(cvsim.WaitExit(kPatience), 0) << cvsim.Transcript() << cvsim.Errors();
  for (auto& t : talkers) {
    // Every cockpit frame was taken: none refused by its class, none unknown.
    EXPECT_EQ(t->Log().find("Bad format of UDP frame"), std::string::npos) << t->nickname;
  }
  for (Station* s : {&listener, talkers[0].get(), talkers[1].get(), talkers[2].get()}) {
    s->process->Send("quit");
    EXPECT_EQ(s->process->WaitExit(kPatience), 0) << s->nickname << "\n" << s->process->Errors();
  }
}

}  // namespace
}  // namespace cv::test
