/*
 * Implements the panel's rules. It parses the settings and presets files and turns plugin
 * datagrams, zone clicks, input actions and typed text into radio changes. It also builds the text
 * frames and storage keys that report the state back. Each event method returns an Effects whose
 * flags tell the caller what to send, play, redraw or open; apart from logging, the core does no
 * I/O itself. SetModule builds the radio list from the module's layout, presets and stored values,
 * so until it runs the list is empty and radio events find no radio. StorageKeys writes exactly
 * the keys that SetModule reads back.
 */
#include "panel/panel_core.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace cv::panel {
namespace {

constexpr std::string_view kSource = "CPanel";
// The characters the plugin takes in a module name, and its longest name.
constexpr std::string_view kModuleChars =
    "0123456789 .-AFS_X abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ/$+=";
// After trailing blanks are cut, OnDatagram rejects any name longer than this.
constexpr std::size_t kModuleMax = 15;
// CycleSecureGuard tries these in order and uses the first one inside the radio's range.
constexpr std::uint32_t kGuardsKhz[] = {243000, 121500};

// A whole decimal number with nothing around it but blanks.
bool ReadInt(std::string_view text, long& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Empty or blank-only text fails. from_chars rejects a leading '+', and the full-length check
  // rejects trailing garbage such as "12x".
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool InRange(const Radio& r, std::uint32_t khz) { return khz >= r.low_khz && khz <= r.high_khz; }

void ToggleModulation(Radio& r) { r.modulation = r.modulation == 'A' ? 'F' : 'A'; }

}  // namespace

// Integer division truncates: level 0 gives 12, level 5 gives 75 and level 7 gives 100.
int VolumeOfLevel(int level) { return (level + 1) * 25 / 2; }

std::string FrequencyText(std::uint32_t khz) {
  char digits[16];
  // Only the last six digits are kept, zero-padded: 121500 becomes "121.500", and a value of a
  // million or more loses its leading digits.
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(khz % 1000000));
  return std::string(digits, 3) + "." + std::string(digits + 3, 3);
}

PanelSettings ReadSettings(const ini::IniFile& ini, CLog& log) {
  constexpr std::string_view s = "ER_SYSTEM";
  PanelSettings out;
  out.log_level = ini.GetInt("LOG", "LOGLEVEL", 0);
  out.plugin_ip = ini.GetString(s, "PLUGINTS3CV_IP", out.plugin_ip);
  log.Writef(1, kSource, "Plugin IP address : %s", out.plugin_ip.c_str());
  out.focus = ini.GetString(s, "FOCUS", out.focus);
  out.font = ini.GetString(s, "FONT", out.font);
  // An empty value silently keeps the default. Anything else that is not exactly six hex digits
  // logs and keeps it: "1A2B3C" gives 0x1A2B3C, while "FFF" is refused.
  const auto colour = [&](std::string_view key, std::uint32_t def) {
    const std::string text = ini.GetString(s, key, "");
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty()) return def;
    if (text.size() != 6 || ec != std::errc() || ptr != text.data() + text.size()) {
      log.Writef(0, kSource, "! Bad colour {%s} for %.*s, taking %06X", text.c_str(), static_cast<int>(key.size()),
                 key.data(), def);
      return def;
    }
    return value;
  };
  out.active_color = colour("ACTIV_COLOR", out.active_color);
  out.idle_color = colour("IDLE_COLOR", out.idle_color);
  out.radios_file = ini.GetString(s, "RADIOSFILE", out.radios_file);
  log.Writef(1, kSource, "Default preset file : %s", out.radios_file.c_str());
  const std::string position = ini.GetString(s, "POSITION", "0 0");
  int px = 0, py = 0;
  char extra = 0;
  // The %c catches anything after the two numbers. "10 20" gives 2 conversions and is taken, "10
  // 20 x" gives 3 and falls back, and "10" alone gives 1.
  if (std::sscanf(position.c_str(), "%d %d %c", &px, &py, &extra) == 2) {
    out.x = px;
    out.y = py;
  } else {
    log.Writef(0, kSource, "! Bad position {%s}, taking 0 0", position.c_str());
  }
  log.Writef(1, kSource, "Display coordinates : x:%d , y:%d", out.x, out.y);
  out.datalink_ip = ini.GetString(s, "DATALINK_IP", out.datalink_ip);
  const std::string size = ini.GetString(s, "SIZE", "1.0");
  const double zoom = ini::ToDouble(size);
  // Both ends are inclusive, and a value that fails either comparison keeps the default 1.0.
  if (zoom >= 0.5 && zoom <= 2.0) {
    out.zoom = zoom;
  } else {
    log.Writef(0, kSource, "! Zoom {%s} outside 0.5 to 2.0, taking 1.0", size.c_str());
  }
  log.Writef(1, kSource, "Zoom : %2.2f x", out.zoom);
  return out;
}

