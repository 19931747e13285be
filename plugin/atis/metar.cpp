/*
 * Turns a METAR text into spoken ATIS audio. LoadAirfieldDB or AddAirfield fill the airfield list
 * first. Decode finds the station there and reads time, wind, visibility, layers, temperature and
 * pressure into a Metar; on success it stores that Metar and calls GenerateStack, which fills
 * words_ through BulletinWords. GenerateWaveFile then joins the sample data of each
 * SoundDB/<word>.wav into the raw bulletin file and clears words_, so each bulletin needs a fresh
 * Decode or GenerateStack. A refused Decode keeps the previous Metar and word list and records why
 * in refusal_.
 */
#include "plugin/atis/metar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/audio/wav_io.h"

namespace cv::atis {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t npos = std::string_view::npos;

// ---- reading the METAR text: every index is checked against its end ----

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Past the end it returns '\0', which no digit or letter test accepts, so a lookahead such as i +
// 4 near the end simply fails.
char At(std::string_view text, std::size_t i) { return i < text.size() ? text[i] : '\0'; }

// The decimal value of the digits at the start of text[pos, pos + n): a
// non-digit (VRB, M, /) ends the number, so "VRB" reads 0. Never reads past
// the text's end.
int LeadingNumber(std::string_view text, std::size_t pos, std::size_t n) {
  int value = 0;
  // Example: on "27015KT", pos 3 with n 2 reads "15".
  for (std::size_t i = pos; i < text.size() && i < pos + n && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 99999999) break;  // beyond any field; keeps the sum in range
  }
  return value;
}

// The digit at `i` as a number, 0 for anything else.
int DigitAt(std::string_view text, std::size_t i) { return IsDigit(At(text, i)) ? At(text, i) - '0' : 0; }

// The index of the space ending the group that starts at `pos` (the text's
// size for the last group).
std::size_t GroupEnd(std::string_view text, std::size_t pos) {
  // A pos at or past the end gives the text's size, never npos.
  const std::size_t space = pos < text.size() ? text.find(' ', pos) : npos;
  return space == npos ? text.size() : space;
}

// The start of the group after the one holding `pos`; npos when none.
std::size_t NextGroup(std::string_view text, std::size_t pos) {
  const std::size_t end = GroupEnd(text, pos);
  // A last group or a trailing space both give npos, so a caller never starts on an empty group
  // past the end.
  return end + 1 < text.size() ? end + 1 : npos;
}

// The first pressure group at or after `from` that starts with `letter`
// and four digits (Q1013, A2992); npos when none. Only group starts count,
// so the A of "RA" or "CAVOK" is never taken for a pressure.
std::size_t FindPressure(std::string_view text, std::size_t from, char letter) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] != letter || (i > 0 && text[i - 1] != ' ')) continue;
    // Each lookahead goes through At, so a letter among the last four characters cannot read past
    // the text.
    if (IsDigit(At(text, i + 1)) && IsDigit(At(text, i + 2)) && IsDigit(At(text, i + 3)) && IsDigit(At(text, i + 4))) {
      return i;
    }
  }
  return npos;
}

// The groups the layer section may hold, exactly in these forms.
struct LayerForm {
  std::string_view prefix;
  int kind;
  bool cloud;  // three digits of height follow
};
// ReadLayer stops at the first prefix that matches, so "RASN" is refused by the RA form rather
// than tried against later forms.
constexpr std::array<LayerForm, 11> kLayerForms = {{
    {"CAVOK", -6, false},
    {"FG", -5, false},
    {"BR", -4, false},
    {"RA", -3, false},
    {"SN", -2, false},
    {"TS", -1, false},
    {"NSC", 0, false},
    {"FEW", 1, true},
    {"SCT", 3, true},
    {"BKN", 5, true},
    {"OVC", 8, true},
}};

bool ReadLayer(std::string_view group, Metar::Layer& layer) {
  for (const LayerForm& form : kLayerForms) {
    if (!group.starts_with(form.prefix)) continue;
    if (!form.cloud) {
      // Weather and CAVOK forms must be the whole group: "RASN" is refused here.
      if (group.size() != form.prefix.size()) return false;
      layer = {0, form.kind};
      return true;
    }
    // Cloud groups are exactly three letters and three digits; "BKN020CB" (8 characters) is
    // refused.
    if (group.size() != 6 || !IsDigit(group[3]) || !IsDigit(group[4]) || !IsDigit(group[5])) return false;
    // Heights are clamped: "OVC250" reads 200, "FEW008" reads 8.
    layer = {std::clamp(LeadingNumber(group, 3, 3), 0, 200), form.kind};
    return true;
  }
  return false;
}

