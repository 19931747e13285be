// The system-wide key listener over X11: XInput2 raw key events on the root
// window, which every key of the desktop produces whichever window has the
// focus, turned into Windows virtual-key codes.
#include "common/input/input.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bitset>
#include <future>

// Xlib's headers define macros such as None and Bool: they come last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// For the one flag that lets a connection whose server has gone be closed
// without a last round trip (see ServerGone).
#include <X11/Xlibint.h>

namespace cv::input {
namespace {

// Keysyms with a code of their own; letters, digits and F-keys are ranges
// (see VirtualKeyFromKeysym).
struct KeyPair {
  unsigned long keysym;
  std::uint16_t vk;
};
constexpr KeyPair kKeys[] = {
    // modifiers: Windows keys, left/right Shift, Control, Alt (AltGr is right Alt)
    {XK_Super_L, 91}, {XK_Super_R, 92},
    {XK_Shift_L, 160}, {XK_Shift_R, 161}, {XK_Control_L, 162}, {XK_Control_R, 163},
    {XK_Alt_L, 164}, {XK_Alt_R, 165}, {XK_ISO_Level3_Shift, 165},
    // editing and navigation
    {XK_BackSpace, 0x08}, {XK_Tab, 0x09}, {XK_ISO_Left_Tab, 0x09}, {XK_Return, 0x0D},
    {XK_Pause, 0x13}, {XK_Caps_Lock, 0x14}, {XK_Escape, 0x1B}, {XK_space, 0x20},
    {XK_Prior, 0x21}, {XK_Next, 0x22}, {XK_End, 0x23}, {XK_Home, 0x24},
    {XK_Left, 0x25}, {XK_Up, 0x26}, {XK_Right, 0x27}, {XK_Down, 0x28},
    {XK_Print, 0x2C}, {XK_Insert, 0x2D}, {XK_Delete, 0x2E}, {XK_Menu, 0x5D},
    {XK_Num_Lock, 0x90}, {XK_Scroll_Lock, 0x91},
    // numeric pad: the same code with Num Lock on or off, as the key it is
    {XK_KP_0, 0x60}, {XK_KP_Insert, 0x60}, {XK_KP_1, 0x61}, {XK_KP_End, 0x61},
    {XK_KP_2, 0x62}, {XK_KP_Down, 0x62}, {XK_KP_3, 0x63}, {XK_KP_Next, 0x63},
    {XK_KP_4, 0x64}, {XK_KP_Left, 0x64}, {XK_KP_5, 0x65}, {XK_KP_Begin, 0x65},
    {XK_KP_6, 0x66}, {XK_KP_Right, 0x66}, {XK_KP_7, 0x67}, {XK_KP_Home, 0x67},
    {XK_KP_8, 0x68}, {XK_KP_Up, 0x68}, {XK_KP_9, 0x69}, {XK_KP_Prior, 0x69},
    {XK_KP_Multiply, 0x6A}, {XK_KP_Add, 0x6B}, {XK_KP_Separator, 0x6C}, {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E}, {XK_KP_Delete, 0x6E}, {XK_KP_Divide, 0x6F}, {XK_KP_Enter, 0x0D},
    // punctuation, by the US layout's OEM codes
    {XK_semicolon, 0xBA}, {XK_equal, 0xBB}, {XK_comma, 0xBC}, {XK_minus, 0xBD},
    {XK_period, 0xBE}, {XK_slash, 0xBF}, {XK_grave, 0xC0}, {XK_bracketleft, 0xDB},
    {XK_backslash, 0xDC}, {XK_bracketright, 0xDD}, {XK_apostrophe, 0xDE}, {XK_less, 0xE2},
};

constexpr int kPollMs = 50;  // how long Stop may wait for the thread at most, roughly

// Xlib's default answer to a lost server connection is to end the process;
// a key listener inside a host program must not do that. The handler for
// I/O errors is one for the whole process: ours returns for the listeners'
// own connections (their exit handler then only marks them lost) and hands
// every other connection to the handler that was there before. The listener
// normally sees the end of a connection first (ServerGone); this covers an
// end that arrives in the middle of one of Xlib's reads.
class LostConnections {
 public:
  static LostConnections& Get() {
    static LostConnections instance;
    return instance;
  }
  void Watch(Display* d) {
    std::call_once(installed_, [this] { previous_ = XSetIOErrorHandler(&LostConnections::OnIOError); });
    std::lock_guard lock(mutex_);
    ours_.push_back(d);
  }
  void Forget(Display* d) {
    std::lock_guard lock(mutex_);
    std::erase(ours_, d);
  }

 private:
  static int OnIOError(Display* d) {
    LostConnections& self = Get();
    {
      std::lock_guard lock(self.mutex_);
      if (std::find(self.ours_.begin(), self.ours_.end(), d) != self.ours_.end()) return 0;
    }
    return self.previous_ != nullptr ? self.previous_(d) : 0;
  }

