/*
 * Packs a station record into a fixed 94-byte form for other users, unpacks such bytes back into a
 * record, and wraps, finds and cuts the tagged blocks that carry it in the metadata text. Compress
 * appends the fields in a fixed order (position, altitude, radios, statuses, encryption codes,
 * couplers, transponder and key, type, identifier, peer-to-peer bytes). Recover reads them at the
 * offsets declared below, so those offsets, both functions and kFieldSizes must change together.
 * Digit fields pack two decimal digits into one byte as 0x20 + 16 * first + second. Recover
 * decodes into a fresh record and copies it out only when every field passes.
 */
#include "plugin/station/compress_meta.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>

#include "plugin/station/frequency.h"

namespace cv::station {

namespace {

// Where each field starts in the 94 bytes.
constexpr std::size_t kLatAt = 0;
// The offsets follow from kFieldSizes: 4 + 4 + 3 bytes of position put the first radio at 11, and
// twelve 4-byte radios end at 59, where the status bytes begin.
constexpr std::size_t kLonAt = 4;
constexpr std::size_t kAltAt = 8;
constexpr std::size_t kRadiosAt = 11;
constexpr std::size_t kRadioBytes = 4;
constexpr std::size_t kStatusAt = 59;
constexpr std::size_t kCryptAt = 63;
constexpr std::size_t kCouplingAt = 69;
constexpr std::size_t kXpdrAt = 73;
constexpr std::size_t kTypeAt = 83;
constexpr std::size_t kDcsIdAt = 84;
constexpr std::size_t kP2PAt = 92;

// Field sizes in order, each radio a field of its own: the hexadecimal dump
// marks their ends.
constexpr std::array<std::size_t, 22> kFieldSizes = {4, 4, 3, 4, 4, 4, 4, 4,  4, 4, 4,
                                                     4, 4, 4, 4, 4, 6, 4, 10, 1, 8, 2};
// Keeps the dump's field marks in step with the record size: a field added without its size here
// stops the build.
static_assert(std::accumulate(kFieldSizes.begin(), kFieldSizes.end(), std::size_t{0}) ==
              CCompressMETA::kSize);

constexpr int kBase = 0x20;      // the lowest byte of the format
constexpr int kHighBase = 0x80;  // status, encryption, type and peer-to-peer bytes
constexpr unsigned char kLowest = 0x20;
// This is the largest byte the transponder pairs produce: two '9' characters give values 12 and
// 12, and 0x20 + 0xCC = 0xEC.
constexpr unsigned char kHighest = 0xEC;

// Encryption codes the radios know; a code outside is sent as the nearest.
constexpr int kMaxCode = 6;
// Peer-to-peer line numbers above this are sent as 0 and read back as 0.
constexpr int kMaxLine = 12;

char Byte(int value) { return static_cast<char>(static_cast<unsigned char>(value)); }
int Unsigned(char c) { return static_cast<unsigned char>(c); }
bool InRange(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= kLowest && u <= kHighest;
}

int DigitOf(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }
// Example: Pair(4, 5) is 0x20 + 0x45 = 0x65, which ReadPair splits back into 4 and 5.
char Pair(int first, int second) { return Byte(kBase + first * 16 + second); }

// The two digits of a pair; false when the byte cannot be one (a byte below
// 0x20, or a nibble above 9), so that a damaged record never becomes a text
// with characters other than digits.
bool ReadPair(char c, int& first, int& second) {
  int b = Unsigned(c);
  if (b < kBase) return false;
  // The base is subtracted only before the shift, because the low nibble of 0x20 is zero and the
  // second digit can be read straight from the byte.
  first = (b - kBase) >> 4;
  second = b & 0x0F;
  return first <= 9 && second <= 9;
}

// --- coordinate: sign, three integer digits, four decimals ---

void PutCoordinate(std::string& out, std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // With no point, the whole text is the integer part and the decimals stay zero.
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view decimals =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  std::array<int, 7> d{};
  // Right-aligned: the texts we hold are within +-180, so only leading zeros
  // can stand before the last three integer digits.
  for (std::size_t i = 0; i < 3 && i < whole.size(); ++i)
    d[2 - i] = DigitOf(whole[whole.size() - 1 - i]);
  // Missing decimals are zeros: "45.5" is 045.5000, not 000.0455.
  for (std::size_t i = 0; i < 4 && i < decimals.size(); ++i) d[3 + i] = DigitOf(decimals[i]);
  // Example: "-45.5" gives the digits 0,4,5,5,0,0,0 and the bytes 0x30 (sign bit 0x10 plus
  // hundreds digit 0), 0x65, 0x70 and 0x20.
  out += Byte(kBase + (negative ? 0x10 : 0) + d[0]);
  out += Pair(d[1], d[2]);
  out += Pair(d[3], d[4]);
  out += Pair(d[5], d[6]);
}

bool ReadCoordinate(std::string_view in, std::string& text, double& value) {
  int b = Unsigned(in[0]);
  int high = b >> 4;
  int d1 = b & 0x0F;
  // The first byte's high nibble is 2 for a positive value and 3 for a negative one; any other
  // nibble, or a hundreds digit above 9, rejects the field.
  if ((high != 2 && high != 3) || d1 > 9) return false;
  std::array<int, 7> d{};
  d[0] = d1;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!ReadPair(in[1 + i], d[1 + 2 * i], d[2 + 2 * i])) return false;
  }
  bool negative = high == 3;
  long n = 0;
  text = negative ? "-" : "";
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i == 3) text += '.';
    text += static_cast<char>('0' + d[i]);
    n = n * 10 + d[i];
  }
  // Reading back the bytes above gives the text "-045.5000" and n = 455000, so value is -45.5; the
  // text keeps all seven digits with their leading zeros.
  value = (negative ? -1.0 : 1.0) * static_cast<double>(n) / 10000.0;
  return true;
}

