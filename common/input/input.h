// The suite's input layer: keyboard shortcuts (CHotkey) and game-controller
// buttons and hats (CJoystickDX), both reporting to one action handler of
// the host program as (pressed, action id, source). Bindings are input
// strings kept one per action in the ini file:
//   "%03dk%03d"  keyboard: modifier and key, Windows virtual-key codes
//   "%03dj%s"    joystick: 1-based button (hats 129..147) and device name
//   anything else ("999n999") no binding.
//
// The devices stand behind small interfaces: IKeyListener (a system-wide
// key listener; X11 XInput2 raw events here) and IJoystickBackend (SDL2
// joysticks here), so tests feed the tables directly and a Windows build
// could slot its own in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log/log.h"

namespace cv::input {

inline constexpr int kSourceKeyboard = 100;
inline constexpr int kSourceJoystick = 200;

// (pressed 1/0, action id, source). Called on the key listener's thread or
// on the joystick scanner's thread: a handler must accept both.
using ActionHandler = std::function<void(int pressed, int action, int source)>;

// ---- input strings ----------------------------------------------------------------

enum class InputKind { None = 0, Joystick = 1, Keyboard = 2 };

struct InputBinding {
  InputKind kind = InputKind::None;
  int first = 0;       // keyboard: modifier; joystick: 1-based button
  int second = 0;      // keyboard: key
  std::string device;  // joystick: the device's instance name, at most 511 characters
};

// Parses an input string of any length or content; never fails (what is no
// binding is InputKind::None). The text ends at its first NUL byte; numbers
// are read as the leading digits of their three characters. Keyboard codes
// outside 0..255, joystick buttons outside 1..147 and a joystick string
// without a device name are no binding.
InputBinding ReadInput(std::string_view text);
// The strings of a binding; kNoInput for values ReadInput would refuse.
std::string KeyboardInput(int modifier, int key);                // "160k084"
std::string JoystickInput(int button, std::string_view device);  // "005jSaitek X52"
inline constexpr const char* kNoInput = "999n999";

// Virtual-key codes of the modifiers: the Windows keys and left/right
// Shift, Control, Alt.
bool IsModifierKey(int vk);

// Hat h (0..3) direction pseudo-buttons, 1-based: up 129 + 5h, right 130 + 5h,
// down 131 + 5h, left 132 + 5h.
int HatButton(int hat, int direction /*0 up, 1 right, 2 down, 3 left*/);

// ---- keyboard -----------------------------------------------------------------

class CHotkey {
 public:
  explicit CHotkey(CLog& log) : log_(log) {}

  void Initialize(int count, ActionHandler handler);
  // Out of range: "! Can not update Hotkey input. Out of range %d, max : %d", nothing changes.
  void UpdateKeyParam(int id, std::string_view name, std::uint16_t modifier, std::uint16_t key);
  void ShowKeys() const;
  void SetEnabled(bool enabled);
  // The hook procedure's work for one key event of the desktop. A key's
  // release reaches the slot its press fired even when the modifier was let
  // go or changed in between (Shift+T held, Shift released, T released).
  void OnKeyEvent(bool down, std::uint16_t vk);
  void Terminate();

  // Push-to-talk queries over slots 4..7 (radio r has selector r, PTT r + 4).
  bool IsPTTnone(int radio) const;
  bool IsUniquePTT() const;
  bool SameKey(int a, int b) const;  // same modifier and key; false when either is out of range
  int Count() const;

