/*
 * Keeps the desk's radio grid, couplers, push-to-talk keys and plugin-reported bearings, and
 * builds the text frames that describe them. Setters normalise their input, store it and return
 * the frames to send; KeyRadio and SetListenOnly return a frame only when what the plugin is told
 * changes. LoadProfile fills radios before couplers because SetCoupler checks the coupled radios'
 * frequencies, and ProfileText writes the same keys back. Free functions parse the main ini file,
 * apply the frequency rule and build location and instructor frames.
 */
#include "desk/desk_model.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "common/ini/ini.h"

namespace cv::desk {
namespace {

// Formats into a 160-byte buffer; longer output is cut to 159 characters, and an encoding error
// gives an empty string.
template <class... A>
std::string Format(const char* format, A... args) {
  char buffer[160];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1) : 0);
}

bool OnlyOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// The numbers of a text "%d %d ..." (blanks between); nothing on any other character.
std::optional<std::vector<long>> Numbers(std::string_view text) {
  std::vector<long> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (text[i] == '-' || text[i] == '+') ++i;
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Each number needs one to nine digits, so stol cannot overflow, and must end at a blank or
    // the text's end; "3 3" gives {3, 3}, while "+" or "3x3" gives nothing.
    if (i == digits || i - digits > 9 || (i < text.size() && text[i] != ' ')) return std::nullopt;
    out.push_back(std::stol(std::string(text.substr(start, i - start))));
  }
  return out;
}

}  // namespace

bool IsIntercomOrConference(std::string_view freq) {
  return freq == "925.000" || freq == "926.000" || freq == "927.000" || freq == "928.000" || freq == "929.000";
}

std::string SpecialCaption(std::string_view freq) {
  if (freq == "925.000") return "INTERCOM";
  // The third character picks the room: "926.000" gives '6' - 5 = '1', so "CONFERENCE_1";
  // "929.000" gives "CONFERENCE_4".
  if (IsIntercomOrConference(freq)) return "CONFERENCE_" + std::string(1, static_cast<char>(freq[2] - 5));
  return {};
}

std::string NormalizeFrequency(std::string_view typed) {
  std::string text(typed);
  // An all-blank text becomes empty here and so ends as "118.000".
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  if (IsIntercomOrConference(text) || text == kNoFrequency) return text;
  // Digits and one point only: a sign, an exponent or "nan" is no frequency.
  double mhz = -1;
  if (!text.empty() && OnlyOf(text, "0123456789.") && std::count(text.begin(), text.end(), '.') <= 1 &&
      text != ".") {
    mhz = std::strtod(text.c_str(), nullptr);
  }
  // Whole kilohertz first (124.010 is 124010 kHz, not 124009.99...), then down to 25 kHz.
  const long khz = std::lround(std::floor(mhz * 1000.0 + 1e-6));
  const long rounded = khz - khz % 25;
  // mhz stays -1 for any rejected text, so empty, signed or doubly dotted input becomes "118.000".
  if (mhz < 0 || rounded < 2000 || rounded > 399975) return "118.000";
  return Format("%07.3f", static_cast<double>(rounded) / 1000.0);
}

Grid ParseGrid(std::string_view text) {
  auto n = Numbers(text);
  if (!n || n->size() != 2) return {};
  const long rows = (*n)[0], cols = (*n)[1];
  // The product caps the grid at twelve radios; 3 x 5 or 0 x 4 falls back to 3 x 3.
  if (rows < 1 || cols < 1 || rows * cols > kMaxRadios) return {};
  return {static_cast<int>(rows), static_cast<int>(cols)};
}

std::array<int, 4> ParseLocation(std::string_view text) {
  auto n = Numbers(text);
  const std::array<int, 4> fallback{100, 100, 700, 500};
  if (!n || n->size() != 4) return fallback;
  for (long v : *n)
    if (v < -100000 || v > 100000) return fallback;
  std::array<int, 4> r{};
  for (std::size_t i = 0; i < 4; ++i) r[i] = static_cast<int>((*n)[i]);
  // Also rejects a window with zero or negative width or height, such as "0 0 0 0".
  if (r[2] <= r[0] || r[3] <= r[1]) return fallback;
  return r;
}

