// Checks of the value texts the frames carry: frequencies in their two
// forms, aeronautical ranges, positions, and the locked-on target's fields.
// Pure functions; the handlers log what they report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/station/record.h"

namespace cv::station {

struct ShortFormCheck {
  bool ok = false;
  // One hexadecimal digit per position of "DDD.DDD", 1 where that position is right.
  std::uint32_t mask = 0;
};
ShortFormCheck CheckFrequencyFormat(std::string_view text);
// "DDD.DDDM" with M one of A, D, F, S.
bool CheckFrequencyFullFormat(std::string_view text);

// 0 outside every aeronautical range, 1 voice, 2 radionavigation (or the
// military band that is kept out of voice use).
int CheckAeroFrequency(std::string_view short_text);

inline bool IsConferenceFrequency(double mhz) { return mhz >= 926.0 - 1e-6 && mhz <= 929.0 + 1e-6; }
inline bool IsIntercomFrequency(std::string_view text) { return text == "925.000"; }

// Position texts: a latitude or longitude of 8 to 11 characters within
// +-179.999999, else "000.000"; an altitude of 1 to 5 characters up to 60000, else "0".
std::string CheckCoordinate(std::string_view text);
std::string CheckAltitude(std::string_view text);
// The altitude type, with anything unknown made a ground station (2).
int CheckAltitudeType(int type);

// The locked-on target: country "FR", "UN", "EN" or "--"; squawk 4 characters up to 7777.
std::string CheckCountry(std::string_view text);
std::string CheckSquawk(std::string_view text);

// The usual decimal conversions of frame fields.
int ToInt(std::string_view text);
double ToDouble(std::string_view text);

}  // namespace cv::station
