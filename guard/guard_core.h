// cvguard's core: the emergency radio with no window. Its state (frequency,
// modulation, secure voice, volume, the display's lines), its clickable
// zones, what a click, a wheel step, the manual entry, the input action and a
// frame from UDP do, the frames it sends to the plugin, and the timers'
// work, with the time handed in.
//
// Everything runs on one thread (the window's); the front funnels the UDP
// socket, the timers and the input layer into it. Each call answers an
// Effects value: the frames to send (in order), the sounds, the window's work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::ini {
class IniFile;
}

namespace cv::guard {

inline constexpr int kPanelWidth = 130;
inline constexpr int kPanelHeight = 132;
inline constexpr std::uint16_t kListenPort = 10603;
inline constexpr std::uint16_t kPluginPort = 10602;
inline constexpr std::size_t kMinDatagram = 11;
inline constexpr std::size_t kMaxDatagram = 119;
inline constexpr std::size_t kMaxPositionFrame = 512;
// A fix older than this is lost: the display waits for the satellites again.
inline constexpr std::uint64_t kFixLifetimeMs = 10000;

inline constexpr int kGuardUhfKhz = 243000;
inline constexpr int kGuardVhfKhz = 121500;
inline constexpr int kMinKhz = 20000;
inline constexpr int kMaxKhz = 399975;
inline constexpr int kStepKhz = 25;
inline constexpr int kMaxVolume = 7;

inline constexpr const char* kWaiting1 = "WAITING FOR";
inline constexpr const char* kWaiting2 = "SAT SYNCHRO";
inline constexpr const char* kClickSound = "button.wav";

struct GuardState {
  int min_khz = kMinKhz;
  int max_khz = kMaxKhz;
  int freq_khz = kGuardUhfKhz;
  char modulation = 'A';  // 'A' AM, 'F' FM
  bool talk = true;       // the reception pulse is shown
  bool secure = false;
  int volume = 5;         // 0..7
  std::string line1 = kWaiting1;
  std::string line2 = kWaiting2;
  bool top_mode = true;
};

enum class Zone { None, EmerU, EmerV, Secur, AmFm, Volume, Manual, Minimise, Close };

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool Contains(int x, int y) const { return left < x && x < right && top < y && y < bottom; }
};

// Tried in this order; the first hit wins.
inline constexpr std::array<std::pair<Zone, Rect>, 8> kZones{{
    {Zone::EmerU, {44, 88, 88, 110}},
    {Zone::EmerV, {88, 88, 132, 110}},
    {Zone::Secur, {88, 110, 132, 132}},
    {Zone::AmFm, {44, 110, 88, 132}},
    {Zone::Volume, {0, 44, 22, 66}},
    {Zone::Manual, {0, 110, 44, 132}},
    {Zone::Minimise, {88, 0, 110, 22}},
    {Zone::Close, {110, 0, 132, 22}},
}};
Zone ZoneAt(int x, int y);
Rect ZoneRectOf(Zone zone);

// The display's text area and the parts the timers repaint.
inline constexpr Rect kDisplayText{38, 29, 121, 95};
inline constexpr Rect kDisplayArea{1, 27, 121, 88};
inline constexpr Rect kTalkArea{1, 55, 55, 77};

// "DDD.DDD" of a frequency in kHz: 243000 "243.000", 30000 "030.000".
std::string FrequencyText(int khz);
// The manual entry: at most 8 characters read as MHz, times 1000, truncated
// to a multiple of 25 kHz; outside min..max (or no number) gives the minimum.
int ManualFrequencyKhz(std::string_view text, int min_khz = kMinKhz, int max_khz = kMaxKhz);
// The field's text when the dialog opens: "%3.3f" of the frequency in MHz.
std::string ManualFieldText(int khz);
// The display's lines of a position in decimal degrees, truncated:
// "N  42°30.000" and "E 041°42.000" (the degree sign in UTF-8).
std::pair<std::string, std::string> PositionLines(double lat_deg, double lon_deg);
// The third line: "@ 243.000 AS" ("%c %s %c%c").
std::string Line3(const GuardState& s);
// "SET_EMRAD", "SET_EMVOL", "SET_EMACT", in that order.
std::vector<std::string> StatusFrames(const GuardState& s);
// (volume + 1) x 12.5, truncated: 0..7 give 12 .. 100.
int VolumePercent(int volume);

// The program's keys of the ini file.
struct GuardSettings {
  std::string plugin_ip = "127.0.0.1";     // [EMERRADIO] PLUGINTS3CV_IP
  std::string focus = "DCS";               // [ER_SYSTEM] FOCUS
  std::string top_hide_input = "999n999";  // ["! default !"] INPUT_TOP_HIDE
  int log_level = 0;                       // [LOG] LOGLEVEL
};
GuardSettings ReadGuardSettings(const ini::IniFile& ini);

enum class Press { Left, Right, Middle };

enum class WindowAction {
  None,
  Minimise,         // leave top mode: minimise
  Show,             // enter top mode: show
  RestoreAndFocus,  // enter top mode by the input: restore, focus the simulator window
  Desktop,          // leave top mode by the middle button: topmost, restore, take the focus
  KeepOnTop,        // the 500 ms keeping: topmost, the simulator window focused
  ManualDialog,     // open the manual frequency dialog
};

struct Effects {
  std::vector<std::string> frames;  // to the plugin, in order
  std::vector<std::string> sounds;
  std::vector<std::string> log;     // lines for the log
  WindowAction window = WindowAction::None;
  bool repaint = false;
  bool quit = false;
  bool forward_position = false;  // frames[0] is the position passed on: tell PositionForwarded
};

class Guard {
 public:
  const GuardState& State() const { return state_; }
  // The last position frame taken (empty while waiting for a fix).
  const std::string& LastPosition() const { return last_position_; }

  Effects Click(int x, int y, Press press);
  Effects Wheel(int x, int y, int steps);
  // The manual dialog closed: "Set" with the field's text, or closed any
  // other way (nothing), which changes nothing but still reports the settings.
  Effects ManualSet(std::optional<std::string_view> text);
  // The TOP_HIDE input (id 0); a release does nothing.
  Effects Action(int pressed, int id);
  // One datagram from UDP 10603: "SET_TALKG" and "SET_EMLLA"; anything else
  // is dropped, with the reason in `refusal`.
  Effects OnDatagram(std::string_view bytes, std::uint64_t now_ms, std::string* refusal = nullptr);
  // The plugin took the forwarded position (or not): remember when.
  void PositionForwarded(bool sent, std::uint64_t now_ms);
  // The 5555 ms timer: a fix older than 10 s is lost, then the status frames.
  Effects StatusTick(std::uint64_t now_ms);
  // The 500 ms timer: the reception pulse goes out; in top mode the window stays on top.
  Effects PulseTick();

 private:
  Effects Changed() const;  // status frames, click, repaint
  Effects ZoneAction(Zone zone, Press press);
  Effects VolumeStep(int delta);

  GuardState state_;
  std::string last_position_;
  std::uint64_t last_forward_ms_ = 0;
};

}  // namespace cv::guard
