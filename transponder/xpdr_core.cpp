/*
 * Holds the transponder panel's state and turns every event into an Effects value: clicks, wheel
 * turns, input actions, plugin datagrams, dock messages, ticks and module changes. Each Effects
 * lists frames to send, sounds to play, and a window action plus repaint, reload, resize or quit
 * flags, which the caller carries out. The helpers read the ini settings and map panel coordinates
 * to zones. saved_code_ keeps the code that EMER restores, and top_mode_ together with the dock
 * fields decides whether the panel docks or stays on top.
 */
#include "transponder/xpdr_core.h"

#include <algorithm>
#include <cstdlib>

namespace cv::xpdr {
namespace {

constexpr std::string_view kReplyChars = "01234567IN -89ABCDEFUNRTS";
// A datagram of 11 bytes or fewer has no payload, and After returns an empty view.
constexpr std::size_t kPrefix = 11;  // "SET_XXXXX: "
// With the 11-byte prefix, this leaves at most 10 characters of reply text.
constexpr std::size_t kMaxReplyFrame = 21;
constexpr std::size_t kMaxModuleName = 511;

struct Alarm {
  std::string_view result;
  const char* sound;
};
constexpr std::array<Alarm, 3> kAlarms{{
    {"EN", "EN_ALARM.wav"},
    {"FR", "FR_ALARM.wav"},
    {"UN", "UN_ALARM.wav"},
}};
constexpr const char* kEnemyText = "IN VALI D*";

std::string_view After(std::string_view frame) { return frame.size() > kPrefix ? frame.substr(kPrefix) : std::string_view{}; }

}  // namespace

Zone ZoneAt(int x, int y, int scale) {
  // Rects are scaled to the window's size before the test, and the first zone in kZones that
  // contains the point wins.
  for (const ZoneRect& z : kZones) {
    if (z.rect.Scaled(scale).Contains(x, y)) return z.zone;
  }
  return Zone::None;
}

Rect ZoneRectOf(Zone zone) {
  for (const ZoneRect& z : kZones) {
    if (z.zone == zone) return z.rect;
  }
  return {};
}

char StepDigit(char digit, bool up, char top) {
  // A digit outside '0'..top is treated as '0' first. With top '3', up from '3' gives '0', down
  // from '0' gives '3', and 'x' stepped up gives '1'.
  if (digit < '0' || digit > top) digit = '0';
  if (up) return digit == top ? '0' : static_cast<char>(digit + 1);
  return digit == '0' ? top : static_cast<char>(digit - 1);
}

std::string SetTrnspFrame(const TransponderState& s) {
  // With mode 'N', mode1 "73", mode3a "1200" and m4 '0', the frame is "SET_TRNSP: N7312000".
  std::string frame = "SET_TRNSP: ";
  frame += s.mode;
  frame += s.mode1;
  frame += s.mode3a;
  frame += s.m4;
  return frame;
}

ModuleSettings ReadModuleSettings(std::string_view module, const ini::IniFile& ini,
                                  const ini::IniFile& modules) {
  ModuleSettings out;
  out.section = (module.empty() || module.front() == '!') ? std::string(kDefaultModule) : std::string(module);
  if (ini.GetString(out.section, "INPUT_RADIO1", "NONE") == "NONE") out.section = kDefaultModule;
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    out.inputs[i] = ini.GetString(out.section, kInputs[i].second, "999n999");
  }
  // At most 3 characters of the key are kept, matching SetKey.
  out.key = ini.GetString("SECURE", "TRNSPDRKEY", "000").substr(0, 3);
  out.query_only = modules.GetString(out.section, "QUERY_ONLY", "0") != "0";
  return out;
}

XpdrSettings ReadXpdrSettings(const ini::IniFile& ini) {
  XpdrSettings s;
  s.plugin_ip = ini.GetString("ER_SYSTEM", "PLUGINTS3CV_IP", "127.0.0.1").substr(0, 15);
  s.focus = ini.GetString("ER_SYSTEM", "FOCUS", "DCS");
  s.font = ini.GetString("ER_SYSTEM", "FONT", "Arial");
  const std::string position = ini.GetString("ER_SYSTEM", "TRANSPONDER_POSITION", "200 200");
  const std::size_t blank = position.find(' ');
  s.x = ini::ToInt(position);
  // The stored y is shifted by kPanelHeight here, and PositionValue subtracts it again, so a saved
  // position reads back unchanged.
  s.y = (blank == std::string::npos ? 0 : ini::ToInt(std::string_view(position).substr(blank + 1))) + kPanelHeight;
  // ENLARGED 0..3 becomes a scale of 1..4, the same range the Transponder constructor clamps to.
  s.scale = std::clamp(ini.GetInt("ER_SYSTEM", "TRANSPONDER_ENLARGED", 0), 0, 3) + 1;
  s.log_level = std::clamp(ini.GetInt("LOG", "LOGLEVEL", 0), 0, 9);
  return s;
}