DeskSettings ReadDeskSettings(const std::filesystem::path& ini_path) {
  const ini::IniFile ini = ini::IniFile::Load(ini_path);
  DeskSettings s;
  // Integer keys are clamped to their range instead of rejected; LOGLEVEL 12 gives 9, and
  // QDM_DELAY 900000 gives 600000.
  s.log_level = std::clamp(ini.GetInt("LOG", "LOGLEVEL", 0), 0, 9);
  s.profile_file = ini.GetString("ATC_SYSTEM", "PROFILE_FILE", "Default.atc");
  if (s.profile_file.empty()) s.profile_file = "Default.atc";
  s.grid = ParseGrid(ini.GetString("ATC_SYSTEM", "DISPLAY", "3 3"));
  s.window = ParseLocation(ini.GetString("ATC_SYSTEM", "LOCATION", "100 100 700 500"));
  s.qdm_delay_ms = std::clamp(ini.GetInt("ATC_SYSTEM", "QDM_DELAY", 2000), 0, 600000);
  s.reset_p2p = ini.GetInt("ATC_SYSTEM", "RESET_P2P", 0) != 0;
  s.peer_shown = ini.GetInt("ATC_SYSTEM", "PEER", 1) != 0;
  s.second_pass = ini.GetInt("ATC_SYSTEM", "2NDPASS", 0) != 0;
  s.merge_folder = ini.GetString("ATC_SYSTEM", "PATH_CONCAT_WAV", "");
  s.mp3_folder = ini.GetString("ATC_SYSTEM", "PATH_CONCAT_MP3", "");
  s.max_time_min = std::clamp(ini.GetInt("ATC_SYSTEM", "MAX_TIME", 45), 1, 24 * 60);
  s.recording = ini.GetInt("SYSTEM", "RECORDING", 0) != 0;
  s.scanner_path = ini.GetString("ATC_SYSTEM", "SCANNER_PATH", "");
  s.listen_only = ini.GetInt("ATC_SYSTEM", "LISTEN_ONLY", 0) != 0;
  for (int i = 0; i < kMaxRadios; ++i)
    s.radio_keys[static_cast<std::size_t>(i)] = ini.GetString("ATC_RADIO_KEYS", Format("RADIO_%02d", i + 1), "0,0");
  return s;
}

// ---- the grid ----------------------------------------------------------------

DeskModel::DeskModel(Grid grid) : grid_(grid), count_(grid.Count()) {
  // An out-of-range grid reverts to 3 x 3, so count_ always lies in 1..12 and indexes the fixed
  // arrays.
  if (count_ < 1 || count_ > kMaxRadios) {
    grid_ = Grid{};
    count_ = grid_.Count();
  }
  // The last radio of the grid is the emergency guard, index 8 on 3 x 3; Normalise keeps it fixed
  // afterwards.
  AtcRadio& guard = radios_[static_cast<std::size_t>(count_ - 1)];
  guard.name = kEmergencyName;
  guard.freq = kEmergencyFrequency;
  guard.modulation = 'A';
  guard.on = true;
}

void DeskModel::Normalise(int index, AtcRadio& radio) const {
  if (radio.name.size() > 15) radio.name.resize(15);
  if (radio.name.empty()) radio.name = "NO_NAME";
  radio.freq = NormalizeFrequency(radio.freq);
  if (kModulations.find(radio.modulation) == std::string_view::npos) radio.modulation = 'A';
  radio.ear = radio.ear < 0 ? -1 : radio.ear > 0 ? 1 : 0;
  radio.volume_pos = std::clamp(radio.volume_pos, 0, 10);
  radio.code = std::clamp(radio.code, 1, 6);
  // Runs after the general fixes so the guard's name and frequency override whatever was typed,
  // and it stays on and unsecured.
  if (IsEmergency(index)) {
    radio.name = kEmergencyName;
    radio.freq = kEmergencyFrequency;
    radio.modulation = 'A';
    radio.on = true;
    radio.secured = false;
  }
}

void DeskModel::ReleaseCouplersOf(int index) {
  for (Coupler& c : couplers_)
    if (c.active && (c.a == index || c.b == index)) c = Coupler{};
}

std::vector<std::string> DeskModel::SetRadio(int index, AtcRadio radio) {
  if (index < 0 || index >= count_) return {};
  Normalise(index, radio);
  radios_[static_cast<std::size_t>(index)] = radio;
  // A radio moved to intercom or a conference leaves every coupler it was in, since SetCoupler
  // refuses such a pairing.
  if (IsIntercomOrConference(radio.freq)) ReleaseCouplersOf(index);
  return RadioFrames(index);
}