// A temperature or dew point text: a leading M means below zero.
void ReadTemperature(std::string_view text, int& value, bool& negative) {
  // "M05" gives 5 with negative set; "//" reads 0, since LeadingNumber stops at the slash.
  negative = !text.empty() && text[0] == 'M';
  if (negative) text.remove_prefix(1);
  value = LeadingNumber(text, 0, text.size());
}

// ---- the words ----

void AddDigits(std::vector<std::string>& words, const char* format, int value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  // Each character of the formatted number is one word: "%03d" with 90 gives "0","9","0", and -5
  // with "%02d" gives "minus","5".
  for (const char* c = text; *c; ++c) words.emplace_back(*c == '-' ? std::string("minus") : std::string(1, *c));
}

// A pressure in inches of mercury, "%2.2f", the point said as "decimal".
void AddInches(std::vector<std::string>& words, int hpa) {
  char text[32];
  // 1013 hPa gives 29.91389, printed "29.91" and said "2","9","decimal","9","1".
  std::snprintf(text, sizeof text, "%2.2f", hpa * 0.02953);
  for (const char* c = text; *c; ++c) {
    if (*c == '.') {
      words.emplace_back("decimal");
    } else if (*c == '-') {
      words.emplace_back("minus");
    } else {
      words.emplace_back(1, *c);
    }
  }
}

const char* WeatherWord(int kind) {
  switch (kind) {
    case -6: return "CAVOK";
    case -5: return "FG";
    case -4: return "BR";
    case -3: return "RA";
    case -2: return "SN";
    case -1: return "TS";
    // Every kind outside -6..-1, including 0, reads NSC.
    default: return "NSC";
  }
}

const char* CloudWord(int kind) {
  // Decode stores only 1, 3, 5 and 8; the ranges map any value between them to the lower cover.
  if (kind <= 2) return "FEW";
  if (kind <= 4) return "SCT";
  if (kind <= 7) return "BKN";
  return "OVC";
}

// ---- the word files ----

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Why a word file's header cannot be used as it stands; empty when it is
// the canonical 16-bit mono 48 kHz layout and the file holds the data it
// claims.
std::string CheckWordHeader(const std::array<std::uint8_t, audio::kWavHeaderBytes>& h, std::uintmax_t file_bytes) {
  // Fixed offsets only: a file with another chunk between "fmt " and "data" is refused here.
  if (std::memcmp(h.data(), "RIFF", 4) != 0 || std::memcmp(h.data() + 8, "WAVE", 4) != 0 ||
      std::memcmp(h.data() + 12, "fmt ", 4) != 0 || std::memcmp(h.data() + 36, "data", 4) != 0) {
    return "not a canonical WAV header";
  }
  // Offsets 20, 22, 24 and 34 hold the format tag (1 is PCM), channel count, sample rate and bits
  // per sample.
  if (Le16(h.data() + 20) != 1 || Le16(h.data() + 22) != 1 || Le32(h.data() + 24) != audio::kVoiceRate ||
      Le16(h.data() + 34) != 16) {
    return "not 16-bit PCM mono 48000 Hz";
  }
  const std::uint32_t data = Le32(h.data() + 40);
  if (data % 2 != 0) return "odd data size";
  // The caller passes only files of at least 44 bytes, so this subtraction cannot wrap.
  if (data > file_bytes - audio::kWavHeaderBytes) {
    return "header claims " + std::to_string(data) + " data bytes, file holds " +
           std::to_string(file_bytes - audio::kWavHeaderBytes);
  }
  return {};
}

}  // namespace

// ---- airfield database ----

