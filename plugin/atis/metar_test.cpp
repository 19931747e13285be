/*
 * Tests for the METAR decoder and the bulletin WAV file it writes. Most tests give CMETAR_Decod
 * one airfield record, decode METAR text, and check one of three results: the spoken word list,
 * the decoded Metar fields, or the refusal string. A table of cases covers visibility, cloud
 * layers, temperature, pressure, wind and the information letter, each checked as runs of
 * consecutive words. Other tests cover SelectRunway, BulletinWords, the airfield list parser and
 * loader, and GenerateWaveFile, which joins one recording per word into a WAV file and empties the
 * word list. The last test feeds random and damaged text through a buffer of exact length.
 */
#include "plugin/atis/metar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/audio/wav_io.h"
#include "tests/support/test_support.h"

namespace cv::atis {
namespace {

namespace fs = std::filesystem;
using test::Le32;

// Splits on any whitespace, so runs of spaces yield no empty words and a case phrase becomes the
// word run to look for.
std::vector<std::string> Split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Puts one space between words and none at the start, so the result compares directly with the
// expected strings.
std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// UGKO as the bulletin's edge cases have it: runway 09, 464 m.
AirfieldRecord Ugko() {
  AirfieldRecord r;
  r.code = "UGKO";
  r.runway = 9;
  // The 464 m elevation is what the first test's expectations rest on: elevation_ft is 464 × 3.28,
  // and a QNH of 1013 gives a QFE of 958.
  r.elevation_m = 464;
  r.lat_deg = 42.17f;
  r.lon_deg = 42.48f;
  r.id = 0x0DC50001;
  return r;
}

// The log is declared before the decoder, so it is built first and already exists when the decoder
// is constructed with it; every test starts with UGKO already added.
class MetarTest : public ::testing::Test {
 protected:
  MetarTest() { decoder.AddAirfield(Ugko()); }
  CLog log;
  CMETAR_Decod decoder{log};
};

TEST_F(MetarTest, TheKutaisiBulletinWordForWord) {
  // Runway 27 is spoken although the record says 9, because the 12 kt wind from 270 is behind
  // runway 09. The expected letters fit 'A' plus the observation hour: 00 gives A, 12 gives M and
  // 23 gives X. QNH 1013 hPa is also spoken as 29.91 inches.
  ASSERT_EQ(decoder.Decode("UGKO 121230Z 27012KT 9999 FEW030 SCT100 15/10 Q1013 NOSIG"), 1);
  EXPECT_EQ(Join(decoder.Words()),
            "UGKO M recorded_at 1 2 3 0 UTC wait "
            "runway 2 7 wait "
            "wind 2 7 0 at 1 2 KT wait "
            "visibility more_than_10km wait "
            "FEW 3 thousand feet wait "
            "ceiling wait SCT 10 thousand feet wait "
            "temperature 1 5 wait dewpoint 1 0 wait "
            "QNH 1 0 1 3 wait 2 9 decimal 9 1 wait "
            "QFE 0 9 5 8 wait 2 8 decimal 2 9 wait "
            "advise information M wait wait");
  // qfe_hpa and elevation_ft are derived from the airfield record, not read from the METAR text.
  const Metar& m = decoder.Decoded();
  EXPECT_EQ(m.qfe_hpa, 958);
  EXPECT_EQ(m.information, 'M');
  EXPECT_FLOAT_EQ(m.elevation_ft, 464 * 3.28f);
  EXPECT_TRUE(decoder.Refusal().empty());
}

// One METAR per line: the phrases its bulletin must hold (each a run of
// consecutive words), and one it must not. An empty `holds` means refused,
// with `refusal` the reason.
struct DecodeCase {
  const char* name;
  const char* metar;
  std::vector<const char*> holds;
  // Left null when a case needs no absent-phrase check, or when the decode must succeed.
  const char* lacks = nullptr;
  const char* refusal = nullptr;
};

// Expectations worth knowing before editing: 8SM is spoken as 7, OVC250 is capped at 20 thousand
// feet, and CAVOK drops the visibility word. When both Q and A groups appear, the A value wins in
// either order. A wind of 5 kt or less and VRB winds keep runway 09, and gusts are not spoken. Any
// cloud-type suffix, intensity sign or VV group refuses the whole METAR. A trend after BECMG does
// not change the pressure.
const DecodeCase kDecodeCases[] = {
    // visibility
    {"metres_thousands", "UGKO 121230Z 27012KT 8000 FEW030 15/10 Q1013", {"KT wait visibility 8 thousand meters wait FEW"}},
    {"metres_hundreds", "UGKO 121230Z 27012KT 0800 FEW030 15/10 Q1013", {"visibility 8 hundred meters wait"}},
    {"metres_both", "UGKO 121230Z 27012KT 1500 FEW030 15/10 Q1013", {"visibility 1 thousand 5 hundred meters"}},
    {"half_mile", "UGKO 121230Z 27012KT 1/2SM FEW030 15/10 A2992", {"visibility 1_2of statutemiles wait FEW"}},
    {"quarter_mile", "UGKO 121230Z 27012KT 1/4SM FEW030 15/10 A2992", {"visibility 1_4of statutemiles"}},
    {"three_quarters", "UGKO 121230Z 27012KT 3/4SM FEW030 15/10 A2992", {"visibility 3_4of statutemiles"}},
    {"five_miles", "UGKO 121230Z 27012KT 5SM FEW030 15/10 A2992", {"visibility 5 statutemiles"}},
    {"eight_miles_said_seven", "UGKO 121230Z 27012KT 8SM FEW030 15/10 A2992", {"visibility 7 statutemiles"}},
    {"cavok_among_layers", "UGKO 121230Z 27012KT CAVOK 15/10 Q1013", {"KT wait wait CAVOK wait temperature 1 5"}, "visibility"},
    // layers
    {"height_clamped", "UGKO 121230Z 27012KT 9999 OVC250 15/10 Q1013", {"ceiling wait OVC 20 thousand feet wait temperature"}},
    {"several_layers_one_ceiling", "UGKO 121230Z 27012KT 9999 FEW010 SCT025 BKN040 OVC125 15/10 Q1013",
     {"wait FEW 1 thousand feet wait ceiling wait SCT 2 thousand 5 hundred feet wait BKN 4 thousand feet wait "
      "OVC 12 thousand 5 hundred feet wait temperature"}},
    {"hundreds_only", "UGKO 121230Z 27012KT 9999 BKN005 15/10 Q1013", {"ceiling wait BKN 5 hundred feet wait"}},
    {"weather_words", "UGKO 121230Z 27012KT 4000 RA BR FG SN TS NSC 15/10 Q1013",
     {"meters wait RA wait BR wait FG wait SN wait TS wait NSC wait temperature"}},
    {"cloud_on_the_ground", "UGKO 121230Z 27012KT 9999 FEW000 15/10 Q1013", {"wait FEW wait temperature"}, "ceiling"},
    {"no_layers", "UGKO 121230Z 27012KT 9999 15/10 Q1013", {"more_than_10km wait temperature 1 5"}},
    {"cloud_type_suffix", "UGKO 121230Z 27012KT 9999 BKN030CB 15/10 Q1013", {}, nullptr, "Unreadable layer group [BKN030CB]"},
    {"cloud_type_suffix_last", "UGKO 121230Z 27012KT 9999 FEW020 BKN030CB 15/10 Q1013", {}, nullptr,
     "Unreadable layer group [BKN030CB]"},
    {"intensity_prefix", "UGKO 121230Z 27012KT 9999 -RA FEW030 15/10 Q1013", {}, nullptr, "Unreadable layer group [-RA]"},
    {"vertical_visibility", "UGKO 121230Z 27012KT 0200 FG VV002 15/10 Q1013", {}, nullptr, "Unreadable layer group [VV002]"},
    // temperature
    {"below_zero", "UGKO 121230Z 27012KT 9999 FEW030 M05/M10 Q1013",
     {"temperature minus 0 5 wait dewpoint minus 1 0 wait QNH"}},
    {"no_dew_point", "UGKO 121230Z 27012KT 9999 FEW030 15 Q1013", {"FEW 3 thousand feet wait temperature 1 5 wait QNH 1 0 1 3"},
     "dewpoint"},
    {"no_dew_point_inches", "UGKO 121230Z 27012KT 9999 15 A2992", {"wait temperature 1 5 wait QNH 1 0 1 3"}, "dewpoint"},
    // pressure
    {"inches", "UGKO 121230Z 27012KT 9999 FEW030 15/10 A2992", {"QNH 1 0 1 3 wait 2 9 decimal 9 1 wait QFE 0 9 5 8"}},
    {"q_then_a_a_wins", "UGKO 121230Z 27012KT 9999 FEW030 15/10 Q1020 A2992", {"QNH 1 0 1 3 wait"}},
    {"a_then_q_a_wins", "UGKO 121230Z 27012KT 9999 FEW030 15/10 A2992 Q1020", {"QNH 1 0 1 3 wait"}},
    {"high_pressure", "UGKO 121230Z 27012KT 9999 FEW030 15/10 Q1035", {"QNH 1 0 3 5 wait 3 0 decimal 5 6 wait QFE 0 9 8 0"}},
    {"trend_rain_is_no_pressure", "UGKO 121230Z 27012KT 9999 FEW030 15/10 Q1009 BECMG 4000 RA", {"QNH 1 0 0 9 wait"}},
    {"no_pressure", "UGKO 121230Z 27012KT 9999 FEW030 15 NOSIG", {}, nullptr, "No QNH "},
    // wind and runway
    {"calm_keeps_runway", "UGKO 121230Z 27005KT 9999 FEW030 15/10 Q1013", {"runway 0 9 wait wind 2 7 0 at 0 5 KT"}},
    {"variable", "UGKO 121230Z VRB03KT 9999 FEW030 15/10 Q1013", {"runway 0 9 wait wind 0 0 0 at 0 3 KT wait"}},
    {"still_air", "UGKO 121230Z 00000KT 9999 FEW030 15/10 Q1013", {"runway 0 9 wait wind 0 0 0 at 0 0 KT"}},
    {"gusts", "UGKO 121230Z 27012G25KT 9999 FEW030 15/10 Q1013", {"runway 2 7 wait wind 2 7 0 at 1 2 KT wait visibility"}},
    {"auto_station", "UGKO 121230Z AUTO 27012KT 9999 FEW030 15/10 Q1013", {"runway 2 7 wait wind 2 7 0 at 1 2 KT"}},
    // the observation and the letter
    {"nosig_trailer", "UGKO 120050Z 09008KT 9999 FEW030 15/10 Q1013 NOSIG",
     {"UGKO A recorded_at 0 0 5 0 UTC wait runway 0 9", "advise information A wait wait"}},
    {"remarks_trailer", "UGKO 122350Z 09008KT 9999 FEW030 15/10 Q1013 RMK QBB200 MT OBSC",
     {"UGKO X recorded_at 2 3 5 0", "information X wait wait"}},
    {"version_2_letter", "$KUGKO 121230Z 27012KT 9999 FEW030 15/10 Q1013",
     {"UGKO K recorded_at 1 2 3 0 UTC", "runway 2 7", "information K wait wait"}},
    // refusals
    {"unknown_station", "UXXX 121230Z 27012KT 9999 FEW030 15/10 Q1013", {}, nullptr, "Terrain UXXX not found"},
    {"cut_short", "UGKO 1212", {}, nullptr, "METAR too short"},
    {"bad_hour", "UGKO 122530Z 27012KT 9999 FEW030 15/10 Q1013", {}, nullptr, "Bad observation time"},
    {"version_2_bad_letter", "$/UGKO 121230Z 27012KT 9999 FEW030 15/10 Q1013", {}, nullptr, "Bad information letter"},
    {"no_wind", "UGKO 121230Z", {}, nullptr, "No wind group"},
    {"no_visibility", "UGKO 121230Z 27012KT", {}, nullptr, "No visibility group"},
    {"no_temperature", "UGKO 121230Z 27012KT 9999 Q1013", {}, nullptr, "No temperature group"},
};

// std::search looks for the words as one consecutive run. An empty run matches at the start, so an
// empty phrase would always pass.
bool HoldsRun(const std::vector<std::string>& words, const std::vector<std::string>& run) {
  return std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
}

// For a refusal, the case checks that the result is 0, the exact refusal text, and an empty word
// list.
TEST_F(MetarTest, DecodesEachFormToItsWords) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder per case is needed because a refused decode keeps the previous bulletin.
    // With a shared decoder, an earlier case's words could satisfy or spoil a later one.
    CMETAR_Decod fresh(log);
    fresh.AddAirfield(Ugko());
    const int result = fresh.Decode(c.metar);
    if (c.refusal) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(fresh.Refusal(), c.refusal);
      EXPECT_TRUE(fresh.Words().empty());
      continue;
    }
    // ASSERT stops the whole loop at the first case that fails to decode, and prints the refusal
    // so the cause is visible.
    ASSERT_EQ(result, 1) << fresh.Refusal();
    for (const char* phrase : c.holds) EXPECT_TRUE(HoldsRun(fresh.Words(), Split(phrase))) << phrase << "\nin: " << Join(fresh.Words());
    if (c.lacks) {
      EXPECT_FALSE(HoldsRun(fresh.Words(), Split(c.lacks))) << c.lacks << "\nin: " << Join(fresh.Words());
    }
  }
}

