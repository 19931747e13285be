/*
 * Checks the packing of a station record into 94 bytes, its decoding by Recover, and the string
 * helpers for the "<U2>", "<UA>" and "<UD>" metadata blocks. Small builders (Tune, Position,
 * Couple, Full) set records up the way the handlers would. Carried prints every field the 94 bytes
 * carry, so that two records compare as text. Sentinel and ExpectUntouched check that a refused
 * decoding leaves the target record unchanged. The cases go from exact byte layouts through round
 * trips and crafted network bytes to the tag helpers, and end with seeded random input meant to
 * run under the sanitizers.
 */
#include "plugin/station/compress_meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace cv::station {
namespace {

using Meta = CCompressMETA;

// Each value goes through unsigned char, so values 0x80..0xFF become those exact bytes rather than
// depending on the sign of char; {0x20, 0xA9} gives a blank followed by byte 0xA9.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(static_cast<unsigned char>(v));
  return s;
}

// Our own dump, so that a failure shows the bytes without trusting the code under test.
std::string Hex(std::string_view s) {
  // Each byte becomes two upper-case hex digits and a blank, so "A" followed by NUL gives "41 00
  // ".
  std::string out;
  // Four chars hold the two digits, the blank and the terminating NUL that snprintf writes.
  char part[4];
  for (char c : s) {
    std::snprintf(part, sizeof part, "%02X ", static_cast<unsigned char>(c));
    out += part;
  }
  return out;
}

// A text that does not parse records a test failure naming the text, then returns a default
// FreqText so that the test can go on.
FreqText Freq(std::string_view text) {
  std::optional<FreqText> f = FreqText::Parse(text);
  EXPECT_TRUE(f.has_value()) << text;
  return f.value_or(FreqText{});
}

// Radio `index` (0..11) tuned as the handlers would leave it.
void Tune(CVDATA& r, std::size_t index, std::string_view freq, char modulation,
          RadioStatus status = RadioStatus::Off, int code = 0) {
  // Both radio.freq and radio.freq_mhz are set, so that the text and the number agree the way the
  // handlers leave them.
  Radio& radio = r.radios[index];
  radio.freq = Freq(freq);
  radio.freq_mhz = static_cast<float>(radio.freq.Mhz());
  radio.modulation = modulation;
  radio.status = status;
  // The encrypted flag follows the code, so code 0 means a clear radio and any positive code means
  // a secured one.
  radio.encrypted = code > 0 ? 1 : 0;
  radio.code = code;
}

// The texts are stored as given, and the degrees and feet are parsed from those same texts.
// std::stod throws on a text with no leading number, so only numeric texts belong here.
void Position(CVDATA& r, std::string_view lat, std::string_view lon, std::string_view alt) {
  r.lat_text = lat;
  r.lon_text = lon;
  r.alt_text = alt;
  r.lat_deg = static_cast<float>(std::stod(std::string(lat)));
  r.lon_deg = static_cast<float>(std::stod(std::string(lon)));
  r.alt_ft = static_cast<float>(std::stod(std::string(alt)));
}

// Only the coupler is enabled here; no radio is tuned. Packing finds the radios by frequency, so a
// frequency that no radio holds packs as '_'.
void Couple(CVDATA& r, std::size_t c, std::string_view a, std::string_view b) {
  r.couplers[c].enabled = 1;
  r.couplers[c].a = Freq(a);
  r.couplers[c].b = Freq(b);
}

// A station with every carried field away from its default.
CVDATA Full() {
  // Every carried field leaves its default. Radio i gets status i % 4 and code i % 7, so radios 1
  // and 8 (codes 0) stay clear and the rest are secured. The couplers name frequencies held by
  // radios 2 and 9 and by radios 3 and 12.
  CVDATA r;
  Position(r, "-045.1234", "-122.5000", "35000");
  const char* freqs[12] = {"251.000", "124.575", "030.250", "121.500", "243.000", "925.000",
                           "926.000", "118.100", "305.550", "040.000", "999.999", "136.975"};
  const char mods[12] = {'F', 'A', 'F', 'A', 'A', 'F', 'F', 'S', 'D', 'W', 'A', 'A'};
  for (std::size_t i = 0; i < 12; ++i) {
    Tune(r, i, freqs[i], mods[i], static_cast<RadioStatus>(i % 4), static_cast<int>(i % 7));
  }
  Couple(r, 0, "124.575", "305.550");
  Couple(r, 1, "030.250", "136.975");
  r.transponder.Assign("3123456XYZ");
  r.mode4_key.Assign("XYZ");
  r.alt_type = kAltTypeAtc;
  r.dcs_id = 0xFEDCBA98u;
  r.p2p_local_line = 12;
  r.p2p_busy = 1;
  r.p2p_remote_line = 7;
  r.p2p_can_talk = 1;
  return r;
}

// Every field the 94 bytes carry, one per line, so that a difference reads plainly.
std::string Carried(const CVDATA& r) {
  // The degrees print with four decimals and the feet with none, so float noise below that
  // precision never shows as a difference, while the texts are compared exactly.
  std::string s;
  char line[160];
  std::snprintf(line, sizeof line, "lat %s %.4f lon %s %.4f alt %s %.0f\n", r.lat_text.CStr(),
                static_cast<double>(r.lat_deg), r.lon_text.CStr(), static_cast<double>(r.lon_deg),
                r.alt_text.CStr(), static_cast<double>(r.alt_ft));
  s += line;
  for (std::size_t i = 0; i < r.radios.size(); ++i) {
    const Radio& x = r.radios[i];
    std::snprintf(line, sizeof line, "radio %zu %s %.3f %c status %d secured %d/%d\n", i + 1,
                  x.freq.CStr(), static_cast<double>(x.freq_mhz), x.modulation,
                  static_cast<int>(x.status), x.encrypted, x.code);
    s += line;
  }
  for (const Coupler& c : r.couplers) {
    std::snprintf(line, sizeof line, "coupler %d %s %s\n", c.enabled, c.a.CStr(), c.b.CStr());
    s += line;
  }
  std::snprintf(line, sizeof line, "xpdr [%s] key [%s] type %d id %08X p2p %d/%d %d/%d\n",
                r.transponder.CStr(), r.mode4_key.CStr(), r.alt_type, r.dcs_id, r.p2p_busy,
                r.p2p_local_line, r.p2p_can_talk, r.p2p_remote_line);
  s += line;
  return s;
}

// A record that a failed decoding must leave exactly as it was.
CVDATA Sentinel() {
  // The name, the model and a volume are not carried in the 94 bytes. Setting them away from their
  // defaults makes any write to the target record visible, whether or not Recover succeeds.
  CVDATA r = Full();
  r.name.Assign("sentinel");
  r.model.Assign("F-16C");
  r.radios[0].volume = 42;
  return r;
}

void ExpectUntouched(const CVDATA& r) {
  // Sentinel builds the same record every time, so a fresh copy is the reference for what an
  // untouched record looks like.
  CVDATA s = Sentinel();
  EXPECT_EQ(Carried(r), Carried(s));
  EXPECT_EQ(r.name, s.name);
  EXPECT_EQ(r.model, s.model);
  EXPECT_EQ(r.radios[0].volume, 42);
}