std::string PositionValue(int x, int y) {
  return std::to_string(x) + " " + std::to_string(y - kPanelHeight);
}

Transponder::Transponder(int scale) : scale_(std::clamp(scale, 1, 4)) { saved_code_ = state_.mode3a; }

bool Transponder::PanelPresent(std::uint64_t now_ms) const {
  // If the clock reads earlier than the last dock message, the dock counts as absent.
  return last_dock_ms_ && now_ms >= *last_dock_ms_ && now_ms - *last_dock_ms_ <= kDockPresentMs;
}

void Transponder::SetKey(std::string_view key) { state_.key = std::string(key.substr(0, 3)); }

Effects Transponder::Changed(std::string sound) const {
  Effects e;
  e.frames.push_back(SetTrnspFrame(state_));
  e.sounds.push_back(std::move(sound));
  e.repaint = true;
  return e;
}

Effects Transponder::KnobStep(Zone zone, bool up) {
  // This relies on Knob1..Knob6 having consecutive values. Knob 0 is mode1's first digit (0..7),
  // knob 1 its second (0..3), and knobs 2..5 are mode3a's four octal digits.
  const int knob = static_cast<int>(zone) - static_cast<int>(Zone::Knob1);  // 0..5
  if (knob < 2) {
    char& d = state_.mode1[static_cast<std::size_t>(knob)];
    d = StepDigit(d, up, knob == 0 ? '7' : '3');
  } else {
    char& d = state_.mode3a[static_cast<std::size_t>(knob - 2)];
    d = StepDigit(d, up, '7');
  }
  saved_code_ = state_.mode3a;
  return Changed();
}

Effects Transponder::ToggleIdent() {
  // Only normal and ident swap; standby ('-') is left unchanged.
  if (state_.mode == 'N') {
    state_.mode = 'I';
  } else if (state_.mode == 'I') {
    state_.mode = 'N';
  }
  return Changed();
}

Effects Transponder::Query() const {
  Effects e;
  e.frames.push_back(kQueryFrame);
  e.sounds.push_back(kClickSound);
  return e;
}

Effects Transponder::ZoneAction(Zone zone) {
  switch (zone) {
    case Zone::Knob1:
    case Zone::Knob2:
    case Zone::Knob3:
    case Zone::Knob4:
    case Zone::Knob5:
    case Zone::Knob6:
      return KnobStep(zone, true);
    case Zone::Query:
      return Query();
    case Zone::Emer:
      state_.mode3a = state_.mode3a == "7700" ? saved_code_ : "7700";
      return Changed();
    case Zone::Standby:
      // Standby switches to normal, and both normal and ident switch to standby.
      state_.mode = state_.mode == '-' ? 'N' : '-';
      return Changed();
    case Zone::Ident:
      return ToggleIdent();
    case Zone::M4:
      state_.m4 = state_.m4 == '1' ? '0' : '1';
      return Changed();
    case Zone::Minimise: {
      top_mode_ = false;
      Effects e;
      e.sounds.push_back(kClickSound);
      e.window = WindowAction::Minimise;
      e.repaint = true;
      return e;
    }
    case Zone::Close: {
      Effects e;
      e.sounds.push_back(kClickSound);
      e.quit = true;
      return e;
    }
    case Zone::None:
      break;
  }
  return {};
}

Effects Transponder::ToggleTopByMouse() {
  top_mode_ = !top_mode_;
  Effects e;
  e.window = top_mode_ ? WindowAction::None : WindowAction::Desktop;
  e.repaint = true;
  return e;
}

Effects Transponder::Click(int x, int y, Press press) {
  // The middle button works anywhere. The right button only steps a knob down, and does nothing
  // elsewhere.
  if (press == Press::Middle) return ToggleTopByMouse();
  const Zone zone = ZoneAt(x, y, scale_);
  if (zone >= Zone::Knob1 && zone <= Zone::Knob6) return KnobStep(zone, press == Press::Left);
  if (press != Press::Left) return {};
  return ZoneAction(zone);
}

Effects Transponder::Wheel(int x, int y, int steps) {
  const Zone zone = ZoneAt(x, y, scale_);
  Effects all;
  if (zone < Zone::Knob1 || zone > Zone::Knob6 || steps == 0) return all;
  // steps = -20 gives 8 down steps, hence 8 frames and 8 sounds.
  const int n = std::min(std::abs(steps), 8);  // one notch is one step; a flung wheel is bounded
  for (int i = 0; i < n; ++i) {
    Effects e = KnobStep(zone, steps > 0);
    all.frames.insert(all.frames.end(), e.frames.begin(), e.frames.end());
    all.sounds.insert(all.sounds.end(), e.sounds.begin(), e.sounds.end());
  }
  all.repaint = true;
  return all;
}

