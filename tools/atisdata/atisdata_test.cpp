// The ATIS data the build puts into the plugin's data folder: the airfield
// database reads as the decoder reads it, and every word the bulletin may ask
// for has a recording in the one format the bulletin concatenates blindly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace cv::atisdata {
namespace {

namespace fs = std::filesystem;
using test::Le32;
using test::ReadFile;

// Set by the build as a compile definition: the folder holding AirfieldDB.dat and SoundDB.
const fs::path kAtisDir = CV_ATIS_DIR;

// One accepted database line; the reserved column and the number are checked but not kept.
struct Airfield {
  std::string code;
  int runway = 0;
  int elevation_m = 0;
  double latitude = 0;
  double longitude = 0;
};

// Reads the database as the decoder does: the first line is a header, lines of
// 20 characters or fewer are skipped, ';' separates like a space, and the
// columns are "%s %d %d %d %s %s %d". Every other departure from the format
// is reported, one message per fault, and the line is left out.
std::vector<Airfield> ReadDatabase(const std::string& text, std::vector<std::string>& faults) {
  std::vector<Airfield> airfields;
  // These sets span all lines, so the first holder of a code or number passes and each later one
  // is reported.
  std::set<std::string> codes;
  std::set<int> numbers;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  for (int number = 2; std::getline(in, line); ++number) {
    // Measured before ';' is replaced; a short line is skipped without any fault, as "short line"
    // shows in the test below.
    if (line.size() <= 20) continue;
    // With separators turned into spaces, each %s and %d stops at the end of its own column.
    for (char& c : line) c = c == ';' ? ' ' : c;
    const std::string where = "line " + std::to_string(number) + ": ";
    char code[16] = {}, lat[128] = {}, lon[128] = {};
    int reserved = 0, runway = 0, elevation = 0, id = 0, end = 0;
    // %n is not counted in the return value; the " %n" skips trailing blanks and records how far
    // parsing got, so end equals the line length only when nothing follows the seventh column.
    // With "...;3;9" there are 7 conversions, but end stops at the '9' and the line is refused. A
    // word like "seven" where a number belongs stops sscanf early, so it returns fewer than 7.
    if (std::sscanf(line.c_str(), "%15s %d %d %d %127s %127s %d %n", code, &reserved, &runway, &elevation, lat, lon,
                    &id, &end) != 7 ||
        static_cast<std::size_t>(end) != line.size()) {
      faults.push_back(where + "not 7 columns");
      continue;
    }
    // The coordinates are parsed again with strtod because %127s takes any run without blanks: for
    // "42.17,6701" strtod stops at the ',' and lat_end points there.
    Airfield a{code, runway, elevation, 0, 0};
    char* lat_end = nullptr;
    char* lon_end = nullptr;
    a.latitude = std::strtod(lat, &lat_end);
    a.longitude = std::strtod(lon, &lon_end);
    // Range and duplicate checks each add their own message, and the airfield is still returned
    // below; only a column fault drops the line.
    if (a.code.size() != 4) faults.push_back(where + "the code " + a.code + " is not 4 characters");
    if (!codes.insert(a.code).second) faults.push_back(where + "the code " + a.code + " is listed twice");
    if (!numbers.insert(id).second) faults.push_back(where + "the number " + std::to_string(id) + " is listed twice");
    if (runway < 1 || runway > 36) faults.push_back(where + "the runway " + std::to_string(runway) + " is not 1..36");
    if (*lat_end != '\0' || a.latitude < -90 || a.latitude > 90) faults.push_back(where + "bad latitude " + lat);
    if (*lon_end != '\0' || a.longitude < -180 || a.longitude > 180) faults.push_back(where + "bad longitude " + lon);
    // Elevations are accepted from -430 to 4500 m inclusive.
    if (elevation < -430 || elevation > 4500) faults.push_back(where + "elevation " + std::to_string(elevation) + " m");
    airfields.push_back(a);
  }
  return airfields;
}

TEST(AtisData, TheDatabaseReaderRefusesEachMalformedLine) {
  const std::string header = "CODE;RESERVED;RUNWAY;ELEVATION_M;LATITUDE;LONGITUDE;NUMBER\n";
  struct Case {
    const char* line;
    const char* fault;
  } const kCases[] = {
      {"UGKO;0;7;45;42.176701;42.482700", "not 7 columns"},
      {"UGKO;0;7;45;42.176701;42.482700;3;9", "not 7 columns"},
      {"UGKO;0;seven;45;42.176701;42.482700;3", "not 7 columns"},
      {"UGKO;0;0;45;42.176701;42.482700;3", "the runway 0 is not 1..36"},
      {"UGKO;0;37;45;42.176701;42.482700;3", "the runway 37 is not 1..36"},
      {"UGKO;0;7;45;92.176701;42.482700;3", "bad latitude 92.176701"},
      {"UGKO;0;7;45;42.176701;-182.482700;3", "bad longitude -182.482700"},
      {"UGKO;0;7;45;42.17,6701;42.482700;3", "bad latitude 42.17,6701"},
      {"UGKO;0;7;9000;42.176701;42.482700;3", "elevation 9000 m"},
      {"UGKOX;0;7;45;42.176701;42.482700;3", "the code UGKOX is not 4 characters"},
      {"UGSB;0;13;32;41.610298;41.599701;2", "the code UGSB is listed twice"},
      {"UGTB;0;13;32;41.610298;41.599701;1", "the number 1 is listed twice"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> faults;
    ReadDatabase(header + "UGSB;0;13;32;41.610298;41.599701;1\n" + c.line + "\n", faults);
    ASSERT_EQ(faults.size(), 1u) << c.line;
    EXPECT_EQ(faults[0], std::string("line 3: ") + c.fault) << c.line;
  }
  std::vector<std::string> faults;
  // Blanks separate as ';' does, and the 10-character "short line" is skipped silently, giving one
  // airfield and no faults.
  EXPECT_EQ(ReadDatabase(header + "UGKO 0 7 45 42.176701 42.482700 3\nshort line\n", faults).size(), 1u);
  EXPECT_TRUE(faults.empty());
}

TEST(AtisData, TheDatabaseHoldsEveryTheatreInTheDecodersFormat) {
  std::vector<std::string> faults;
  const std::string text = ReadFile(kAtisDir / "AirfieldDB.dat");
  ASSERT_FALSE(text.empty()) << kAtisDir / "AirfieldDB.dat";
  const std::vector<Airfield> airfields = ReadDatabase(text, faults);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  // One newline per airfield plus the header means no line was skipped as short or dropped as
  // malformed, and the last line ends in a newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(airfields.size()) + 1)
      << "every line but the header is an airfield";

  // One known airfield per theatre, with its main runway and position.
  struct Known {
    const char* code;
    int runway;
    double latitude, longitude;
  } const kKnown[] = {
      {"UGTB", 13, 41.67, 44.95},  {"KLSV", 3, 36.24, -115.03}, {"OMDB", 12, 25.25, 55.36},
      {"OSDI", 5, 33.41, 36.52},   {"PGUA", 6, 13.58, 144.93},  {"EGYP", 10, -51.82, -58.45},
      {"LLBG", 12, 32.01, 34.89},  {"ENBO", 7, 67.27, 14.37},   {"OAKB", 11, 34.57, 69.21},
  };
  for (const Known& k : kKnown) {
    const auto at = std::find_if(airfields.begin(), airfields.end(), [&](const Airfield& a) { return a.code == k.code; });
    ASSERT_NE(at, airfields.end()) << k.code;
    EXPECT_EQ(at->runway, k.runway) << k.code;
    // A tolerance of 0.02 degrees lets the table hold rounded positions.
    EXPECT_NEAR(at->latitude, k.latitude, 0.02) << k.code;
    EXPECT_NEAR(at->longitude, k.longitude, 0.02) << k.code;
  }
}

// Every word the bulletin can say, written out here rather than read from the
// generator's table, so a word missing from the table shows.
std::vector<std::string> Vocabulary() {
  std::vector<std::string> words;
  // Numbers 0 to 20 and single letters A to Z are whole words, each with its own recording.
  for (int n = 0; n <= 20; ++n) words.push_back(std::to_string(n));
  for (char c = 'A'; c <= 'Z'; ++c) words.emplace_back(1, c);
  for (const char* w : {"recorded_at", "UTC", "wait", "runway", "wind", "at", "KT", "visibility", "more_than_10km",
                        "thousand", "hundred", "meters", "1_2of", "1_4of", "3_4of", "statutemiles", "ceiling",
                        "feet", "temperature", "minus", "dewpoint", "QNH", "decimal", "QFE", "advise",
                        "information", "CAVOK", "FG", "BR", "RA", "SN", "TS", "NSC", "FEW", "SCT", "BKN", "OVC"})
    words.emplace_back(w);
  return words;
}

// The sample data of a canonical WAV file (16-bit PCM, mono, 48000 Hz, a
// 44-byte header whose sizes match the file), or a fault.
std::string CheckWav(const std::string& wav, std::string& data) {
  if (wav.size() < 44) return "shorter than its header";
  // compare returns non-zero on a mismatch, so fmt must sit at offset 12 and data at 36, with no
  // other chunk between.
  if (wav.compare(0, 4, "RIFF") || wav.compare(8, 8, "WAVEfmt ") || wav.compare(36, 4, "data"))
    return "not a canonical 44-byte header";
  // The RIFF size counts everything after its own 8 bytes.
  if (Le32(wav, 4) != wav.size() - 8) return "RIFF size " + std::to_string(Le32(wav, 4));
  // The two 16-bit fields at 20 are read as one 32-bit value: format 1 in the low half and 1
  // channel in the high half.
  if (Le32(wav, 16) != 16 || Le32(wav, 20) != 0x00010001u) return "not mono PCM";
  // Byte rate 96000 = 48000 Hz × 1 channel × 2 bytes; block align 2 and 16 bits share the last
  // 32-bit read.
  if (Le32(wav, 24) != 48000 || Le32(wav, 28) != 96000 || Le32(wav, 32) != 0x00100002u)
    return "not 16-bit at 48000 Hz";
  // The data must fill the rest of the file, be non-empty and hold whole 16-bit samples.
  if (Le32(wav, 40) != wav.size() - 44 || Le32(wav, 40) == 0 || Le32(wav, 40) % 2)
    return "data size " + std::to_string(Le32(wav, 40)) + " for " + std::to_string(wav.size()) + " bytes";
  // data is set only on success; an empty return means no fault.
  data = wav.substr(44);
  return {};
}

// The largest absolute value among the little-endian signed 16-bit samples; a trailing odd byte is
// ignored.
int Peak(const std::string& data) {
  int peak = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<std::int16_t>(static_cast<std::uint8_t>(data[i]) |
                                                             static_cast<std::uint8_t>(data[i + 1]) << 8)));
  return peak;
}