std::optional<std::vector<std::string>> DeskModel::SetCoupler(int c, Coupler coupler) {
  if (c < 0 || c >= kCouplers) return std::nullopt;
  if (coupler.active) {
    const auto inside = [&](int i) { return i >= 0 && i < count_; };
    if (!inside(coupler.a) || !inside(coupler.b) || coupler.a == coupler.b) return std::nullopt;
    if (IsIntercomOrConference(Radio(coupler.a).freq) || IsIntercomOrConference(Radio(coupler.b).freq))
      return std::nullopt;
  } else {
    // An inactive coupler is stored as all zeros, so CouplerFrame and ProfileText write it the
    // same way whatever indexes came in.
    coupler = Coupler{};
  }
  couplers_[static_cast<std::size_t>(c)] = coupler;
  return std::vector<std::string>{CouplerFrame()};
}

char DeskModel::ActiveLetter(int index) const {
  // Off radios and slots outside the grid read '_'; a radio transmits when flagged or keyed, and
  // listen-only turns every 'T' into 'R'.
  if (index < 0 || index >= count_ || !Radio(index).on) return '_';
  const bool transmits = Radio(index).transmitting || keyed_[static_cast<std::size_t>(index)];
  return transmits && !listen_only_ ? 'T' : 'R';
}

std::string DeskModel::ActiveFrame() const {
  std::string letters;
  // Always thirteen letters whatever the grid; a 3 x 3 grid all on and idle gives "RRRRRRRRR____".
  for (int i = 0; i < 13; ++i) letters += ActiveLetter(i);
  return "SET_ARATC: " + letters + "  ";
}

std::optional<std::string> DeskModel::KeyRadio(int index, bool pressed) {
  if (index < 0 || index >= count_) return std::nullopt;
  const char before = ActiveLetter(index);
  keyed_[static_cast<std::size_t>(index)] = pressed;
  // Compares letters, so a repeat press, a key on an off radio or a key under listen-only sends
  // nothing.
  if (ActiveLetter(index) == before) return std::nullopt;
  return ActiveFrame();
}

bool DeskModel::Keyed(int index) const {
  return index >= 0 && index < count_ && keyed_[static_cast<std::size_t>(index)];
}

std::optional<std::string> DeskModel::SetListenOnly(bool on) {
  const std::string before = ActiveFrame();
  listen_only_ = on;
  const std::string after = ActiveFrame();
  // Whole frames are compared, so toggling listen-only while no radio transmits sends nothing.
  if (after == before) return std::nullopt;
  return after;
}

std::string DeskModel::CouplerFrame() const {
  std::string text = "SET_COUPL:";
  // Both couplers are always listed as frequency pairs; an inactive one is "000.000 000.000".
  for (const Coupler& c : couplers_) {
    if (c.active) {
      text += " " + Radio(c.a).freq + " " + Radio(c.b).freq;
    } else {
      text += " 000.000 000.000";
    }
  }
  return text;
}

std::vector<std::string> DeskModel::RadioFrames(int index) const {
  if (index < 0 || index >= count_) return {};
  const int line = index / 3;
  std::vector<std::string> frames{ActiveFrame()};
  std::string ratc = Format("SET_RATC%d:", line + 1);
  for (int i = 3 * line; i < 3 * line + 3; ++i) {
    // Slots past the grid's end get "000.000A" and no SECID frame, so the RATC frame always has
    // three entries.
    if (i < count_) {
      const AtcRadio& r = Radio(i);
      frames.push_back(r.secured ? Format("SET_SECID: %d %d", i + 1, r.code) : Format("SET_SECID: %d -1", i + 1));
      ratc += " " + r.freq + r.modulation;
    } else {
      ratc += " 000.000A";
    }
  }
  frames.push_back(ratc + " ");
  frames.push_back(CouplerFrame());
  return frames;
}

namespace {
constexpr const char* kVolumeKeys[] = {"SET_VOL13", "SET_VOL46", "SET_VOL79", "SET_VOL02"};
constexpr const char* kEarKeys[] = {"SET_LST13", "SET_LST46", "SET_LST79", "SET_LST02"};
}  // namespace

std::string DeskModel::VolumeFrame(int line) const {
  std::array<int, 3> v{};
  for (int k = 0; k < 3; ++k) v[static_cast<std::size_t>(k)] = 3 * line + k < count_ ? Radio(3 * line + k).VolumePercent() : 0;
  // line & 3 keeps the table index in 0..3; VolumePercent turns position 3 into "070".
  return Format("%s: %03d %03d %03d", kVolumeKeys[line & 3], v[0], v[1], v[2]);
}