// This is the 0x20..0xEC range that the header promises for every byte of Compress.
bool AllInRange(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0xEC) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Packing

TEST(CompressMetaTest, DefaultRecordFieldByField) {
  // The expected layout adds up to 94 bytes: 4+4+3 for the position, 12×4 for the radios, 4 for
  // status, 6 for encryption, 4 for coupling, 1+3+3+3 for the transponder, 1 for type, 8 for the
  // DCS id and 2 for peer-to-peer. That puts radio 1 at offset 11, status at 59, encryption at 63,
  // coupling at 69, the transponder at 73, type at 83, the id at 84 and peer-to-peer at 92.
  std::string expected;
  // Digits pack two per byte as nibbles on top of 0x20, so "89" becomes 0x20 + 0x89 = 0xA9. The
  // first byte holds the sign nibble and the hundreds digit.
  expected += Bytes({0x20, 0xA9, 0x20, 0x20});  // latitude "089.0000": 0 | 89 | 00 | 00
  expected += Bytes({0x20, 0xA9, 0x20, 0x20});  // longitude "089.0000"
  expected += Bytes({0x20, 0x20, 0x20});        // altitude "0": 00 | 00 | 0
  for (int i = 0; i < 12; ++i) {
    expected += Bytes({0x20, 0x20, 0x20, ' '});  // radio: "000.000" as 00 | 00 | 00, 'A'
  }
  expected += Bytes({0x80, 0x80, 0x80, 0x80});              // status: every radio OFF
  expected += Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80});  // encryption: every radio clear
  expected += "____";                                       // couplers 1 and 2 disabled
  expected += "-";                                          // transponder mode switch off
  expected += Bytes({0x20, 0x20, 0x20});                    // codes "--" "--" "--"
  expected += "---";                                        // mode-4 field
  expected += "   ";                                        // no key: blanks
  expected += Bytes({0x90});                                // type 100 (pilot): 0x80 + 16
  expected += "00000000";                                   // no DCS object
  expected += Bytes({0x80, 0x80});                          // peer-to-peer: free, no line

  std::string packed = Meta::Compress(CVDATA{});
  ASSERT_EQ(packed.size(), Meta::kSize);
  EXPECT_EQ(Hex(packed), Hex(expected));
}

// The offset is 0-based within the 94 bytes. Only the bytes.size() bytes starting at offset are
// compared.
struct FieldCase {
  const char* name;
  std::function<void(CVDATA&)> set;
  std::size_t offset;
  std::string bytes;
};

TEST(CompressMetaTest, FieldsPackAtTheirOffsets) {
  const std::vector<FieldCase> cases = {
      // name, change to the default record, offset, expected bytes
      {"negative latitude", [](CVDATA& r) { r.lat_text.Assign("-045.1234"); }, 0,
       Bytes({0x30, 0x65, 0x32, 0x54})},  // 0x20+0x10 minus + 0 | 45 | 12 | 34
      {"decimals past four dropped", [](CVDATA& r) { r.lon_text.Assign("179.999999"); }, 4,
       Bytes({0x21, 0x99, 0xB9, 0xB9})},  // 1 | 79 | 99 | 99
      {"short decimals padded", [](CVDATA& r) { r.lat_text.Assign("45.5"); }, 0,
       Bytes({0x20, 0x65, 0x70, 0x20})},  // 0 | 45 | 50 | 00
      {"extra leading zero", [](CVDATA& r) { r.lon_text.Assign("-0012.0001"); }, 4,
       Bytes({0x30, 0x32, 0x20, 0x21})},  // minus 0 | 12 | 00 | 01
      {"altitude", [](CVDATA& r) { r.alt_text.Assign("35000"); }, 8,
       Bytes({0x55, 0x20, 0x20})},  // 35 | 00 | 0
      {"altitude odd digits", [](CVDATA& r) { r.alt_text.Assign("12345"); }, 8,
       Bytes({0x32, 0x54, 0x70})},  // 12 | 34 | 5 in the high nibble
      {"altitude fraction dropped", [](CVDATA& r) { r.alt_text.Assign("123.7"); }, 8,
       Bytes({0x20, 0x32, 0x50})},  // 00123
      {"negative altitude sent as 0", [](CVDATA& r) { r.alt_text.Assign("-40"); }, 8,
       Bytes({0x20, 0x20, 0x20})},
      {"radio 1 251.000 F", [](CVDATA& r) { Tune(r, 0, "251.000", 'F'); }, 11,
       Bytes({0x45, 0x30, 0x20, '0'})},  // 25 | 10 | 00 | F
      {"radio 12 124.575 S", [](CVDATA& r) { Tune(r, 11, "124.575", 'S'); }, 55,
       Bytes({0x32, 0x65, 0x95, 0x50})},  // 12 | 45 | 75 | S
      {"modulation W", [](CVDATA& r) { Tune(r, 1, "030.000", 'W'); }, 15,
       Bytes({0x23, 0x20, 0x20, 0x40})},
      {"modulation D", [](CVDATA& r) { Tune(r, 1, "030.000", 'D'); }, 18, Bytes({0x60})},
      {"unknown modulation as A", [](CVDATA& r) { Tune(r, 1, "030.000", 'Q'); }, 18, Bytes({0x20})},
      {"status of radios 1-3",
       [](CVDATA& r) {
         // Two bits per radio, three radios per byte on 0x80, with radio 1 in the highest pair.
         // TR=3, RC=2 and CP=1 give 0x80+0x30+0x08+0x01.
         r.radios[0].status = RadioStatus::TR;
         r.radios[1].status = RadioStatus::RC;
         r.radios[2].status = RadioStatus::CP;
       },
       59, Bytes({0x80 + 0x30 + 0x08 + 0x01})},
      {"status of radio 12", [](CVDATA& r) { r.radios[11].status = RadioStatus::TR; }, 62,
       Bytes({0x83})},
      {"status beyond TR masked",
       [](CVDATA& r) { r.radios[0].status = static_cast<RadioStatus>(7); }, 59, Bytes({0xB0})},
      {"encryption of radios 1-2",
       [](CVDATA& r) {
         // Encryption takes one nibble per radio, two radios per byte on 0x80: code 3 for radio 1
         // in the high nibble and code 6 for radio 2 in the low one.
         Tune(r, 0, "251.000", 'A', RadioStatus::RC, 3);
         Tune(r, 1, "252.000", 'A', RadioStatus::RC, 6);
       },
       63, Bytes({0x80 + 0x30 + 0x06})},
      {"code of a clear radio not sent",
       [](CVDATA& r) {
         // The flag is cleared while the code is kept, so only the flag decides whether the code
         // is sent.
         r.radios[11].encrypted = 0;
         r.radios[11].code = 5;
       },
       68, Bytes({0x80})},
      {"code above 6 sent as 6", [](CVDATA& r) { Tune(r, 2, "251.000", 'A', RadioStatus::RC, 7); },
       64, Bytes({0xE0})},
      {"coupler on radios 3 and 12",
       [](CVDATA& r) {
         // Each coupler takes two characters, '0' plus the zero-based index of the radio holding
         // the frequency: radio 3 gives '2' and radio 12 gives ';' ('0' + 11).
         Tune(r, 2, "251.000", 'A');
         Tune(r, 11, "118.100", 'A');
         Couple(r, 0, "251.000", "118.100");
       },
       69, "2;__"},
      {"coupler frequency on no radio",
       [](CVDATA& r) {
         // 251.000 sits on radio 5 and gives '4'. 130.000 is on no radio and gives '_'. Coupler 1
         // is disabled, so its two characters stay "__".
         Tune(r, 4, "251.000", 'A');
         Couple(r, 1, "251.000", "130.000");
       },
       69, "__4_"},
      {"coupler takes the first radio of a frequency",
       [](CVDATA& r) {
         // Radios 2 and 7 both hold 251.000. The lower index wins, so both halves name radio 2 as
         // '1'.
         Tune(r, 6, "251.000", 'A');
         Tune(r, 1, "251.000", 'F');
         Couple(r, 0, "251.000", "251.000");
       },
       69, "11"},
      {"disabled coupler",
       [](CVDATA& r) {
         // The frequencies match a tuned radio, but enabled stays 0, so nothing is named.
         Tune(r, 0, "251.000", 'A');
         r.couplers[0].a = Freq("251.000");
         r.couplers[0].b = Freq("251.000");
       },
       69, "__"},
      {"transponder and key",
       [](CVDATA& r) {
         // The mode switch '3' goes as a character. Each code digit is packed as digit + 3 in a
         // nibble, so "12" becomes 0x20 + 0x45, and a dash packs as nibble 0.
         r.transponder.Assign("3123456000");
         r.mode4_key.Assign("ABC");
       },
       73,
       "3" + Bytes({0x20 + 0x45, 0x20 + 0x67, 0x20 + 0x89}) + "000" +
           "ABC"},  // "12" "34" "56" as 4,5 6,7 8,9
      {"transponder dash in a code", [](CVDATA& r) { r.transponder.Assign("2-7------"); }, 74,
       Bytes({0x20 + 0x0A})},  // "-7": 0 and 10
      {"unsendable characters replaced",
       [](CVDATA& r) {
         // The text is split into two literals because "\x01AB" would read as a single hex escape
         // taking A and B with it. The mode switch becomes '-', the letters pack as nibble 0 like
         // dashes, and the key 0xFF becomes blanks.
         r.transponder.Assign(
             "\x01"
             "AB");
         r.mode4_key.Assign("\xFF");
       },
       73, "-" + Bytes({0x20, 0x20, 0x20}) + "---" + "   "},
      {"type JTAC", [](CVDATA& r) { r.alt_type = kAltTypeJtac; }, 83, Bytes({0x81})},
      {"type ground", [](CVDATA& r) { r.alt_type = kAltTypeGround; }, 83, Bytes({0x82})},
      {"type ejected", [](CVDATA& r) { r.alt_type = kAltTypeEjected; }, 83, Bytes({0x91})},
      {"type AWACS", [](CVDATA& r) { r.alt_type = kAltTypeAwacs; }, 83, Bytes({0xA0})},
      {"type ATC", [](CVDATA& r) { r.alt_type = kAltTypeAtc; }, 83, Bytes({0xC0})},
      {"unknown type", [](CVDATA& r) { r.alt_type = 7; }, 83, Bytes({0x80})},
      {"DCS id", [](CVDATA& r) { r.dcs_id = 0x00ABCDEFu; }, 84, "00ABCDEF"},
      {"peer-to-peer busy on line 12, can talk on line 3",
       [](CVDATA& r) {
         // Each peer-to-peer byte is 0x80 plus 0x10 for the flag plus the line: busy on 12 gives
         // 0x9C, and can talk on 3 gives 0x93.
         r.p2p_busy = 1;
         r.p2p_local_line = 12;
         r.p2p_can_talk = 1;
         r.p2p_remote_line = 3;
       },
       92, Bytes({0x9C, 0x93})},
      {"peer-to-peer lines out of range",
       [](CVDATA& r) {
         r.p2p_local_line = 13;
         r.p2p_remote_line = -1;
       },
       92, Bytes({0x80, 0x80})},
  };
  // Each case starts from a default record, so only the field it sets can differ from the default
  // packing.
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    CVDATA r;
    c.set(r);
    std::string packed = Meta::Compress(r);
    ASSERT_EQ(packed.size(), Meta::kSize);
    EXPECT_EQ(Hex(packed.substr(c.offset, c.bytes.size())), Hex(c.bytes));
    EXPECT_TRUE(AllInRange(packed)) << Hex(packed);
  }
}