TEST(AtisData, EveryWordAndAirfieldHasACanonicalRecording) {
  std::vector<std::string> faults;
  std::vector<std::string> words = Vocabulary();
  // Faults are not reported here, since the database test reports them; every airfield code also
  // needs a recording.
  for (const Airfield& a : ReadDatabase(ReadFile(kAtisDir / "AirfieldDB.dat"), faults)) words.push_back(a.code);
  // Fails if the database gave no airfields, which would leave only the vocabulary to check.
  ASSERT_GT(words.size(), Vocabulary().size());
  for (const std::string& word : words) {
    const fs::path file = kAtisDir / "SoundDB" / (word + ".wav");
    std::string data;
    const std::string fault = fs::exists(file) ? CheckWav(ReadFile(file), data) : "missing";
    if (!fault.empty()) {
      ADD_FAILURE() << file << ": " << fault;
      continue;
    }
    // 2 bytes per sample at 48000 Hz: the 0.3 s pause is 28800 bytes.
    const double seconds = static_cast<double>(data.size()) / 96000.0;
    // The pause word must be silent, while every other word must last between 0.1 and 4 s and peak
    // above 3000 to count as speech.
    if (word == "wait") {
      EXPECT_NEAR(seconds, 0.3, 0.001);
      EXPECT_EQ(Peak(data), 0) << "the pause is silent";
    } else {
      EXPECT_GT(seconds, 0.1) << word;
      EXPECT_LT(seconds, 4.0) << word;
      EXPECT_GT(Peak(data), 3000) << word << " is spoken";
    }
  }
}