Presets ReadPresets(const ini::IniFile& file, CLog& log) {
  Presets out;
  // Sections 1..12 and channels 01..99 are probed one by one. Missing keys are skipped without a
  // log line, so only keys that exist but are malformed get reported.
  for (int section = 1; section <= 12; ++section) {
    char name[24];
    std::snprintf(name, sizeof name, "RADIO%d", section);
    for (int channel = 1; channel <= 99; ++channel) {
      char key[24];
      std::snprintf(key, sizeof key, "CHANNEL%02d", channel);
      if (!file.HasKey(name, key)) continue;
      const std::string text = file.GetString(name, key, "");
      // Exactly six digits are required: "121500" is taken, while "121.500" and "12150" are not.
      // That also means the stoul below cannot fail.
      const bool digits = text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) {
        log.Writef(0, kSource, "! Preset %s %s {%s} is no six-digit kHz frequency: left out", name, key, text.c_str());
        continue;
      }
      // A section enters the map only once one of its channels is valid.
      out.sections[section][channel] = static_cast<std::uint32_t>(std::stoul(text));
    }
  }
  return out;
}

PanelCore::PanelCore(CLog& log) : log_(log), layout_(&GetLayout(0)) {}

bool PanelCore::SetModule(std::string_view module, const Presets& presets, const ini::IniFile& storage) {
  // Because of the empty check, the first call always sets up, even for an empty name.
  if (!module_.empty() && module == module_) return false;
  module_ = std::string(module);
  // An unknown name falls back to the default layout, while module_ keeps the name as given, so
  // repeating that unknown name returns false.
  const ModuleInfo& info = FindModule(module);
  layout_ = &GetLayout(info.layout);
  radios_.clear();
  for (const RadioDef& d : layout_->radios) {
    Radio r;
    r.low_khz = d.low_khz;
    r.high_khz = d.high_khz;
    r.tuning_kind = d.tuning_kind;
    r.mode = d.mode;
    // A zero typed_khz in the definition, as in layouts 5, 6 and 10, starts manual tuning at the
    // low end of the range.
    r.typed_khz = d.typed_khz ? d.typed_khz : d.low_khz;
    r.modulation_mark = d.modulation_switch ? 5 : 0;
    r.preset_section = d.preset_section;
    r.channel = d.preset_channel;
    r.channel_khz = d.low_khz;
    const auto sec = presets.sections.find(d.preset_section);
    if (sec != presets.sections.end()) {
      const auto ch = sec->second.find(d.preset_channel);
      // The channel frequency takes the preset only when it lies inside the radio's range. Layout
      // 10's third radio, for example, looks up RADIO6 CHANNEL11.
      if (ch != sec->second.end() && InRange(r, ch->second)) r.channel_khz = ch->second;
    }
    radios_.push_back(r);
  }
  // Keeps the transmitting index inside a possibly shorter list: going from three radios to two
  // with tx_ at 2 leaves it at 1.
  tx_ = std::min(tx_, static_cast<int>(radios_.size()) - 1);

  const int t = layout_->storage_type;
  log_.Writef(3, kSource, "Trying to read radio storage for type %d", t);
  for (std::size_t i = 0; i < radios_.size(); ++i) {
    Radio& r = radios_[i];
    const int n = static_cast<int>(i) + 1;
    // The key is the format filled with the 1-based radio number and the storage type, such as
    // SAVE_MODE_RADIO2_1. A missing key reads as "none", which ReadInt rejects.
    const auto stored = [&](const char* format, long& value) {
      char key[48];
      std::snprintf(key, sizeof key, format, n, t);
      return ReadInt(storage.GetString("ER_SYSTEM", key, "none"), value);
    };
    long v = 0;
    // Each stored value is applied only if it passes its own check, so a bad line changes only its
    // own field.
    if (stored("SAVE_FREQUENCY_RADIO%d_%d", v) && v >= 0 && InRange(r, static_cast<std::uint32_t>(v))) {
      r.typed_khz = static_cast<std::uint32_t>(v);
    }
    if (stored("SAVE_CHANNEL_RADIO%d_%d", v) && v >= 1 && v <= 99) r.channel = static_cast<int>(v);
    if (stored("SAVE_CHANNELFQ_RADIO%d_%d", v) && v >= 0 && InRange(r, static_cast<std::uint32_t>(v))) {
      r.channel_khz = static_cast<std::uint32_t>(v);
    }
    if (stored("SAVE_MODE_RADIO%d_%d", v) && (v == 1 || v == 2)) r.mode = static_cast<int>(v);
  }
  return true;
}