std::vector<AirfieldRecord> ParseAirfieldDB(std::string_view text, int* skipped) {
  std::vector<AirfieldRecord> out;
  int bad = 0;
  bool header = true;
  while (!text.empty()) {
    // Without a final newline the last line is the rest of the text, and remove_prefix then
    // empties it, ending the loop.
    const std::size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == npos ? text.size() : nl + 1);
    // The first line is dropped whatever it holds and is never counted as skipped.
    if (header) {
      header = false;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Short lines are passed over without being counted in `skipped`; the CR is stripped first so
    // it does not count toward the length.
    if (line.size() <= 20) continue;
    std::replace(line.begin(), line.end(), ';', ' ');
    std::istringstream in(line);
    std::string code, reserved, runway, elevation, lat, lon, number;
    in >> code >> reserved >> runway >> elevation >> lat >> lon >> number;
    const auto whole = [](const std::string& s, int& v) {
      // At most nine characters, so the value always fits an int; "12a" fails because strtol stops
      // before the end.
      if (s.empty() || s.size() > 9) return false;
      char* end = nullptr;
      const long n = std::strtol(s.c_str(), &end, 10);
      v = static_cast<int>(n);
      return *end == '\0';
    };
    const auto decimal = [](const std::string& s, float& v) {
      if (s.empty() || s.size() > 127) return false;
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      v = static_cast<float>(d);
      // Non-finite results such as "inf" or "nan" are refused.
      return *end == '\0' && std::isfinite(d);
    };
    AirfieldRecord r;
    int id = 0;
    // A failed column may already have written into r, but the record is then discarded.
    if (number.empty() || !whole(reserved, r.reserved) || !whole(runway, r.runway) ||
        !whole(elevation, r.elevation_m) || !decimal(lat, r.lat_deg) || !decimal(lon, r.lon_deg) || !whole(number, id) ||
        r.runway < 1 || r.runway > 36) {
      ++bad;
      continue;
    }
    r.code = code.substr(0, 15);
    // Example: airfield number 42 gives ID 0x0DC5002A.
    r.id = static_cast<std::uint32_t>(id) + 0x0DC50000u;
    out.push_back(std::move(r));
  }
  if (skipped) *skipped = bad;
  return out;
}

int SelectRunway(int runway, int wind_dir_deg, int wind_kt) {
  const int r = ((runway % 36) + 36) % 36;  // 36 as 0, so the difference below is modular
  // Directions are truncated to tens: 275 gives 27, and anything under 10, including a VRB wind
  // read as 0, becomes 36.
  int w = wind_dir_deg / 10;
  if (w == 0) w = 36;
  const int off = (((w - r) % 36) + 36) % 36;
  // off is the wind's angle from the runway heading in tens of degrees, folded to 0..18. Runway 9
  // with wind 270 gives 18, so runway 27 is used above 5 kt. Runway 36 with wind 080 gives 8 and
  // stays 36.
  const bool behind = std::min(off, 36 - off) >= 9;
  const int in_use = wind_kt > 5 && behind ? (r + 18) % 36 : r;
  return in_use == 0 ? 36 : in_use;
}

// ---- the decoder ----

void CMETAR_Decod::LoadAirfieldDB(const fs::path& file) {
  // Cleared before opening, so an unreadable file leaves no airfields at all.
  airfields_.clear();
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  int skipped = 0;
  // Each record goes through AddAirfield, which logs it and applies the same 15-character limit.
  for (const AirfieldRecord& r : ParseAirfieldDB(text.str(), &skipped)) AddAirfield(r);
  if (skipped > 0) {
    log_.Writef(1, "CMETAR_Decod:LoadAirfieldDB", "? %d lines of %s are not airfields and are skipped", skipped,
                file.string().c_str());
  }
  log_.Writef(4, "CMETAR_Decod:LoadAirfieldDB", "Airfield database (%d airfields) is loaded from %s",
              static_cast<int>(airfields_.size()), file.string().c_str());
}

void CMETAR_Decod::AddAirfield(const AirfieldRecord& record) {
  airfields_.push_back(record);
  // Applies to records added directly as well as to parsed ones.
  if (airfields_.back().code.size() > 15) airfields_.back().code.resize(15);
  log_.Writef(5, "CMETAR_Decod::AddAirfield", "#%03d %s airflied is added, ID#0x%08X",
              static_cast<int>(airfields_.size()), airfields_.back().code.c_str(), record.id);
}

void CMETAR_Decod::SetSoundDBPath(const fs::path& folder) {
  sound_db_ = folder;
  log_.Writef(4, "CMETAR_Decod:SetSoundDBPath", "ATIS Sound DB path : %s", folder.string().c_str());
}

void CMETAR_Decod::SetATISFileName(const fs::path& file) {
  final_file_ = file;
  log_.Writef(4, "CMETAR_Decod:SetATISFileName", "ATIS PLAY file (final)(post) : %s", file.string().c_str());
}

