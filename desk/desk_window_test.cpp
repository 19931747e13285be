// The desk's window under the offscreen platform: a click on a cell opens
// its dialog, a change in it sends the frames; a click on the peer panel
// declares a line; a ringing line blinks. Screenshots for the docs.
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

#include "common/ini/ini.h"
#include "desk/desk_test_support.h"
#include "desk/desk_window.h"
#include "tests/support/qt_support.h"
#include "tests/support/test_support.h"

namespace cv::desk {
namespace {

using test_support::Drain;
using test_support::FakeListener;

TEST(DeskWindowTest, ACellClickOpensItsDialogAndAChangeSendsTheFrames) {
  test::TempDir dir("desk-window");
  test::WriteFile(dir.Path() / "Cirrovox.ini",
                  "[ATC_SYSTEM]\nDISPLAY=2 3\nLOCATION=50 60 950 460\n[ATC_RADIO_KEYS]\nRADIO_01=000k084\n");
  test::WriteFile(dir.Path() / "Default.atc",
                  "[ATC_RADIO]\nNAME_01=TOWER\nFREQUENCY_01=124.000A\nNAME_02=GROUND\nFREQUENCY_02=121.900A\n"
                  "NAME_03=APPROACH\nFREQUENCY_03=251.000A\nLISTENING_03=1\nSECURED_03=2\nNAME_04=INTERCOM\n"
                  "FREQUENCY_04=925.000F\nNAME_05=ATIS\nFREQUENCY_05=127.400A\n"
                  "[P2P]\nPEER01_NAME=KUTAISI TWR\nPEER01_LOCAL=1\nPEER02_NAME=BATUMI APP\n");
  test_support::StartedDesk desk(dir.Path() / "Cirrovox.ini");
  ASSERT_TRUE(desk.Start());
  auto& [airfields, log, clock, plugin, core] = desk;
  Drain(plugin);
  DeskWindow window(core, dir.Path());
  window.SetDesktop(dir.Path() / "proc", "");  // no copies running, no X11 desktop
  window.show();
  EXPECT_EQ(window.geometry(), QRect(50, 60, 900, 400)) << "the rectangle kept in the ini file";
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QTest::mouseClick(window.Grid(), Qt::LeftButton, {}, window.Grid()->CellRect(1).center());
  ASSERT_NE(window.OpenDialog(), nullptr) << "the second cell's dialog";
  window.OpenDialog()->frequency->setText("118.110");
  window.OpenDialog()->accept();
  const auto frames = Drain(plugin);
  EXPECT_EQ(frames, (std::vector<std::string>{"SET_ARATC: RRRRRR_______  ", "SET_SECID: 1 -1", "SET_SECID: 2 -1",
                                              "SET_SECID: 3 2", "SET_RATC1: 124.000A 118.100A 251.000A ",
                                              "SET_COUPL: 000.000 000.000 000.000 000.000"}));
  EXPECT_EQ(core.Model().Radio(1).freq, "118.100");

  // The guard radio's dialog cannot change its frequency.
  QTest::mouseClick(window.Grid(), Qt::LeftButton, {}, window.Grid()->CellRect(5).center());
  ASSERT_NE(window.OpenDialog(), nullptr);
  EXPECT_FALSE(window.OpenDialog()->frequency->isEnabled());
  window.OpenDialog()->reject();
  EXPECT_TRUE(Drain(plugin).empty());

  // The peer panel: a click on line 3's box declares it local.
  QTest::mouseClick(window.Peers(), Qt::LeftButton, {}, window.Peers()->BoxRect(3).center());
  EXPECT_EQ(plugin.Receive(), "SET_P2PID: 3 1 ");
  // A bearing and a ringing line, for the pictures.
  plugin.SendTo(core.Port(), "SET_HEADG: 1 275");
  plugin.SendTo(core.Port(), "SET_P2PRG: 1 2 ");
  ASSERT_TRUE(test::WaitFor([&] { return core.Peers().RingingLine() == 1; }));
  ASSERT_TRUE(test::WaitFor([&] { return core.Model().BearingAt(0, clock.TickMs(), 2000).has_value(); }));
  window.Grid()->repaint();
  window.Peers()->repaint();
  test::SaveScreenshot(window, "cvdesk-desk");
  test::SaveScreenshot(*window.Peers(), "cvdesk-peers");
  // Ringing blinks: lit now, dark a third of a second later.
  const QImage lit = window.Peers()->grab().toImage();
  clock.SetTick(clock.TickMs() + 333);
  const QImage dark = window.Peers()->grab().toImage();
  const QPoint at = window.Peers()->ButtonRect(1).center() - QPoint(40, 0);
  EXPECT_NE(lit.pixel(at), dark.pixel(at));
  // A press on the ringing local line picks it up.
  QTest::mouseClick(window.Peers(), Qt::LeftButton, {}, window.Peers()->ButtonRect(1).center());
  EXPECT_EQ(plugin.Receive(), "SET_P2PHD: 1 2 ");

  // A missing program: a clear message, nothing started.
  EXPECT_EQ(window.Launch("scanner", ""), "Cannot start scanner: no program is set (key SCANNER_PATH of ATC_SYSTEM)");
  EXPECT_EQ(window.Launch("cvvoiced", "/nonexistent/cvvoiced"), "Cannot start cvvoiced: /nonexistent/cvvoiced is missing");
  // A copy started by someone else: found, not started again; without a
  // desktop the user is told so.
  std::filesystem::create_directories(dir.Path() / "proc" / "4242");
  std::filesystem::create_symlink("/opt/cv/cvvoiced", dir.Path() / "proc" / "4242" / "exe");
  EXPECT_EQ(window.Launch("cvvoiced", "/nonexistent/cvvoiced"),
            "cvvoiced is already running (process 4242). Without an X11 desktop its window cannot be brought forward.");

  // Radio 1's key, pressed on the listener's thread: the press is queued to
  // the window's thread, so nothing is sent before its loop runs.
  auto listener = std::make_unique<FakeListener>();
  auto on_key = listener->on_key;
  ASSERT_EQ(window.StartKeys(std::move(listener), nullptr), 1);
  std::thread([&] { (*on_key)(true, 84); }).join();
  EXPECT_EQ(plugin.Receive(std::chrono::milliseconds(100)), std::nullopt) << "not from the listener's thread";
  ASSERT_TRUE(test::WaitFor([&] {
    QCoreApplication::processEvents();
    return core.Model().Keyed(0);
  }));
  EXPECT_EQ(plugin.Receive(), "SET_ARATC: TRRRRR_______  ");
  window.close();
  EXPECT_FALSE(*on_key) << "closing the window stops the keys";
  EXPECT_EQ(ini::ReadString(dir.Path() / "Cirrovox.ini", "ATC_SYSTEM", "LOCATION", ""), "50 60 950 460");
}

}  // namespace
}  // namespace cv::desk