// ---------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
  // The name is a std::string because the per-type cases below build theirs at run time.
  std::string name;
  std::function<CVDATA()> make;
};

TEST(CompressMetaTest, RecordsComeBackWhole) {
  std::vector<RoundTripCase> cases = {
      {"defaults", [] { return CVDATA{}; }},
      {"every field set", [] { return Full(); }},
      {"south-west",
       [] {
         CVDATA r = Full();
         Position(r, "-033.8688", "-151.2093", "0");
         return r;
       }},
      {"negative below one degree",
       [] {
         // The integer part is 0, so only the sign nibble can carry the minus; this case checks
         // that it survives.
         CVDATA r;
         Position(r, "-000.5000", "-000.0001", "15");
         return r;
       }},
      {"limits",
       [] {
         CVDATA r;
         Position(r, "090.0000", "-180.0000", "60000");
         Tune(r, 0, "999.999", 'A', RadioStatus::TR, 6);
         return r;
       }},
      {"every modulation",
       [] {
         CVDATA r;
         const char mods[5] = {'A', 'F', 'S', 'D', 'W'};
         for (std::size_t i = 0; i < 5; ++i) Tune(r, i, "132.250", mods[i], RadioStatus::RC);
         return r;
       }},
      {"mode-4 field differs from the key",
       [] {
         CVDATA r;
         r.transponder.Assign("-00-------");
         r.mode4_key.Assign("A1");
         return r;
       }},
  };
  // One case per type over Full(). The lambda captures type by value, so each case keeps its own
  // type after the loop moves on.
  for (int type :
       {kAltTypeJtac, kAltTypeGround, kAltTypePilot, kAltTypeEjected, kAltTypeAwacs, kAltTypeAtc}) {
    cases.push_back({"type " + std::to_string(type), [type] {
                       CVDATA r = Full();
                       r.alt_type = type;
                       return r;
                     }});
  }
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    CVDATA original = c.make();
    CVDATA back;
    // A failed decoding ends the whole test at the case named by SCOPED_TRACE, since the
    // comparison below would be meaningless.
    ASSERT_EQ(Meta::Recover(Meta::Compress(original), back), Meta::kNoError);
    EXPECT_EQ(Carried(back), Carried(original));
  }
}

TEST(CompressMetaTest, RecoveredRecordKeepsDefaultsOfUncarriedFields) {
  // The target starts out as Sentinel, so defaults showing up in the uncarried fields prove that a
  // successful Recover resets the whole record and does not only overwrite the carried fields.
  CVDATA out = Sentinel();
  ASSERT_EQ(Meta::Recover(Meta::Compress(Full()), out), Meta::kNoError);
  CVDATA defaults;
  EXPECT_EQ(out.name, defaults.name);
  EXPECT_EQ(out.model, defaults.model);
  EXPECT_EQ(out.client_id, defaults.client_id);
  EXPECT_EQ(out.radios[0].volume, defaults.radios[0].volume);
  EXPECT_EQ(out.radios[5].intercom, 0);
}