// The refused METAR changes the temperature to M02 before reaching the unreadable CB layer.
// Checking the fields afterwards proves nothing was half-overwritten before the refusal.
TEST_F(MetarTest, ARefusedMetarLeavesTheLastBulletinAsItWas) {
  ASSERT_EQ(decoder.Decode("UGKO 121230Z 27012KT 9999 FEW030 15/10 Q1013"), 1);
  const std::vector<std::string> words = decoder.Words();
  EXPECT_EQ(decoder.Decode("UGKO 121230Z 27012KT 9999 FEW030 BKN030CB M02/M03 Q0999"), 0);
  EXPECT_EQ(decoder.Words(), words);
  EXPECT_EQ(decoder.Decoded().temperature, 15);
  EXPECT_FALSE(decoder.Decoded().temperature_negative);
}

// UGTB is added after the log file is opened, so its line lands in the file. It is the decoder's
// second airfield, hence #002.
TEST_F(MetarTest, ARefusalIsLoggedWithItsContext) {
  test::TempDir dir("metar-log");
  ASSERT_TRUE(log.Initialize(dir.Path() / "atis.log", 9, logopt::kDirect));
  AirfieldRecord tbilisi = Ugko();
  tbilisi.code = "UGTB";
  tbilisi.id = 0x0DC50002;
  decoder.AddAirfield(tbilisi);
  EXPECT_EQ(decoder.Decode("UXXX 121230Z 27012KT 9999 FEW030 15/10 Q1013"), 0);
  // Closes the log before the file is read back.
  log.Terminate();
  const std::string text = test::ReadFile(dir.Path() / "atis.log");
  EXPECT_NE(text.find("CMETAR_Decod:Decode"), std::string::npos) << text;
  EXPECT_NE(text.find("! Terrain UXXX not found"), std::string::npos) << text;
  EXPECT_NE(text.find("#002 UGTB airflied is added, ID#0x0DC50002"), std::string::npos) << text;
}