Effects Transponder::Action(int pressed, int id) {
  // Releases (pressed == 0) are ignored, so each key press acts once.
  if (!pressed) return {};
  Effects e;
  switch (static_cast<InputAction>(id)) {
    case InputAction::TopHide:
      // While the dock is linked, its messages decide top_mode_, and this action only re-applies
      // the current window state.
      if (!linked_) top_mode_ = !top_mode_;
      e.sounds.push_back(kClickSound);
      e.window = top_mode_ ? WindowAction::RestoreAndFocus : WindowAction::Minimise;
      break;
    case InputAction::Query:
      e = Query();
      break;
    case InputAction::Ident:
      e = ToggleIdent();
      e.frames.clear();  // sent once, below, as after every input action
      break;
    default:
      return {};
  }
  // Every accepted action ends with the current SET_TRNSP frame; after Query, it follows the query
  // frame.
  e.frames.push_back(SetTrnspFrame(state_));
  e.repaint = true;
  return e;
}

Effects Transponder::OnDatagram(std::string_view bytes, std::string* refusal) {
  const auto refuse = [&](const char* why) {
    if (refusal) *refusal = why;
    return Effects{};
  };
  if (bytes.size() < kMinDatagram || bytes.size() > kMaxDatagram) return refuse("datagram of a wrong length");
  const std::string_view keyword = bytes.substr(0, 9);
  if (keyword == "SET_SQWQY") {
    if (bytes.size() > kMaxReplyFrame) return refuse("reply longer than 21 characters");
    std::string text(After(bytes));
    if (text.empty()) return refuse("empty reply");
    if (text.find_first_not_of(kReplyChars) != std::string::npos) return refuse("foreign character in the reply");
    Effects e;
    // A 10-character reply carries its result in the last two characters. "EN", "FR" and "UN" each
    // play their alarm, and "EN" also shows kEnemyText.
    if (text.size() == 10) {
      const std::string_view result = std::string_view(text).substr(8);
      for (const Alarm& a : kAlarms) {
        if (result == a.result) e.sounds.push_back(a.sound);
      }
      if (result == "EN") text = kEnemyText;
    }
    state_.reply = text;
    e.repaint = true;
    return e;
  }
  if (keyword == "SET_MODEL") {
    std::string name(After(bytes).substr(0, kMaxModuleName));
    if (name.find('\0') != std::string::npos) return refuse("NUL byte in the module name");
    // A repeated module name causes no reload.
    if (name == module_) return {};
    module_ = std::move(name);
    Effects e;
    e.reload = true;
    return e;
  }
  return refuse("unknown keyword");
}

Effects Transponder::OnDockMessage(std::string_view bytes, std::uint64_t now_ms, std::string* refusal) {
  if (bytes.size() > kDockReadMax) {
    if (refusal) *refusal = "message longer than 23 bytes";
    return {};
  }
  const std::optional<panel::DockMessage> m = panel::ParseDockMessage(bytes);
  if (!m) {
    if (refusal) *refusal = "message is not five integers";
    return {};
  }
  dock_x_ = m->panel_x;
  dock_y_ = m->dock_y;
  linked_ = true;
  last_dock_ms_ = now_ms;
  const int was_minimised = last_minimised_;
  last_minimised_ = m->minimised;
  Effects e;
  const bool shown = m->shown != 0;
  // If shown already matches, only the timestamp, position and minimised flag are recorded. A
  // window action is sent only when the minimised flag changed.
  if (shown == top_mode_) return e;
  top_mode_ = shown;
  if (m->minimised != was_minimised) {
    e.window = m->minimised ? WindowAction::Minimise : WindowAction::Show;
  }
  e.repaint = true;
  return e;
}

Effects Transponder::Tick() const {
  Effects e;
  // Sends the current state again, with no sound or repaint.
  e.frames.push_back(SetTrnspFrame(state_));
  return e;
}

Effects Transponder::KeepTop(std::uint64_t now_ms) const {
  Effects e;
  // In top mode, the panel docks while the dock has been heard within kDockPresentMs, and
  // otherwise stays on top by itself.
  if (top_mode_) e.window = PanelPresent(now_ms) ? WindowAction::Dock : WindowAction::KeepOnTop;
  return e;
}

Effects Transponder::ApplyModule(const ModuleSettings& settings) {
  SetKey(settings.key);
  Effects e;
  e.resize = true;  // every selection sizes the window, the first one included
  query_only_ = settings.query_only;
  e.repaint = true;
  return e;
}

}  // namespace cv::xpdr