struct NormalisedCase {
  const char* name;
  std::function<void(CVDATA&)> set;
  std::function<std::string(const CVDATA&)> get;
  std::string expected;
};

// Each case packs a value the 94 bytes cannot hold as given and shows the value that comes back.
// For "-45.123456", the decimals are cut to four, and the float nearest −45.1234 prints as
// −45.123402 through std::to_string.
TEST(CompressMetaTest, ValuesOutsideTheFormatComeBackNormalised) {
  auto lat = [](const CVDATA& r) { return r.lat_text.Str() + " " + std::to_string(r.lat_deg); };
  auto lon = [](const CVDATA& r) { return r.lon_text.Str(); };
  auto alt = [](const CVDATA& r) { return r.alt_text.Str() + " " + std::to_string(r.alt_ft); };
  auto radio1 = [](const CVDATA& r) {
    const Radio& x = r.radios[0];
    return std::string(1, x.modulation) + " " + std::to_string(x.encrypted) + "/" +
           std::to_string(x.code);
  };
  auto xpdr = [](const CVDATA& r) {
    return "[" + r.transponder.Str() + "][" + r.mode4_key.Str() + "]";
  };
  auto coupler1 = [](const CVDATA& r) {
    const Coupler& c = r.couplers[0];
    return std::to_string(c.enabled) + " " + std::string(c.a.View()) + " " +
           std::string(c.b.View());
  };
  const std::vector<NormalisedCase> cases = {
      {"short decimals", [](CVDATA& r) { r.lat_text.Assign("45.5"); }, lat, "045.5000 45.500000"},
      {"long decimals", [](CVDATA& r) { r.lat_text.Assign("-45.123456"); }, lat,
       "-045.1234 -45.123402"},
      {"extra leading zero", [](CVDATA& r) { r.lon_text.Assign("0012.5000"); }, lon, "012.5000"},
      {"altitude leading zeros", [](CVDATA& r) { r.alt_text.Assign("00120"); }, alt,
       "120 120.000000"},
      {"altitude fraction", [](CVDATA& r) { r.alt_text.Assign("123.7"); }, alt, "123 123.000000"},
      {"negative altitude", [](CVDATA& r) { r.alt_text.Assign("-40"); }, alt, "0 0.000000"},
      {"unknown modulation", [](CVDATA& r) { Tune(r, 0, "251.000", 'Q'); }, radio1, "A 0/0"},
      {"code above 6", [](CVDATA& r) { Tune(r, 0, "251.000", 'A', RadioStatus::RC, 9); }, radio1,
       "A 1/6"},
      {"encrypted with code 0", [](CVDATA& r) { r.radios[0].encrypted = 1; }, radio1, "A 0/0"},
      {"unknown type becomes ground", [](CVDATA& r) { r.alt_type = 7; },
       [](const CVDATA& r) { return std::to_string(r.alt_type); }, "2"},
      {"no transponder text", [](CVDATA& r) { r.transponder.Assign(""); }, xpdr, "[----------][]"},
      {"short transponder", [](CVDATA& r) { r.transponder.Assign("3"); }, xpdr, "[3---------][]"},
      {"letters in a code", [](CVDATA& r) { r.transponder.Assign("3AB4567000"); }, xpdr,
       "[3--4567000][]"},
      {"key of four", [](CVDATA& r) { r.mode4_key.Assign("ABCD"); }, xpdr, "[----------][ABC]"},
      {"peer-to-peer line 13",
       [](CVDATA& r) {
         r.p2p_busy = 1;
         r.p2p_local_line = 13;
       },
       [](const CVDATA& r) {
         return std::to_string(r.p2p_busy) + "/" + std::to_string(r.p2p_local_line);
       },
       "1/0"},
      {"coupler with an untuned frequency",
       [](CVDATA& r) {
         Tune(r, 0, "251.000", 'A');
         Couple(r, 0, "251.000", "130.000");
       },
       coupler1, "0 000.000 000.000"},
      {"disabled coupler",
       [](CVDATA& r) {
         Tune(r, 0, "251.000", 'A');
         Tune(r, 1, "130.000", 'A');
         Couple(r, 0, "251.000", "130.000");
         r.couplers[0].enabled = 0;
       },
       coupler1, "0 000.000 000.000"},
      {"coupled radios",
       [](CVDATA& r) {
         Tune(r, 4, "251.000", 'A');
         Tune(r, 9, "130.000", 'F');
         Couple(r, 0, "130.000", "251.000");
       },
       coupler1, "1 130.000 251.000"},
  };
  for (const NormalisedCase& c : cases) {
    SCOPED_TRACE(c.name);
    CVDATA r;
    c.set(r);
    CVDATA back;
    ASSERT_EQ(Meta::Recover(Meta::Compress(r), back), Meta::kNoError);
    EXPECT_EQ(c.get(back), c.expected);
  }
}

// "on" is never set by Tune. Decoding derives it: a radio is on when its status is not OFF or its
// frequency is strictly above 0.1 MHz, so 000.100 stays off and 000.101 is on.
TEST(CompressMetaTest, RadioIsOnWhenActiveOrTuned) {
  struct Case {
    const char* freq;
    RadioStatus status;
    int on;
  };
  const Case cases[] = {
      // frequency   status            on
      {"000.000", RadioStatus::Off, 0}, {"000.000", RadioStatus::CP, 1},
      {"000.100", RadioStatus::Off, 0},  // strictly above 0.1 MHz
      {"000.101", RadioStatus::Off, 1}, {"251.000", RadioStatus::Off, 1},
      {"999.999", RadioStatus::TR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.freq) + " status " + std::to_string(static_cast<int>(c.status)));
    CVDATA r;
    Tune(r, 3, c.freq, 'A', c.status);
    CVDATA back;
    ASSERT_EQ(Meta::Recover(Meta::Compress(r), back), Meta::kNoError);
    EXPECT_EQ(back.radios[3].on, c.on);
    // Radio 3 stays untuned at 000.000 with status OFF, which shows that the test's setting
    // reaches only radio 4.
    EXPECT_EQ(back.radios[2].on, 0);
  }
}

// ---------------------------------------------------------------------------
// Bytes from the network

using Patch = std::pair<std::size_t, std::string>;

// std::string::replace with the replacement's own length overwrites exactly that many bytes. The
// string keeps its 94 bytes as long as each patch lies inside it.
std::string Patched(std::string bytes, const std::vector<Patch>& patches) {
  for (const auto& [offset, replacement] : patches)
    bytes.replace(offset, replacement.size(), replacement);
  return bytes;
}

struct CraftedCase {
  const char* name;
  // Full() holds non-default values in every field, so a patch that is accepted still leaves real
  // data in the later fields to decode.
  std::vector<Patch> patches;  // laid over the packing of Full()
  int code;
};