std::string DeskModel::EarFrame(int line) const {
  std::array<int, 3> e{};
  for (int k = 0; k < 3; ++k) e[static_cast<std::size_t>(k)] = 3 * line + k < count_ ? Radio(3 * line + k).ear : 0;
  return Format("%s: %d %d %d", kEarKeys[line & 3], e[0], e[1], e[2]);
}

std::vector<std::string> DeskModel::AllFrames() const {
  std::vector<std::string> frames{ActiveFrame()};
  for (int line = 0; line < Lines(); ++line) {
    auto f = RadioFrames(3 * line);
    // Drops each line's own ARATC and COUPL frames, so the full set carries each of those once.
    frames.insert(frames.end(), f.begin() + 1, f.end() - 1);  // SECID and RATC of the line
  }
  frames.push_back(CouplerFrame());
  for (int line = 0; line < Lines(); ++line) frames.push_back(VolumeFrame(line));
  for (int line = 0; line < Lines(); ++line) frames.push_back(EarFrame(line));
  return frames;
}

// ---- bearings ------------------------------------------------------------------

bool DeskModel::OnHeading(std::string_view frame, std::uint64_t now_ms) {
  // Skips the keyword and separator: "SET_HEADG: 2 123" leaves "2 123", which is radio 2 (index 1)
  // with bearing "123".
  if (frame.size() < 11) return false;
  const std::string_view args = frame.substr(11);
  if (!OnlyOf(args, "0123456789- ")) return false;
  const std::size_t blank = args.find(' ');
  auto number = Numbers(args.substr(0, blank));
  if (!number || number->size() != 1) return false;
  std::string_view bearing = blank == std::string_view::npos ? std::string_view{} : args.substr(blank + 1);
  bearing = bearing.substr(0, bearing.find(' '));
  // A bearing is required even for radio 0, and only its first word, at most three characters, is
  // kept.
  if (bearing.empty() || bearing.size() > 3) return false;
  // The plugin numbers its radios from 1, as in "SET_TALKG"; 0 is the end of a talk.
  const long n = number->front();
  // Zero clears the reception light but leaves stored bearings to expire by time.
  if (n == 0) {
    receiving_ = 0;
    return true;
  }
  if (n < 1 || n > count_) return false;
  bearings_[static_cast<std::size_t>(n - 1)] = Bearing{std::string(bearing), now_ms};
  receiving_ = static_cast<int>(n);
  return true;
}

std::optional<std::string> DeskModel::BearingAt(int index, std::uint64_t now_ms, int delay_ms) const {
  if (index < 0 || index >= count_) return std::nullopt;
  const Bearing& b = bearings_[static_cast<std::size_t>(index)];
  // A bearing is shown while less than delay_ms has passed: with since 1000 and delay 2000 it
  // shows at 2999 and not at 3000; a clock earlier than since_ms shows nothing.
  if (b.text.empty() || now_ms < b.since_ms || now_ms - b.since_ms >= static_cast<std::uint64_t>(delay_ms))
    return std::nullopt;
  return b.text;
}

// ---- profile ---------------------------------------------------------------------

void DeskModel::LoadProfile(const std::filesystem::path& path) {
  const ini::IniFile ini = ini::IniFile::Load(path);
  for (int i = 0; i < count_; ++i) {
    const std::string n = Format("%02d", i + 1);
    AtcRadio r;
    r.name = ini.GetString("ATC_RADIO", "NAME_" + n, "NO_NAME");
    const std::string freq = ini.GetString("ATC_RADIO", "FREQUENCY_" + n, "000.000A");
    // FREQUENCY_nn holds seven frequency characters followed by the modulation letter, as in
    // "124.000A"; Normalise repairs anything shorter or invalid.
    r.freq = freq.size() >= 7 ? freq.substr(0, 7) : freq;
    r.modulation = freq.size() >= 8 ? freq[7] : 'A';
    r.ear = ini.GetInt("ATC_RADIO", "LISTENING_" + n, 0);
    r.volume_pos = ini.GetInt("ATC_RADIO", "VOLUME_" + n, 0);
    const int code = ini.GetInt("ATC_RADIO", "SECURED_" + n, 0);
    // A SECURED value of zero or below means unsecured, with the code reset to 1.
    r.secured = code > 0;
    r.code = r.secured ? code : 1;
    r.on = ini.GetInt("ATC_RADIO", "ON_" + n, 1) != 0;
    Normalise(i, r);
    radios_[static_cast<std::size_t>(i)] = r;
  }
  for (int c = 0; c < kCouplers; ++c) {
    auto n = Numbers(ini.GetString("COUPLERS", Format("COUPLER_%d", c + 1), "0 0 0"));
    // Cleared first so a refused SetCoupler leaves the coupler inactive; the radios are already
    // loaded because SetCoupler checks their frequencies.
    couplers_[static_cast<std::size_t>(c)] = Coupler{};
    if (n && n->size() == 3 && (*n)[0] != 0) {
      SetCoupler(c, Coupler{true, static_cast<int>((*n)[1]), static_cast<int>((*n)[2])});
    }
  }
  server_address = ini.GetString("CV_SERVER", "IP_ADRRESS", "127.0.0.1");
  // Accepts only digits and dots, up to 64 characters; anything else falls back to loopback.
  if (server_address.empty() || server_address.size() > 64 || !OnlyOf(server_address, "0123456789."))
    server_address = "127.0.0.1";
}