// --- altitude: five digits of whole feet ---

void PutAltitude(std::string& out, std::string_view text) {
  // The record may hold a fraction or a sign; the format has whole feet from
  // 0 to 99999, and a higher value stays high so that the reader refuses it.
  int feet = std::clamp(ToInt(text), 0, 99999);
  std::array<int, 5> a{};
  // Digits fill from the right: 12345 feet gives a = {1,2,3,4,5} and the bytes 0x32, 0x54 and
  // 0x70.
  for (int i = 4; i >= 0; --i, feet /= 10) a[static_cast<std::size_t>(i)] = feet % 10;
  out += Pair(a[0], a[1]);
  out += Pair(a[2], a[3]);
  out += Pair(a[4], 0);
}

bool ReadAltitude(std::string_view in, std::string& text, long& feet) {
  std::array<int, 5> a{};
  if (!ReadPair(in[0], a[0], a[1]) || !ReadPair(in[1], a[2], a[3])) return false;
  // The last byte holds one digit; its low nibble carries nothing and is not judged.
  int b = Unsigned(in[2]);
  a[4] = (b - kBase) >> 4;
  if (b < kBase || a[4] > 9) return false;
  feet = 0;
  for (std::size_t i = 0; i < 5; ++i) feet = feet * 10 + a[i];
  // Leading zeros are dropped: the digits 00450 give the text "450".
  text = std::to_string(feet);
  return true;
}

// --- radios ---

char ModulationByte(char modulation) {
  // Any modulation letter other than these four goes out as 0x20 and comes back from ModulationOf
  // as 'A'.
  switch (modulation) {
    case 'F':
      return Byte(0x30);
    case 'W':
      return Byte(0x40);
    case 'S':
      return Byte(0x50);
    case 'D':
      return Byte(0x60);
    default:
      return Byte(0x20);
  }
}