// Accepted ranges are latitude ±90, longitude ±180 and altitude 0..60000. Sign nibble 1 means
// minus and 2 is refused. Any digit nibble above 9 is refused. The low nibble of the third
// altitude byte is ignored. Junk in encryption, coupling, type and peer-to-peer still decodes. The
// last cases show that statuses are judged after the transponder and the DCS id, although their
// bytes come earlier.
TEST(CompressMetaTest, CraftedBytesGiveTheFieldsError) {
  const std::vector<CraftedCase> cases = {
      // name, patches (offset, bytes), expected code
      {"latitude 95", {{0, Bytes({0x20, 0xB5, 0x20, 0x20})}}, Meta::kErrorLatLong},
      {"latitude -90.0001", {{0, Bytes({0x30, 0xB0, 0x20, 0x21})}}, Meta::kErrorLatLong},
      {"latitude 90", {{0, Bytes({0x20, 0xB0, 0x20, 0x20})}}, Meta::kNoError},
      {"longitude 180.0001", {{4, Bytes({0x21, 0xA0, 0x20, 0x21})}}, Meta::kErrorLatLong},
      {"longitude -180", {{4, Bytes({0x31, 0xA0, 0x20, 0x20})}}, Meta::kNoError},
      {"coordinate sign nibble 4", {{0, Bytes({0x40})}}, Meta::kErrorLatLong},
      {"coordinate first digit 10", {{4, Bytes({0x2A})}}, Meta::kErrorLatLong},
      {"coordinate low nibble 10", {{1, Bytes({0x2A})}}, Meta::kErrorLatLong},
      {"coordinate high nibble 10", {{6, Bytes({0xC0})}}, Meta::kErrorLatLong},
      {"coordinate NUL", {{5, Bytes({0x00})}}, Meta::kErrorLatLong},
      {"altitude 60001", {{8, Bytes({0x80, 0x20, 0x30})}}, Meta::kErrorAltitude},
      {"altitude 60000", {{8, Bytes({0x80, 0x20, 0x20})}}, Meta::kNoError},
      {"altitude 99999", {{8, Bytes({0xB9, 0xB9, 0xB0})}}, Meta::kErrorAltitude},
      {"altitude nibble 15", {{8, Bytes({0x2F})}}, Meta::kErrorAltitude},
      {"altitude last digit 10", {{10, Bytes({0xC0})}}, Meta::kErrorAltitude},
      {"altitude unused nibble set", {{10, Bytes({0x25})}}, Meta::kNoError},
      {"radio 7 nibble 11", {{35, Bytes({0x2B})}}, Meta::kErrorRadio},
      {"radio 12 byte 0x1F", {{55, Bytes({0x1F})}}, Meta::kErrorRadio},
      {"radio 1 byte 0xFF", {{11, Bytes({0xFF})}}, Meta::kErrorRadio},
      {"modulation NUL reads A", {{14, Bytes({0x00})}}, Meta::kNoError},
      {"status of radio 1 is 4", {{59, Bytes({0xC0})}}, Meta::kErrorActive},
      {"status byte below 0x80", {{62, Bytes({0x7F})}}, Meta::kErrorActive},
      {"mode switch NUL", {{73, Bytes({0x00})}}, Meta::kErrorIff},
      {"transponder nibble 1", {{74, Bytes({0x21})}}, Meta::kErrorIff},
      {"transponder nibble 13", {{75, Bytes({0x2D})}}, Meta::kErrorIff},
      {"transponder byte 0x10", {{76, Bytes({0x10})}}, Meta::kErrorIff},
      {"mode-4 field 0xED", {{78, Bytes({0xED})}}, Meta::kErrorIff},
      {"key 0xFF", {{82, Bytes({0xFF})}}, Meta::kErrorIff},
      {"DCS id G", {{84, "G"}}, Meta::kErrorDcsId},
      {"DCS id NUL", {{91, Bytes({0x00})}}, Meta::kErrorDcsId},
      {"encryption, coupling, type and peer-to-peer junk",
       {{63, Bytes({0x00, 0xFF})},
        {69, Bytes({0x00, 0xFF})},
        {83, Bytes({0xFF})},
        {92, Bytes({0x00, 0xFF})}},
       Meta::kNoError},
      // The first failing field wins, statuses are judged last.
      {"latitude before altitude", {{0, Bytes({0x40})}, {8, Bytes({0x2F})}}, Meta::kErrorLatLong},
      {"altitude before radio", {{8, Bytes({0x2F})}, {11, Bytes({0xFF})}}, Meta::kErrorAltitude},
      {"radio before status", {{11, Bytes({0xFF})}, {59, Bytes({0xC0})}}, Meta::kErrorRadio},
      {"transponder before status", {{59, Bytes({0xC0})}, {74, Bytes({0x21})}}, Meta::kErrorIff},
      {"DCS id before status", {{59, Bytes({0xC0})}, {84, "G"}}, Meta::kErrorDcsId},
  };
  const std::string base = Meta::Compress(Full());
  for (const CraftedCase& c : cases) {
    SCOPED_TRACE(c.name);
    CVDATA out = Sentinel();
    EXPECT_EQ(Meta::Recover(Patched(base, c.patches), out), c.code);
    // Only a refused record must come back untouched. An accepted patch legitimately changes the
    // carried fields.
    if (c.code != Meta::kNoError) {
      ExpectUntouched(out);
    }
  }
}

TEST(CompressMetaTest, RemoteLatitude95IsRefused) {
  CVDATA r;
  // Compress packs 95 degrees as 0x20, 0xB5, 0x20, 0x20 without checking the latitude range. The
  // decoder refuses it, so a station can publish a position its peers reject.
  r.lat_text.Assign("095.0000");  // a local text passes up to 179.999999
  CVDATA out = Sentinel();
  int code = Meta::Recover(Meta::Compress(r), out);
  EXPECT_EQ(code, Meta::kErrorLatLong);
  EXPECT_STREQ(Meta::GetTextError(code), "COMPRESSMETA_TEXTERROR_LL !");
  ExpectUntouched(out);
}

TEST(CompressMetaTest, WrongLengthIsFatalAndLeavesTheRecord) {
  const std::string good = Meta::Compress(Full());
  // The lengths are 0, 93, 95 and 188; every one of them is refused as fatal before any field is
  // read.
  for (const std::string& bytes : {std::string(), good.substr(0, 93), good + " ", good + good}) {
    SCOPED_TRACE(bytes.size());
    CVDATA out = Sentinel();
    EXPECT_EQ(Meta::Recover(bytes, out), Meta::kErrorFatal);
    ExpectUntouched(out);
  }
}

struct DecodedCase {
  const char* name;
  std::vector<Patch> patches;  // laid over the packing of the default record
  std::function<std::string(const CVDATA&)> get;
  std::string expected;
};

