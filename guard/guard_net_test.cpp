// cvguard's window against the real plugin: a station of the stand-in voice
// host with the plugin library. The radio's settings reach the station's
// record, and a position passed on makes the station an ejected pilot.
#include <QTest>

#include <gtest/gtest.h>

#include "guard/guard_window.h"
#include "tests/support/radio_net.h"

namespace cv::guard {
namespace {

TEST(GuardNet, SettingsAndPositionReachThePlugin) {
  test::Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int offset = test::ReservePortOffsets(1);
  test::Station pilot(server.address, "Viper 1-1", offset, "[LOG]\nLOGLEVEL=4\n");
  ASSERT_TRUE(pilot.process->WaitForPrefix("cvhost: connected as Viper 1-1", test::kPatience)) << pilot.Story();

  CLog log;
  GuardWindowOptions o;
  o.listen_port = 0;
  o.plugin_port = pilot.Link();
  o.ask_frequency = [](const std::string&) { return std::optional<std::string>("251.000"); };
  GuardWindow window(log, o);
  window.show();
  ASSERT_TRUE(window.Listening());

  const auto click = [&](Zone zone) {
    const Rect r = ZoneRectOf(zone);
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  };
  click(Zone::Manual);
  QTest::qWait(300);  // the plugin takes one volume frame per 0.2 s
  click(Zone::AmFm);

  // The ejected pilot's fix, as the simulator would send it to the radio.
  test::UdpPeer sim;
  sim.SendTo(window.LocalPort(), "SET_EMLLA: 42.176320 41.680430 25 101");
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.Core().State().line1 != kWaiting1; }, 5000));

  std::string own;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    own = test::Info(pilot, "Viper 1-1");
    return own.find("251.000 FM") != std::string::npos && own.find("Ejected pilot") != std::string::npos;
  }, 10000)) << own << pilot.Story();
}

}  // namespace
}  // namespace cv::guard
