/*
 * Computes the loss figure for one voice link. Static-band and intercom-band frequencies return
 * early with fixed figures. Otherwise the great-circle distance is compared with the radio horizon
 * of both altitudes, and a distance weight minus the transmitter's power is added. A station
 * beyond the horizon is cut outright. Terrain masking is asked for only within the horizon, and it
 * adds a fifth of the cut level per level, with level 5 cutting.
 */
#include "plugin/reception/loss.h"

#include <algorithm>
#include <cmath>

#include "plugin/reception/common_frequency.h"

namespace cv::reception {
namespace {

constexpr const char* kSource = "CCirrovox::CalculateLossNG";
constexpr double kRangeExponent = 2.5;
constexpr double kDistanceWeightDivisor = 400.0;
constexpr double kPowerOffset = 0.707;

// Altitude types not listed here, spectators included, get class 1.0.
double PowerClass(int alt_type) {
  switch (alt_type) {
    case station::kAltTypePilot: return 1.414;
    case station::kAltTypeAwacs:
    case station::kAltTypeAtc: return 2.0;
    default: return 1.0;
  }
}

// Terrain answers 0..5; anything else is taken as the nearest of those.
int MaskingLevel(const ITerrain* terrain, bool relief_cut, const station::CVDATA& transmitter,
                 const station::CVDATA& receiver) {
  if (!terrain || !relief_cut) return 0;
  return std::clamp(terrain->ReliefMaskingLevel(transmitter, receiver), 0, 5);
}

}  // namespace

// For example a pilot at 250 MHz gets 1.414 × 2.0 = 2.828, and at 60 MHz gets 1.414 × 1.414 ≈ 2.0.
double TransmitterPower(int alt_type, double freq_mhz) {
  double power = PowerClass(alt_type);
  if (freq_mhz < kLowVhfLimitMhz) power *= 1.414;
  if (freq_mhz >= kUhfLimitMhz) power *= 2.0;
  return power;
}

LossResult CalculateLossNG(const ITerrain* terrain, const station::CVDATA& transmitter,
                           int transmitter_radio, const station::CVDATA& receiver, double cut_level,
                           bool relief_cut, CLog* log) {
  LossResult r;
  // A slot index outside 0..11 reads "000.000", which is 0 MHz, so it takes the static branch.
  const double f = GetFrequencyV2(transmitter, transmitter_radio, nullptr).Mhz();
  if (f < kStaticLimitMhz) {
    if (log) log->Write(kSource, "Static loss. Frequency < 20 MHz", 5);
    r.loss = static_cast<float>(kStaticLoss);
    return r;
  }
  // All figures stay 0 here, distance included, so the link has no loss.
  if (f > kIntercomBandMhz) {
    if (log) log->Write(kSource, "Intercom or conference. No distance, No loss", 5);
    return r;
  }

  const double distance = GreatCircleDistanceNm(transmitter, receiver);
  r.distance_nm = static_cast<float>(distance);
  if (log) {
    log->Writef(6, "CCirrovox::CalculateDistance",
                "Distance between {\"%s\"} and {\"%s\"} @ %4.3f NM and %4.3f ft",
                transmitter.name.CStr(), receiver.name.CStr(), distance,
                std::abs(static_cast<double>(receiver.alt_ft) - transmitter.alt_ft));
  }

  // A station below sea level must not make the horizon a NaN.
  const double altitudes = std::max(0.0, static_cast<double>(receiver.alt_ft) + transmitter.alt_ft);
  r.range_nm = std::sqrt(altitudes) * kHorizonFactor;
  r.power = TransmitterPower(transmitter.alt_type, f);
  // Example: cut level 20 at 100 nm gives a weight of 5; an ATC transmitter's power 2.0 × 0.707 =
  // 1.414 leaves an attenuation of 3.586.
  r.attenuation =
      std::max(0.0, cut_level / kDistanceWeightDivisor * distance - r.power * kPowerOffset);
  // Two stations at sea level have no horizon: on the same spot they have no
  // loss, anywhere else they are out of sight below.
  const double ratio = r.range_nm > 0.0 ? distance / r.range_nm : 0.0;
  // At exactly the horizon (ratio 1) this gives e^2.5 − 1 ≈ 11.18, before attenuation is added.
  const double loss = std::exp(kRangeExponent * ratio) - 1.0;
  r.raw = std::max(0.0, loss + r.attenuation);

  if (distance > r.range_nm) {
    if (log) {
      log->Writef(4, kSource, "Out of line of sight (Distance %4.0f nm / Range %4.0f nm)", distance,
                  r.range_nm);
    }
    r.out_of_sight = true;
    // One above the cut level, so the link is never heard; masking is left at 0 in this result.
    r.loss = static_cast<float>(cut_level + 1.0);
    return r;
  }

  // Masking is asked only for stations within the horizon: beyond it the answer
  // could not change the figure, and the terrain scan is the costly step.
  r.masking = MaskingLevel(terrain, relief_cut, transmitter, receiver);
  if (log) {
    log->Writef(5, kSource,
                "Result of relief masking : %d (0=no, 1,2,3,4, 5=cut). Gain before = %.3f",
                r.masking, r.raw);
  }
  double total = r.raw;
  if (r.masking == 5) {
    total = cut_level + 1.0;
  } else {
    // With cut level 20, masking level 2 adds 8 to the loss.
    total += cut_level * 0.2 * r.masking;
  }
  if (log && r.masking != 0) {
    // Shows the share of the final figure that masking added; the 0.0001 keeps the share below
    // 100% when the raw loss is 0.
    const int percent =
        total > 0.0 ? static_cast<int>((1.0 - (r.raw + 0.0001) / total) * 100.0) : 0;
    log->Writef(5, kSource,
                "Result of relief masking : %d (0=no, 1=yes). Gain after = %.3f ( %d %%).",
                r.masking, total, percent);
  }
  if (log) {
    log->Writef(4, kSource,
                "v2 {%s} <> {%s} : Distance %4.f nm [Range max (LOS) %4.1f nm (%3.3f db)] (Loss : "
                "%3.3f, Power : %3.3f , Gain : %3.3f [RAW:%3.3f])",
                transmitter.name.CStr(), receiver.name.CStr(), distance, r.range_nm, r.attenuation,
                loss, r.power, total, r.raw);
  }
  r.loss = static_cast<float>(total);
  return r;
}

}  // namespace cv::reception