TEST(CompressMetaTest, LenientFieldsDecodeEveryByte) {
  auto statuses = [](const CVDATA& r) {
    std::string s;
    for (std::size_t i = 0; i < 3; ++i) s += StatusLetter(r.radios[i].status);
    return s;
  };
  auto codes = [](const CVDATA& r) {
    return std::to_string(r.radios[0].encrypted) + "/" + std::to_string(r.radios[0].code) + " " +
           std::to_string(r.radios[1].encrypted) + "/" + std::to_string(r.radios[1].code);
  };
  auto coupler1 = [](const CVDATA& r) {
    const Coupler& c = r.couplers[0];
    return std::to_string(c.enabled) + " " + std::string(c.a.View()) + " " +
           std::string(c.b.View());
  };
  auto type = [](const CVDATA& r) { return std::to_string(r.alt_type); };
  auto p2p = [](const CVDATA& r) {
    return std::to_string(r.p2p_busy) + "/" + std::to_string(r.p2p_local_line);
  };
  // 25 | 10 | 00 | blank packs 251.000 with modulation A, so the coupler cases below have a tuned
  // radio to name.
  const std::string radio1_251 = Bytes({0x45, 0x30, 0x20, ' '});   // 251.000 A at offset 11
  const std::string radio12_118 = Bytes({0x31, 0xA1, 0x20, ' '});  // 118.100 A at offset 55
  const std::vector<DecodedCase> cases = {
      {"every status TR", {{59, Bytes({0xBF})}}, statuses, "TTT"},
      {"statuses CP, RC, OFF", {{59, Bytes({0x80 + 0x10 + 0x08})}}, statuses, "CR_"},
      {"codes 6 and 7, 7 read as 6", {{63, Bytes({0xE7})}}, codes, "1/6 1/6"},
      {"high part below 0x90 is clear", {{63, Bytes({0x8F})}}, codes, "0/0 1/6"},
      {"low nibble 8 is clear", {{63, Bytes({0x98})}}, codes, "1/1 0/0"},
      {"encryption NUL", {{63, Bytes({0x00})}}, codes, "0/0 0/0"},
      {"encryption 0xFF", {{63, Bytes({0xFF})}}, codes, "1/6 1/6"},
      {"coupler on radios 1 and 12",
       {{11, radio1_251}, {55, radio12_118}, {69, "0;"}},
       coupler1,
       "1 251.000 118.100"},
      {"coupler naming radio 13", {{11, radio1_251}, {69, "0<"}}, coupler1, "0 000.000 000.000"},
      {"coupler half named", {{11, radio1_251}, {69, "0_"}}, coupler1, "0 000.000 000.000"},
      {"coupler on an untuned radio",
       {{11, radio1_251}, {69, "01"}},
       coupler1,
       "0 251.000 000.000"},
      {"type code 0", {{83, Bytes({0x80})}}, type, "2"},
      {"type NUL", {{83, Bytes({0x00})}}, type, "2"},
      {"type 500", {{83, Bytes({0xC0})}}, type, "500"},
      {"peer-to-peer busy on 12", {{92, Bytes({0x9C})}}, p2p, "1/12"},
      {"peer-to-peer line 15", {{92, Bytes({0x8F})}}, p2p, "0/0"},
      {"peer-to-peer NUL", {{92, Bytes({0x00})}}, p2p, "0/0"},
      {"lower-case DCS id",
       {{84, "00abcdef"}},
       [](const CVDATA& r) { return std::to_string(r.dcs_id); },
       std::to_string(0x00ABCDEF)},
      {"key with a blank inside",
       {{80, "A B"}},
       [](const CVDATA& r) { return r.mode4_key.Str(); },
       "A B"},
  };
  const std::string base = Meta::Compress(CVDATA{});
  for (const DecodedCase& c : cases) {
    SCOPED_TRACE(c.name);
    CVDATA out;
    ASSERT_EQ(Meta::Recover(Patched(base, c.patches), out), Meta::kNoError);
    EXPECT_EQ(c.get(out), c.expected);
  }
}

