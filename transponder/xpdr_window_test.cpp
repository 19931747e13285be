// cvxpdr's window under the offscreen platform: a click on a zone sends
// what the core says, a reply on the real socket shows, the window follows
// the radio panel's messages on a real local socket, and the faces the docs
// show.
#include "transponder/xpdr_window.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "tests/support/qt_support.h"
#include "tests/support/test_support.h"

namespace cv::xpdr {
namespace {

using namespace std::chrono_literals;

// A window talking to a UDP peer that stands for the plugin, with its own
// ini files and the sounds it plays written down.
struct Panel {
  // Builds a window over a fresh temp dir holding both ini files (empty unless given), listening
  // on port 0 so the system picks the port that LocalPort later reports, sending to the UdpPeer's
  // port, and looking for the dock on a name unique to this process and this Panel. `play` appends
  // each sound name to `sounds` instead of playing it. The members it uses are declared before
  // `window`, so they already exist when the body runs.
  explicit Panel(const std::string& ini_text = "", const std::string& modules_text = "", int scale = 1)
      : dir("xpdr-window") {
    test::WriteFile(dir.Path() / "Cirrovox.ini", ini_text);
    test::WriteFile(dir.Path() / "DCS Modules.dat", modules_text);
    XpdrWindowOptions o;
    o.settings.scale = scale;
    o.listen_port = 0;
    o.plugin_port = plugin.Port();
    o.ini = dir.Path() / "Cirrovox.ini";
    o.modules = dir.Path() / "DCS Modules.dat";
    o.dock_socket = dock_name;
    o.play = [this](const std::string& s) { sounds.push_back(s); };
    window = std::make_unique<XpdrWindow>(log, o);
    window->show();
  }
  // Midpoint of the zone's rectangle after scaling it by the core's own scale, so clicks still hit
  // the right zone on an enlarged face; for example, a rectangle from 10 to 30 across gives x =
  // 20.
  QPoint Centre(Zone zone) const {
    const Rect r = ZoneRectOf(zone).Scaled(window->Core().Scale());
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  void Click(Zone zone, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(window.get(), button, {}, Centre(zone));
  }
  // The next frame with this keyword that reaches the plugin's port.
  std::optional<std::string> Next(std::string_view keyword) {
    // At most 20 rounds, each processing queued Qt events (which lets the window send) and then
    // waiting up to 100 ms for a datagram, so about two seconds in all. A frame that does not
    // start with the keyword is dropped and the wait goes on; `rfind(keyword, 0) == 0` is the
    // prefix test.
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      auto f = plugin.Receive(100ms);
      if (f && f->rfind(keyword, 0) == 0) return f;
    }
    return std::nullopt;
  }

  test::TempDir dir;
  test::UdpPeer plugin;
  QString dock_name = QString("cv-xpdr-test-%1-%2").arg(::getpid()).arg(reinterpret_cast<quintptr>(this));
  CLog log;
  std::vector<std::string> sounds;
  // Declared last, so it is destroyed first, before the peer, the dir and the log it was built
  // with.
  std::unique_ptr<XpdrWindow> window;
};

TEST(XpdrWindow, ClicksAndWheelOnZonesSendWhatTheCoreSays) {
  Panel panel;
  ASSERT_TRUE(panel.window->Listening());
  struct Step {
    Zone zone;
    Qt::MouseButton button;
    const char* frame;
  };
  // Each click's expected frame is compared in full, but only its first nine characters
  // ("SET_TRNSP" or "GET_QUERY") are used to pick it out of the traffic. The steps run in order,
  // and each depends on the state the previous one left.
  const Step steps[] = {
      {Zone::Standby, Qt::LeftButton, "SET_TRNSP: N0000000"},
      {Zone::Knob2, Qt::RightButton, "SET_TRNSP: N0300000"},  // 0 - 1 wraps to 3
      {Zone::Knob3, Qt::LeftButton, "SET_TRNSP: N0310000"},
      {Zone::Emer, Qt::LeftButton, "SET_TRNSP: N0377000"},
      {Zone::Ident, Qt::LeftButton, "SET_TRNSP: I0377000"},
      {Zone::M4, Qt::LeftButton, "SET_TRNSP: I0377001"},
      {Zone::Emer, Qt::LeftButton, "SET_TRNSP: I0310001"},
      {Zone::Query, Qt::LeftButton, "GET_QUERY: v1"},
  };
  for (const Step& s : steps) {
    panel.Click(s.zone, s.button);
    EXPECT_EQ(panel.Next(std::string_view(s.frame).substr(0, 9)), s.frame);
  }
  // One sound for each click, including the query.
  EXPECT_EQ(panel.sounds.size(), std::size(steps));

  // An angle delta of 120 on the vertical axis is one wheel notch upwards, delivered over Knob6's
  // centre.
  QWheelEvent up(QPointF(panel.Centre(Zone::Knob6)), QPointF(panel.window->mapToGlobal(panel.Centre(Zone::Knob6))),
                 {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QApplication::sendEvent(panel.window.get(), &up);
  EXPECT_EQ(panel.Next("SET_TRNSP"), "SET_TRNSP: I0310011");
  EXPECT_EQ(panel.window->Core().State().mode3a, "1001");
}

// The junk (empty, no fields, a bad field, 119 characters, 2000 NUL bytes, one field too many)
// goes out before the valid reply. Since the reply is then awaited on the same socket, any change
// or sound the junk caused would show by then.
TEST(XpdrWindow, RepliesOnItsSocketShowWithTheirAlarmAndJunkChangesNothing) {
  Panel panel;
  test::UdpPeer plugin;
  const std::uint16_t port = panel.window->LocalPort();
  const std::string junk[] = {"", "SET_SQWQY:", "SET_SQWQY: 12 3456 xx", std::string(119, 'S'), std::string(2000, '\0'),
                              "SET_SQWQY: 12 3456 EN 7"};
  for (const std::string& j : junk) plugin.SendTo(port, j);
  plugin.SendTo(port, "SET_SQWQY: 12 3456 EN");
  // Waits up to three seconds for the reply to leave its initial "-- ---- --" text.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel.window->Core().State().reply != "-- ---- --"; }, 3000));
  EXPECT_EQ(panel.window->Core().State().reply, "IN VALI D*");
  EXPECT_EQ(panel.sounds, std::vector<std::string>{"EN_ALARM.wav"}) << "the junk before it played nothing";
}

TEST(XpdrWindow, FollowsTheRadioPanelOnTheLocalSocket) {
  Panel panel;
  // The server is created after the window, so the window's first attempts to connect to the dock
  // find nothing. removeServer clears any name left behind by an earlier run before listen.
  QLocalServer server;
  QLocalServer::removeServer(panel.dock_name);
  ASSERT_TRUE(server.listen(panel.dock_name)) << server.errorString().toStdString();
  std::string message = "not five numbers";
  // Each connection is sent whatever `message` holds at that moment and then closed, so
  // reassigning `message` changes what the next poll reads. The socket deletes itself once it is
  // disconnected.
  QObject::connect(&server, &QLocalServer::newConnection, [&] {
    QLocalSocket* s = server.nextPendingConnection();
    s->write(message.data(), static_cast<qint64>(message.size()));
    s->flush();
    s->disconnectFromServer();
    QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
  });
  const QPoint start = panel.window->pos();
  // Gives the window time to connect and read the malformed message before checking that neither
  // its link nor its position changed.
  QTest::qWait(700);
  EXPECT_FALSE(panel.window->Core().Linked()) << "a message that is no numbers is refused";
  EXPECT_EQ(panel.window->pos(), start);

  // With these five numbers, the window is expected at the first number across and the third down.
  message = panel::FormatDockMessage({300, 400, 508, 1, 0});
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel.window->pos() == QPoint(300, 508); }, 3000))
      << panel.window->pos().x() << "," << panel.window->pos().y();
  EXPECT_TRUE(panel.window->Core().Linked());