char ModulationOf(char b) {
  switch (Unsigned(b)) {
    case 0x30:
      return 'F';
    case 0x40:
      return 'W';
    case 0x50:
      return 'S';
    case 0x60:
      return 'D';
    default:
      return 'A';
  }
}

void PutRadio(std::string& out, const Radio& radio) {
  std::string_view f = radio.freq.View();  // always "DDD.DDD"
  // The point at index 3 is skipped: "251.000" packs as 0x45, 0x30 and 0x20.
  out += Pair(DigitOf(f[0]), DigitOf(f[1]));
  out += Pair(DigitOf(f[2]), DigitOf(f[4]));
  out += Pair(DigitOf(f[5]), DigitOf(f[6]));
  out += ModulationByte(radio.modulation);
}

bool ReadRadio(std::string_view in, Radio& radio) {
  std::array<int, 6> d{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!ReadPair(in[i], d[2 * i], d[2 * i + 1])) return false;
  }
  char text[8] = {static_cast<char>('0' + d[0]), static_cast<char>('0' + d[1]),
                  static_cast<char>('0' + d[2]), '.',
                  static_cast<char>('0' + d[3]), static_cast<char>('0' + d[4]),
                  static_cast<char>('0' + d[5]), '\0'};
  // The rebuilt "DDD.DDD" text must also pass FreqText::Parse; if it is rejected, the whole radio
  // fails.
  std::optional<FreqText> freq = FreqText::Parse(std::string_view(text, 7));
  if (!freq) return false;
  long n = 0;
  for (int digit : d) n = n * 10 + digit;
  double mhz = static_cast<double>(n) / 1000.0;
  if (mhz < 0.0 || mhz > 1000.0) return false;
  radio.freq = *freq;
  radio.freq_mhz = static_cast<float>(mhz);
  // An unknown modulation byte becomes 'A' rather than failing the radio.
  radio.modulation = ModulationOf(in[3]);
  return true;
}

// --- encryption ---

int SentCode(const Radio& radio) {
  // An unencrypted radio, or one with a code below 1, sends 0, which reads back as not encrypted.
  if (!radio.encrypted || radio.code < 1) return 0;
  // A code of 7 would push the byte above 0xEC; codes above 6 count as 6
  // everywhere in the plugin.
  return std::min(radio.code, kMaxCode);
}

// The same rule on reading, so that a record read and sent on stays the same.
void SetCode(Radio& radio, int code) {
  // Example: code 3 gives encrypted 1 with code 3, and code 7 gives code 6.
  radio.encrypted = code != 0 ? 1 : 0;
  radio.code = std::min(code, kMaxCode);
}

// --- transponder: mode switch, mode-1 and mode-3 codes, mode-4 field, key ---

int XpdrValue(char c) { return c >= '0' && c <= '9' ? c - 0x2D : 0; }  // '-' and the rest: 0

// Each nibble maps back by adding 0x2D, so 0 gives '-' and 3..12 give '0'..'9'; values 1, 2 and
// 13..15 reject the field. Example: 0xC6 gives nibbles 10 and 6, which is the text "73".
bool ReadXpdrPair(char c, std::string& text) {
  int b = Unsigned(c);
  if (b < kBase) return false;
  for (int v : {(b - kBase) >> 4, b & 0x0F}) {
    if (v != 0 && (v < 3 || v > 12)) return false;
    text += static_cast<char>(v + 0x2D);
  }
  return true;
}

// A character outside kLowest..kHighest, or one past the end of the text, is replaced by the
// filler, so the reader's range checks pass.
char AsIs(std::string_view text, std::size_t i, char filler) {
  return i < text.size() && InRange(text[i]) ? text[i] : filler;
}

// The type travels as 0x80 plus this code, and unlisted types send 0x80.
int TypeCode(int alt_type) {
  switch (alt_type) {
    case kAltTypeJtac:
      return 1;
    case kAltTypeGround:
      return 2;
    case kAltTypePilot:
      return 16;
    case kAltTypeEjected:
      return 17;
    case kAltTypeAwacs:
      return 32;
    case kAltTypeAtc:
      return 64;
    default:
      return 0;
  }
}

