// The desk's push-to-talk keys and the programs its buttons start: the
// letters the plugin is told, the key texts, keys read by the input layer
// (fake devices) to the frames sent, running copies found under a /proc
// folder, and a running copy's window brought forward on a private X server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desk/desk_core.h"
#include "desk/desk_keys.h"
#include "desk/desk_programs.h"
#include "desk/desk_test_support.h"
#include "panel/desktop_focus.h"
#include "tests/support/child_process.h"
#include "tests/support/private_x_server.h"
#include "tests/support/test_support.h"

namespace cv::desk {
namespace {

using namespace std::chrono_literals;

// ---- what the plugin is told ------------------------------------------------------

TEST(DeskTalkKeys, LetterAndFrameTable) {
  const struct {
    const char* what;
    bool on, transmit_switch, listen_only;
    bool key;          // the radio's key state after the event
    char letter;       // then told to the plugin
    bool frame;        // whether the key event sent "SET_ARATC"
  } cases[] = {
      {"key pressed on a receiving radio", true, false, false, true, 'T', true},
      {"key released", true, false, false, false, 'R', false},  // released from 'R': nothing changes
      {"transmit switch already on: the key adds nothing", true, true, false, true, 'T', false},
      {"radio off: its key does nothing", false, false, false, true, '_', false},
      {"listen only: the key is shown, the plugin hears receive", true, false, true, true, 'R', false},
      {"listen only hides the transmit switch too", true, true, true, false, 'R', false},
  };
  // Radio 2 (index 1) of a fresh 2 by 2 grid, tuned and then switched as the case says.
  for (const auto& c : cases) {
    DeskModel m({2, 2});
    AtcRadio r;
    r.freq = "124.000";
    r.on = c.on;
    r.transmitting = c.transmit_switch;
    m.SetRadio(1, r);
    m.SetListenOnly(c.listen_only);
    // KeyRadio returns a frame only when the radio's letter changes, and that frame equals
    // ActiveFrame().
    const auto frame = m.KeyRadio(1, c.key);
    EXPECT_EQ(m.ActiveLetter(1), c.letter) << c.what;
    EXPECT_EQ(frame.has_value(), c.frame) << c.what;
    if (frame) {
      EXPECT_EQ(*frame, m.ActiveFrame()) << c.what;
    }
    EXPECT_EQ(m.Keyed(1), c.key) << c.what;
  }
}

TEST(DeskTalkKeys, ReleaseAndListenOnlyChangeTheFrameOnlyWhenTheLettersChange) {
  DeskModel m({2, 2});
  AtcRadio r;
  r.freq = "124.000";
  m.SetRadio(0, r);
  // Keying radio 1 turns its 'R' into 'T'; the three other grid radios stay 'R'.
  EXPECT_EQ(m.KeyRadio(0, true), "SET_ARATC: TRRR_________  ");
  EXPECT_EQ(m.KeyRadio(0, true), std::nullopt) << "a repeat";
  // Listen-only turns the held 'T' back to 'R', so the plugin is told.
  EXPECT_EQ(m.SetListenOnly(true), "SET_ARATC: RRRR_________  ");
  EXPECT_EQ(m.SetListenOnly(true), std::nullopt);
  EXPECT_EQ(m.KeyRadio(0, false), std::nullopt) << "listen only: already 'R'";
  // Leaving listen-only with nothing keyed and no switch on changes no letter, so nothing is sent.
  EXPECT_EQ(m.SetListenOnly(false), std::nullopt) << "no key held, no switch on: nothing to tell";
  EXPECT_EQ(m.KeyRadio(4, true), std::nullopt) << "outside the grid";
  EXPECT_EQ(m.KeyRadio(-1, true), std::nullopt);
}

TEST(DeskTalkKeys, KeyTextTable) {
  const std::vector<input::IJoystickBackend::Device> sticks{{"Stick", "Stick A"}, {"Pedals", "Pedals B"}};
  const struct {
    const char* text;
    input::InputKind kind;
    int first, second;
    const char* device;
  } cases[] = {
      {"0,0", input::InputKind::None, 0, 0, ""},
      {"1,5", input::InputKind::Joystick, 5, 0, "Stick A"},
      {"2,129", input::InputKind::Joystick, 129, 0, "Pedals B"},  // hat 0 up
      {"2,147", input::InputKind::Joystick, 147, 0, "Pedals B"},
      {"2,148", input::InputKind::None, 0, 0, ""},
      {"3,1", input::InputKind::None, 0, 0, ""},  // no third device
      {"1,0", input::InputKind::None, 0, 0, ""},
      {"-1,5", input::InputKind::None, 0, 0, ""},
      {"1, 5", input::InputKind::None, 0, 0, ""},
      {"1,5,6", input::InputKind::None, 0, 0, ""},
      {"99999999,1", input::InputKind::None, 0, 0, ""},
      {"160k084", input::InputKind::Keyboard, 160, 84, ""},
      {"005jOther", input::InputKind::Joystick, 5, 0, "Other"},
      {"999n999", input::InputKind::None, 0, 0, ""},
      {"", input::InputKind::None, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const input::InputBinding b = ParseRadioKey(c.text, sticks);
    EXPECT_EQ(b.kind, c.kind) << c.text;
    if (b.kind == input::InputKind::None) continue;
    EXPECT_EQ(b.first, c.first) << c.text;
    EXPECT_EQ(b.second, c.second) << c.text;
    EXPECT_EQ(b.device, c.device) << c.text;
  }
}

// ---- keys read by the input layer ---------------------------------------------------

class FakeSticks final : public input::IJoystickBackend {
 public:
  // The shared flag lets the test press the button from its own thread while the scanner polls.
  explicit FakeSticks(std::shared_ptr<std::atomic<bool>> pressed) : pressed_(std::move(pressed)) {}
  std::vector<Device> Enumerate() override { return {{"Stick", "Stick A"}, {"Throttle", "Throttle B"}}; }
  std::optional<input::JoystickState> Read(int index) override {
    input::JoystickState s;
    // A 0x80 in slot 2 of the second device is button 3 of device 2, which RADIO_01=2,3 binds.
    if (index == 1 && pressed_->load()) s.buttons[2] = 0x80;  // button 3 of the second device
    return s;
  }

 private:
  std::shared_ptr<std::atomic<bool>> pressed_;
};

using test_support::Drain;
using test_support::FakeListener;

// A joystick button and a keyboard key, each bound to a radio, key their
// radio through the core; the frames reach the plugin's port.
TEST(DeskTalkKeys, ButtonsAndKeysSendTheFrames) {
  test::TempDir dir("desk-keys");
  test::WriteFile(dir.Path() / "Cirrovox.ini",
                  "[ATC_SYSTEM]\nDISPLAY=2 2\n[ATC_RADIO_KEYS]\nRADIO_01=2,3\nRADIO_02=000k084\nRADIO_03=7,1\n");
  test_support::StartedDesk desk(dir.Path() / "Cirrovox.ini");
  ASSERT_TRUE(desk.Start());
  auto& [airfields, log, clock, plugin, core] = desk;
  // Drain discards the burst of frames Start sent.
  Drain(plugin);

  auto pressed = std::make_shared<std::atomic<bool>>(false);
  auto listener = std::make_unique<FakeListener>();
  // A handle kept before the listener moves into RadioKeys, so the test can play key events and
  // see whether the listener runs.
  auto on_key = listener->on_key;
  RadioKeys keys(log);
  EXPECT_EQ(keys.Start(core.Settings().radio_keys, core.Model().Count(), std::move(listener),
                       std::make_unique<FakeSticks>(pressed), [&](bool p, int radio) { core.KeyRadio(radio, p); }),
            2)
      << "radio 3's device does not exist";
  ASSERT_TRUE(*on_key) << "a keyboard key is bound: the listener runs";

  *pressed = true;
  // The scanner sees the button and radio 1 turns 'T'.
  EXPECT_EQ(plugin.Receive(), "SET_ARATC: TRRR_________  ");
  (*on_key)(true, 84);  // T
  // Key 84 keys radio 2, so both show 'T'.
  EXPECT_EQ(plugin.Receive(), "SET_ARATC: TTRR_________  ");
  *pressed = false;
  EXPECT_EQ(plugin.Receive(), "SET_ARATC: RTRR_________  ");
  (*on_key)(false, 84);
  EXPECT_EQ(plugin.Receive(), "SET_ARATC: RRRR_________  ");
  (*on_key)(true, 85);  // no radio's key
  keys.Stop();
  EXPECT_FALSE(*on_key) << "stopped";
  *pressed = true;
  // After Stop, the scanner no longer polls, so the held button sends nothing.
  EXPECT_EQ(Drain(plugin), std::vector<std::string>{}) << "nothing after the stop";
}

// ---- running copies -----------------------------------------------------------------

TEST(DeskPrograms, RunningCopiesUnderAProcFolder) {
  test::TempDir dir("desk-proc");
  const auto proc = dir.Path();
  // Builds one process folder: an optional "exe" link and a "cmdline" file.
  const auto process = [&](const char* pid, const char* exe, std::string cmdline) {
    std::filesystem::create_directories(proc / pid);
    if (exe) std::filesystem::create_symlink(exe, proc / pid / "exe");
    test::WriteFile(proc / pid / "cmdline", cmdline);
  };
  // The explicit length keeps the NUL separators that a plain literal would cut off.
  process("120", "/opt/cv/cvvoiced", std::string("cvvoiced\0--x\0", 13));
  process("7", "/usr/bin/cvvoiced (deleted)", "");                      // replaced while running
  process("300", nullptr, std::string("/home/u/cvvoiced\0-p\0", 20));  // exe unreadable
  process("301", "/opt/cv/cvvoiced-old", "cvvoiced");                  // the link decides
  process("302", "/usr/bin/python3", std::string("python3\0cvvoiced\0", 17));
  process("555", "/opt/cv/cvvoiced", "");                              // the desk itself
  process("self", "/opt/cv/cvvoiced", "");
  process("12ab", "/opt/cv/cvvoiced", "");
  // Sorted pids. Pid 7 matches despite " (deleted)". Pid 300 is found through cmdline when there
  // is no link. Pid 301's link names another program. Pid 302 only passes the name as an argument.
  // 555 is the desk's own pid, and "self" and "12ab" are not pids.
  EXPECT_EQ(RunningInstances(proc, "cvvoiced", 555), (std::vector<int>{7, 120, 300}));
  // An empty program name finds nothing, and so does a missing folder.
  EXPECT_EQ(RunningInstances(proc, "", 555), std::vector<int>{});
  EXPECT_EQ(RunningInstances(proc / "none", "cvvoiced", 555), std::vector<int>{});

  // The machine's own processes: a child is found by its program's name.
  test::ChildProcess child({"/bin/sleep", "5"});
  ASSERT_GT(child.Pid(), 0);
  // A real child is found under the machine's /proc; pid 0 excludes no one.
  const auto found = RunningInstances("/proc", "sleep", 0);
  EXPECT_NE(std::find(found.begin(), found.end(), child.Pid()), found.end());
}

TEST(DeskPrograms, PlanTable) {
  const std::string setting = "key SCANNER_PATH of ATC_SYSTEM";
  const struct {
    const char* what;
    std::string path;
    bool executable;
    std::vector<int> running;
    LaunchStep step;
    int pid;
    std::string message;
  } cases[] = {
      {"not running: started", "/opt/scan", true, {}, LaunchStep::Start, 0, ""},
      {"running: brought forward, the desk's own copy first", "/opt/scan", true, {42, 7}, LaunchStep::BringForward, 42, ""},
      {"running though the file is gone", "/opt/scan", false, {9}, LaunchStep::BringForward, 9, ""},
      {"no program set", "", false, {}, LaunchStep::Refuse, 0, "Cannot start scanner: no program is set (" + setting + ")"},
      {"missing", "/opt/scan", false, {}, LaunchStep::Refuse, 0, "Cannot start scanner: /opt/scan is missing (" + setting + ")"},
  };
  for (const auto& c : cases) {
    const LaunchPlan p = PlanLaunch("scanner", c.path, c.executable, c.running, setting);
    EXPECT_EQ(p.step, c.step) << c.what;
    EXPECT_EQ(p.pid, c.pid) << c.what;
    EXPECT_EQ(p.message, c.message) << c.what;
  }
  // An activated window needs no message; the two failures explain themselves to the user.
  EXPECT_EQ(ForwardMessage("cvvoiced", 42, Forward::Activated), "");
  EXPECT_EQ(ForwardMessage("cvvoiced", 42, Forward::NoWindow),
            "cvvoiced is already running (process 42), but its window was not found on the desktop.");
  EXPECT_EQ(ForwardMessage("cvvoiced", 42, Forward::NoDesktop),
            "cvvoiced is already running (process 42). Without an X11 desktop its window cannot be brought forward.");
}

}  // namespace
}  // namespace cv::desk

// Xlib's macros (None, Bool, Status) come after every use of those names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cv::desk {
namespace {

using namespace std::chrono_literals;

// A window of class "cvvoiced" on a private X server; the test stands in for
// the window manager (it holds the root's redirection) and sees the desk's
// activation request for that window, and none for a class not shown.
TEST(DeskPrograms, RunningCopysWindowIsBroughtForward) {
  const std::string program = test::PrivateXServer::Program();
  // Without Xvfb the test is skipped rather than failed.
  if (program.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): bringing forward is not tested";
  test::PrivateXServer server(program);
  ASSERT_FALSE(server.Name().empty()) << server.Errors();

  Display* manager = XOpenDisplay(server.Name().c_str());
  ASSERT_NE(manager, nullptr);
  // Holding SubstructureRedirect on the root makes this connection the window manager, so
  // activation requests sent to the root arrive here.
  XSelectInput(manager, DefaultRootWindow(manager), SubstructureRedirectMask | SubstructureNotifyMask);
  // The redirect must be in place before the app maps its window.
  XSync(manager, False);
  Display* app = XOpenDisplay(server.Name().c_str());
  ASSERT_NE(app, nullptr);
  const Window window = XCreateSimpleWindow(app, DefaultRootWindow(app), 0, 0, 50, 50, 0, 0, 0);
  // BringForward finds the window by this class name.
  XClassHint hint{const_cast<char*>("cvvoiced"), const_cast<char*>("Cvvoiced")};
  XSetClassHint(app, window, &hint);
  XMapWindow(app, window);
  XSync(app, False);

  CLog log;
  panel::DesktopFocus focus(log, server.Name());
  EXPECT_EQ(BringForward(focus, server.Name(), "nothing-like-it"), Forward::NoWindow);
  EXPECT_EQ(BringForward(focus, server.Name(), "cvvoiced"), Forward::Activated);
  // With no display name, NoDesktop is returned.
  EXPECT_EQ(BringForward(focus, "", "cvvoiced"), Forward::NoDesktop) << "no display: nothing is tried";

  const Atom active = XInternAtom(manager, "_NET_ACTIVE_WINDOW", False);
  std::vector<Window> asked;
  const auto until = std::chrono::steady_clock::now() + 2s;
  // Polls for up to two seconds until the first activation request arrives.
  while (std::chrono::steady_clock::now() < until && asked.empty()) {
    while (XPending(manager)) {
      XEvent e;
      XNextEvent(manager, &e);
      if (e.type == ClientMessage && e.xclient.message_type == active) asked.push_back(e.xclient.window);
    }
    std::this_thread::sleep_for(10ms);
  }
  // A further 50 ms and a final drain catch any second request, so the check can demand exactly
  // one.
  std::this_thread::sleep_for(50ms);
  while (XPending(manager)) {
    XEvent e;
    XNextEvent(manager, &e);
    if (e.type == ClientMessage && e.xclient.message_type == active) asked.push_back(e.xclient.window);
  }
  EXPECT_EQ(asked, std::vector<Window>{window}) << "one request, for that window";
  XCloseDisplay(app);
  XCloseDisplay(manager);
}

}  // namespace
}  // namespace cv::desk