// Database runway number, wind direction in degrees, wind speed in knots, and the runway number
// expected in use.
struct RunwayCase {
  int runway, wind_dir, wind_kt, in_use;
};

// From the cases, the rules are these. A wind of 5 kt or less keeps the database runway. Otherwise
// the runway is reversed (±18) when the wind is 90° or more off its heading. For example, runway
// 33 (330°) with wind 120° is 150° off, so 15 is used. Reversing 18 gives 36, never 0.
TEST(SelectRunway, TheEndFacingTheWind) {
  const RunwayCase cases[] = {
      {9, 270, 12, 27},  // straight from behind
      {9, 270, 5, 9},    // 5 knots or less: the database runway
      {9, 90, 20, 9},    // straight ahead
      {27, 270, 12, 27}, {27, 90, 12, 9},
      {9, 180, 10, 27},  // exactly across counts as behind
      {9, 360, 10, 27},  {9, 0, 10, 27},  // 0 reads as 360
      {9, 10, 10, 9},    // 80 degrees off: still ahead
      {4, 220, 6, 22},   {22, 40, 6, 4},
      {18, 360, 10, 36}, {18, 0, 0, 18},  // a reversed 18 is 36, never 0
      {36, 180, 10, 18},
      // headwinds across north: kept (the runway heading wraps at 360)
      {36, 50, 10, 36},  {1, 350, 10, 1},  {30, 20, 15, 30}, {5, 340, 12, 5},
      // and tailwinds across north: reversed
      {1, 190, 10, 19},  {33, 120, 10, 15},
  };
  for (const RunwayCase& c : cases) {
    EXPECT_EQ(SelectRunway(c.runway, c.wind_dir, c.wind_kt), c.in_use)
        << "runway " << c.runway << ", wind " << c.wind_dir << " at " << c.wind_kt;
  }
}

