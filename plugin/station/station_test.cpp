/*
 * Pins the behaviour of the station text validators and record helpers. It covers the short and
 * full frequency forms, the range class returned for aeronautical frequencies, and the fallback
 * texts for bad coordinates, altitudes, countries and squawks. It also covers the radio queries
 * over a record, and the defaults and truncation of fixed-size texts.
 */
#include <gtest/gtest.h>

#include "plugin/station/cirrovox.h"
#include "plugin/station/frequency.h"
#include "plugin/station/record.h"

namespace cv::station {
namespace {

// CheckFrequencyFormat reports a mask even on failure, so each case also pins which positions were
// judged right.
TEST(Frequency, ShortForm) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t mask;
  } cases[] = {
      {"251.000", true, 0x01111111},
      {"000.000", true, 0x01111111},
      {"25.000", false, 0x01100110},   // the point one place early
      {"251,000", false, 0x01110111},
      {"251.0000", false, 0x01111111}, // every position right, one too many
      {"", false, 0x00000000},
      {"abc.def", false, 0x00001000},
  };
  for (const auto& c : cases) {
    ShortFormCheck r = CheckFrequencyFormat(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.mask, c.mask) << c.text;
  }
}

// The full form is the seven-character short form followed by exactly one modulation letter. "W",
// a missing letter and a second letter are all rejected.
TEST(Frequency, FullForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"251.000A", true}, {"030.000F", true}, {"124.500D", true}, {"004.000S", true},
               {"251.000W", false}, {"251.000", false}, {"251.000AA", false}, {"25.0000A", false}};
  for (const auto& c : cases) EXPECT_EQ(CheckFrequencyFullFormat(c.text), c.ok) << c.text;
}

TEST(Frequency, AeronauticalRanges) {
  struct Case {
    const char* text;
    int cls;
  } cases[] = {
      {"000.000", 1}, {"108.000", 2}, {"117.950", 2}, {"117.975", 1}, {"173.990", 1},
      {"173.995", 0}, {"002.000", 1}, {"018.000", 1}, {"019.000", 0}, {"020.000", 1},
      {"087.995", 1}, {"088.000", 0}, {"225.000", 1}, {"329.300", 2}, {"334.990", 2},
      {"335.000", 1}, {"399.990", 1}, {"399.995", 0}, {"600.000", 1}, {"925.000", 1},
      {"951.000", 0}, {"001.000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckAeroFrequency(c.text), c.cls) << c.text;
}

// Invalid input is never an error here: it becomes a fixed fallback text. A coordinate becomes
// "000.000", an altitude "0", a country "--" and a squawk "----". "180.000000" has an accepted
// length, so it is refused on its value.
TEST(Frequency, PositionAndTargetChecks) {
  EXPECT_EQ(CheckCoordinate("45.12"), "000.000") << "5 characters is too short";
  EXPECT_EQ(CheckCoordinate("45.123456"), "45.123456");
  EXPECT_EQ(CheckCoordinate("-045.1234"), "-045.1234");
  EXPECT_EQ(CheckCoordinate("180.000000"), "000.000");
  EXPECT_EQ(CheckCoordinate("45.1234567890"), "000.000") << "12 characters is too long";
  EXPECT_EQ(CheckAltitude("60000"), "60000");
  EXPECT_EQ(CheckAltitude("60001"), "0");
  EXPECT_EQ(CheckAltitude("123456"), "0");
  EXPECT_EQ(CheckAltitude(""), "0");
  EXPECT_EQ(CheckAltitudeType(500), 500);
  EXPECT_EQ(CheckAltitudeType(7), 2);
  EXPECT_EQ(CheckCountry("FR"), "FR");
  EXPECT_EQ(CheckCountry("XX"), "--");
  EXPECT_EQ(CheckSquawk("7700"), "7700");
  EXPECT_EQ(CheckSquawk("7780"), "----");
  EXPECT_EQ(CheckSquawk("770"), "----");
}

// FirstRadioInBand returns the lowest radio index whose frequency falls in the band, or -1 when
// none does. Radio 1 at 251.000 matches 225–400, and radio 0 at 124.500 matches 118–153.
TEST(Record, RadioQueries) {
  CVDATA r = DefaultRecord(75);
  auto tune = [&](int i, const char* f, RadioStatus s) {
    r.radios[i].freq = *FreqText::Parse(f);
    r.radios[i].status = s;
  };
  EXPECT_EQ(FirstRadioInBand(r, 225, 400), -1);
  tune(0, "124.500", RadioStatus::RC);
  tune(1, "251.000", RadioStatus::TR);
  tune(2, "925.000", RadioStatus::TR);
  tune(3, "926.000", RadioStatus::TR);
  EXPECT_EQ(FirstRadioInBand(r, 225, 400), 1);
  EXPECT_EQ(FirstRadioInBand(r, 118, 153), 0);

  // FirstActiveRadio first returns radio 1, the transmitting radio, with `special` false. Once
  // radio 1 only receives, it returns radio 3 with `special` true. With radios 2 and 3 off, it
  // returns -1.
  bool special = true;
  EXPECT_EQ(FirstActiveRadio(r, &special), 1);
  EXPECT_FALSE(special);
  r.radios[1].status = RadioStatus::RC;
  EXPECT_EQ(FirstActiveRadio(r, &special), 3) << "the last intercom or conference radio";
  EXPECT_TRUE(special);
  r.radios[2].status = r.radios[3].status = RadioStatus::Off;
  EXPECT_EQ(FirstActiveRadio(r, &special), -1);
}

TEST(Record, DefaultsAndFixedTexts) {
  CVDATA r = DefaultRecord(60);
  EXPECT_EQ(r.name, "(unknown)");
  EXPECT_EQ(r.lat_text, "089.0000");
  EXPECT_EQ(r.transponder, "----------");
  EXPECT_EQ(r.radios[11].volume, 60);
  EXPECT_TRUE(r.radios[0].freq.IsOff());
  // A FixedText<4> built from eight characters keeps the first four.
  FixedText<4> key("12345678");
  EXPECT_EQ(key.View(), "1234") << "texts are cut to their size, never overrun";
  EXPECT_FALSE(FreqText::Parse("12.3456").has_value());
}

}  // namespace
}  // namespace cv::station