Effects PanelCore::OnDatagram(std::string_view datagram, std::string* new_module) {
  Effects e;
  // Anything shorter than 11 bytes cannot hold the 9-character keyword plus the two characters
  // after it, which are skipped unchecked.
  if (datagram.size() < 11 || datagram.size() > 119) {
    log_.Writef(1, kSource, "! Frame of %zu bytes dropped", datagram.size());
    return e;
  }
  log_.Writef(5, kSource, "Received frame : <%s]", EscapeLogText(datagram).c_str());
  const std::string_view keyword = datagram.substr(0, 9);
  // "SET_TALKG: 2" gives the keyword SET_TALKG and the argument "2".
  const std::string_view arg = datagram.substr(11);
  if (keyword == "SET_MODEL") {
    std::string_view name = arg;
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Only trailing blanks are cut; a leading blank stays part of the name and is checked like any
    // other character.
    if (name.empty() || name.size() > kModuleMax || name.find_first_not_of(kModuleChars) != std::string_view::npos) {
      log_.Writef(0, kSource, "! Bad module name {%s}: ignored", EscapeLogText(name).c_str());
      return e;
    }
    if (name == module_) return e;
    log_.Writef(1, kSource, "New module DCS : %.*s", static_cast<int>(name.size()), name.data());
    if (new_module) *new_module = std::string(name);
    e.flags |= fx::kNewModule | fx::kRedraw | fx::kWindow;
  } else if (keyword == "SET_TALKG") {
    long n = 0;
    // The argument is a 1-based radio number, so 3 on a two-radio layout is logged and ignored.
    if (!ReadInt(arg, n) || n < 1 || n > static_cast<long>(radios_.size())) {
      log_.Writef(4, kSource, "? Receiving radio {%s} is no radio of this panel", EscapeLogText(arg).c_str());
      return e;
    }
    // This only sets the indicator; ClearReceiving is what clears it.
    radios_[static_cast<std::size_t>(n - 1)].receiving = 1;
    e.flags |= fx::kRedraw;
  } else if (keyword == "SET_FIX3D") {
    long v = 0;
    if (!ReadInt(arg, v) || (v != 0 && v != 1)) {
      log_.Writef(1, kSource, "! Bad locked location status {%s}", EscapeLogText(arg).c_str());
      return e;
    }
    log_.Writef(3, "CommandSetLockedLocation", "Locked Location status : %ld (0=off, 1=on)", v);
    // The redraw is requested only on a real change, and no frame is sent back.
    if (stored_position_ != (v == 1)) e.flags |= fx::kRedraw;
    stored_position_ = v == 1;
  } else {
    log_.Writef(4, kSource, "? Frame not for this panel : <%s]", EscapeLogText(datagram).c_str());
  }
  return e;
}

Radio* PanelCore::TxRadio() {
  if (tx_ < 0 || tx_ >= static_cast<int>(radios_.size())) return nullptr;
  return &radios_[static_cast<std::size_t>(tx_)];
}

bool PanelCore::StepChannel(Radio& r, int direction, const Presets& presets) {
  const auto sec = presets.sections.find(r.preset_section);
  // Only presets inside the radio's range are candidates. Iterating the std::map keeps them sorted
  // by channel number.
  std::vector<std::pair<int, std::uint32_t>> usable;
  if (sec != presets.sections.end()) {
    for (const auto& [ch, khz] : sec->second) {
      if (InRange(r, khz)) usable.emplace_back(ch, khz);
    }
  }
  if (usable.empty()) {
    log_.Writef(1, kSource, "? No preset channel in range in section RADIO%d", r.preset_section);
    return false;
  }
  // The next channel up (or down) from the current one, round the list.
  auto it = std::find_if(usable.begin(), usable.end(), [&](const auto& c) { return c.first > r.channel; });
  if (direction > 0) {
    if (it == usable.end()) it = usable.begin();
  } else {
    auto below = std::find_if(usable.rbegin(), usable.rend(), [&](const auto& c) { return c.first < r.channel; });
    // std::prev(below.base()) turns the reverse iterator back into the element it points at.
    it = below == usable.rend() ? usable.end() - 1 : std::prev(below.base());
  }
  r.channel = it->first;
  r.channel_khz = it->second;
  r.mode = 2;
  r.on_guard = false;
  return true;
}

