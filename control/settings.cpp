/*
 * Converts the suite's ini files into plain values and back. ReadModules and IsOffered pick the
 * modules the dialog offers, and KeyNames turns binding strings into readable names. LoadSettings
 * reads one profile plus the system sections into a Settings. SaveSettings corrects the codes,
 * applies the voice effect rule and writes everything as one batch of edits. Sliders are kept as
 * positions: Position converts stored units to a position on load and SaveSettings converts back,
 * so both sides must use the same origin and step.
 */
#include "control/settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "common/ini/ini.h"
#include "common/simfinder/simfinder.h"

namespace cv::control {
namespace fs = std::filesystem;

namespace {

// Names longer than this are logged and dropped by ReadModules rather than cut short.
constexpr std::size_t kMaxModuleName = 31;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which the C library does not accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Returns a view into s, so the caller's string must outlive the result.
  return s;
}

// A whole decimal number and nothing else; false for anything else.
bool WholeNumber(std::string_view text, int& value) {
  text = Trim(text);
  // At most nine digits keeps v below 1,000,000,000, inside int, so the loop cannot overflow. No
  // sign is allowed, so "-1" fails here and callers that accept it check it first.
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// A slider's position from its stored value: the nearest position, or the
// default for a value outside the slider or of no sense.
int Position(double value, double origin, double step, int top, int def) {
  if (!std::isfinite(value)) return def;
  // Example: a latency of 80 with origin 20 and step 6 gives (80 - 20) / 6 = 10. A latency of 5
  // gives -2.5, which std::round takes to -3, so the default is returned.
  const double p = std::round((value - origin) / step);
  return p < 0 || p > top ? def : static_cast<int>(p);
}

bool Flag(const ini::IniFile& f, std::string_view section, std::string_view key, bool def) {
  // The default is passed as its text, so a missing key reads as the default. Only an exact 1 or 0
  // after trimming counts, so "yes" also gives the default.
  const std::string v(Trim(f.GetString(section, key, def ? "1" : "0")));
  if (v == "1") return true;
  if (v == "0") return false;
  return def;
}

const char* FlagText(bool on) { return on ? "1" : "0"; }

std::string Format(const char* format, double value) {
  char text[32];
  // snprintf cuts the text to fit the 32-byte buffer and always ends it with a terminator.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// ---- modules --------------------------------------------------------------------

std::vector<Module> ReadModules(const fs::path& dat, CLog& log) {
  std::vector<Module> modules;
  const auto f = ini::IniFile::Load(dat);
  // A missing file or key gives an empty list, so the loop never runs and no modules are returned.
  const std::string list = f.GetString("List", "modules", "");
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t comma = list.find(',', start);
    // The piece runs from start to the next comma, or to the end when there is none. It is
    // trimmed, so a space after a comma is ignored.
    const std::string name(Trim(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) {
      // A last piece with no comma after it is dropped even when it holds a name: "A,B" yields
      // only A.
      if (!name.empty()) log.Writef(1, "ReadModules", "! Module name {%s} is not followed by a comma: left out", name.c_str());
      break;
    }
    start = comma + 1;
    // Empty pieces, as in ",,", are skipped without a log entry.
    if (name.empty()) continue;
    if (name.size() > kMaxModuleName) {
      log.Writef(1, "ReadModules", "! Module name {%s} is longer than 31 characters: left out", name.c_str());
      continue;
    }
    // Duplicates are found ignoring case, and the first spelling listed is kept.
    if (!seen.insert(Lower(name)).second) {
      log.Writef(1, "ReadModules", "! Module {%s} is listed twice: left out", name.c_str());
      continue;
    }
    Module m;
    m.name = name;
    m.check = std::string(Trim(f.GetString(name, "CHECK", "NONE")));
    // A blank CHECK counts as NONE, which makes IsOffered offer the module without any folder
    // check.
    if (m.check.empty()) m.check = "NONE";
    m.force_preset = Trim(f.GetString(name, "FORCEPRESET", "0")) == "1";
    int n = 0;
    // N must be a whole number from 0 to kMaxRadios; anything else, such as N=12, gives 0 radios.
    m.radios = WholeNumber(f.GetString(name, "N", "0"), n) && n <= kMaxRadios ? n : 0;
    m.selector = Flag(f, name, "SELECTOR", true);
    m.multicrew = Flag(f, name, "MULTICREW", false);
    m.query = Flag(f, name, "QUERY", true);
    for (int r = 0; r < kMaxRadios; ++r) {
      const std::string key = "R" + std::to_string(r + 1);
      // Labels fall back to "Radio n :" and are cut to 63 characters.
      m.labels[r] = f.GetString(name, key, "Radio " + std::to_string(r + 1) + " :").substr(0, 63);
    }
    modules.push_back(std::move(m));
  }
  return modules;
}

bool IsOffered(const Module& m, const fs::path& release_dir, const fs::path& openbeta_dir, CLog& log) {
  // NONE needs no installation, so the module is offered even when both folders are empty.
  if (m.check == "NONE") return true;
  // The release folder is checked before OpenBeta; the first one holding entry.lua decides.
  const std::pair<const fs::path*, const char*> installs[] = {{&release_dir, "stable"}, {&openbeta_dir, "beta"}};
  for (const auto& [dir, name] : installs) {
    if (dir->empty()) continue;
    fs::path entry = dir->empty() ? fs::path() : simfinder::FindNoCase(*dir, "mods");
    // Each part is looked up with FindNoCase, so "mods/Aircraft/KA-50" can match a CHECK of Ka-50.
    // An empty path from any step ends the chain.
    for (const char* part : {"aircraft", m.check.c_str(), "entry.lua"})
      if (!entry.empty()) entry = simfinder::FindNoCase(entry, part);
    // The logged path uses the fixed lower-case spelling, not the path actually found.
    log.Writef(5, "ReadModules", "Try to open %s", ((*dir) / "mods/aircraft" / m.check / "entry.lua").c_str());
    std::error_code ec;
    if (!entry.empty() && fs::is_regular_file(entry, ec)) {
      log.Writef(5, "ReadModules", "Input selectors for %s is added", m.name.c_str());
      return true;
    }
    // Logged once for each install folder that lacks the module, before the next folder is tried.
    log.Writef(5, "ReadModules", "%s module was not found in %s version", m.name.c_str(), name);
  }
  return false;
}

std::string PresetsListText(const std::vector<Module>& offered, CLog& log) {
  std::string text;
  // The threshold is checked after every entry and doubles after each break, so the break lands
  // after the entry that crosses it. With 11-character entries the sixth makes 66 > 65; the
  // newline counts toward the length.
  std::size_t next_break = 65;
  for (const Module& m : offered) {
    // Modules without FORCEPRESET add nothing, and an empty list gives an empty string.
    if (!m.force_preset) continue;
    text += m.name + ", ";
    log.Writef(5, "ReadModules", "CV preset for %s is added", m.name.c_str());
    if (text.size() > next_break) {
      text += "\n";
      next_break *= 2;
    }
  }
  return text;
}

// ---- bindings ------------------------------------------------------------------

KeyNames KeyNames::Load(const fs::path& keyname_dat) {
  KeyNames k;
  // A file that cannot be opened gives an empty stream, and so a KeyNames with no names.
  std::ifstream in(keyname_dat);
  std::string line;
  bool in_keys = false;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == ';') continue;
    if (l.front() == '[') {
      // The section test ignores case; any other section header switches name reading off until
      // [KEY] appears again.
      in_keys = Lower(l) == "[key]";
      continue;
    }
    const std::size_t eq = l.find('=');
    int code = 0;
    // Only lines inside [KEY] with a whole number from 0 to 255 before '=' are kept; other lines
    // are skipped silently.
    if (!in_keys || eq == std::string_view::npos || !WholeNumber(l.substr(0, eq), code) || code > 255) continue;
    // Duplicate codes are all stored; Find returns the first one with a non-empty name.
    k.names_.emplace_back(code, std::string(Trim(l.substr(eq + 1))));
  }
  return k;
}

const std::string* KeyNames::Find(int code) const {
  for (const auto& [c, name] : names_)
    if (c == code && !name.empty()) return &name;
  return nullptr;
}

std::string KeyNames::Describe(std::string_view input_string) const {
  const input::InputBinding b = input::ReadInput(input_string);
  switch (b.kind) {
    case input::InputKind::Keyboard: {
      const std::string* key = Find(b.second);
      std::string text = key ? *key : "key " + std::to_string(b.second);
      // A first value of 0 means no modifier, so only the key's name is shown.
      if (b.first == 0) return text;
      const std::string* mod = Find(b.first);
      // An unnamed modifier shows as "ext" and its code, e.g. modifier 161 with key 84 named T
      // gives "ext 161 + T".
      return (mod ? *mod : "ext " + std::to_string(b.first)) + " + " + text;
    }
    case input::InputKind::Joystick:
      return std::to_string(b.first) + " (" + b.device + ")";
    case input::InputKind::None:
      break;
  }
  return "none";
}

// ---- settings ------------------------------------------------------------------

Settings LoadSettings(const fs::path& ini_path, std::string_view profile, const std::vector<std::string>& devices) {
  const auto f = ini::IniFile::Load(ini_path);
  Settings s;
  for (int r = 0; r < kMaxRadios; ++r) {
    const std::string n = std::to_string(r + 1);
    // Radio 1 defaults to 2, the others to 0.
    const int def = r == 0 ? 2 : 0;
    int side = 0;
    const std::string text(Trim(f.GetString(profile, "LISTENING_RADIO" + n, std::to_string(def))));
    // "-1" is checked before WholeNumber, which rejects signs. Any other value that is not 0, 1 or
    // 2 falls back to the default, so "7" for radio 2 gives 0.
    if (text == "-1") side = -1;
    else if (!WholeNumber(text, side) || side > 2) side = def;
    s.listening[r] = side;
    s.input_radio[r] = f.GetString(profile, "INPUT_RADIO" + n, input::kNoInput);
    s.input_ptt[r] = f.GetString(profile, "INPUT_PTTRADIO" + n, input::kNoInput);
  }
  const std::pair<std::string*, const char*> inputs[] = {
      {&s.input_top_hide, "INPUT_TOP_HIDE"}, {&s.input_lock_location, "INPUT_LOCKLOCATION"},
      {&s.input_channel_up, "INPUT_CHANNEL_UP"}, {&s.input_channel_down, "INPUT_CHANNEL_DOWN"},
      {&s.input_query, "INPUT_QUERY"}, {&s.input_ident, "INPUT_IDENT"}};
  for (const auto& [field, key] : inputs) *field = f.GetString(profile, key, input::kNoInput);

  s.exclusive = Flag(f, "SYSTEM", "EXCLUSIVE", false);
  s.voice_code = std::string(Trim(f.GetString("SECURE", "CODE", "10")));
  s.iff_key = f.GetString("SECURE", "TRNSPDRKEY", "000");
  s.internet = Flag(f, "CV_VSS", "INTERNET_MODE", true);
  // With no devices listed the default is "00:Default". A stored value is taken as is, whether or
  // not it appears in the list.
  s.output_device = f.GetString("SYSTEM", "OUTPUT_AUDIODEVICE", devices.empty() ? "00:Default" : devices.front());
  s.force_cv_preset = Flag(f, "SYSTEM", "FORCECVPRESET", true);
  s.sound_effect = Flag(f, "SYSTEM", "SOUND_EFFECT", true);
  // Each default is in stored units and maps to the field's default position: 3.0 / 0.5 = 6 here,
  // then (26 - 20) / 6 = 1, 3 / 1 = 3 and (1.0 - 0.5) / 0.25 = 2 below.
  s.level_position = Position(f.GetDouble("SYSTEM", "LEVEL_VOICEEFFECT", 3.0), 0, 0.5, 8, 6);
  int volume = 75;
  // Numbers above 100 are capped, so 250 gives 100, while text that is not a whole number gives
  // 75.
  s.default_volume = WholeNumber(f.GetString("SYSTEM", "DEFAULTVOLUME", "75"), volume) ? std::min(volume, 100) : 75;
  s.playback = Flag(f, "SYSTEM", "PLAYBACK", true);
  s.latency_position = Position(f.GetDouble("SYSTEM", "PLAYBACK_LATENCY", 26), 20, 6, 10, 1);
  s.volume_position = Position(f.GetDouble("SYSTEM", "PLAYBACK_VOLUME", 3), 0, 1, 5, 3);
  s.relief_cut = Flag(f, "SYSTEM", "RELIEF_CUT", true);
  s.blocked_alarm = Flag(f, "SYSTEM", "BLOCKEDCOMM_ALARM", true);
  s.transponder_enlarged = Flag(f, "ER_SYSTEM", "TRANSPONDER_ENLARGED", false);
  s.zoom_position = Position(f.GetDouble("ER_SYSTEM", "SIZE", 1.0), 0.5, 0.25, 6, 2);
  std::string radios = f.GetString("ER_SYSTEM", "RADIOSFILE", "DefaultRadios.ini");
  // A trailing ".ini" in any case is removed, so "Squadron.INI" becomes "Squadron"; SaveSettings
  // adds ".ini" back.
  if (radios.size() > 4 && Lower(radios.substr(radios.size() - 4)) == ".ini") radios.resize(radios.size() - 4);
  // An empty name or one containing '/' becomes DefaultRadios, so "../../etc/passwd" is not kept.
  s.radios_file = radios.empty() || radios.find('/') != std::string::npos ? "DefaultRadios" : radios;
  return s;
}

int LatencyMs(int position) { return 20 + 6 * position; }

Tone LatencyTone(int position) {
  const int ms = LatencyMs(position);
  // Positions 0 and 1 (20 and 26 ms) are red, 2 to 4 (32 to 44 ms) orange, and 5 and above normal.
  return ms < 30 ? Tone::Red : ms < 50 ? Tone::Orange : Tone::Normal;
}

// Position 3 gives 0.5 + 0.75 = 1.25, shown as "x1.25 ".
std::string ZoomText(int position) { return "x" + Format("%1.2f", 0.5 + 0.25 * position) + " "; }

// 5 is the top of volume_position's 0..5 range.
bool VideoEditingMode(int position) { return position == 5; }

void FollowVoiceEffect(Settings& s) {
  // It only switches the two off; turning the effect back on does not restore them.
  if (s.sound_effect) return;
  s.relief_cut = false;
  s.blocked_alarm = false;
}

std::vector<Correction> CorrectCodes(Settings& s) {
  std::vector<Correction> out;
  int code = 0;
  // WholeNumber rejects signs and non-digits, so "-1", "ten" and "51" all reset to 10.
  if (!WholeNumber(s.voice_code, code) || code > 50) {
    s.voice_code = "10";
    out.push_back({"Voice secured code error !", "Voice secured code must be between 0 up to 50"});
  } else {
    // Writing the parsed number back drops padding and leading zeros, e.g. " 07" becomes "7".
    s.voice_code = std::to_string(code);
  }
  const bool key_ok = s.iff_key.size() == 3 && std::all_of(s.iff_key.begin(), s.iff_key.end(), [](char c) {
                        // isalnum can accept bytes above 127 in some locales, so the explicit <
                        // 0x80 test limits the key to ASCII letters and digits. Size counts bytes,
                        // so a multi-byte character also breaks the length rule.
                        return std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
                      });
  if (!key_ok) {
    s.iff_key = "000";
    out.push_back({"IFF secured code error !",
                   "IFF secured code must have 3 characters including : \n0123456789\nABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
                   "abcdefghijklmnopqrstuvwxyz"});
  }
  return out;
}

bool SaveSettings(const fs::path& ini_path, std::string_view profile, Settings& s, std::vector<Correction>& corrections,
                  std::string& error) {
  // The corrections are applied to s itself, so the caller's Settings also ends up holding 10 or
  // "000".
  corrections = CorrectCodes(s);
  // Runs before the edits are built so that RELIEF_CUT and BLOCKEDCOMM_ALARM are written as 0 when
  // the effect is off.
  FollowVoiceEffect(s);
  const std::string p(profile);
  std::vector<ini::Edit> e;
  // Edits are only collected here; nothing touches the file until the single WriteStrings call.
  auto put = [&](const std::string& section, const std::string& key, std::string value) {
    e.push_back({section, key, std::move(value)});
  };
  for (int r = 0; r < kMaxRadios; ++r) {
    const std::string n = std::to_string(r + 1);
    put(p, "LISTENING_RADIO" + n, std::to_string(s.listening[r]));
    put(p, "INPUT_RADIO" + n, s.input_radio[r]);
    put(p, "INPUT_PTTRADIO" + n, s.input_ptt[r]);
  }
  // radios_file is kept without extension, so ".ini" is added back for the stored key.
  put("ER_SYSTEM", "RADIOSFILE", s.radios_file + ".ini");
  put(p, "INPUT_TOP_HIDE", s.input_top_hide);
  put(p, "INPUT_LOCKLOCATION", s.input_lock_location);
  put(p, "INPUT_CHANNEL_UP", s.input_channel_up);
  put(p, "INPUT_CHANNEL_DOWN", s.input_channel_down);
  put(p, "INPUT_QUERY", s.input_query);
  put(p, "INPUT_IDENT", s.input_ident);
  put("SYSTEM", "EXCLUSIVE", FlagText(s.exclusive));
  put("SECURE", "CODE", s.voice_code);
  put("SECURE", "TRNSPDRKEY", s.iff_key);
  put("CV_VSS", "INTERNET_MODE", FlagText(s.internet));
  put("SYSTEM", "OUTPUT_AUDIODEVICE", s.output_device);
  put("SYSTEM", "FORCECVPRESET", FlagText(s.force_cv_preset));
  put("SYSTEM", "SOUND_EFFECT", FlagText(s.sound_effect));
  // Positions are clamped and turned back into stored units, the inverse of Position: level 3
  // writes "1.5", latency 0 writes "20" and zoom 6 writes "2.00".
  put("SYSTEM", "LEVEL_VOICEEFFECT", Format("%1.1f", std::clamp(s.level_position, 0, 8) * 0.5));
  // Clamped here as well, so a default_volume of 130 is written as 100.
  put("SYSTEM", "DEFAULTVOLUME", std::to_string(std::clamp(s.default_volume, 0, 100)));
  put("SYSTEM", "PLAYBACK", FlagText(s.playback));
  put("SYSTEM", "PLAYBACK_LATENCY", std::to_string(LatencyMs(std::clamp(s.latency_position, 0, 10))));
  put("SYSTEM", "PLAYBACK_VOLUME", std::to_string(std::clamp(s.volume_position, 0, 5)));
  put("SYSTEM", "RELIEF_CUT", FlagText(s.relief_cut));
  put("SYSTEM", "BLOCKEDCOMM_ALARM", FlagText(s.blocked_alarm));
  put("ER_SYSTEM", "TRANSPONDER_ENLARGED", FlagText(s.transponder_enlarged));
  put("ER_SYSTEM", "SIZE", Format("%1.2f", 0.5 + 0.25 * std::clamp(s.zoom_position, 0, 6)));
  return ini::WriteStrings(ini_path, e, &error);
}

// ---- profiles ------------------------------------------------------------------

bool ProfileExists(const fs::path& ini_path, std::string_view profile) {
  std::ifstream in(ini_path);
  std::string line;
  // Names are compared ignoring case and trimmed inside the brackets, so "[ A-10C ]" matches
  // "a-10c". A file that cannot be opened gives false.
  const std::string want = Lower(profile);
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']' && Lower(Trim(l.substr(1, l.size() - 2))) == want) return true;
  }
  return false;
}

bool RemoveProfile(const fs::path& ini_path, std::string_view profile, std::string& error) {
  return ini::WriteStrings(ini_path, {{std::string(profile), "", std::nullopt}}, &error);
}

std::vector<std::string> PresetsFiles(const fs::path& user_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors go to ec instead of throwing. A folder that cannot be opened gives an empty list, and
  // an error partway stops the loop with the names found so far.
  for (fs::directory_iterator it(user_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // The extension test ignores case, so "Squadron.INI" is listed, while Cirrovox.ini is left out
    // in any case.
    if (Lower(p.extension().string()) != ".ini" || Lower(p.filename().string()) == "cirrovox.ini") continue;
    // Folders whose names end in .ini are skipped.
    if (!it->is_regular_file(ec)) continue;
    names.push_back(p.stem().string());
  }
  // std::string ordering is byte order, so upper-case names sort before lower-case ones.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace cv::control