// An unknown type byte is not an error here: Recover takes whatever this returns.
int TypeOf(char b) {
  switch (Unsigned(b) - kHighBase) {
    case 1:
      return kAltTypeJtac;
    case 2:
      return kAltTypeGround;
    case 16:
      return kAltTypePilot;
    case 17:
      return kAltTypeEjected;
    case 32:
      return kAltTypeAwacs;
    case 64:
      return kAltTypeAtc;
    default:
      return CheckAltitudeType(0);  // what any unknown type becomes
  }
}

// Both letter cases are accepted, so the upper-case text written by %08X reads back, and so does
// lower-case text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char P2PByte(int flag, int line) {
  return Byte(kHighBase + (flag ? 0x10 : 0) + (line >= 0 && line <= kMaxLine ? line : 0));
}

// Nothing here rejects the byte: its high bits are ignored, and a line of 13..15 reads as 0.
void ReadP2P(char c, int& flag, int& line) {
  int b = Unsigned(c);
  flag = (b & 0x10) ? 1 : 0;
  line = b & 0x0F;
  if (line > kMaxLine) line = 0;
}

}  // namespace

std::string CCompressMETA::Compress(const CVDATA& r) {
  std::string out;
  out.reserve(kSize);
  PutCoordinate(out, r.lat_text.View());
  PutCoordinate(out, r.lon_text.View());
  PutAltitude(out, r.alt_text.View());
  for (const Radio& radio : r.radios) PutRadio(out, radio);

  for (std::size_t j = 0; j < 4; ++j) {
    auto s = [&](std::size_t i) { return static_cast<int>(r.radios[3 * j + i].status) & 3; };
    // Three two-bit statuses share one byte: statuses 1, 0 and 2 give 0x80 + 0x10 + 0x00 + 0x02 =
    // 0x92.
    out += Byte(kHighBase + (s(0) << 4) + (s(1) << 2) + s(2));
  }
  for (std::size_t j = 0; j < 6; ++j) {
    // The even-numbered radio goes in the high nibble and the odd one in the low nibble: codes 3
    // and 0 give 0xB0.
    out += Byte(kHighBase + (SentCode(r.radios[2 * j]) << 4) + SentCode(r.radios[2 * j + 1]));
  }

  // Each coupler end is sent as '0' plus the index of the first radio tuned to its frequency (so
  // radios 10 and 11 give ':' and ';'), or as '_' when the coupler is disabled or no radio
  // matches.
  for (const Coupler& coupler : r.couplers) {
    for (const FreqText* f : {&coupler.a, &coupler.b}) {
      char c = '_';
      for (std::size_t i = 0; coupler.enabled && i < r.radios.size(); ++i) {
        if (r.radios[i].freq == *f) {
          c = static_cast<char>('0' + i);
          break;
        }
      }
      out += c;
    }
  }

  std::string_view x = r.transponder.View();
  out += AsIs(x, 0, '-');
  // Characters 1..6 go as three pairs, with missing ones sent as '-'; any non-digit is sent as
  // value 0 and so reads back as '-'.
  for (std::size_t i = 1; i < 7; i += 2) {
    char c1 = i < x.size() ? x[i] : '-';
    char c2 = i + 1 < x.size() ? x[i + 1] : '-';
    out += Byte(kBase + XpdrValue(c1) * 16 + XpdrValue(c2));
  }
  for (std::size_t i = 7; i < 10; ++i) out += AsIs(x, i, '-');
  // A key shorter than three characters is padded with blanks, dropped again on reading.
  for (std::size_t i = 0; i < 3; ++i) out += AsIs(r.mode4_key.View(), i, ' ');

  out += Byte(kHighBase + TypeCode(r.alt_type));

  char id[9];
  // The id is written as eight upper-case hex digits with leading zeros, so 0x1A2B gives
  // "00001A2B". snprintf also writes a ninth byte for the terminator, which append leaves out.
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(r.dcs_id));
  out.append(id, 8);

  out += P2PByte(r.p2p_busy, r.p2p_local_line);
  out += P2PByte(r.p2p_can_talk, r.p2p_remote_line);
  return out;
}