// Without the airfield, runway 36 is spoken even though a 20 kt wind from 270 would otherwise pick
// 27.
TEST(BulletinWords, AStationMissingFromTheDatabaseGetsRunway36) {
  Metar m;
  m.station = "ZZZZ";
  m.runway = 9;
  m.wind_dir_deg = 270;
  m.wind_kt = 20;
  m.airfield_found = false;
  EXPECT_TRUE(HoldsRun(BulletinWords(m), Split("UTC wait runway 3 6 wait wind 2 7 0")));
}

// Fields may be separated by ';' or spaces, and CRLF endings are accepted. The runway must be 1 to
// 36, and all numeric fields must parse. The header line is neither kept nor counted.
TEST(ParseAirfieldDB, KeepsGoodLinesAndSkipsBadOnes) {
  const std::string text =
      "ICAO;reserved;runway;elevation;lat;lon;number\n"
      "UGKO;0;9;464;42.176;42.482;1\n"
      "UGTB 0 13 495 41.669 44.954 2\r\n"
      "short line\n"                                  // 20 characters or less: not an airfield, not counted
      "UGSB;0;13;11;41.610;41.599\n"                   // no airfield number
      "UGSS;0;12;x21;42.858;41.128;4\n"                // elevation not a number
      "URKA;0;4;43;4x.9;37.347;5\n"                    // latitude not a number
      "URKK;0;0;30;45.035;39.170;6\n"                  // runway 0
      "URSS;0;37;30;43.449;39.956;7\n"                 // runway 37
      "A_VERY_LONG_STATION_CODE;1;36;-10;1.5;-2.25;8\n";  // code cut to 15 characters
  // Starts at -1 so the test proves the parser writes the count.
  int skipped = -1;
  const std::vector<AirfieldRecord> db = ParseAirfieldDB(text, &skipped);
  // The five rejected airfield lines from UGSB to URSS. The short line and the header are not
  // counted.
  EXPECT_EQ(skipped, 5);
  ASSERT_EQ(db.size(), 3u);
  EXPECT_EQ(db[0].code, "UGKO");
  EXPECT_EQ(db[0].runway, 9);
  EXPECT_EQ(db[0].elevation_m, 464);
  EXPECT_FLOAT_EQ(db[0].lat_deg, 42.176f);
  EXPECT_FLOAT_EQ(db[0].lon_deg, 42.482f);
  EXPECT_EQ(db[0].id, 0x0DC50001u);
  EXPECT_EQ(db[1].code, "UGTB");
  EXPECT_EQ(db[1].runway, 13);
  EXPECT_EQ(db[2].code, "A_VERY_LONG_STA");
  EXPECT_EQ(db[2].reserved, 1);
  EXPECT_EQ(db[2].elevation_m, -10);
  EXPECT_FLOAT_EQ(db[2].lon_deg, -2.25f);
}