void CMETAR_Decod::SetATISPreFileName(const fs::path& file) {
  raw_file_ = file;
  log_.Writef(4, "CMETAR_Decod:SetATISPreFileName", "ATIS RAW file (original)(pre) : %s", file.string().c_str());
}

int CMETAR_Decod::Decode(std::string_view text) {
  static constexpr const char* kSource = "CMETAR_Decod:Decode";
  // Every refusal is logged once, here, and kept for the caller.
  const auto refuse = [&](std::string reason) {
    refusal_ = std::move(reason);
    log_.Writef(0, kSource, "! %s", refusal_.c_str());
    return 0;
  };

  // Fields are built in this local Metar; metar_ and words_ change only when every check passes.
  Metar m;
  // A leading '$' selects the second layout: information letter at index 1, station at 2..5, day
  // at 7. Otherwise the station is at 0..3 and the day at 5.
  m.version = At(text, 0) == '$' ? 2 : 1;
  log_.Writef(5, kSource, "METAR version %d", m.version);
  const std::size_t code_at = m.version == 2 ? 2 : 0;
  const std::size_t b = m.version == 2 ? 7 : 5;  // the day of the observation group
  // Ensures the four time digits at b+2..b+5 exist, since the loop below indexes them directly.
  if (text.size() < b + 6) return refuse("METAR too short");
  // Exactly four characters, compared with the whole database code, so only four-character codes
  // can match.
  m.station = std::string(text.substr(code_at, 4));

  const auto airfield = std::find_if(airfields_.begin(), airfields_.end(),
                                     [&](const AirfieldRecord& a) { return a.code == m.station; });
  if (airfield == airfields_.end()) return refuse("Terrain " + m.station + " not found");
  m.airfield_found = true;
  m.lat_deg = airfield->lat_deg;
  m.lon_deg = airfield->lon_deg;
  // Metres to feet with the factor 3.28: 490 m gives 1607.2 ft.
  m.elevation_ft = static_cast<float>(airfield->elevation_m * 3.28);
  m.runway = airfield->runway;

  for (std::size_t i = b + 2; i < b + 6; ++i) {
    if (!IsDigit(text[i])) return refuse("Bad observation time");
  }
  // For "ABCD 121030Z", b is 5, so the hour reads "10" at 7 and the minute "30" at 9.
  m.hour = LeadingNumber(text, b + 2, 2);
  m.minute = LeadingNumber(text, b + 4, 2);
  if (m.hour > 23 || m.minute > 59) return refuse("Bad observation time");
  // In the first layout the letter follows the hour: 10 UTC gives 'K'. Hours 0..23 give A..X, so
  // the range check matters only for a '$' text.
  m.information = m.version == 2 ? text[1] : static_cast<char>('A' + m.hour);
  if (m.information < 'A' || m.information > 'Z') return refuse("Bad information letter");

  // The first "AUTO" anywhere in the text wins, and the wind is the group after it.
  const std::size_t auto_at = text.find("AUTO");
  std::size_t wind = npos;
  if (auto_at != npos) {
    wind = NextGroup(text, auto_at);
  } else if (const std::size_t space = text.find(' ', m.version == 2 ? 14 : 12); space != npos) {
    wind = space + 1 < text.size() ? space + 1 : npos;
  }
  if (wind == npos) return refuse("No wind group");
  // "27015KT" gives 270 and 15; a three-digit speed is cut to two digits, so "270105KT" reads 10.
  m.wind_dir_deg = LeadingNumber(text, wind, 3);
  m.wind_kt = LeadingNumber(text, wind + 3, 2);

  // The group right after the wind is always taken as visibility.
  const std::size_t vis = NextGroup(text, wind);
  if (vis == npos) return refuse("No visibility group");
  const std::size_t vis_end = GroupEnd(text, vis);
  const std::string_view vis_group = text.substr(vis, vis_end - vis);
  std::size_t section = vis_end + 1;  // where the layer section starts
  // Any group starting with 'C' counts as CAVOK; visibility 0xFFFF makes BulletinWords leave out
  // the visibility words.
  if (At(vis_group, 0) == 'C') {
    m.visibility = 0xFFFF;
    section = vis;  // CAVOK is spoken among the layers
  } else if (vis_group.ends_with("SM")) {
    m.statute_miles = true;
    // Statute-mile codes: "1/2SM" gives 12, "3/4SM" 34, "5SM" 5; only the first digit of a whole
    // number is kept.
    m.visibility = At(vis_group, 1) == '/' ? 10 * DigitAt(vis_group, 0) + DigitAt(vis_group, 2) : DigitAt(vis_group, 0);
  } else {
    // "9999" reads 9999, "0800" 800.
    m.visibility = LeadingNumber(vis_group, 0, vis_group.size());
  }

  // The layer section ends where the temperature group starts: two
  // characters before the first '/' (TT/DD), or, with no dew point, at the
  // group before the pressure group.
  std::size_t section_end = npos;
  if (const std::size_t slash = text.find('/', vis_end); slash != npos) {
    // Two characters before the slash falls inside or at the start of "M05/M10" too, which is
    // enough because only the spaces before it are counted below.
    section_end = slash >= 2 ? slash - 2 : 0;
  } else {
    std::size_t pressure = FindPressure(text, vis_end, 'Q');
    if (pressure == npos) pressure = FindPressure(text, vis_end, 'A');
    if (pressure == npos) return refuse("No QNH ");
    if (pressure < 2) return refuse("No temperature group");
    // In "BKN020 15 Q1013", pressure - 2 is the last digit of "15", and the space before that
    // group marks where the layers end.
    const std::size_t before = text.rfind(' ', pressure - 2);
    section_end = before == npos ? 0 : before + 1;
  }
  if (section_end < vis_end + 1) return refuse("No temperature group");

  // Each layer group ends with one space before section_end, so "FEW020 BKN040 " counts 2. A
  // double space makes an empty group, which ReadLayer refuses.
  const auto layer_count = std::count(text.begin() + static_cast<std::ptrdiff_t>(section),
                                      text.begin() + static_cast<std::ptrdiff_t>(section_end), ' ');
  m.layers.resize(static_cast<std::size_t>(layer_count));
  std::size_t pos = section;
  for (Metar::Layer& layer : m.layers) {
    const std::size_t end = GroupEnd(text, pos);
    // One unreadable group, such as "-RA" or "BKN020CB", refuses the whole METAR.
    if (!ReadLayer(text.substr(pos, end - pos), layer)) {
      return refuse("Unreadable layer group [" + std::string(text.substr(pos, end - pos)) + "]");
    }
    pos = end + 1;
  }

  // pos now stands on the first group after the layers, read as the temperature.
  const std::size_t temp_end = GroupEnd(text, pos);
  const std::string_view temp_group = text.substr(pos, temp_end - pos);
  if (const std::size_t slash = temp_group.find('/'); slash != npos) {
    ReadTemperature(temp_group.substr(0, slash), m.temperature, m.temperature_negative);
    ReadTemperature(temp_group.substr(slash + 1), m.dew_point, m.dew_point_negative);
  } else {
    ReadTemperature(temp_group, m.temperature, m.temperature_negative);
    m.dew_point = 0xFFFF;
  }

  bool pressure_read = false;
  if (const std::size_t q = FindPressure(text, temp_end, 'Q'); q != npos) {
    m.qnh_hpa = LeadingNumber(text, q + 1, 4);
    m.inches = false;
    pressure_read = true;
  }
  // Searched after the Q group, so when both appear the A value overwrites it. "A2992" gives 2992
  // / 2.953 = 1013.2, stored as 1013.
  if (const std::size_t a = FindPressure(text, temp_end, 'A'); a != npos) {
    m.qnh_hpa = static_cast<int>(LeadingNumber(text, a + 1, 4) / 2.953);
    m.inches = true;
    pressure_read = true;
  }
  // QFE drops 1 hPa per 28 ft of elevation: QNH 1013 at 490 m gives 1013 - 57.4, stored as 955.
  // With no pressure group both keep the default 1013.
  if (pressure_read) m.qfe_hpa = static_cast<int>(m.qnh_hpa - airfield->elevation_m * 3.28 / 28);

  log_.Writef(4, kSource, "METAR %s message is decoded to ATIS message", m.station.c_str());
  refusal_.clear();
  metar_ = std::move(m);
  GenerateStack();
  return 1;
}