TEST(CompressMetaTest, ErrorTexts) {
  // Codes outside 0..11 map to the UNKNOWN text, which has no trailing " !".
  const std::pair<int, const char*> cases[] = {
      {0, "COMPRESSMETA_TEXTERROR_NOERROR !"},  {1, "COMPRESSMETA_TEXTERROR_LL !"},
      {2, "COMPRESSMETA_TEXTERROR_ALT !"},      {3, "COMPRESSMETA_TEXTERROR_RADIO !"},
      {4, "COMPRESSMETA_TEXTERROR_ACTIVE !"},   {5, "COMPRESSMETA_TEXTERROR_SECURED !"},
      {6, "COMPRESSMETA_TEXTERROR_COUPLING !"}, {7, "COMPRESSMETA_TEXTERROR_IFF !"},
      {8, "COMPRESSMETA_TEXTERROR_TYPE !"},     {9, "COMPRESSMETA_TEXTERROR_DCSID !"},
      {10, "COMPRESSMETA_TEXTERROR_P2P !"},     {11, "COMPRESSMETA_TEXTERROR_FATAL !"},
      {12, "COMPRESSMETA_TEXTERROR_UNKNOWN"},   {-1, "COMPRESSMETA_TEXTERROR_UNKNOWN"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(Meta::GetTextError(code), text) << code;
}

TEST(CompressMetaTest, HexDumpMarksFieldEnds) {
  // Every byte takes three characters: two hex digits, then '.' inside a field or '|' after its
  // last byte. The transponder prints as one ten-byte field and each radio as a four-byte field.
  std::string dump = Meta::FormatLogToHex(Meta::Compress(CVDATA{}));
  EXPECT_EQ(dump.size(), 3 * Meta::kSize);
  // latitude | longitude | altitude | radio 1 |
  EXPECT_EQ(dump.substr(0, 45), "20.A9.20.20|20.A9.20.20|20.20.20|20.20.20.20|");
  // status | encryption | coupling | transponder | type | DCS id | peer-to-peer |
  EXPECT_EQ(dump.substr(59 * 3),
            "80.80.80.80|80.80.80.80.80.80|5F.5F.5F.5F|2D.20.20.20.2D.2D.2D.20.20.20|90|"
            "30.30.30.30.30.30.30.30|80.80|");
  // Bytes that are not a record print as a single field ending in '|'.
  EXPECT_EQ(Meta::FormatLogToHex(Bytes({0xAB, 0x00, 0xFF})), "AB.00.FF|");
  EXPECT_EQ(Meta::FormatLogToHex(""), "");
}

// ---------------------------------------------------------------------------
// Metadata tags

TEST(MetaTagTest, TagsAreFormatted) {
  std::string record = Meta::Compress(Full());
  std::string u2 = FormatU2Tag(record);
  // 4 for "<U2>", 94 for the record and 5 for "</U2>" make 103.
  EXPECT_EQ(u2.size(), 103u);
  EXPECT_EQ(u2, "<U2>" + record + "</U2>");
  EXPECT_EQ(FormatUATag("192.168.10.2"), "<UA>192.168.10.2</UA>");
  EXPECT_EQ(FormatUDTag(3, "82.64.1.20"), "<UD>3 82.64.1.20</UD>");
}

TEST(MetaTagTest, ExtractTag) {
  struct Case {
    std::string text;
    const char* tag;
    std::optional<std::string> content;
  };
  const std::string long_content(600, 'x');
  // The first block wins. A NUL inside the content is kept. Content is cut to 510 characters. An
  // opening tag with no closing tag after it gives nothing, so "</U2>abc<U2>" yields no content.
  const std::vector<Case> cases = {
      // metadata                                     tag   content
      {"<U2>abc</U2>", "U2", "abc"},
      {"other<U2>abc</U2>more", "U2", "abc"},
      {"<U2></U2>", "U2", ""},
      {"<UA>10.0.0.1</UA><U2>abc</U2>", "UA", "10.0.0.1"},
      {"<UD>2 1.2.3.4</UD>", "UD", "2 1.2.3.4"},
      {"<U2>first</U2><U2>second</U2>", "U2", "first"},
      {std::string("<U2>a\0b</U2>", 12), "U2", std::string("a\0b", 3)},
      {"<U2>" + long_content + "</U2>", "U2", long_content.substr(0, 510)},
      {"<U2>abc", "U2", std::nullopt},
      {"</U2>abc<U2>", "U2", std::nullopt},
      {"<UA>10.0.0.1</UA>", "U2", std::nullopt},
      {"", "U2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(ExtractTag(c.text, c.tag), c.content);
  }
}

TEST(MetaTagTest, CutTagTakesOutOnlyABlockAtAnEnd) {
  struct Case {
    const char* text;
    const char* tag;
    bool keep_all;
    const char* others;
    bool cut;
  };
  // With keep_all false, a failed cut leaves others empty. With keep_all true, the whole text
  // comes back. A block in the middle is never taken out, even though the tag is present.
  const Case cases[] = {
      // metadata                                tag   keep   others                 cut
      {"XYZ<U2>old</U2>", "U2", false, "XYZ", true},
      {"<U2>old</U2>XYZ", "U2", false, "XYZ", true},
      {"<U2>old</U2>", "U2", false, "", true},
      {"A<U2>old</U2>B", "U2", false, "", false},
      {"XYZ", "U2", false, "", false},
      {"", "U2", false, "", false},
      {"XYZ<U2>old", "U2", false, "", false},
      {"<U2>rec</U2><UA>1.2.3.4</UA>", "UA", true, "<U2>rec</U2>", true},
      {"<UA>1.2.3.4</UA><U2>rec</U2>", "UA", true, "<U2>rec</U2>", true},
      {"A<UA>1.2.3.4</UA>B", "UA", true, "A<UA>1.2.3.4</UA>B", false},
      {"<U2>rec</U2>", "UA", true, "<U2>rec</U2>", false},
      {"<UD>1 5.6.7.8</UD><U2>rec</U2>", "UD", true, "<U2>rec</U2>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.tag);
    CutResult r = CutTag(c.text, c.tag, c.keep_all);
    EXPECT_EQ(r.others, c.others);
    EXPECT_EQ(r.cut, c.cut);
  }
}

// What publishing does with the metadata: cut the old block, append the new one.
std::optional<std::string> Publish(std::string_view meta, std::string_view tag_name,
                                   std::string_view new_tag, bool keep_all) {
  // The old block of tag_name comes out, and the new block is appended after what remains.
  return MergeMeta(CutTag(meta, tag_name, keep_all).others, new_tag);
}

TEST(MetaTagTest, PublishingPutsOtherDataInFront) {
  const std::string tag = FormatU2Tag(Meta::Compress(Full()));
  const std::string ua = FormatUATag("5.6.7.8");
  struct Case {
    const char* name;
    std::string meta;
    std::string_view tag_name;
    std::string new_tag;
    bool keep_all;
    std::string expected;
  };
  // With a block in the middle, CutTag fails with keep_all false, so "A" and "B" are dropped and
  // only the new tag remains.
  const std::vector<Case> cases = {
      {"other data before the old block", "XYZ<U2>old</U2>", "U2", tag, false, "XYZ" + tag},
      {"other data only after the old block", "<U2>old</U2>XYZ", "U2", tag, false, "XYZ" + tag},
      {"nothing else", "<U2>old</U2>", "U2", tag, false, tag},
      {"first publishing", "", "U2", tag, false, tag},
      {"block in the middle", "A<U2>old</U2>B", "U2", tag, false, tag},
      {"address beside a record", "<U2>rec</U2><UA>1.2.3.4</UA>", "UA", ua, true,
       "<U2>rec</U2>" + ua},
      {"first address", "<U2>rec</U2>", "UA", ua, true, "<U2>rec</U2>" + ua},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> once = Publish(c.meta, c.tag_name, c.new_tag, c.keep_all);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(*once, c.expected);
    // Publishing the same record again changes nothing: no needless update reaches the server.
    EXPECT_EQ(Publish(*once, c.tag_name, c.new_tag, c.keep_all), once);
  }
}

// What a voice client may do to the record's bytes on their way, and what
// the reader makes of it.
TEST(MetaTagTest, RecordBytesSurviveAClientThatReencodesThem) {
  const std::string bytes = Meta::Compress(Full());
  ASSERT_EQ(bytes.size(), 94u);
  // Without a byte of 0x80 or more, the re-encoding below would equal the original and the second
  // case would prove nothing.
  ASSERT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      << "the fixture must hold bytes a UTF-8 text cannot hold as they are";
  std::string latin1_as_utf8;
  // Each byte from 0x80 on becomes 0xC0|(b>>6) followed by 0x80|(b&0x3F), so 0xA9 becomes 0xC2
  // 0xA9. Since the bytes stay at or below 0xEC, only the lead bytes 0xC2 and 0xC3 appear.
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      latin1_as_utf8 += c;
    } else {
      latin1_as_utf8 += static_cast<char>(0xC0 | (b >> 6));
      latin1_as_utf8 += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  struct Case {
    const char* name;
    std::string block;
    std::string expected;
  };
  // Only a well-formed two-byte re-encoding is turned back. A short block, a cut two-byte form, or
  // a three-byte UTF-8 sequence (E2 82 AC) all come back unchanged.
  const std::vector<Case> cases = {
      {"the bytes as they are", bytes, bytes},
      {"each byte from 0x80 on as its two-byte UTF-8 form", latin1_as_utf8, bytes},
      {"a short block stays as it is (and fails to decode)", bytes.substr(0, 50), bytes.substr(0, 50)},
      {"a cut two-byte form", latin1_as_utf8.substr(0, latin1_as_utf8.size() - 1),
       latin1_as_utf8.substr(0, latin1_as_utf8.size() - 1)},
      {"other UTF-8 is no record", "\xE2\x82\xAC" + bytes.substr(1), "\xE2\x82\xAC" + bytes.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordBytesOf(c.block), c.expected);
  }
  CVDATA back;
  // After the turn back, Recover accepts the bytes and packing them again gives the original
  // bytes, so the re-encoded record arrives whole.
  ASSERT_EQ(Meta::Recover(RecordBytesOf(latin1_as_utf8), back), Meta::kNoError);
  EXPECT_EQ(Meta::Compress(back), bytes);
}

TEST(MetaTagTest, MergeKeepsWithin126Characters) {
  const std::string tag = FormatU2Tag(Meta::Compress(CVDATA{}));  // 103 characters
  struct Case {
    std::size_t others;
    std::size_t tag;
    bool fits;
  };
  // The limit is on the total length: 23 + 103 = 126 fits and 24 + 103 = 127 does not. Either part
  // may be empty, as long as the sum stays within 126.
  const Case cases[] = {
      // others  tag  fits
      {23, 103, true},   // 126
      {24, 103, false},  // 127
      {0, 126, true},   {0, 127, false}, {126, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.others) + " + " + std::to_string(c.tag));
    std::string others(c.others, 'o');
    std::string t = c.tag == 103 ? tag : std::string(c.tag, 't');
    std::optional<std::string> merged = MergeMeta(others, t);
    ASSERT_EQ(merged.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(*merged, others + t);
    }
  }
}

// ---------------------------------------------------------------------------
// Random input: nothing may crash, read out of bounds or be half-applied
// (run under AddressSanitizer and UndefinedBehaviorSanitizer).

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  // The full 0..255 range, NUL and 0xFF included, so the decoder meets bytes that Compress never
  // produces.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// The texts take any byte, so packing must clamp or replace them. Half of the latitudes are
// numbers outside ±90. Altitudes reach 200000, statuses 255, codes −10..20, and the flags −1..2.
// Coupler b is sometimes 123.456, which may be on no radio.
CVDATA RandomRecord(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto text = [&](std::size_t max) {
    return RandomBytes(rng, static_cast<std::size_t>(pick(0, static_cast<int>(max))));
  };
  CVDATA r;
  r.lat_text.Assign(pick(0, 1)
                        ? text(11)
                        : std::to_string(pick(-200, 200)) + "." + std::to_string(pick(0, 99999)));
  r.lon_text.Assign(text(11));
  r.alt_text.Assign(pick(0, 1) ? text(11) : std::to_string(pick(-1000, 200000)));
  for (Radio& radio : r.radios) {
    char f[32];
    // "%03d.%03d" always gives seven characters such as "007.045", a form Freq parses.
    std::snprintf(f, sizeof f, "%03d.%03d", pick(0, 999), pick(0, 999));
    radio.freq = Freq(f);
    radio.modulation = static_cast<char>(pick(0, 255));
    radio.status = static_cast<RadioStatus>(pick(0, 255));
    radio.encrypted = pick(0, 1);
    radio.code = pick(-10, 20);
  }
  for (Coupler& c : r.couplers) {
    c.enabled = pick(0, 1);
    c.a = r.radios[static_cast<std::size_t>(pick(0, 11))].freq;
    c.b = pick(0, 1) ? r.radios[static_cast<std::size_t>(pick(0, 11))].freq : Freq("123.456");
  }
  r.transponder.Assign(text(11));
  r.mode4_key.Assign(text(4));
  r.alt_type = pick(0, 1) ? pick(-5, 600) : kAltTypeAwacs;
  r.dcs_id = static_cast<std::uint32_t>(rng());
  r.p2p_local_line = pick(-5, 20);
  r.p2p_remote_line = pick(-5, 20);
  r.p2p_busy = pick(-1, 2);
  r.p2p_can_talk = pick(-1, 2);
  return r;
}

TEST(CompressMetaFuzzTest, AnyRecordPacksIntoRange) {
  // A fixed seed makes every failing record reproducible from the run.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    std::string packed = Meta::Compress(RandomRecord(rng));
    ASSERT_EQ(packed.size(), Meta::kSize);
    ASSERT_TRUE(AllInRange(packed)) << Hex(packed);
  }
}

TEST(CompressMetaFuzzTest, AnyBytesDecodeCleanly) {
  std::mt19937 rng(7);
  const std::string base = Meta::Compress(Full());
  std::uniform_int_distribution<std::size_t> offset(0, Meta::kSize - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  int decoded = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string bytes;
    // Fully random bytes mostly fail on the first fields. The other half damages Full() instead:
    // byte(rng) % 4 is 0..3 and the loop runs down to 0 inclusive, so 1 to 4 bytes are
    // overwritten, possibly at the same offset.
    if (i % 2 == 0) {
      bytes = RandomBytes(rng, Meta::kSize);
    } else {  // a few damaged bytes in a good record reach the later fields
      bytes = base;
      for (int k = byte(rng) % 4; k >= 0; --k) bytes[offset(rng)] = static_cast<char>(byte(rng));
    }
    CVDATA out = Sentinel();
    int code = Meta::Recover(bytes, out);
    ASSERT_GE(code, Meta::kNoError);
    ASSERT_LE(code, Meta::kErrorFatal);
    if (code != Meta::kNoError) {
      ExpectUntouched(out);
      continue;
    }
    ++decoded;
    // What decodes packs again into range and decodes to the same record.
    std::string again = Meta::Compress(out);
    ASSERT_TRUE(AllInRange(again)) << Hex(bytes);
    CVDATA back;
    ASSERT_EQ(Meta::Recover(again, back), Meta::kNoError) << Hex(bytes);
    // Comparing with Carried(out) rather than with bytes shows that decoding and packing agree
    // after one pass, since the random input itself need not be in normal form.
    ASSERT_EQ(Carried(back), Carried(out)) << Hex(bytes);
  }
  // At least one damaged record must pass every field, or the later fields would never have been
  // exercised.
  EXPECT_GT(decoded, 0);  // the damaged records did reach the whole decoder
}

TEST(CompressMetaFuzzTest, AnyTextThroughTheTagHelpers) {
  std::mt19937 rng(99);
  // Mostly tag characters, so that blocks, half blocks and nested blocks turn up.
  const std::string alphabet = std::string("<>/U2ADx ") + '\0' + "\xFF";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 300);
  for (int i = 0; i < 5000; ++i) {
    std::string text(length(rng), ' ');
    for (char& c : text) c = alphabet[pick(rng)];
    // Every third text also gets a full 103-character U2 block inserted in its middle, so real
    // blocks sit among partial ones.
    if (i % 3 == 0) text.insert(text.size() / 2, FormatU2Tag(std::string(94, 'r')));
    for (const char* tag : {"U2", "UA", "UD"}) {
      std::optional<std::string> content = ExtractTag(text, tag);
      if (content) {
        ASSERT_LE(content->size(), 510u);
        // The extracted content must occur somewhere in the text, which checks that ExtractTag
        // copies and does not invent characters.
        ASSERT_NE(text.find(*content), std::string::npos);
      }
      for (bool keep : {false, true}) {
        CutResult cut = CutTag(text, tag, keep);
        if (cut.cut) {
          ASSERT_LT(cut.others.size(), text.size());
        } else {
          ASSERT_EQ(cut.others, keep ? text : std::string());
        }
        std::optional<std::string> merged = MergeMeta(cut.others, FormatUATag("1.2.3.4"));
        if (merged) {
          ASSERT_LE(merged->size(), kMetaMaxLength);
        }
      }
    }
    ASSERT_EQ(Meta::FormatLogToHex(text).size(), 3 * text.size());
    CVDATA out = Sentinel();
    int code = Meta::Recover(text, out);
    // Texts run to 300 characters plus an inserted 103, so only those of exactly 94 bytes may get
    // past the length check.
    if (text.size() != Meta::kSize) {
      ASSERT_EQ(code, Meta::kErrorFatal);
    }
    if (code != Meta::kNoError) {
      ExpectUntouched(out);
    }
  }
}

}  // namespace
}  // namespace cv::station