// Loading a list replaces the previous one. An unopenable file leaves it empty rather than keeping
// the old list.
TEST(LoadAirfieldDB, AFileThatCannotBeOpenedLeavesTheListEmpty) {
  test::TempDir dir("metar-db");
  CLog log;
  CMETAR_Decod decoder(log);
  test::WriteFile(dir.Path() / "AirfieldDB.dat", "header\nUGKO;0;9;464;42.176;42.482;1\n");
  decoder.LoadAirfieldDB(dir.Path() / "AirfieldDB.dat");
  ASSERT_EQ(decoder.Airfields().size(), 1u);
  EXPECT_EQ(decoder.Decode("UGKO 121230Z 27012KT 9999 FEW030 15/10 Q1013"), 1);
  decoder.LoadAirfieldDB(dir.Path() / "missing.dat");
  EXPECT_TRUE(decoder.Airfields().empty());
}

// ---- the bulletin file ----

// A word recording whose samples all hold `value`, `samples` long.
std::string WordWav(std::int16_t value, std::size_t samples) {
  // Mono, 16-bit PCM at the voice rate, so the data chunk is two bytes per sample.
  const auto header = audio::MakeWavHeader(audio::kVoiceRate, 1, static_cast<std::uint32_t>(samples * 2));
  std::string bytes(header.begin(), header.end());
  for (std::size_t i = 0; i < samples; ++i) {
    // Little-endian: low byte first, then high byte.
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
  }
  return bytes;
}

class BulletinFileTest : public MetarTest {
 protected:
  static constexpr const char* kMetar = "UGKO 121230Z 27012KT 9999 FEW030 15/10 Q1013";