bool PanelCore::StepKhz(Radio& r, int step_khz) {
  const long next = static_cast<long>(r.typed_khz) + step_khz;
  // A step that would leave the range is refused whole rather than clamped. 399950 plus 25 returns
  // false and keeps the frequency.
  if (next < static_cast<long>(r.low_khz) || next > static_cast<long>(r.high_khz)) return false;
  r.typed_khz = static_cast<std::uint32_t>(next);
  r.mode = 1;
  r.on_guard = false;
  return true;
}

void PanelCore::CycleSecureGuard(Radio& r) {
  // plain -> secure -> guard (when the radio reaches a guard frequency) -> plain
  if (r.on_guard) {
    r.on_guard = false;
    r.typed_khz = r.before_guard_khz;
    r.mode = r.before_guard_mode;
    return;
  }
  if (!r.secure) {
    r.secure = 1;
    return;
  }
  r.secure = 0;
  // With no guard frequency in range, secure simply turns off and the cycle has two steps. A
  // 118000..152000 radio skips 243000 and lands on 121500.
  for (std::uint32_t guard : kGuardsKhz) {
    if (!InRange(r, guard)) continue;
    r.before_guard_khz = r.typed_khz;
    r.before_guard_mode = r.mode;
    r.typed_khz = guard;
    r.mode = 1;
    r.on_guard = true;
    return;
  }
}

Effects PanelCore::Click(int zone_id, int direction, const Presets& presets) {
  Effects e;
  const Zone* zone = FindZone(*layout_, zone_id);
  if (!zone) return e;
  const int count = static_cast<int>(radios_.size());
  Radio* tx = TxRadio();
  const auto radio = [&](int i) -> Radio* { return i >= 0 && i < count ? &radios_[static_cast<std::size_t>(i)] : nullptr; };
  bool changed = true;
  // Each handled click gets sound and redraw, but the send flags are added only while changed
  // stays true.
  unsigned send = fx::kSendFrequencies;

  if (zone->tune != Tune::None) {
    Radio* r = radio(zone->radio);
    // Direction 0 does nothing on a tuning zone; its sign picks up or down, and step_khz gives the
    // size.
    if (!r || direction == 0) return e;
    changed = zone->tune == Tune::Khz ? StepKhz(*r, direction * zone->step_khz) : StepChannel(*r, direction, presets);
  } else if (direction < 0) {
    return e;  // the other zones answer the left button only
  } else {
    switch (zone_id) {
      case 12:
        // Only a radio whose modulation mark is 5 may switch AM/FM here.
        if (tx && tx->modulation_mark == 5) ToggleModulation(*tx); else changed = false;
        break;
      case 13:
        shown_ = false;
        minimised_ = true;
        send = 0;
        e.flags |= fx::kWindow;
        break;
      case 14:
        if (tx) CycleSecureGuard(*tx); else changed = false;
        break;
      case 15:
        // Returns before the redraw flag is set, so quitting gets only the sound.
        e.flags |= fx::kSound | fx::kQuit;
        return e;
      case 23:
        // Flips between the first two radios; with a single radio, tx_ stays at 0.
        tx_ = tx_ == 0 && count > 1 ? 1 : 0;
        send = fx::kSendActive;
        break;
      case 24:
      case 28:
        // Zone 24 toggles radio 0 and zone 28 toggles radio 1; from then on that radio's
        // modulation is marked as switchable.
        if (Radio* r = radio(zone_id == 24 ? 0 : 1)) {
          ToggleModulation(*r);
          r->modulation_mark = 5;
        } else {
          changed = false;
        }
        break;
      case 25:
      case 26:
        if (Radio* r = radio(zone_id - 25)) r->mode = r->mode == 1 ? 2 : 1; else changed = false;
        break;
      case 33:
      case 34:
        // Zone 33 steps down and zone 34 steps up, without wrapping, capped at the third radio or
        // the last one present.
        tx_ = std::clamp(tx_ + (zone_id == 33 ? -1 : 1), 0, std::min(2, count - 1));
        send = fx::kSendActive;
        break;
      case 35:
        // Not for the first radio: with tx_ at 0, nothing changes.
        if (tx && tx_ > 0) ToggleModulation(*tx); else changed = false;
        break;
      case 36:
        if (tx) tx->secure = !tx->secure; else changed = false;
        break;
      case 37:
        // Switching to manual first means the mode change goes out with the frequencies, and the
        // dialog edits the typed frequency.
        if (!tx) return e;
        tx->mode = 1;
        e.flags |= fx::kDialog;
        e.dialog_radio = tx_;
        break;
      case 38:
      case 39:
        changed = tx && StepChannel(*tx, zone_id == 38 ? 1 : -1, presets);
        break;
      case 40:
        if (tx && tx->level < 7) ++tx->level; else changed = false;
        break;
      case 41:
        if (tx && tx->level > 0) --tx->level; else changed = false;
        break;
      case 42:
        stored_position_ = !stored_position_;
        send |= fx::kSendStoredPosition;
        break;
      case 43:
      case kZoneDialog2:
        // Zone 43 opens radio 0's dialog and zone 44 opens radio 1's. Nothing is sent until
        // TypeFrequency receives the text.
        if (!radio(zone_id - 43)) return e;
        e.flags |= fx::kDialog;
        e.dialog_radio = zone_id - 43;
        send = 0;
        break;
      case kZoneDatalink:
        datalink_ = !datalink_;
        send = fx::kSendDatalink;
        break;
      default:  // the drag area
        return e;
    }
  }
  e.flags |= fx::kSound | fx::kRedraw;
  if (changed) e.flags |= send;
  return e;
}