std::string DeskModel::ProfileText() const {
  // Writes the keys LoadProfile reads, so a saved profile loads back into the same radios and
  // couplers.
  std::string text = "[ATC_RADIO]\n";
  for (int i = 0; i < count_; ++i) {
    const AtcRadio& r = Radio(i);
    const std::string n = Format("%02d", i + 1);
    text += "NAME_" + n + "=" + r.name + "\n";
    text += "FREQUENCY_" + n + "=" + r.freq + r.modulation + "\n";
    text += "LISTENING_" + n + "=" + std::to_string(r.ear) + "\n";
    text += "VOLUME_" + n + "=" + std::to_string(r.volume_pos) + "\n";
    text += "SECURED_" + n + "=" + std::to_string(r.secured ? r.code : 0) + "\n";
    text += "ON_" + n + "=" + (r.on ? "1" : "0") + "\n";
  }
  text += "[COUPLERS]\n";
  for (int c = 0; c < kCouplers; ++c) {
    const Coupler& k = GetCoupler(c);
    // Inactive couplers write "0 0 0" because SetCoupler zeroes them.
    text += Format("COUPLER_%d=%d %d %d\n", c + 1, k.active ? 1 : 0, k.a, k.b);
  }
  text += "[CV_SERVER]\nIP_ADRRESS=" + server_address + "\n";
  return text;
}

// ---- location, instructor ----------------------------------------------------

std::vector<AirfieldChoice> AirfieldChoices(const std::vector<atis::AirfieldRecord>& db) {
  std::vector<AirfieldChoice> out;
  for (const auto& a : db) out.push_back({a.code, a.id, a.lat_deg, a.lon_deg, a.elevation_m});
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.code < y.code; });
  return out;
}

std::vector<std::string> LocationFrames(const std::optional<AirfieldChoice>& airfield) {
  if (!airfield) return {};
  // Metres become feet by truncation: 100 m gives 328 ft.
  const int alt_ft = static_cast<int>(airfield->elevation_m * 3.28);
  // The id is written as eight uppercase hex digits.
  return {Format("SET_LLALT: %.6f %.6f %d 500 ", airfield->lat_deg, airfield->lon_deg, alt_ft),
          Format("SET_ATCID: %08X", airfield->id)};
}

std::optional<std::string> EffectFrame(std::string_view freq, char modulation, int volume_digit, int quality_digit,
                                       bool may_transmit) {
  if (volume_digit < 0 || volume_digit > 9 || quality_digit < 0 || quality_digit > 9) return std::nullopt;
  if (kModulations.find(modulation) == std::string_view::npos) return std::nullopt;
  // The frequency goes through the desk's rule, so "251.01" is sent as "251.000".
  const std::string f = NormalizeFrequency(freq);
  return Format("SET_EFFEC: %s%c %d%d %d ", f.c_str(), modulation, volume_digit, quality_digit, may_transmit ? 1 : 0);
}

bool WriteFileReplacing(const std::filesystem::path& path, std::string_view text, std::string* error) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The process id keeps two running desks from sharing a temporary file; a failure to create the
  // folder surfaces only when the write then fails.
  const std::filesystem::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      if (error) *error = "cannot write " + tmp.string();
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  // Rename replaces the existing file in one step, so the old text stays in place until the new
  // one is complete.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    if (error) *error = "cannot replace " + path.string() + ": " + ec.message();
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace cv::desk
