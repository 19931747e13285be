/*
 * Checks the value texts carried in frames and turns anything out of range into a fixed fallback
 * text or value. CheckFrequencyFullFormat builds on CheckFrequencyFormat, and the numeric
 * conversions go through the ini helpers.
 */
#include "plugin/station/frequency.h"

#include <cctype>
#include <cstdlib>

#include "common/ini/ini.h"

namespace cv::station {

ShortFormCheck CheckFrequencyFormat(std::string_view text) {
  ShortFormCheck r;
  // A text of the wrong length is never ok, but its first seven positions are still scored in the
  // mask.
  bool all = text.size() == 7;
  for (std::size_t i = 0; i < 7; ++i) {
    bool right = false;
    if (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      right = i == 3 ? c == '.' : std::isdigit(c) != 0;
    }
    // Position 0 takes the highest hex digit. For example, "12a.456" gives 0x1101111, and
    // "123.456" gives 0x1111111.
    if (right) r.mask |= 1u << (4 * (6 - i));
    all = all && right;
  }
  r.ok = all;
  return r;
}

bool CheckFrequencyFullFormat(std::string_view text) {
  if (text.size() != 8 || !CheckFrequencyFormat(text.substr(0, 7)).ok) return false;
  char m = text[7];
  return m == 'A' || m == 'D' || m == 'F' || m == 'S';
}

int CheckAeroFrequency(std::string_view short_text) {
  // This is tested before the ranges, because its value 0.0 would otherwise fall outside all of
  // them and return 0.
  if (short_text == "000.000") return 1;
  double f = ToDouble(short_text);
  if (f >= 108.0 && f < 117.975) return 2;
  if ((f >= 117.975 && f < 173.995) || (f >= 2.0 && f <= 18.0) || (f >= 20.0 && f <= 87.995)) return 1;
  // For example, 250.0 gives 1, while 330.0 falls in the reserved sub-band and gives 2.
  if (f >= 225.0 && f < 399.995) return (f >= 329.3 && f < 335.0) ? 2 : 1;
  if (f >= 600.0 && f < 951.0) return 1;
  return 0;
}

std::string CheckCoordinate(std::string_view text) {
  double v = ToDouble(text);
  // Both the length and the value must pass. For example, "48.85" is too short and gives "000.000"
  // even though its value is in range.
  if (text.size() < 8 || text.size() > 11 || v < -179.999999 || v > 179.999999) return "000.000";
  return std::string(text);
}

std::string CheckAltitude(std::string_view text) {
  if (text.empty() || text.size() > 5 || ToDouble(text) > 60000.0) return "0";
  return std::string(text);
}

int CheckAltitudeType(int type) {
  switch (type) {
    case kAltTypeJtac:
    case kAltTypeGround:
    case kAltTypePilot:
    case kAltTypeEjected:
    case kAltTypeAwacs:
    case kAltTypeAtc: return type;
    default: return kAltTypeGround;
  }
}

std::string CheckCountry(std::string_view text) {
  if (text == "FR" || text == "UN" || text == "EN" || text == "--") return std::string(text);
  return "--";
}

std::string CheckSquawk(std::string_view text) {
  // Only the length and the upper bound are tested; the characters themselves are not.
  if (text.size() != 4 || ToInt(text) > 7777) return "----";
  return std::string(text);
}

int ToInt(std::string_view text) { return ini::ToInt(text); }
double ToDouble(std::string_view text) { return ini::ToDouble(text); }

}  // namespace cv::station
