// The panel against the real plugin: a station (the stand-in voice host
// with the plugin) takes its radios from the panel, another station reads
// them from the published record; the module the simulator reports through
// the plugin sets the panel's layout.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "panel/panel_runtime.h"
#include "tests/support/radio_net.h"

namespace cv::panel {
namespace {

using namespace std::chrono_literals;
using cv::test::Info;
using cv::test::kPatience;
using cv::test::Server;
using cv::test::Station;
using cv::test::WaitFor;

// The pilot's own record as his plugin's local status page shows it.
std::string StatusPage(const Station& s) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(10682 + s.port_offset)});
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
    std::string page;
    asio::error_code ec;
    asio::read(socket, asio::dynamic_buffer(page), ec);
    return page;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// One radio's line of the status page, from its number to its status.
std::string RadioStatus(int radio, const std::string& freq, int status) {
  char line[160];
  std::snprintf(line, sizeof line, "Radio ID#%02d:[1 0_OFF/1_ON] %s~A (%3.3fMHz) , Status:%d ", radio, freq.c_str(),
                std::stod(freq), status);
  return line;
}

TEST(PanelNet, ThePanelTunesAndSelectsTheRadiosOfThePublishedRecordAndFollowsTheModule) {
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int base = cv::test::ReservePortOffsets(2);
  Station pilot(server.address, "Pilot", base, "[LOG]\nLOGLEVEL=4\n");
  Station tower(server.address, "Tower", base + 100, "[LOG]\nLOGLEVEL=4\n");  // with its log on it shows frequencies
  for (Station* s : {&pilot, &tower}) {
    ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected as " + s->nickname, kPatience)) << s->Story();
  }

  // The panel runs beside the pilot's plugin, with his port offset.
  CLog log;
  cv::test::TempDir dir("panel-net");
  cv::test::WriteFile(dir.Path() / "defaultradio.ini", "[RADIO5]\nCHANNEL01=251000\nCHANNEL02=030000\n");
  cv::test::FakeClock clock;
  PanelRuntime panel(log, clock, RuntimeOptions{dir.Path(), dir.Path(), base, false});
  ASSERT_TRUE(panel.Start());
  const auto tick = [&] {  // the panel's 2-second report
    clock.SetTick(clock.TickMs() + 2000);
    panel.Poll();
  };
  // The tower reads the pilot's published record; his own status page shows
  // each radio's status (3 transmitting, 2 receiving).
  const auto tower_sees = [&](const std::string& text) {
    std::string about;
    const bool seen = WaitFor([&] {
      about = Info(tower, "Pilot");
      return about.find(text) != std::string::npos;
    }, 8s);
    EXPECT_TRUE(seen) << "the tower should see " << text << " in:\n" << about << pilot.Story();
    return seen;
  };
  const auto status_shows = [&](std::initializer_list<std::string> lines) {
    std::string page;
    const bool seen = WaitFor([&] {
      page = StatusPage(pilot);
      for (const auto& l : lines) {
        if (page.find(l) == std::string::npos) return false;
      }
      return true;
    }, 5s);
    EXPECT_TRUE(seen) << page.substr(page.find("<H2>Radios")).substr(0, 900) << pilot.Story();
    return seen;
  };

  // The pilot's simulator gives his identity and position; his radios are the panel's.
  pilot.Frames({"SET_DCSID: 00A1"});
  cv::test::PositionFeed feed;
  feed.Add(pilot, "SET_DCS3D: 42.000000 41.700000 9000 100");
  feed.Start();

  // JTAC-NATO at start: three radios, the first transmitting.
  tick();
  ASSERT_TRUE(tower_sees("003.000 AM\n251.000 AM\n030.000 AM\n"));
  ASSERT_TRUE(status_shows({RadioStatus(1, "003.000", 3), RadioStatus(2, "251.000", 2), RadioStatus(3, "030.000", 2)}));

  // Next radio, its level up, then the typed frequency on it.
  panel.Click(34, +1);
  ASSERT_TRUE(status_shows({RadioStatus(1, "003.000", 2), RadioStatus(2, "251.000", 3)}));
  std::this_thread::sleep_for(300ms);  // the plugin takes one volume frame per 0.2 s
  panel.Click(40, +1);
  ASSERT_TRUE(status_shows({"Volume:75%", "Volume:87%"}));
  panel.TypeFrequency(1, "124.010");
  ASSERT_TRUE(tower_sees("003.000 AM\n124.000 AM\n030.000 AM\n"));

  // The simulator reports the F-15C to the plugin, which tells the panel:
  // two radios from now on, and the record follows at the next report.
  pilot.Frames({"SET_MODEL: F-15C"});
  ASSERT_TRUE(WaitFor([&] { return panel.View().layout == 0; }, 5s)) << pilot.Story();
  EXPECT_EQ(panel.View().module, "F-15C");
  EXPECT_EQ(panel.View().radios.size(), 2u);
  tick();
  ASSERT_TRUE(tower_sees("225.000 AM\n118.000 AM\n"));
  ASSERT_TRUE(status_shows({RadioStatus(1, "225.000", 2), RadioStatus(2, "118.000", 3), "Radio ID#03:[0 0_OFF/1_ON]"}));
  const std::string about = Info(tower, "Pilot");
  EXPECT_EQ(about.find("030.000"), std::string::npos) << about;  // the third radio is gone
}

}  // namespace
}  // namespace cv::panel
