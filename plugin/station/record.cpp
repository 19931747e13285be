/*
 * Helpers for the station record: frequency texts that exist only after a format check, a record
 * with default values, and text renderings of a record for the log and for people.
 */
#include "plugin/station/record.h"

#include <cstdio>
#include <sstream>

#include "plugin/station/frequency.h"

namespace cv::station {

std::optional<FreqText> FreqText::Parse(std::string_view s) {
  // The private constructor is reached only after CheckFrequencyFormat accepts the text, so every
  // FreqText is either checked or the default "000.000".
  if (!CheckFrequencyFormat(s).ok) return std::nullopt;
  return FreqText(s);
}

double FreqText::Mhz() const { return ToDouble(View()); }

CVDATA DefaultRecord(int default_volume) {
  CVDATA r;
  // Only the volume differs from the member defaults.
  for (Radio& radio : r.radios) radio.volume = default_volume;
  return r;
}

// Off and any value outside the enum both fall through to '_'.
char StatusLetter(RadioStatus s) {
  switch (s) {
    case RadioStatus::CP: return 'C';
    case RadioStatus::RC: return 'R';
    case RadioStatus::TR: return 'T';
    case RadioStatus::Off: break;
  }
  return '_';
}

const char* StatusName(RadioStatus s) {
  switch (s) {
    case RadioStatus::CP: return "CP";
    case RadioStatus::RC: return "RC";
    case RadioStatus::TR: return "TR";
    case RadioStatus::Off: break;
  }
  return "OFF";
}

std::string GlobalStatus(const CVDATA& r) {
  std::string s;
  for (int i = 0; i < kRadioCount; ++i) {
    const Radio& radio = r.radios[i];
    char part[48];
    std::snprintf(part, sizeof part, "%s%c%c%s%s ", radio.freq.CStr(), radio.modulation,
                  StatusLetter(radio.status), radio.encrypted ? "E" : "", radio.intercom ? "I" : "");
    s += part;
  }
  return s;
}

std::string DescribeRecord(const CVDATA& r) {
  std::ostringstream out;
  char line[512];
  std::snprintf(line, sizeof line,
                "station %s  model %s  DCS id %08X  type %d\n"
                "position %s %s alt %s ft  transponder %s\n",
                r.name.CStr(), r.model.CStr(), r.dcs_id, r.alt_type, r.lat_text.CStr(),
                r.lon_text.CStr(), r.alt_text.CStr(), r.transponder.CStr());
  out << line;
  for (int i = 0; i < kRadioCount; ++i) {
    const Radio& radio = r.radios[i];
    // A slot is skipped only when all four agree it is idle; an encrypted radio without a
    // frequency is still listed.
    if (!radio.on && radio.status == RadioStatus::Off && radio.freq.IsOff() && !radio.encrypted) {
      continue;  // an idle slot says nothing
    }
    std::snprintf(line, sizeof line, "  radio %2d  %s %c  %-3s vol %3d ear %+d%s%s%s%s\n", i + 1,
                  radio.freq.CStr(), radio.modulation, StatusName(radio.status), radio.volume,
                  radio.balance, radio.intercom ? "  intercom" : "",
                  radio.encrypted ? "  secured code " : "",
                  radio.encrypted ? std::to_string(radio.code).c_str() : "",
                  radio.transmitting ? "  transmitting" : "");
    out << line;
  }
  for (int c = 0; c < kCouplerCount; ++c) {
    const Coupler& k = r.couplers[c];
    if (!k.enabled) continue;
    std::snprintf(line, sizeof line, "  coupler %d  %s <-> %s\n", c + 1, k.a.CStr(), k.b.CStr());
    out << line;
  }
  return out.str();
}

}  // namespace cv::station