  message = panel::FormatDockMessage({320, 400, 530, 1, 0});
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel.window->pos() == QPoint(320, 530); }, 3000)) << "it moved again";

  // Changing the last two numbers is expected to turn top mode off and to minimise the window.
  message = panel::FormatDockMessage({320, 400, 530, 0, 1});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !panel.window->Core().TopMode(); }, 3000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel.window->isMinimized(); }, 3000)) << "minimised with the panel";
}

TEST(XpdrWindow, FacesForTheDocs) {
  {
    // Each face is built in its own block, so each Panel and its sockets are gone before the next
    // one is made.
    Panel panel;
    panel.Click(Zone::Standby);
    for (int i = 0; i < 2; ++i) panel.Click(Zone::Knob3);
    panel.Click(Zone::Knob4);
    panel.Click(Zone::M4);
    test::UdpPeer plugin;
    plugin.SendTo(panel.window->LocalPort(), "SET_SQWQY: 12 2100 FR");
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.window->Core().State().reply == "12 2100 FR"; }, 3000));
    // At scale 1 the normal face is 130 by 108.
    EXPECT_EQ(panel.window->size(), QSize(130, 108));
    test::SaveScreenshot(*panel.window, "cvxpdr-normal");
  }
  {
    // The ER_SYSTEM setting together with scale 2 doubles the face. The Ident click then lands at
    // the doubled zone's centre, which the mode switching to 'I' confirms.
    Panel panel("[ER_SYSTEM]\nTRANSPONDER_ENLARGED=1\n", "", 2);
    panel.Click(Zone::Standby);
    panel.Click(Zone::Ident);
    EXPECT_EQ(panel.window->size(), QSize(260, 216));
    EXPECT_EQ(panel.window->Core().State().mode, 'I') << "the zones doubled with the face";
    test::SaveScreenshot(*panel.window, "cvxpdr-enlarged");
  }
  {
    // The module's entry in DCS Modules.dat marks it query-only; after SET_MODEL names that
    // module, the face is expected to shrink to 130 by 44.
    Panel panel("[Ka-50]\nINPUT_RADIO1=999n999\n", "[Ka-50]\nQUERY_ONLY=1\n");
    test::UdpPeer plugin;
    plugin.SendTo(panel.window->LocalPort(), "SET_MODEL: Ka-50");
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.window->size() == QSize(130, 44); }, 3000));
    plugin.SendTo(panel.window->LocalPort(), "SET_SQWQY: -- 1234 UN");
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.window->Core().State().reply == "-- 1234 UN"; }, 3000));
    test::SaveScreenshot(*panel.window, "cvxpdr-query-only");
  }
}

}  // namespace
}  // namespace cv::xpdr
