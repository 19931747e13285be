// cvxpdr's window against the real plugin: a station of the stand-in voice
// host with the plugin library. The code set on the panel reaches the
// station's record, the aircraft model reaches the panel, and a query's
// answer is shown with its alarm.
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/radio_net.h"
#include "transponder/xpdr_window.h"

namespace cv::xpdr {
namespace {

TEST(XpdrNet, CodeReachesTheRecordAndTheQueryAnswerIsShown) {
  test::Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int offset = test::ReservePortOffsets(1);
  test::Station pilot(server.address, "Viper 1-1", offset, "[LOG]\nLOGLEVEL=4\n[! Default !]\nINPUT_RADIO1=999n999\n");
  ASSERT_TRUE(pilot.process->WaitForPrefix("cvhost: connected as Viper 1-1", test::kPatience)) << pilot.Story();
  test::PositionFeed feed;
  feed.Add(pilot, "SET_DCS3D: 42.000000 41.700000 9000 100");
  feed.Start();

  CLog log;
  std::vector<std::string> sounds;
  XpdrWindowOptions o;
  o.listen_port = static_cast<std::uint16_t>(kListenPort + offset);  // where the plugin sends the model
  o.plugin_port = pilot.Link();
  o.ini = pilot.dir.Path() / "Cirrovox" / "Cirrovox.ini";
  o.modules = pilot.dir.Path() / "Cirrovox" / "DCS Modules.dat";
  o.dock_socket = QString("cv-xpdr-net-%1").arg(::getpid());
  o.play = [&](const std::string& s) { sounds.push_back(s); };
  XpdrWindow window(log, o);
  window.show();
  ASSERT_TRUE(window.Listening());

  const auto click = [&](Zone zone) {
    const Rect r = ZoneRectOf(zone);
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  };
  // Normal, Mode 1 "12", Mode 3/A "1200", Mode 4 on.
  for (Zone z : {Zone::Standby, Zone::Knob1, Zone::Knob2, Zone::Knob2, Zone::Knob3, Zone::Knob4, Zone::Knob4, Zone::M4}) {
    click(z);
  }
  std::string own;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    own = test::Info(pilot, "Viper 1-1");
    return own.find("Pilot (12)1200") != std::string::npos;
  }, 10000)) << own << pilot.Story();

  // The simulator names the aircraft: the plugin tells the transponder.
  pilot.Frames({"SET_MODEL: Ka-50"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.Core().Module() == "Ka-50"; }, 5000)) << window.Core().Module();

  // Locked on an aircraft the net does not know, of an unknown country.
  pilot.Frames({"SET_LCKON: 42.100000 41.800000 3000 00FF UN 1234"});
  click(Zone::Query);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.Core().State().reply == "-- 1234 UN"; }, 5000))
      << window.Core().State().reply << pilot.Story();
  EXPECT_EQ(sounds.back(), "UN_ALARM.wav");
}

}  // namespace
}  // namespace cv::xpdr