std::vector<std::string> BulletinWords(const Metar& m) {
  std::vector<std::string> w;
  w.push_back(m.station);
  w.emplace_back(1, m.information);
  w.emplace_back("recorded_at");
  AddDigits(w, "%02d", m.hour);
  AddDigits(w, "%02d", m.minute);
  w.insert(w.end(), {"UTC", "wait", "runway"});
  // Decode always sets airfield_found, so runway 36 is said here only for a Metar built elsewhere.
  AddDigits(w, "%02d", m.airfield_found ? SelectRunway(m.runway, m.wind_dir_deg, m.wind_kt) : 36);
  w.insert(w.end(), {"wait", "wind"});
  AddDigits(w, "%03d", m.wind_dir_deg);
  w.emplace_back("at");
  AddDigits(w, "%02d", m.wind_kt);
  w.insert(w.end(), {"KT", "wait"});

  if (m.visibility != 0xFFFF) {
    w.emplace_back("visibility");
    if (!m.statute_miles) {
      // Only thousands and hundreds are said: 3500 gives "3 thousand 5 hundred meters", 800 gives
      // "8 hundred meters", 50 just "meters".
      if (m.visibility < 9901) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d", m.visibility);
        if (text[0] > '0') w.insert(w.end(), {std::string(1, text[0]), "thousand"});
        if (text[1] > '0') w.insert(w.end(), {std::string(1, text[1]), "hundred"});
        w.emplace_back("meters");
      } else {
        w.emplace_back("more_than_10km");
      }
    } else {
      if (m.visibility < 8) {
        AddDigits(w, "%d", m.visibility);
      } else if (m.visibility == 12) {
        w.emplace_back("1_2of");
      } else if (m.visibility == 14) {
        w.emplace_back("1_4of");
      } else if (m.visibility == 34) {
        w.emplace_back("3_4of");
      } else {
        w.emplace_back("7");
      }
      w.emplace_back("statutemiles");
    }
  }

  w.emplace_back("wait");
  bool ceiling_said = false;
  for (const Metar::Layer& layer : m.layers) {
    if (layer.kind < 1) {
      w.emplace_back(WeatherWord(layer.kind));
    } else if (layer.height_hft < 1) {
      w.emplace_back(CloudWord(layer.kind));  // a cloud on the ground: no height to say
    } else {
      // The first SCT, BKN or OVC layer with a height is announced as the ceiling, once per
      // bulletin.
      if (layer.kind >= 3 && !ceiling_said) {
        w.insert(w.end(), {"ceiling", "wait"});
        ceiling_said = true;
      }
      w.emplace_back(CloudWord(layer.kind));
      char text[16];
      // Hundreds of feet: 045 gives "4 thousand 5 hundred", 120 gives "12 thousand", 008 gives "8
      // hundred".
      std::snprintf(text, sizeof text, "%03d", layer.height_hft);
      if (text[0] > '0') {
        w.insert(w.end(), {std::string(text, 2), "thousand"});
      } else if (text[1] > '0') {
        w.insert(w.end(), {std::string(1, text[1]), "thousand"});
      }
      if (text[2] > '0') w.insert(w.end(), {std::string(1, text[2]), "hundred"});
      w.emplace_back("feet");
    }
    w.emplace_back("wait");
  }

  w.emplace_back("temperature");
  if (m.temperature_negative) w.emplace_back("minus");
  AddDigits(w, "%02d", m.temperature);
  if (m.dew_point != 0xFFFF) {
    w.insert(w.end(), {"wait", "dewpoint"});
    if (m.dew_point_negative) w.emplace_back("minus");
    AddDigits(w, "%02d", m.dew_point);
  }
  w.insert(w.end(), {"wait", "QNH"});
  // Always four digits: 998 hPa is said "0","9","9","8".
  AddDigits(w, "%04d", m.qnh_hpa);
  w.emplace_back("wait");
  AddInches(w, m.qnh_hpa);
  w.insert(w.end(), {"wait", "QFE"});
  AddDigits(w, "%04d", m.qfe_hpa);
  w.emplace_back("wait");
  AddInches(w, m.qfe_hpa);
  w.insert(w.end(), {"wait", "advise", "information", std::string(1, m.information), "wait", "wait"});
  return w;
}

