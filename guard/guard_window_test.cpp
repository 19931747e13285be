// cvguard's window under the offscreen platform: a click on a zone sends
// what the core says, the manual dialog's answer is taken, datagrams of any
// length on the real socket change nothing unless they are frames, a fix is
// shown and passed on, and the faces the docs show.
#include "guard/guard_window.h"

#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "tests/support/qt_support.h"
#include "tests/support/test_support.h"

namespace cv::guard {
namespace {

using namespace std::chrono_literals;

// The radio under test listens on a free port (listen_port 0) and sends to the local `plugin`
// peer. It records every sound played and every field the manual dialog was shown with, and it
// answers the dialog with `answer`, where empty means closed.
struct Radio {
  Radio() {
    GuardWindowOptions o;
    o.listen_port = 0;
    o.plugin_port = plugin.Port();
    // These callbacks capture this, so the window refers back to this Radio object for its whole
    // life.
    o.play = [this](const std::string& s) { sounds.push_back(s); };
    o.ask_frequency = [this](const std::string& field) {
      asked.push_back(field);
      return answer;
    };
    window = std::make_unique<GuardWindow>(log, o);
    window->show();
  }
  void Click(Zone zone, Qt::MouseButton button = Qt::LeftButton) {
    const Rect r = ZoneRectOf(zone);
    QTest::mouseClick(window.get(), button, {}, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  }
  // The frames that reach the plugin's port within a short while.
  std::vector<std::string> Frames(std::size_t want) {
    // Runs at most 30 rounds, each of which processes the window's events on this thread and then
    // waits up to 50 ms for a frame. That makes about 1.5 s in the worst case, and fewer than
    // `want` frames come back when they do not arrive.
    std::vector<std::string> got;
    for (int i = 0; i < 30 && got.size() < want; ++i) {
      QCoreApplication::processEvents();
      if (auto f = plugin.Receive(50ms)) got.push_back(*f);
    }
    return got;
  }

  test::UdpPeer plugin;
  CLog log;
  std::vector<std::string> sounds, asked;
  std::optional<std::string> answer;
  std::unique_ptr<GuardWindow> window;
};

TEST(GuardWindow, ZonesAndTheManualDialogSendTheSettings) {
  Radio radio;
  ASSERT_TRUE(radio.window->Listening());
  // The first zone click sends the whole setting as three frames: radio, volume, then action.
  radio.Click(Zone::AmFm);
  EXPECT_EQ(radio.Frames(3), (std::vector<std::string>{"SET_EMRAD: 243.000F 000.000A 000.000A 000.000 0 ",
                                                       "SET_EMVOL: 075 000 000", "SET_EMACT: T__"}));
  // A right click on the knob lowers the volume field from 075 to 062.
  radio.Click(Zone::Volume, Qt::RightButton);
  EXPECT_EQ(radio.Frames(3).at(1), "SET_EMVOL: 062 000 000");

  radio.answer = "30.0249";
  radio.Click(Zone::Manual);
  EXPECT_EQ(radio.asked, std::vector<std::string>{"243.000"}) << "the field shows the frequency in MHz";
  // The typed "30.0249" goes out as 030.000.
  EXPECT_EQ(radio.Frames(3).at(0), "SET_EMRAD: 030.000F 000.000A 000.000A 000.000 0 ");
  radio.answer.reset();  // closed without "Set"
  radio.Click(Zone::Manual);
  // Closing the dialog keeps the frequency, but the settings are still sent again.
  EXPECT_EQ(radio.Frames(3).at(0), "SET_EMRAD: 030.000F 000.000A 000.000A 000.000 0 ");
  EXPECT_FALSE(radio.window->Core().State().top_mode) << "the dialog left top mode";

  radio.Click(Zone::EmerV);
  EXPECT_EQ(radio.Frames(3).at(0), "SET_EMRAD: 121.500A 000.000A 000.000A 000.000 0 ");
  // One sound for each of the five zone clicks so far.
  EXPECT_EQ(radio.sounds.size(), 5u);

  // At volume 7, one more step sends nothing and plays nothing.
  const Rect knob = ZoneRectOf(Zone::Volume);
  const QPointF at((knob.left + knob.right) / 2.0, (knob.top + knob.bottom) / 2.0);
  // Four notches up, but the volume stops at 7, so only three steps take effect. That gives 9
  // frames (three per step) and 3 more sounds.
  for (int i = 0; i < 4; ++i) {
    QWheelEvent up(at, radio.window->mapToGlobal(at), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(radio.window.get(), &up);
  }
  EXPECT_EQ(radio.window->Core().State().volume, 7);
  EXPECT_EQ(radio.Frames(9).size(), 9u) << "three steps from 4 to 7";
  EXPECT_EQ(radio.sounds.size(), 8u);
}

TEST(GuardWindow, DatagramsOfAnyLengthChangeNothingButAFixIsShownAndPassedOn) {
  Radio radio;
  test::UdpPeer sim;
  const std::uint16_t port = radio.window->LocalPort();
  // Empty, too short, out-of-range, overlong, oversized and unrelated datagrams. None of them may
  // produce a frame or a sound.
  const std::string junk[] = {"",
                              "SET_EMLLA:",
                              "SET_EMLLA: 91 0 0 0",
                              "SET_EMLLA: 42.5 41.7 " + std::string(100, '9'),
                              std::string(576, 'x'),
                              std::string(8000, '\0'),
                              "SET_TALKG: one",
                              "GET_QUERY: v1"};
  for (const std::string& j : junk) sim.SendTo(port, j);
  sim.SendTo(port, "SET_EMLLA: -0.5 5.25 300 101");
  EXPECT_EQ(radio.Frames(1), std::vector<std::string>{"SET_EMLLA: -0.5 5.25 300 101"}) << "passed on unchanged";
  // -0.5° and 5.25° are shown as degrees plus decimal minutes: 00° 30.000 south, 005° 15.000 east.
  EXPECT_EQ(radio.window->Core().State().line1, "S  00\xC2\xB0" "30.000");
  EXPECT_EQ(radio.window->Core().State().line2, "E 005\xC2\xB0" "15.000");
  sim.SendTo(port, "SET_EMLLA: -0.5 5.25 300 101");
  EXPECT_TRUE(radio.Frames(1).empty()) << "the same fix within 10 s";
  EXPECT_TRUE(radio.sounds.empty());
}

// Saves two faces: the waiting one, and one with secure voice on and a fix shown.
TEST(GuardWindow, FacesForTheDocs) {
  {
    Radio radio;
    test::SaveScreenshot(*radio.window, "cvguard-waiting");
  }
  {
    Radio radio;
    test::UdpPeer sim;
    radio.Click(Zone::Secur);
    sim.SendTo(radio.window->LocalPort(), "SET_EMLLA: 42.176320 41.680430 25 101");
    sim.SendTo(radio.window->LocalPort(), "SET_TALKG: 1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return radio.window->Core().State().line1 != kWaiting1; }, 3000));
    test::SaveScreenshot(*radio.window, "cvguard-fix");
  }
}

}  // namespace
}  // namespace cv::guard