TEST(AtisData, TheWavCheckRefusesEachDeparture) {
  // A canonical file of two samples, then one field spoilt per case.
  const std::string good = test::Bytes({'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                        16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0,
                                        2, 0, 16, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 0, 2, 0});
  std::string data;
  ASSERT_EQ(CheckWav(good, data), "");
  // 4 data bytes, so the good file is 48 bytes: the 44-byte header and two samples.
  EXPECT_EQ(data.size(), 4u);
  struct Case {
    std::size_t at;
    char byte;
    const char* fault;
  } const kCases[] = {
      {36, 'L', "not a canonical 44-byte header"},  // a LIST chunk before the data
      {4, 41, "RIFF size 41"},
      {22, 2, "not mono PCM"},
      {24, 0x44, "not 16-bit at 48000 Hz"},
      {34, 8, "not 16-bit at 48000 Hz"},
      {40, 6, "data size 6 for 48 bytes"},
  };
  // Each case spoils one byte of a fresh copy; every earlier check still passes, so the expected
  // message is the first fault CheckWav meets.
  for (const Case& c : kCases) {
    std::string bad = good;
    bad[c.at] = c.byte;
    EXPECT_EQ(CheckWav(bad, data), c.fault) << "byte " << c.at;
  }
}

}  // namespace
}  // namespace cv::atisdata