// Fields are checked in order, and the first failure returns its code and leaves out untouched; a
// bad status is remembered and reported only after all the later fields have passed.
int CCompressMETA::Recover(std::string_view in, CVDATA& out) {
  if (in.size() != kSize) return kErrorFatal;
  // Bytes come from other users: decode aside, apply only when all is good.
  CVDATA r;

  std::string text;
  double value = 0.0;
  // After decoding, latitude must lie in -90..90 and longitude in -180..180, although the format
  // itself can hold up to +-999.9999.
  if (!ReadCoordinate(in.substr(kLatAt, 4), text, value) || value < -90.0 || value > 90.0) {
    return kErrorLatLong;
  }
  r.lat_text.Assign(text);
  r.lat_deg = static_cast<float>(value);
  if (!ReadCoordinate(in.substr(kLonAt, 4), text, value) || value < -180.0 || value > 180.0) {
    return kErrorLatLong;
  }
  r.lon_text.Assign(text);
  r.lon_deg = static_cast<float>(value);

  long feet = 0;
  // ReadAltitude accepts up to 99999, but only 0..60000 feet is taken here.
  if (!ReadAltitude(in.substr(kAltAt, 3), text, feet) || feet > 60000) return kErrorAltitude;
  r.alt_text.Assign(text);
  r.alt_ft = static_cast<float>(feet);

  for (std::size_t i = 0; i < r.radios.size(); ++i) {
    if (!ReadRadio(in.substr(kRadiosAt + kRadioBytes * i, kRadioBytes), r.radios[i]))
      return kErrorRadio;
  }

  // Statuses are judged once everything else has been read.
  bool status_ok = true;
  for (std::size_t j = 0; j < 4; ++j) {
    int b = Unsigned(in[kStatusAt + j]);
    int first = (b - kHighBase) >> 4;
    // The statuses are still stored from a bad byte; r is dropped anyway when status_ok ends up
    // false.
    if (b < kHighBase || first > 3) status_ok = false;
    int s[3] = {first & 3, (b >> 2) & 3, b & 3};
    for (std::size_t i = 0; i < 3; ++i) r.radios[3 * j + i].status = static_cast<RadioStatus>(s[i]);
  }

  for (std::size_t j = 0; j < 6; ++j) {
    int b = Unsigned(in[kCryptAt + j]);
    // Below 0x90 the high nibble is 8, which means code 0; from 0x90 up, (b >> 4) & 7 strips the
    // 0x80 base, so 0xB0 gives 3.
    SetCode(r.radios[2 * j], b < 0x90 ? 0 : (b >> 4) & 7);
    // A low nibble of 8 would read "encrypted with code 0": no radio has that code.
    SetCode(r.radios[2 * j + 1], b & 7);
  }

  for (std::size_t c = 0; c < r.couplers.size(); ++c) {
    char ca = in[kCouplingAt + 2 * c];
    char cb = in[kCouplingAt + 2 * c + 1];
    auto named = [](char ch) { return ch >= '0' && ch < '0' + kRadioCount; };
    // A '_' or any other unnamed byte leaves that coupler at its default instead of failing.
    if (!named(ca) || !named(cb)) continue;
    Coupler& coupler = r.couplers[c];
    coupler.a = r.radios[static_cast<std::size_t>(ca - '0')].freq;
    coupler.b = r.radios[static_cast<std::size_t>(cb - '0')].freq;
    // Kept true to the record's rule: a coupler with no frequency is not enabled.
    coupler.enabled = !coupler.a.IsOff() && !coupler.b.IsOff() ? 1 : 0;
  }

  std::string_view x = in.substr(kXpdrAt, 10);
  std::string xpdr;
  // Byte 0 and bytes 4..9 must lie in kLowest..kHighest, and bytes 1..3 must decode as pairs. The
  // transponder text is then byte 0, six decoded characters and bytes 4..6, ten characters in all.
  if (!InRange(x[0])) return kErrorIff;
  xpdr += x[0];
  for (std::size_t i = 1; i < 4; ++i) {
    if (!ReadXpdrPair(x[i], xpdr)) return kErrorIff;
  }
  for (std::size_t i = 4; i < 10; ++i) {
    if (!InRange(x[i])) return kErrorIff;
  }
  xpdr.append(x.substr(4, 3));
  r.transponder.Assign(xpdr);
  // The last three bytes are the mode-4 key; only trailing blanks are trimmed.
  std::string_view key = x.substr(7, 3);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  r.mode4_key.Assign(key);

  r.alt_type = TypeOf(in[kTypeAt]);

  std::uint32_t id = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    int h = HexDigit(in[kDcsIdAt + i]);
    if (h < 0) return kErrorDcsId;
    id = (id << 4) | static_cast<std::uint32_t>(h);
  }
  r.dcs_id = id;

  ReadP2P(in[kP2PAt], r.p2p_busy, r.p2p_local_line);
  ReadP2P(in[kP2PAt + 1], r.p2p_can_talk, r.p2p_remote_line);

  // This is reached only when every other field has passed, so kErrorActive is the last error
  // reported.
  if (!status_ok) return kErrorActive;

  for (Radio& radio : r.radios) {
    // A radio counts as on when its status is not Off or its frequency lies strictly between 0.1
    // and 1000 MHz, so a radio that is Off at 0.000 stays off.
    bool tuned = radio.freq_mhz > 0.1f && radio.freq_mhz < 1000.0f;
    radio.on = radio.status != RadioStatus::Off || tuned ? 1 : 0;
  }

  // The record is copied out only here, so a failed decode never leaves a half-filled record in
  // out.
  out = r;
  return kNoError;
}