 private:
  struct Slot {
    int triggered = 0;
    std::uint16_t modifier = 0;
    std::uint16_t key = 0;
    std::string name;
  };
  CLog& log_;
  mutable std::mutex mutex_;  // bindings change on one thread while events arrive on another
  std::vector<Slot> slots_;
  ActionHandler handler_;
  std::uint16_t modifier_ = 0;
  bool enabled_ = true;
};

// A system-wide key listener: reports every key press and release of the
// desktop as a Windows virtual-key code, on a thread of its own.
class IKeyListener {
 public:
  virtual ~IKeyListener() = default;
  // False (with one log line) when no listening is possible here.
  virtual bool Start(std::function<void(bool down, std::uint16_t vk)> on_key) = 0;
  virtual void Stop() = 0;  // joins the thread
};
// XInput2 raw key events on the root window of `display` ($DISPLAY when
// empty). Keys are read at their base level (Shift+1 is the key "1"), and a
// key held down reports one press however long the server repeats it.
// Without an X display Start logs one line and returns false.
std::unique_ptr<IKeyListener> MakeX11KeyListener(CLog& log, std::string display = {});
// The Windows virtual-key code of an X keysym, 0 when it has none.
std::uint16_t VirtualKeyFromKeysym(unsigned long keysym);

// ---- joysticks ----------------------------------------------------------------

struct JoystickState {
  std::uint8_t buttons[128] = {};  // 0x80 pressed
  int hats[4] = {-1, -1, -1, -1};  // hundredths of degrees clockwise from up, -1 centred
};

// The game controllers of the machine.
class IJoystickBackend {
 public:
  virtual ~IJoystickBackend() = default;
  struct Device {
    std::string product;   // product name
    std::string instance;  // the name input strings use
  };
  virtual std::vector<Device> Enumerate() = 0;
  // The current state of device `index` (of the last Enumerate), or nothing
  // when it cannot be read (unplugged).
  virtual std::optional<JoystickState> Read(int index) = 0;
};
// SDL2's joystick API (instance name: the device name SDL reports).
std::unique_ptr<IJoystickBackend> MakeSdlJoystickBackend(CLog& log);

struct ButtonEntry {
  std::string action;  // action name
  std::string device;  // instance name
  int button = 0;      // 1-based, hats 129..147
};

// A hat's value (hundredths of degrees clockwise from up, negative or
// 36000 and beyond centred) as the directions it holds, one bit per
// direction: 1 up, 2 right, 4 down, 8 left. A diagonal holds both of its
// neighbours (4500: up and right); values between are taken to the nearest
// eighth of the circle.
unsigned HatDirections(int hundredths);

struct JoystickEvent {
  int device = 0;  // index in the device list
  int button = 0;  // 0-based: the pseudo-button number - 1 for hats
  bool pressed = false;
};

class CJoystickDX {
 public:
  explicit CJoystickDX(CLog& log) : log_(log) {}
  ~CJoystickDX();  // Terminate()

  // Enumerates the devices; false (logged) when the backend has none to offer.
  bool Initialize(std::unique_ptr<IJoystickBackend> backend, ActionHandler handler);
  void AddButton(int id, ButtonEntry entry);
  bool RemoveButton(int id);
  void DeleteDB();
  void ShowButtons() const;

  // One device's event since the last look, or nothing: the first button
  // whose state differs from what was last reported, else the first hat
  // direction (a release before a press). Only the reported change is taken
  // as known, so changes that arrive together come out one per look and none
  // is lost: a hat rolled from up to right reports up released, then right
  // pressed.
  std::optional<JoystickEvent> GetButtonEventByPointer(int device);
  // One scan: the first device with an event, looked up in the DB and
  // reported to the handler.
  void ScanOnce();
  // The 20 ms scanner thread. StopScanner joins it (called from the action
  // handler, on the scanner thread itself, it only asks it to stop).
  void StartScanner();
  void StopScanner();
  void Terminate();

  bool IsInButtonDB(int button, std::string_view device) const;
  bool JoyBtncmp(int a, int b) const;  // both actions on the same button number
  bool IsPTTnone(int radio) const;
  bool IsUniquePTT() const;
  std::vector<IJoystickBackend::Device> Devices() const;

 private:
  CLog& log_;
  std::unique_ptr<IJoystickBackend> backend_;
  ActionHandler handler_;
  mutable std::mutex mutex_;
  // What the handler has been told of one device: pressed buttons, held
  // hat directions (HatDirections bits).
  struct Known {
    bool buttons[128] = {};
    unsigned hats[4] = {};
  };
  std::optional<JoystickEvent> EventOf(int device);  // mutex_ held
  int LookUp(int button, const std::string& device) const;  // mutex_ held; -1 none

  std::vector<IJoystickBackend::Device> devices_;
  std::vector<Known> known_;
  std::vector<std::pair<int, ButtonEntry>> db_;
  std::jthread scanner_;
};

// The host's binding sequence for one action: a joystick string binds the
// button and clears the key, a keyboard string the reverse, anything else
// clears both.
void LoadInput(CHotkey& keys, CJoystickDX& joysticks, int id, std::string_view action_name,
               std::string_view text);

}  // namespace cv::input
