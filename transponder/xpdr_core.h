// cvxpdr's core: the transponder control box with no window. Its state
// (mode, Mode 1 and Mode 3/A codes, Mode 4 switch, reply display), its
// clickable zones, what a click, a wheel step, an input action, a frame from
// the plugin and a message of the radio panel do, and the frames it sends.
//
// Everything here runs on one thread (the window's); the front funnels the
// UDP listener, the dock socket, the timers and the input layer into it.
// Time comes in as arguments. Each call answers an Effects value: the frames
// to send, the sounds to play and what the window must do, in that order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini/ini.h"
#include "panel/dock_message.h"

namespace cv::xpdr {

// Panel units; the window multiplies every number by the scale s
// (TRANSPONDER_ENLARGED + 1).
inline constexpr int kPanelWidth = 130;
inline constexpr int kPanelHeight = 108;
inline constexpr int kQueryOnlyHeight = 44;

inline constexpr std::uint16_t kListenPort = 10605;
inline constexpr std::uint16_t kPluginPort = 10602;
// Datagrams of these sizes are frames; others are ignored.
inline constexpr std::size_t kMinDatagram = 11;
inline constexpr std::size_t kMaxDatagram = 119;
// The radio panel's message is read up to this many bytes.
inline constexpr std::size_t kDockReadMax = 23;
// The radio panel counts as running while its messages keep coming.
inline constexpr std::uint64_t kDockPresentMs = 1000;

inline constexpr const char* kDefaultModule = "! Default !";
inline constexpr const char* kClickSound = "button.wav";

struct TransponderState {
  char mode = '-';                // '-' standby, 'N' normal, 'I' IDENT
  std::string mode1 = "00";       // first digit 0-7, second 0-3
  std::string mode3a = "0000";    // four octal digits
  std::string key = "000";        // Mode 4 key, never sent in SET_TRNSP
  char m4 = '0';                  // '1' on, '0' off
  std::string reply = "-- ---- --";
};

// The zone ids of the panel.
enum class Zone {
  None = 0,
  Query = 7,
  Standby = 8,
  Close = 9,
  Minimise = 10,
  Knob1 = 11,
  Knob2 = 12,
  Knob3 = 13,
  Knob4 = 14,
  Knob5 = 15,
  Knob6 = 16,
  Ident = 17,
  Emer = 18,
  M4 = 19,
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  Rect Scaled(int s) const { return {left * s, top * s, right * s, bottom * s}; }
  // Strictly inside, as the zones are hit.
  bool Contains(int x, int y) const { return left < x && x < right && top < y && y < bottom; }
};

struct ZoneRect {
  Zone zone;
  Rect rect;  // panel units
};

// Tried in this order; the first hit wins.
inline constexpr std::array<ZoneRect, 13> kZones{{
    {Zone::Knob1, {0, 66, 22, 88}},
    {Zone::Knob2, {22, 66, 44, 88}},
    {Zone::Knob3, {44, 66, 66, 88}},
    {Zone::Knob4, {66, 66, 88, 88}},
    {Zone::Knob5, {88, 66, 110, 88}},
    {Zone::Knob6, {110, 66, 132, 88}},
    {Zone::Query, {88, 22, 132, 44}},
    {Zone::Emer, {0, 88, 44, 110}},
    {Zone::Standby, {44, 88, 66, 110}},
    {Zone::Ident, {88, 88, 132, 110}},
    {Zone::Minimise, {88, 0, 110, 22}},
    {Zone::Close, {110, 0, 132, 22}},
    {Zone::M4, {66, 88, 88, 110}},
}};

// The zone under window pixel (x, y) at scale s, or Zone::None.
Zone ZoneAt(int x, int y, int scale);
Rect ZoneRectOf(Zone zone);  // panel units; empty for Zone::None

enum class Press { Left, Right, Middle };

// Input action ids of the transponder (bound per module).
enum class InputAction { TopHide = 0, Query = 1, Ident = 2 };
inline constexpr std::array<std::pair<const char*, const char*>, 3> kInputs{{
    {"TOP_HIDE", "INPUT_TOP_HIDE"},
    {"QUERY", "INPUT_QUERY"},
    {"IDENT", "INPUT_IDENT"},
}};

enum class WindowAction {
  None,
  Minimise,         // drop the topmost state and minimise
  RestoreAndFocus,  // restore (topmost) and give the focus to the simulator window
  Desktop,          // topmost, restore and take the focus itself
  Show,             // show again (the radio panel was restored)
  Dock,             // restore, topmost, at (DockX, DockY) under the radio panel
  KeepOnTop,        // topmost where it is, the focus back to the simulator window
};

struct Effects {
  std::vector<std::string> frames;  // to the plugin, in order
  std::vector<std::string> sounds;  // file names, in order
  WindowAction window = WindowAction::None;
  bool repaint = false;
  bool resize = false;     // the window's size changed (query-only or not)
  bool reload = false;     // the module changed: load its settings
  bool quit = false;
};

// What a module's section gives the transponder.
struct ModuleSettings {
  std::string section;                 // the section read ("! Default !" when the module has none)
  std::array<std::string, 3> inputs;   // input strings, by InputAction
  std::string key = "000";             // Mode 4 key
  bool query_only = false;
};

// Reads a module's settings from snapshots of the ini file and of
// "DCS Modules.dat". A name beginning with '!' is the default section; a
// section without "INPUT_RADIO1" falls back to the default section.
ModuleSettings ReadModuleSettings(std::string_view module, const ini::IniFile& ini,
                                  const ini::IniFile& modules);

// The program's own keys of the ini file ([ER_SYSTEM]).
struct XpdrSettings {
  std::string plugin_ip = "127.0.0.1";  // at most 15 characters
  std::string focus = "DCS";            // window class of the simulator
  std::string font = "Arial";           // face of the reply display
  int x = 200, y = 200 + kPanelHeight;  // TRANSPONDER_POSITION, y + 108
  int scale = 1;                        // TRANSPONDER_ENLARGED + 1
  int log_level = 0;
};
XpdrSettings ReadXpdrSettings(const ini::IniFile& ini);
// "%d %d": the value a drag writes for the window's top-left corner. The key
// is read with 108 added to y, so y is written 108 less: a window opens again
// where it was left, instead of 108 pixels lower at each start.
std::string PositionValue(int x, int y);

// The next digit of a knob: `up` adds one, else subtracts one, wrapping in 0..top.
char StepDigit(char digit, bool up, char top);

// "SET_TRNSP: %c%s%s%c": mode, Mode 1, Mode 3/A, M4.
std::string SetTrnspFrame(const TransponderState& s);
inline constexpr const char* kQueryFrame = "GET_QUERY: v1";

class Transponder {
 public:
  explicit Transponder(int scale = 1);

