// The panel's window under the offscreen platform: a click on a zone does
// what the core says and the frames leave; a module from the plugin brings
// its layout; the dock socket answers with the panel's position; a drag
// moves the window and saves it. Each layout's picture goes into the docs.
#include <QInputDialog>
#include <QLocalSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "panel/panel_window.h"
#include "tests/support/port_offsets.h"
#include "tests/support/qt_support.h"
#include "tests/support/test_support.h"

namespace cv::panel {
namespace {

using namespace std::chrono_literals;

struct WindowFixture : ::testing::Test {
  CLog log;
  cv::test::TempDir dir{"panel-window"};
  cv::test::FakeClock clock;
  int offset = cv::test::ReservePortOffsets();
  cv::test::UdpPeer plugin{static_cast<std::uint16_t>(10602 + offset)};
  std::unique_ptr<PanelRuntime> runtime;
  std::unique_ptr<PanelWindow> window;

  void Start(const std::string& ini, const QString& socket = {}) {
    cv::test::WriteFile(dir.Path() / "Cirrovox.ini", ini);
    cv::test::WriteFile(dir.Path() / "defaultradio.ini", "[RADIO5]\nCHANNEL01=251000\nCHANNEL02=030000\n");
    runtime = std::make_unique<PanelRuntime>(log, clock, RuntimeOptions{dir.Path(), dir.Path(), offset, false});
    ASSERT_TRUE(runtime->Start());
    window = std::make_unique<PanelWindow>(*runtime, log, socket);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    if (runtime) runtime->Stop();
  }
  // Lets queued changes reach the window until `done` holds.
  template <class F>
  bool Until(F done) {
    return cv::test::WaitFor([&] {
      QCoreApplication::processEvents();
      return done();
    });
  }
  void ClickZone(int zone, Qt::MouseButton button = Qt::LeftButton) {
    const QPoint at = window->ZoneCentre(zone);
    ASSERT_NE(at, QPoint(-1, -1)) << "no zone " << zone;
    QTest::mouseClick(window.get(), button, Qt::NoModifier, at);
    QCoreApplication::processEvents();
  }
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    while (auto f = plugin.Receive(150ms)) out.push_back(*f);
    return out;
  }
};

constexpr double kZoom = 1.5;

TEST_F(WindowFixture, ClicksOnZonesTuneAndSelectAndEveryLayoutIsPictured) {
  Start("[ER_SYSTEM]\nSIZE=" + std::to_string(kZoom) + "\n");
  struct Case {
    const char* module;
    const char* picture;
  } layouts[] = {{"JTAC-NATO", "cvpanel-jtac"}, {"F-15C", "cvpanel-f15c"}, {"MiG-29S", "cvpanel-mig29"},
                 {"Su-27", "cvpanel-su27"}};
  cv::test::UdpPeer from_plugin;
  for (const auto& c : layouts) {
    SCOPED_TRACE(c.module);
    from_plugin.SendTo(runtime->Port(), std::string("SET_MODEL: ") + c.module);
    const Layout& l = GetLayout(FindModule(c.module).layout);
    ASSERT_TRUE(Until([&] { return window->size() == QSize(int(l.width * kZoom), int(l.height * kZoom)); }))
        << window->size().width() << "x" << window->size().height();
    // The transmitting radio's level goes up one step: the plugin hears of it at once.
    const int level = runtime->View().radios[0].level;
    ClickZone(40);
    EXPECT_EQ(runtime->View().radios[0].level, level + 1);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 8u);  // three radio and secure pairs, the volumes, the module
    ASSERT_EQ(level, 5);
    EXPECT_EQ(frames[6].substr(0, 14), "SET_VOLUM: 087");  // level 6
    EXPECT_EQ(frames[7], std::string("SET_MODEL: ") + c.module);
    cv::test::SaveScreenshot(*window, c.picture);
  }
}

TEST_F(WindowFixture, KnobsTurnBothWaysAndTheDialogTypesAFrequency) {
  Start("[ER_SYSTEM]\nSIZE=1.0\n");
  cv::test::UdpPeer from_plugin;
  from_plugin.SendTo(runtime->Port(), "SET_MODEL: F-15C");
  ASSERT_TRUE(Until([&] { return runtime->View().layout == 0 && window->height() == 198; }));
  ClickZone(2);                    // radio 1, +1 MHz
  ClickZone(3, Qt::RightButton);   // -25 kHz
  EXPECT_EQ(runtime->View().radios[0].FrequencyKhz(), 225975u);
  const QPoint knob = window->ZoneCentre(6);  // radio 2, 1 MHz
  QWheelEvent up(knob, window->mapToGlobal(knob), {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(window.get(), &up);
  EXPECT_EQ(runtime->View().radios[1].FrequencyKhz(), 119000u);
  Frames();

  // Radio 2's window opens the dialog; 124.010 becomes 124.000.
  ClickZone(kZoneDialog2);
  ASSERT_TRUE(Until([&] { return window->Dialog() != nullptr; }));
  window->Dialog()->setTextValue("124.010");
  window->Dialog()->accept();
  EXPECT_EQ(runtime->View().radios[1].FrequencyKhz(), 124000u);
  const auto frames = Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[2], "SET_RADID: 2 124.000A ");
}

TEST_F(WindowFixture, DockSocketAnswersWithThePositionAndADragMovesIt) {
  const QString name = QString::fromStdString(DockSocketName(offset) + "-test");
  Start("[ER_SYSTEM]\nPOSITION=30 40\n", name);
  const auto read = [&]() -> std::optional<DockMessage> {
    QLocalSocket s;
    s.connectToServer(name);
    if (!s.waitForConnected(1000)) return std::nullopt;
    QByteArray bytes;
    Until([&] {
      bytes += s.readAll();
      return s.state() == QLocalSocket::UnconnectedState || (bytes.endsWith(" ") && bytes.count(" ") == 5);
    });
    return ParseDockMessage(bytes.left(23).toStdString());
  };
  EXPECT_EQ(read(), (DockMessage{30, 40, 40 + 125, 1, 0}));  // JTAC-NATO: 125 high, in top mode

  // Drag by the title strip 25 pixels right and 10 down.
  const QPoint grip = window->ZoneCentre(kZoneDrag);
  const QPoint start = window->pos();
  QMouseEvent press(QEvent::MouseButtonPress, grip, window->mapToGlobal(grip), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(window.get(), &press);
  const QPoint to = grip + QPoint(25, 10);
  QMouseEvent move(QEvent::MouseMove, to, window->mapToGlobal(grip) + QPoint(25, 10), Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(window.get(), &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, window->mapToGlobal(grip) + QPoint(25, 10), Qt::LeftButton,
                      Qt::NoButton, {});
  QApplication::sendEvent(window.get(), &release);
  const QPoint moved = start + QPoint(25, 10);
  EXPECT_EQ(window->pos(), moved);
  EXPECT_EQ(ini::ReadString(dir.Path() / "Cirrovox.ini", "ER_SYSTEM", "POSITION", ""),
            std::to_string(moved.x()) + " " + std::to_string(moved.y()));
  const auto after = read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->panel_x, moved.x());
  EXPECT_EQ(after->dock_y, moved.y() + 125);

  // Minimise (zone 13): the message tells the transponder.
  ClickZone(13);
  EXPECT_EQ(read(), (DockMessage{moved.x(), moved.y(), moved.y() + 125, 0, 1}));
}

}  // namespace
}  // namespace cv::panel