  std::once_flag installed_;
  XIOErrorHandler previous_ = nullptr;
  std::mutex mutex_;
  std::vector<Display*> ours_;
};

// True when the server has closed the connection. Seen here, before Xlib
// reads the end of the stream itself, the connection is marked as Xlib marks
// a failed one, so closing it makes no last round trip: that round trip
// would run Xlib's own failure path, which releases the display's lock
// twice.
bool ServerGone(Display* d) {
  char byte = 0;
  if (recv(ConnectionNumber(d), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return false;
  d->flags = d->flags | XlibDisplayIOError;  // Xlib declares the field volatile
  return true;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

class X11KeyListener final : public IKeyListener {
 public:
  X11KeyListener(CLog& log, std::string display) : log_(log), display_name_(std::move(display)) {}
  ~X11KeyListener() override { Stop(); }
  X11KeyListener(const X11KeyListener&) = delete;
  X11KeyListener& operator=(const X11KeyListener&) = delete;

  bool Start(std::function<void(bool down, std::uint16_t vk)> on_key) override {
    Stop();
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    // The connection is opened, used and closed on the listener's thread only.
    thread_ = std::jthread([this, on_key = std::move(on_key), ready = std::move(ready)](std::stop_token stop) mutable {
      Run(stop, on_key, ready);
    });
    if (started.get()) return true;
    thread_.join();
    return false;
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  // Xlib calls this instead of ending the process when the server goes away.
  static void OnConnectionLost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

  void Run(std::stop_token stop, const std::function<void(bool, std::uint16_t)>& on_key, std::promise<bool>& ready) {
    const char* name = display_name_.empty() ? nullptr : display_name_.c_str();
    // Forgotten only after the connection is closed: closing a lost one
    // may report the loss again.
    struct Unwatch {
      Display* d = nullptr;
      ~Unwatch() {
        if (d != nullptr) LostConnections::Get().Forget(d);
      }
    } unwatch;
    DisplayPtr display(XOpenDisplay(name));
    if (!display) {
      log_.Writef(0, "CHotkey::Listener", "! No X display (%s): no keyboard input",
                  name ? name : "DISPLAY is not set or cannot be opened");
      ready.set_value(false);
      return;
    }
    std::atomic<bool> lost{false};
    LostConnections::Get().Watch(display.get());
    unwatch.d = display.get();
    XSetIOErrorExitHandler(display.get(), &OnConnectionLost, &lost);
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display.get(), &major, &minor) != Success) {
      log_.Write("CHotkey::Listener", "! The X server has no XInput2: no keyboard input", 0);
      ready.set_value(false);
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display.get(), DefaultRootWindow(display.get()), &mask, 1);
    XSync(display.get(), False);
    log_.Writef(1, "CHotkey::Listener", "Listening to the keys of X display %s", DisplayString(display.get()));
    ready.set_value(true);

    std::bitset<256> down;  // keys held, so the server's auto-repeat reports one press
    pollfd pfd{ConnectionNumber(display.get()), POLLIN, 0};
    while (!stop.stop_requested() && !lost.load()) {
      if (ServerGone(display.get())) {
        lost = true;
        break;
      }
      while (!lost.load() && XPending(display.get()) > 0) {
        XEvent ev;
        XNextEvent(display.get(), &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display.get(), cookie)) {
          continue;
        }
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
          const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
          const bool is_down = cookie->evtype == XI_RawKeyPress;
          const int keycode = raw->detail;
          const bool repeat = keycode >= 0 && keycode < 256 && is_down && down.test(static_cast<std::size_t>(keycode));
          if (keycode >= 0 && keycode < 256) down.set(static_cast<std::size_t>(keycode), is_down);
          const KeySym sym = XkbKeycodeToKeysym(display.get(), static_cast<KeyCode>(keycode), 0, 0);
          const std::uint16_t vk = VirtualKeyFromKeysym(sym);
          if (!repeat && vk != 0) on_key(is_down, vk);
        }
        XFreeEventData(display.get(), cookie);
      }
      if (lost.load()) break;
      poll(&pfd, 1, kPollMs);
    }
    if (lost.load()) {
      log_.Write("CHotkey::Listener", "! The X display went away: no more keyboard input", 0);
    }
  }

  CLog& log_;
  std::string display_name_;
  std::jthread thread_;
};

}  // namespace

std::uint16_t VirtualKeyFromKeysym(unsigned long keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<std::uint16_t>(0x41 + (keysym - XK_a));
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<std::uint16_t>(0x41 + (keysym - XK_A));
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<std::uint16_t>(0x30 + (keysym - XK_0));
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<std::uint16_t>(0x70 + (keysym - XK_F1));
  for (const KeyPair& k : kKeys) {
    if (k.keysym == keysym) return k.vk;
  }
  return 0;
}

std::unique_ptr<IKeyListener> MakeX11KeyListener(CLog& log, std::string display) {
  return std::make_unique<X11KeyListener>(log, std::move(display));
}

}  // namespace cv::input