  const TransponderState& State() const { return state_; }
  const std::string& SavedCode() const { return saved_code_; }
  const std::string& Module() const { return module_; }
  int Scale() const { return scale_; }
  bool QueryOnly() const { return query_only_; }
  bool TopMode() const { return top_mode_; }
  bool Linked() const { return linked_; }
  // Window size in pixels.
  int Width() const { return kPanelWidth * scale_; }
  int Height() const { return (query_only_ ? kQueryOnlyHeight : kPanelHeight) * scale_; }
  // Where the radio panel last asked the transponder to stand.
  int DockX() const { return dock_x_; }
  int DockY() const { return dock_y_; }
  // The radio panel is running: its last message is recent.
  bool PanelPresent(std::uint64_t now_ms) const;

  // A press on window pixel (x, y).
  Effects Click(int x, int y, Press press);
  // Wheel steps over (x, y): positive up, negative down.
  Effects Wheel(int x, int y, int steps);
  // An input action of the input layer (a release does nothing).
  Effects Action(int pressed, int id);
  // One datagram from UDP: "SET_SQWQY" and "SET_MODEL"; anything else is
  // dropped. `refusal` (when given) gets why a frame was dropped.
  Effects OnDatagram(std::string_view bytes, std::string* refusal = nullptr);
  // One message of the radio panel, as read from the dock socket.
  // A refused message leaves everything as it was (the reason in `refusal`).
  Effects OnDockMessage(std::string_view bytes, std::uint64_t now_ms, std::string* refusal = nullptr);
  // The 2000 ms timer: the settings again.
  Effects Tick() const;
  // The 500 ms timer: in top mode, stand under the radio panel while it
  // runs, else stay on top where the window is.
  Effects KeepTop(std::uint64_t now_ms) const;
  // Settings of the current module (after ReadModuleSettings).
  Effects ApplyModule(const ModuleSettings& settings);
  void SetKey(std::string_view key);

 private:
  Effects Changed(std::string sound = kClickSound) const;  // send, repaint, click
  Effects KnobStep(Zone zone, bool up);
  Effects ZoneAction(Zone zone);
  Effects ToggleIdent();
  Effects Query() const;
  Effects ToggleTopByMouse();

  TransponderState state_;
  std::string saved_code_;
  std::string module_ = kDefaultModule;
  int scale_ = 1;
  bool query_only_ = false;
  bool top_mode_ = true;
  bool linked_ = false;
  int dock_x_ = 0, dock_y_ = 0;
  int last_minimised_ = 0;
  std::optional<std::uint64_t> last_dock_ms_;
};

}  // namespace cv::xpdr