Effects PanelCore::OnAction(int pressed, int action, const Presets& presets) {
  Effects e;
  // Only the press counts; a release does nothing.
  if (!pressed) return e;
  if (action >= kActionRadio1 && action <= kActionRadio1 + 3) {
    if (action - kActionRadio1 >= static_cast<int>(radios_.size())) {
      log_.Writef(3, kSource, "? Radio %d is not on this panel", action - kActionRadio1 + 1);
      return e;
    }
    tx_ = action - kActionRadio1;
    e.flags |= fx::kSendActive;
  } else if (action == kActionTopHide) {
    // Replaces e with the top-mode effects; sound and redraw are still added below.
    e = ToggleTopMode(true);
  } else if (action == kActionNextChannel || action == kActionPreviousChannel) {
    Radio* tx = TxRadio();
    // The send flag comes only when a channel was found, but sound and redraw follow either way.
    if (tx && StepChannel(*tx, action == kActionNextChannel ? 1 : -1, presets)) e.flags |= fx::kSendFrequencies;
  } else if (action == kActionLockLocation) {
    stored_position_ = !stored_position_;
    e.flags |= fx::kSendStoredPosition;
  } else {
    return e;
  }
  e.flags |= fx::kSound | fx::kRedraw;
  return e;
}

Effects PanelCore::TypeFrequency(int radio, std::string_view text) {
  Effects e;
  if (radio < 0 || radio >= static_cast<int>(radios_.size())) return e;
  Radio& r = radios_[static_cast<std::size_t>(radio)];
  std::string s(text);
  char* end = nullptr;
  // strtod skips leading blanks itself, and the loop lets trailing blanks pass; any other trailing
  // character rejects the text.
  const double mhz = std::strtod(s.c_str(), &end);
  while (end && *end == ' ') ++end;
  // The 1e6 MHz cap keeps the kHz value below 1e9, which fits the uint32 cast.
  if (s.empty() || !end || *end != '\0' || !std::isfinite(mhz) || mhz < 0 || mhz > 1e6) {
    log_.Writef(1, kSource, "! Typed frequency {%s} is no number: radio %d keeps its frequency",
                EscapeLogText(text).c_str(), radio + 1);
    return e;
  }
  // kHz, rounded down to 25 kHz (a hair of tolerance so 124.025 is not 124.000)
  const auto khz = static_cast<std::uint32_t>(std::floor(mhz * 1000.0 + 1e-6)) / 25 * 25;
  // "124.030" gives 124030, and /25*25 turns that into 124025; the range check uses the rounded
  // value.
  if (!InRange(r, khz)) {
    log_.Writef(1, kSource, "! Typed frequency %s is outside %s..%s: radio %d keeps its frequency",
                FrequencyText(khz).c_str(), FrequencyText(r.low_khz).c_str(), FrequencyText(r.high_khz).c_str(),
                radio + 1);
    return e;
  }
  r.typed_khz = khz;
  r.channel_khz = khz;
  r.mode = 1;
  r.on_guard = false;
  e.flags |= fx::kSendFrequencies | fx::kSound | fx::kRedraw;
  return e;
}