  // Each distinct word gets its own sample value and a length of 10 + value samples. Order and
  // omissions in the output can then be matched word by word. Repeated words such as "wait" share
  // one file.
  BulletinFileTest() {
    decoder.SetSoundDBPath(dir.Path() / "ATIS");
    decoder.SetATISPreFileName(dir.Path() / "temp" / "preATIS.wav");
    fs::create_directories(dir.Path() / "temp");
    // Every word of the bulletin gets its own sample value and length.
    EXPECT_EQ(decoder.Decode(kMetar), 1);
    words = decoder.Words();
    for (const std::string& w : std::set<std::string>(words.begin(), words.end())) {
      // Numbered from the map's size plus one, so values start at 1 and never collide. The third
      // distinct word gets 3 and a length of 13 samples.
      const auto id = static_cast<std::int16_t>(value_of.size() + 1);
      value_of[w] = id;
      test::WriteFile(WordFile(w), WordWav(id, static_cast<std::size_t>(10 + id)));
    }
  }
  fs::path WordFile(const std::string& w) const { return dir.Path() / "ATIS" / "SoundDB" / (w + ".wav"); }

  // The samples the bulletin should hold, words in order, leaving out `missing`.
  std::vector<std::int16_t> Expected(const std::set<std::string>& missing) const {
    std::vector<std::int16_t> s;
    for (const std::string& w : words) {
      if (missing.count(w)) continue;
      const std::int16_t id = value_of.at(w);
      s.insert(s.end(), static_cast<std::size_t>(10 + id), id);
    }
    return s;
  }

  std::vector<std::int16_t> Samples(const std::string& wav) const {
    std::vector<std::int16_t> s;
    // Skips the 44-byte canonical header and drops a trailing odd byte.
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
      // Casting each byte to uint8_t first stops a negative char from sign-extending into the high
      // byte.
      s.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) | static_cast<std::uint8_t>(wav[i + 1]) << 8));
    }
    return s;
  }

  test::TempDir dir{"metar-wav"};
  std::vector<std::string> words;
  std::map<std::string, std::int16_t> value_of;
};

// After writing, the word list is empty. The header must be the canonical 44 bytes: RIFF size is
// data + 36, and 48000 Hz mono 16-bit gives 96000 bytes per second. No .part file may remain next
// to the result.
TEST_F(BulletinFileTest, TheWordsInOrderUnderACanonicalHeader) {
  ASSERT_TRUE(decoder.GenerateWaveFile());
  EXPECT_TRUE(decoder.Words().empty());
  const std::string wav = test::ReadFile(dir.Path() / "temp" / "preATIS.wav");
  const std::vector<std::int16_t> expected = Expected({});
  const auto data = static_cast<std::uint32_t>(expected.size() * 2);
  ASSERT_EQ(wav.size(), 44 + data);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(Le32(wav, 4), data + 36);        // RIFF size
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(wav, 16), 16u);             // fmt size
  EXPECT_EQ(Le32(wav, 20), 0x00010001u);     // PCM, one channel
  EXPECT_EQ(Le32(wav, 24), 48000u);          // samples per second
  EXPECT_EQ(Le32(wav, 28), 96000u);          // bytes per second
  EXPECT_EQ(Le32(wav, 32), 0x00100002u);     // block 2, 16 bits
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(Le32(wav, 40), data);
  EXPECT_EQ(Samples(wav), expected);
  EXPECT_EQ(decoder.LastBulletin().data_bytes, data);
  EXPECT_TRUE(decoder.LastBulletin().skipped.empty());
  EXPECT_FALSE(fs::exists(dir.Path() / "temp" / "preATIS.wav.part"));
}

