/*
 * Runs the emergency radio panel without its window: Guard holds a GuardState, the last position
 * frame taken and the time it was last forwarded. A click goes through ZoneAt to ZoneAction,
 * changes the state, and Changed then answers with the three status frames, a click sound and a
 * repaint. A datagram either lights the reception pulse (SET_TALKG) or sets the two display lines
 * and is passed on (SET_EMLLA). The front must then report the send through PositionForwarded,
 * because StatusTick drops a fix whose last successful forward is older than kFixLifetimeMs.
 * Dropping the fix also clears last_position_, so the same frame is forwarded again once it is
 * lost.
 */
#include "guard/guard_core.h"

#include "common/ini/ini.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace cv::guard {
namespace {

constexpr std::size_t kPrefix = 11;  // "SET_XXXXX: "
constexpr std::size_t kManualChars = 8;
constexpr const char* kDegree = "\xC2\xB0";

// A frame of 11 bytes or fewer has no payload and gives an empty view.
std::string_view After(std::string_view frame) {
  return frame.size() > kPrefix ? frame.substr(kPrefix) : std::string_view{};
}

// A whole token as a finite decimal number.
std::optional<double> Number(std::string_view token) {
  // The whole token must be consumed, so "42.5x" is refused; "nan" and "inf" parse but fail the
  // isfinite test.
  if (token.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Only ' ' separates, and runs of blanks collapse: "  a  b " gives {"a", "b"}.
std::vector<std::string_view> Tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Degrees, whole minutes and thousandths of a minute of |v|, truncated (a
// hair added against the binary representation: 0.7 * 60 is 41.99999...).
std::string Sexagesimal(double v, const char* degrees_format) {
  // E.g. 42.03 gives 2521800 thousandths: 42 degrees, 1800 left, that is 01 minute and 800
  // thousandths, shown as "01.800".
  const auto thousandths = static_cast<long long>(std::floor(std::fabs(v) * 60000.0 + 1e-6));
  char text[32];
  // The format carries the leading blanks and the width: "  %02d" for latitude, " %03d" for
  // longitude.
  std::snprintf(text, sizeof text, degrees_format, static_cast<int>(thousandths / 60000));
  std::string out = text;
  std::snprintf(text, sizeof text, "%s%02d.%03d", kDegree, static_cast<int>(thousandths % 60000 / 1000),
                static_cast<int>(thousandths % 1000));
  return out + text;
}

}  // namespace

GuardSettings ReadGuardSettings(const ini::IniFile& ini) {
  GuardSettings s;
  s.plugin_ip = ini.GetString("EMERRADIO", "PLUGINTS3CV_IP", "127.0.0.1").substr(0, 15);
  s.focus = ini.GetString("ER_SYSTEM", "FOCUS", "DCS");
  s.top_hide_input = ini.GetString("! default !", "INPUT_TOP_HIDE", "999n999");
  // Log levels outside 0..9 are clamped, so 12 becomes 9.
  s.log_level = std::clamp(ini.GetInt("LOG", "LOGLEVEL", 0), 0, 9);
  return s;
}

Zone ZoneAt(int x, int y) {
  // Contains excludes the edges, so a point on a border between two zones hits neither; outside
  // every zone gives None.
  for (const auto& [zone, rect] : kZones) {
    if (rect.Contains(x, y)) return zone;
  }
  return Zone::None;
}

Rect ZoneRectOf(Zone zone) {
  for (const auto& [z, rect] : kZones) {
    if (z == zone) return rect;
  }
  // None, or any zone not in the table, gives an all-zero rect.
  return {};
}

std::string FrequencyText(int khz) {
  char text[16];
  // The thousands are taken modulo 1000, so 30000 gives "030.000".
  std::snprintf(text, sizeof text, "%03d.%03d", (khz / 1000) % 1000, khz % 1000);
  return text;
}

int ManualFrequencyKhz(std::string_view text, int min_khz, int max_khz) {
  // Only the first 8 characters are read: "251.0009999" is read as "251.0009", which gives 251000.
  const std::string field(text.substr(0, kManualChars));
  const double mhz = std::atof(field.c_str());
  // The extra 25 kHz above the maximum lets "399.99" through (399990 kHz) so that truncation can
  // bring it down to 399975; "400" also passes here, but its 400000 is then above the maximum and
  // gives the minimum.
  if (!std::isfinite(mhz) || mhz * 1000.0 < min_khz || mhz * 1000.0 > max_khz + kStepKhz) return min_khz;
  // A hair against the representation: 243.025 * 1000 is 243024.99999...
  int khz = static_cast<int>(std::floor(mhz * 1000.0 + 1e-6));
  // Truncates to the step: 121510 becomes 121500.
  khz -= khz % kStepKhz;
  return khz < min_khz || khz > max_khz ? min_khz : khz;
}

std::string ManualFieldText(int khz) {
  char text[32];
  // E.g. 121500 gives "121.500".
  std::snprintf(text, sizeof text, "%3.3f", khz / 1000.0);
  return text;
}

std::pair<std::string, std::string> PositionLines(double lat_deg, double lon_deg) {
  // Zero counts as north and east; the sign only picks the letter, since Sexagesimal works on the
  // absolute value.
  return {std::string(lat_deg >= 0 ? "N" : "S") + Sexagesimal(lat_deg, "  %02d"),
          std::string(lon_deg >= 0 ? "E" : "W") + Sexagesimal(lon_deg, " %03d")};
}

std::string Line3(const GuardState& s) {
  char text[32];
  // '@' while the reception pulse is shown, then the frequency, the modulation and 'S' when
  // secure.
  std::snprintf(text, sizeof text, "%c %s %c%c", s.talk ? '@' : ' ', FrequencyText(s.freq_khz).c_str(),
                s.modulation, s.secure ? 'S' : ' ');
  return text;
}

// E.g. volume 5 gives 6 x 12.5 = 75; volume 0 gives 12.5, truncated to 12.
int VolumePercent(int volume) { return static_cast<int>((volume + 1) * 12.5); }

std::vector<std::string> StatusFrames(const GuardState& s) {
  const std::string f = FrequencyText(s.freq_khz);
  char text[96];
  // The fourth field repeats the frequency only in secure voice; otherwise it is "000.000".
  std::snprintf(text, sizeof text, "SET_EMRAD: %s%c 000.000A 000.000A %s 0 ", f.c_str(), s.modulation,
                s.secure ? f.c_str() : "000.000");
  std::vector<std::string> frames{text};
  std::snprintf(text, sizeof text, "SET_EMVOL: %03d 000 000", VolumePercent(s.volume));
  frames.emplace_back(text);
  frames.emplace_back("SET_EMACT: T__");
  return frames;
}

// The caller changes state_ first; this only reports it.
Effects Guard::Changed() const {
  Effects e;
  e.frames = StatusFrames(state_);
  e.sounds.push_back(kClickSound);
  e.repaint = true;
  return e;
}

Effects Guard::VolumeStep(int delta) {
  const int volume = state_.volume + delta;
  // Stepping past 0 or 7 changes nothing and gives empty Effects, with no frame and no sound.
  if (volume < 0 || volume > kMaxVolume) return {};
  state_.volume = volume;
  return Changed();
}

Effects Guard::ZoneAction(Zone zone, Press press) {
  // The knob takes both buttons: left raises, right lowers. The middle button never gets here,
  // because Click takes it first.
  if (zone == Zone::Volume) return VolumeStep(press == Press::Left ? 1 : -1);
  if (press != Press::Left) return {};
  switch (zone) {
    case Zone::EmerU:
    case Zone::EmerV:
      // Either guard button also returns to AM and clears secure voice.
      state_.freq_khz = zone == Zone::EmerU ? kGuardUhfKhz : kGuardVhfKhz;
      state_.modulation = 'A';
      state_.secure = false;
      return Changed();
    case Zone::Secur:
      state_.secure = !state_.secure;
      return Changed();
    case Zone::AmFm:
      state_.modulation = state_.modulation == 'A' ? 'F' : 'A';
      return Changed();
    case Zone::Manual: {
      // Leaving top mode keeps the window from being pushed on top while the dialog is open;
      // nothing is sent until ManualSet.
      state_.top_mode = false;
      Effects e;
      e.window = WindowAction::ManualDialog;
      e.repaint = true;
      return e;
    }
    case Zone::Minimise: {
      state_.top_mode = !state_.top_mode;
      Effects e;
      e.window = state_.top_mode ? WindowAction::Show : WindowAction::Minimise;
      e.sounds.push_back(kClickSound);
      e.repaint = true;
      return e;
    }
    case Zone::Close: {
      Effects e;
      e.quit = true;
      return e;
    }
    case Zone::Volume:
    case Zone::None:
      break;
  }
  return {};
}

Effects Guard::Click(int x, int y, Press press) {
  // The middle button toggles top mode wherever it lands, with no zone test.
  if (press == Press::Middle) {
    state_.top_mode = !state_.top_mode;
    Effects e;
    e.window = state_.top_mode ? WindowAction::None : WindowAction::Desktop;
    e.repaint = true;
    return e;
  }
  return ZoneAction(ZoneAt(x, y), press);
}

Effects Guard::Wheel(int x, int y, int steps) {
  if (ZoneAt(x, y) != Zone::Volume || steps == 0) return {};
  // One step per event whatever the count, so steps 3 still moves the volume by one.
  return VolumeStep(steps > 0 ? 1 : -1);
}

Effects Guard::ManualSet(std::optional<std::string_view> text) {
  // A dialog closed without Set keeps the frequency, but Changed still reports the status frames.
  if (text) state_.freq_khz = ManualFrequencyKhz(*text, state_.min_khz, state_.max_khz);
  return Changed();
}

Effects Guard::Action(int pressed, int id) {
  // Only a press of input id 0 counts; a release (pressed 0) gives nothing.
  if (!pressed || id != 0) return {};
  state_.top_mode = !state_.top_mode;
  Effects e;
  e.window = state_.top_mode ? WindowAction::RestoreAndFocus : WindowAction::Minimise;
  e.sounds.push_back(kClickSound);
  e.repaint = true;
  return e;
}

Effects Guard::OnDatagram(std::string_view bytes, std::uint64_t /*now_ms*/, std::string* refusal) {
  const auto refuse = [&](const char* why) {
    if (refusal) *refusal = why;
    return Effects{};
  };
  // The length is checked before the keyword, so a 141-byte position frame is refused here.
  if (bytes.size() < kMinDatagram || bytes.size() > kMaxDatagram) return refuse("datagram of a wrong length");
  const std::string_view keyword = bytes.substr(0, 9);
  if (keyword == "SET_TALKG") {
    int value = 0;
    const std::string_view arg = After(bytes);
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    // The whole argument must be an integer; "1 " with a trailing blank is refused.
    if (ec != std::errc() || end != arg.data() + arg.size()) return refuse("talk indicator is not a number");
    // Only 1 lights the pulse, and a pulse already shown gives no repaint.
    if (value != 1 || state_.talk) return {};
    state_.talk = true;
    Effects e;
    e.repaint = true;
    return e;
  }
  if (keyword == "SET_EMLLA") {
    if (bytes.size() > kMaxPositionFrame) return refuse("position frame longer than 512 characters");
    // Compares whole bytes with the last frame taken; a match is only logged and not forwarded
    // again.
    if (bytes == last_position_) {
      Effects e;
      e.log.push_back("Coordinates setting is unchanged");
      return e;
    }
    const std::vector<std::string_view> fields = Tokens(After(bytes));
    // At least two tokens are needed; any further fields are not checked.
    const std::optional<double> lat = fields.size() >= 2 ? Number(fields[0]) : std::nullopt;
    const std::optional<double> lon = fields.size() >= 2 ? Number(fields[1]) : std::nullopt;
    if (!lat || !lon || std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) {
      return refuse("position is not a latitude and a longitude in decimal degrees");
    }
    // Stored before the send is known; the front calls PositionForwarded with the result.
    last_position_ = std::string(bytes);
    std::tie(state_.line1, state_.line2) = PositionLines(*lat, *lon);
    Effects e;
    e.log.push_back(std::string(After(bytes)));
    e.frames.push_back(last_position_);
    e.forward_position = true;
    return e;
  }
  return refuse("unknown keyword");
}

void Guard::PositionForwarded(bool sent, std::uint64_t now_ms) {
  // A failed send leaves the earlier time, so an unsent fix counts as old at the next StatusTick.
  if (sent) last_forward_ms_ = now_ms;
}

Effects Guard::StatusTick(std::uint64_t now_ms) {
  Effects e;
  // A clock earlier than the last forward also counts as expired. With no successful forward the
  // time stays 0, so any tick more than 10 s after start drops the fix.
  if (now_ms < last_forward_ms_ || now_ms - last_forward_ms_ > kFixLifetimeMs) {
    // A repaint is asked for only if a fix was held or shown.
    e.repaint = !last_position_.empty() || state_.line1 != kWaiting1;
    state_.line1 = kWaiting1;
    state_.line2 = kWaiting2;
    last_position_.clear();
  }
  // The status frames go out on every tick, whether or not the fix was dropped.
  e.frames = StatusFrames(state_);
  return e;
}

Effects Guard::PulseTick() {
  Effects e;
  if (state_.talk) {
    // The pulse lasts until the next 500 ms tick, which clears it and repaints.
    state_.talk = false;
    e.repaint = true;
  }
  if (state_.top_mode) e.window = WindowAction::KeepOnTop;
  return e;
}

}  // namespace cv::guard