Effects PanelCore::ToggleTopMode(bool minimise_on_leave) {
  // Entering top mode always clears minimised. Leaving it minimises only when minimise_on_leave is
  // true, which OnAction passes.
  shown_ = !shown_;
  if (shown_) {
    minimised_ = false;
  } else {
    minimised_ = minimise_on_leave;
  }
  return Effects{fx::kWindow | fx::kRedraw};
}

bool PanelCore::ClearReceiving() {
  bool any = false;
  for (Radio& r : radios_) {
    // The clearing below still runs for every radio after the first set one is found.
    any = any || r.receiving;
    r.receiving = 0;
  }
  return any;
}

std::string PanelCore::ActiveFrame() const {
  std::string map = "____";
  // Two radios with tx_ at 1 give "SET_ACTIV: RT__ ".
  for (std::size_t i = 0; i < radios_.size() && i < 4; ++i) map[i] = static_cast<int>(i) == tx_ ? 'T' : 'R';
  return "SET_ACTIV: " + map + " ";
}

std::vector<std::string> PanelCore::FrequencyFrames() const {
  std::vector<std::string> out;
  // Always reports three radios, padding absent ones with a zero frequency and secure off. The
  // result is eight strings: two per radio, then the volume line and the module line.
  for (int n = 1; n <= kMaxRadios; ++n) {
    if (n <= static_cast<int>(radios_.size())) {
      const Radio& r = radios_[static_cast<std::size_t>(n - 1)];
      out.push_back("SET_RADID: " + std::to_string(n) + " " + FrequencyText(r.FrequencyKhz() & 0x7FFFF) +
                    r.modulation + " ");
      out.push_back("SET_SECID: " + std::to_string(n) + (r.secure ? "  1 " : "  0 "));
    } else {
      out.push_back("SET_RADID: " + std::to_string(n) + " 000.000A ");
      out.push_back("SET_SECID: " + std::to_string(n) + "  0 ");
    }
  }
  char volumes[64];
  int v[kMaxRadios] = {};
  for (std::size_t i = 0; i < radios_.size() && i < kMaxRadios; ++i) v[i] = VolumeOfLevel(radios_[i].level);
  // Levels 5 and 7 on two radios give "SET_VOLUM: 075 100 000 0 ".
  std::snprintf(volumes, sizeof volumes, "SET_VOLUM: %03d %03d %03d 0 ", v[0], v[1], v[2]);
  out.push_back(volumes);
  out.push_back("SET_MODEL: " + module_);
  return out;
}

std::string PanelCore::StoredPositionFrame() const {
  return stored_position_ ? "SET_FIX3D: v1" : "SET_UFX3D: v1";
}

std::string PanelCore::DatalinkFrame() const { return datalink_ ? "SET_DLMOD: 1" : "SET_DLMOD: 0"; }

std::vector<std::pair<std::string, std::string>> PanelCore::StorageKeys() const {
  std::vector<std::pair<std::string, std::string>> out;
  const int t = layout_->storage_type;
  // Writes, for each radio, the four keys SetModule reads back, using the same radio number and
  // storage type.
  for (std::size_t i = 0; i < radios_.size() && i < kMaxRadios; ++i) {
    const Radio& r = radios_[i];
    const int n = static_cast<int>(i) + 1;
    const auto key = [&](const char* format) {
      char k[48];
      std::snprintf(k, sizeof k, format, n, t);
      return std::string(k);
    };
    out.emplace_back(key("SAVE_FREQUENCY_RADIO%d_%d"), std::to_string(r.typed_khz));
    out.emplace_back(key("SAVE_CHANNEL_RADIO%d_%d"), std::to_string(r.channel));
    out.emplace_back(key("SAVE_CHANNELFQ_RADIO%d_%d"), std::to_string(r.channel_khz));
    out.emplace_back(key("SAVE_MODE_RADIO%d_%d"), std::to_string(r.mode));
  }
  return out;
}

DockMessage PanelCore::Dock() const {
  // Truncates the zoomed height: layout 5 at zoom 1.5 gives 165, so the third field is y + 165.
  const int height = static_cast<int>(layout_->height * zoom_);
  return DockMessage{x_, y_, y_ + height, shown_ ? 1 : 0, minimised_ ? 1 : 0};
}

}  // namespace cv::panel