const char* CCompressMETA::GetTextError(int code) {
  static constexpr std::array<const char*, 12> kTexts = {
      "COMPRESSMETA_TEXTERROR_NOERROR !",  "COMPRESSMETA_TEXTERROR_LL !",
      "COMPRESSMETA_TEXTERROR_ALT !",      "COMPRESSMETA_TEXTERROR_RADIO !",
      "COMPRESSMETA_TEXTERROR_ACTIVE !",   "COMPRESSMETA_TEXTERROR_SECURED !",
      "COMPRESSMETA_TEXTERROR_COUPLING !", "COMPRESSMETA_TEXTERROR_IFF !",
      "COMPRESSMETA_TEXTERROR_TYPE !",     "COMPRESSMETA_TEXTERROR_DCSID !",
      "COMPRESSMETA_TEXTERROR_P2P !",      "COMPRESSMETA_TEXTERROR_FATAL !",
  };
  // A negative code, or one past the end of the table, gives the UNKNOWN text.
  if (code < 0 || static_cast<std::size_t>(code) >= kTexts.size())
    return "COMPRESSMETA_TEXTERROR_UNKNOWN";
  return kTexts[static_cast<std::size_t>(code)];
}

std::string CCompressMETA::FormatLogToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  std::size_t field = 0;
  std::size_t field_end = kFieldSizes[0];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int b = Unsigned(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
    bool ends_field = i + 1 == field_end;
    // Past the last field, field_end stops moving, so any extra bytes are joined with '.' until
    // the final one.
    if (ends_field && ++field < kFieldSizes.size()) field_end += kFieldSizes[field];
    // A text of another length still ends with the field mark.
    out += ends_field || i + 1 == bytes.size() ? '|' : '.';
  }
  return out;
}

// --- metadata tags ---