// In every case KT's recording is unusable. KT must then be listed as skipped and its samples left
// out, and the header's data size must still match the bytes written.
TEST_F(BulletinFileTest, AWordWithoutAUsableRecordingIsLeftOut) {
  struct Case {
    const char* name;
    std::string bytes;  // the word file's content; empty: no file
  };
  const std::string good = WordWav(7, 100);
  std::string lying = good;
  // Byte 40 is the low byte of the data size. 0xC8 + 2 makes it claim 202 bytes while 100 samples
  // hold only 200.
  lying[40] = static_cast<char>(0xC8 + 2);  // claims 202 bytes, holds 200
  std::string stereo = good;
  // Byte 22 is the channel count, so 2 makes the file stereo.
  stereo[22] = 2;
  const Case cases[] = {
      {"missing", ""},
      {"shorter_than_a_header", good.substr(0, 30)},
      {"header_only_claiming_data", good.substr(0, 44)},
      {"claims_more_than_it_holds", lying},
      {"not_mono", stereo},
      {"not_a_wav", std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded again each round because the previous GenerateWaveFile emptied the word list.
    ASSERT_EQ(decoder.Decode(kMetar), 1);
    // Removed first so the "missing" case really has no file.
    fs::remove(WordFile("KT"));
    if (!c.bytes.empty()) test::WriteFile(WordFile("KT"), c.bytes);
    ASSERT_TRUE(decoder.GenerateWaveFile());
    EXPECT_EQ(decoder.LastBulletin().skipped, std::vector<std::string>{"KT"});
    const std::string wav = test::ReadFile(dir.Path() / "temp" / "preATIS.wav");
    EXPECT_EQ(Samples(wav), Expected({"KT"}));
    EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
  }
}

// With the target folder absent, generation fails, the words are still cleared, and the earlier
// file is left byte for byte as it was.
TEST_F(BulletinFileTest, AnUnwritableTargetLeavesTheOldBulletinAndClearsTheWords) {
  ASSERT_TRUE(decoder.GenerateWaveFile());
  const std::string before = test::ReadFile(dir.Path() / "temp" / "preATIS.wav");
  ASSERT_EQ(decoder.Decode(kMetar), 1);
  decoder.SetATISPreFileName(dir.Path() / "no-such-folder" / "preATIS.wav");
  EXPECT_FALSE(decoder.GenerateWaveFile());
  EXPECT_TRUE(decoder.Words().empty());
  EXPECT_EQ(test::ReadFile(dir.Path() / "temp" / "preATIS.wav"), before);
}

// Random texts and damaged METARs: Decode may refuse them, never read past
// their end (the sanitizer build checks every byte it touches).
TEST_F(MetarTest, AnyTextIsDecodedOrRefusedWithoutOverrunning) {
  // A fixed seed makes any failing input reproducible.
  std::mt19937 rng(20240612);
  const std::string base = "UGKO 121230Z AUTO 27012G25KT 1/2SM CAVOK FEW030 SCT100 M15/M10 Q1013 A2992 NOSIG";
  const std::string alphabet = "UGKO0123456789 /MQASCAVOKFEWSCTBKNOVCRABRSNTSNSC$Z";
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // The three generators take turns: random bytes, shuffled METAR letters behind a valid-looking
    // station, and a good METAR cut short and altered.
    switch (i % 3) {
      case 0: {  // random bytes of a random length
        text.resize(rng() % 200);
        for (char& c : text) c = static_cast<char>(rng() % 256);
        break;
      }
      case 1: {  // the METAR's own letters, shuffled into new groups
        text = (rng() % 2 ? "$XUGKO " : "UGKO ");
        const std::size_t n = rng() % 90;
        for (std::size_t k = 0; k < n; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
        break;
      }
      default: {  // a good METAR cut short and with a few bytes changed
        // The cut length ranges from 0 to the full length, so the empty text is included.
        text = base.substr(0, rng() % (base.size() + 1));
        for (int k = 0, n = static_cast<int>(rng() % 4); k < n && !text.empty(); ++k) {
          text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
        }
      }
    }
    // A copy of exactly the text's length, so any read past it is an overrun.
    const std::unique_ptr<char[]> exact(new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    // The view has no terminator after its last byte, so any scan for one runs past the buffer.
    if (decoder.Decode(std::string_view(exact.get(), text.size())) == 1) {
      ++decoded;
      EXPECT_FALSE(decoder.Words().empty());
      for (const std::string& w : decoder.Words()) {
        ASSERT_FALSE(w.empty());
        // No spoken word keeps a '/': fractions become words such as 1_2of.
        ASSERT_EQ(w.find('/'), std::string::npos) << w;
      }
    } else {
      EXPECT_FALSE(decoder.Refusal().empty());
    }
  }
  // At least 100 of the 20000 texts must decode, so the word-building paths are exercised, not
  // only the refusals.
  EXPECT_GT(decoded, 100);  // the damaged METARs reach the word list, not only the refusals
}

}  // namespace
}  // namespace cv::atis