void CMETAR_Decod::GenerateStack() {
  // Replaces any earlier list; each word is a file name that GenerateWaveFile looks up.
  words_ = BulletinWords(metar_);
  log_.Writef(4, "CMETAR_Decod:GenerateStack", "Vocal ATIS message generated with %d items",
              static_cast<int>(words_.size()));
}

void CMETAR_Decod::ClearGeneratedItem() {
  log_.Writef(6, "CMETAR_Decod::ClearGeneratedItem", "%d items have been deleted", static_cast<int>(words_.size()));
  words_.clear();
}

bool CMETAR_Decod::GenerateWaveFile() {
  static constexpr const char* kSource = "CMETAR_Decod:GenerateWaveFile";
  // Reset first, so a failed run reports nothing from an earlier bulletin.
  bulletin_ = {};
  // Written under a temporary name and renamed into place, so the player
  // never opens half a bulletin.
  const fs::path temp = raw_file_.string() + ".part";
  std::ofstream out;
  // An empty target name leaves the stream closed, so the check below fails.
  if (!raw_file_.empty()) out.open(temp, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    // Every failure also clears the word list, so a retry needs a new Decode or GenerateStack.
    ClearGeneratedItem();
    log_.Write(kSource, "! Can not generate. Can not open target file.", 0);
    return false;
  }
  // A header with zero data, rewritten at the end once the total is known.
  const auto provisional = audio::MakeWavHeader(audio::kVoiceRate, 1, 0);
  out.write(reinterpret_cast<const char*>(provisional.data()), static_cast<std::streamsize>(provisional.size()));

  std::uint32_t total = 0;
  std::vector<char> buffer(1024);
  for (const std::string& word : words_) {
    const fs::path file = sound_db_ / "SoundDB" / (word + ".wav");
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t file_bytes = fs::file_size(file, ec);
    // A missing word is logged and listed in skipped, and the bulletin goes on without it.
    if (!in || ec) {
      log_.Writef(0, kSource, "! File not found : %s", file.string().c_str());
      bulletin_.skipped.push_back(word);
      continue;
    }
    std::array<std::uint8_t, audio::kWavHeaderBytes> header{};
    std::string bad = "shorter than a WAV header";
    // The header is read only from files of at least 44 bytes, which keeps CheckWordHeader's size
    // arithmetic from wrapping.
    if (file_bytes >= header.size() && in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()))) {
      bad = CheckWordHeader(header, file_bytes);
    }
    const std::uint32_t size = bad.empty() ? Le32(header.data() + 40) : 0;
    // Comparing with the limit minus total avoids overflowing total + size.
    if (bad.empty() && size > audio::kMaxWavDataBytes - total) bad = "the bulletin would pass the WAV size limit";
    if (bad.empty()) {
      // The buffer only grows, so it ends as large as the longest word read, or 1024 bytes; this
      // is reported as buffer_bytes.
      if (size > buffer.size()) {
        buffer.resize(size);
        log_.Write(kSource, "New allocation", 6);
      }
      // The header was already checked against the file size; this catches a read that still comes
      // up short.
      if (!in.read(buffer.data(), size)) bad = "cut short while reading";
    }
    if (!bad.empty()) {
      log_.Writef(0, kSource, "! Bad word file : %s (%s)", file.string().c_str(), bad.c_str());
      bulletin_.skipped.push_back(word);
      continue;
    }
    // Only whole words are written; a refused word leaves no bytes behind.
    out.write(buffer.data(), size);
    total += size;
  }
  bulletin_.buffer_bytes = buffer.size();
  if (total > 0) log_.Writef(5, kSource, "Size of file : %lu bytes", static_cast<unsigned long>(total) + 44);

  const auto header = audio::MakeWavHeader(audio::kVoiceRate, 1, total);
  // Back to the start, to write the real data size over the zero.
  out.seekp(0);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  out.close();
  std::error_code ec;
  // The stream state reflects every write and the close, so this one test covers them all.
  if (!out) {
    fs::remove(temp, ec);
    ClearGeneratedItem();
    log_.Write(kSource, "! Can not generate. Can not write target file.", 0);
    return false;
  }
  // Replaces any existing bulletin at raw_file_ with the finished file.
  fs::rename(temp, raw_file_, ec);
  if (ec) {
    fs::remove(temp, ec);
    ClearGeneratedItem();
    log_.Writef(0, kSource, "! Can not generate. Can not replace %s: %s", raw_file_.string().c_str(),
                ec.message().c_str());
    return false;
  }
  // Skipped words do not fail the call, so true can come with zero data bytes.
  bulletin_.data_bytes = total;
  log_.Write(kSource, "End of generation", 5);
  // The list is cleared on success too.
  ClearGeneratedItem();
  return true;
}

}  // namespace cv::atis
