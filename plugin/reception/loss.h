// How well a voice crosses from one station to another: a single loss
// figure, 0 for a perfect link, growing with distance against the radio
// horizon of both altitudes, lowered by the transmitter's power and raised by
// terrain masking. Above the cut level (20 for voice) the talker is not heard.
//
// Pure functions: the records, the terrain and the cut level come in as
// arguments; the log, when given, receives the same lines the plugin has
// always written for these decisions.
#pragma once

#include "common/log/log.h"
#include "plugin/reception/propagation.h"
#include "plugin/station/record.h"

namespace cv::reception {

// Voice is heard while its loss is at most this level; a coupler leg must stay below it.
inline constexpr double kVoiceCutLevel = 20.0;

inline constexpr double kStaticLimitMhz = 21.0;  // below: static loss, no range
inline constexpr double kStaticLoss = 5.0;
inline constexpr double kIntercomBandMhz = 924.975;  // above: intercom, conference, peer line
inline constexpr double kConferenceBandMhz = 925.975;
inline constexpr double kLowVhfLimitMhz = 76.0;  // below: power x 1.414
inline constexpr double kUhfLimitMhz = 225.0;    // at or above: power x 2.0
inline constexpr double kHfLimitMhz = 30.0;

struct LossResult {
  float loss = 0;         // what the callers compare with the cut level
  float distance_nm = 0;  // great-circle distance; 0 for static and intercom-band losses
  // The parts of the figure, for the log and for whoever wants to show them.
  double range_nm = 0;     // radio horizon of both altitudes
  double power = 0;        // power class with its band factor
  double attenuation = 0;  // distance weight minus power, floored at 0
  double raw = 0;          // loss before terrain masking
  int masking = 0;         // 0 clear .. 5 cut
  bool out_of_sight = false;
};

// Power class of a transmitter by its altitude type (pilot 1.414, AWACS and
// ATC 2.0, every other role 1.0), times 1.414 below 76 MHz or 2.0 from 225 MHz.
double TransmitterPower(int alt_type, double freq_mhz);

// The loss of a voice sent on `transmitter`'s radio slot `transmitter_radio`
// (0..11; any other index has no frequency, hence the static loss) to
// `receiver`. `terrain` may be null, and `relief_cut` false (the user's
// terrain option), to leave masking out. `log` may be null.
LossResult CalculateLossNG(const ITerrain* terrain, const station::CVDATA& transmitter,
                           int transmitter_radio, const station::CVDATA& receiver, double cut_level,
                           bool relief_cut, CLog* log);

}  // namespace cv::reception