namespace {

std::string Open(std::string_view tag) { return "<" + std::string(tag) + ">"; }
std::string Close(std::string_view tag) { return "</" + std::string(tag) + ">"; }

struct Block {
  std::size_t begin = 0;  // the "<" of the opening tag
  std::size_t end = 0;    // just past the closing tag
};

// Takes the first opening tag and the first closing tag after it, so a later block with the same
// tag is not seen.
std::optional<Block> FindBlock(std::string_view text, std::string_view tag) {
  std::string open = Open(tag);
  std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string close = Close(tag);
  std::size_t end = text.find(close, begin + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return Block{begin, end + close.size()};
}

}  // namespace

std::string FormatU2Tag(std::string_view bytes94) {
  return Open("U2") + std::string(bytes94) + Close("U2");
}

std::string FormatUATag(std::string_view address) {
  return Open("UA") + std::string(address) + Close("UA");
}

std::string FormatUDTag(int channel, std::string_view address) {
  return Open("UD") + std::to_string(channel) + " " + std::string(address) + Close("UD");
}

std::optional<std::string> ExtractTag(std::string_view text, std::string_view tag) {
  constexpr std::size_t kMaxContent = 510;
  std::optional<Block> block = FindBlock(text, tag);
  if (!block) return std::nullopt;
  // Skips "<tag>" and leaves out "</tag>": for "<UA>abc</UA>", begin 0 and end 12 give from 4 and
  // length 12 - 4 - 5 = 3, which is "abc".
  std::size_t from = block->begin + tag.size() + 2;
  std::size_t length = block->end - from - (tag.size() + 3);
  // Content longer than 510 characters is cut to its first 510.
  return std::string(text.substr(from, std::min(length, kMaxContent)));
}

// A block that already has kSize bytes comes back as it is; otherwise the code tries to undo a
// two-byte UTF-8 encoding of its high bytes.
std::string RecordBytesOf(std::string_view block) {
  if (block.size() == CCompressMETA::kSize) return std::string(block);
  std::string bytes;
  bytes.reserve(CCompressMETA::kSize);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto b = static_cast<unsigned char>(block[i]);
    if (b < 0x80) {
      bytes += static_cast<char>(b);
      continue;
    }
    // Only the two-byte forms of U+0080..U+00FF: lead 0xC2 or 0xC3.
    if ((b != 0xC2 && b != 0xC3) || i + 1 >= block.size()) return std::string(block);
    const auto next = static_cast<unsigned char>(block[++i]);
    if ((next & 0xC0) != 0x80) return std::string(block);
    // Example: 0xC3 0xAC gives (0x03 << 6) | 0x2C = 0xEC, the single byte they encode.
    bytes += static_cast<char>(((b & 0x1F) << 6) | (next & 0x3F));
  }
  // Only a result of exactly kSize bytes replaces the block; otherwise, as on every failure above,
  // the block comes back unchanged.
  return bytes.size() == CCompressMETA::kSize ? bytes : std::string(block);
}

// A block is removed only where it ends or begins the text. The end case is tested first, so text
// that is nothing but the block gives an empty remainder and true.
CutResult CutTag(std::string_view text, std::string_view tag, bool keep_all_on_failure) {
  std::optional<Block> block = FindBlock(text, tag);
  if (block && block->end == text.size()) return {std::string(text.substr(0, block->begin)), true};
  if (block && block->begin == 0) return {std::string(text.substr(block->end)), true};
  // A block in the middle of the text, or no block, counts as failure: the text comes back whole
  // or empty, as keep_all_on_failure asks.
  return {keep_all_on_failure ? std::string(text) : std::string(), false};
}

std::optional<std::string> MergeMeta(std::string_view others, std::string_view tag) {
  // Returns null when the joined text would be longer than kMetaMaxLength; the tag always goes
  // after the others.
  if (others.size() + tag.size() > kMetaMaxLength) return std::nullopt;
  return std::string(others) + std::string(tag);
}

}  // namespace cv::station
