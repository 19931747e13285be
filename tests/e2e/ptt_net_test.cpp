// Push-to-talk from the keyboard, end to end: a key pressed on the desktop
// (a private X server, the key injected as a real key event) selects and
// keys a station's radio, and another station sees that radio transmitting
// in the record the first one publishes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/private_x_server.h"
#include "tests/support/radio_net.h"

// Last: Xlib's macros (None, Status, True...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cv::test {
namespace {

using namespace std::chrono_literals;

// Radio 1 as the other station reads it from the first one's metadata.
bool SeesRadio1(Station& viewer, const std::string& nickname, const std::string& status) {
  return SeesInRecord(viewer, nickname, "radio  1  251.000 A  " + status);
}

TEST(PushToTalk, AKeyOnTheDesktopKeysTheRadioOthersSee) {
  const std::string program = PrivateXServer::Program();
  if (program.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  PrivateXServer x(program);
  ASSERT_FALSE(x.Name().empty()) << x.Errors();
  ::setenv("DISPLAY", x.Name().c_str(), 1);  // the stations' key listeners read it

  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int base = ReservePortOffsets(2);
  // Radio 1 is selected with T; the aircraft has no push-to-talk of its own,
  // so the selector keys the radio while it is held.
  Station lead(server.address, "Viper 1-1", base,
               "[LOG]\nLOGLEVEL=5\n[! Default !]\nRADIO1=Radio 1\nINPUT_RADIO1=000k084\n");
  Station wing(server.address, "Viper 1-2", base + 100, "[LOG]\nLOGLEVEL=0\n");
  for (Station* s : {&lead, &wing}) {
    ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected as " + s->nickname, kPatience))
        << s->process->Transcript() << s->process->Errors();
  }
  lead.Frames({"SET_RADIO: 251.000A 124.500A 000.000A 000.000 0", "SET_ACTIV: RRR"});
  ASSERT_TRUE(SeesRadio1(wing, "Viper 1-1", "RC")) << lead.Log();

  ::Display* display = XOpenDisplay(x.Name().c_str());
  ASSERT_NE(display, nullptr);
  const KeyCode t = XKeysymToKeycode(display, XK_t);
  XTestFakeKeyEvent(display, t, True, CurrentTime);
  XFlush(display);
  EXPECT_TRUE(SeesRadio1(wing, "Viper 1-1", "TR")) << "T held: radio 1 transmits\n" << lead.Log();
  XTestFakeKeyEvent(display, t, False, CurrentTime);
  XFlush(display);
  // The radio has no push-to-talk of its own: it stays selected and keyed.
  EXPECT_TRUE(SeesRadio1(wing, "Viper 1-1", "TR"));
  XCloseDisplay(display);

  for (Station* s : {&lead, &wing}) {
    s->process->Send("quit");
    EXPECT_EQ(s->process->WaitExit(kPatience), 0) << s->process->Errors();
  }
  ::unsetenv("DISPLAY");
  x.Kill();
}

}  // namespace
}  // namespace cv::test
