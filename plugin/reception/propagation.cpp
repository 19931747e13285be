/*
 * Spherical-earth geometry for the reception layer: great-circle distance and initial bearing from
 * coordinates, a chord distance that adds both stations' altitudes, a station's height above
 * ground by role and terrain, and the transponder test built on height, distance and terrain. The
 * record overloads read the latitude, longitude and altitude fields and hand them to the
 * coordinate forms. ITerrain is consulted only through a non-null pointer.
 */
#include "plugin/reception/propagation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "plugin/station/frequency.h"

namespace cv::reception {
namespace {
constexpr double kRad = std::numbers::pi / 180.0;
}

double GreatCircleDistanceNm(double lat_a_deg, double lon_a_deg, double lat_b_deg,
                             double lon_b_deg) {
  const double la = lat_a_deg * kRad, lb = lat_b_deg * kRad;
  // Spherical law of cosines gives the cosine of the central angle, and acos times kEarthRadiusNm
  // turns it into miles: 45N 6E to 46N 6E is one degree, 3444 × π/180 ≈ 60.11 NM.
  double c = std::cos(la) * std::cos(lb) * std::cos((lon_a_deg - lon_b_deg) * kRad) +
             std::sin(la) * std::sin(lb);
  // Rounding may push the cosine of two identical points just past 1.
  return std::acos(std::clamp(c, -1.0, 1.0)) * kEarthRadiusNm;
}

double GreatCircleDistanceNm(const station::CVDATA& a, const station::CVDATA& b) {
  return GreatCircleDistanceNm(a.lat_deg, a.lon_deg, b.lat_deg, b.lon_deg);
}

double ChordDistanceNm(const station::CVDATA& a, const station::CVDATA& b) {
  // The altitudes come from the altitude text, not from alt_ft; the higher of the two sets r_high
  // whatever the order of a and b.
  const double alt_a = station::ToDouble(a.alt_text.View());
  const double alt_b = station::ToDouble(b.alt_text.View());
  const double r_high = kChordEarthRadiusNm + kFeetToNm * std::max(alt_a, alt_b);
  const double r_low = kChordEarthRadiusNm + kFeetToNm * std::min(alt_a, alt_b);
  // Each leg is the straight line from a point at r_high turned by delta to a point at r_low on
  // the axis; hypot then joins the latitude and longitude legs. Two stations at 0 ft one degree of
  // latitude apart give 2 × 3440 × sin 0.5° ≈ 60.04 NM.
  auto leg = [&](double delta_deg) {
    const double d = std::abs(delta_deg) * kRad;
    return std::hypot(std::sin(d) * r_high, r_low - std::cos(d) * r_high);
  };
  return std::hypot(leg(static_cast<double>(a.lat_deg) - b.lat_deg),
                    leg(static_cast<double>(a.lon_deg) - b.lon_deg));
}

int InitialBearingDeg(double lat_a_deg, double lon_a_deg, double lat_b_deg, double lon_b_deg) {
  const double la = lat_a_deg * kRad, lb = lat_b_deg * kRad;
  const double dl = (lon_b_deg - lon_a_deg) * kRad;
  const double y = std::sin(dl) * std::cos(lb);
  const double x = std::cos(la) * std::sin(lb) - std::sin(la) * std::cos(lb) * std::cos(dl);
  double deg = std::atan2(y, x) / kRad;
  // Rounded half up to whole degrees, then folded into 0..359 even for negative atan2 results: due
  // west gives -90, and ((-90 % 360) + 360) % 360 = 270.
  int whole = static_cast<int>(std::floor(deg + 0.5));
  return ((whole % 360) + 360) % 360;
}

float HeightAboveGroundFt(const station::CVDATA& r, const ITerrain* terrain) {
  // Role types take fixed heights and never ask the terrain.
  switch (r.alt_type) {
    case station::kAltTypeJtac: return 10.0f;
    case station::kAltTypeGround: return 15.0f;
    case station::kAltTypeAtc: return 100.0f;
    default: break;
  }
  const float ground = terrain ? terrain->GroundHeightFt(r.lat_deg, r.lon_deg) : 0.0f;
  // Below the ground wraps to a large number, which counts as on the ground.
  auto height = static_cast<std::uint16_t>(static_cast<std::int32_t>(r.alt_ft - ground));
  // Example: 300 ft over 500 ft ground is -200, which wraps to 65336, above 50000, so the height
  // is 0 + 15 = 15 ft.
  return (height > 50000 ? 0.0f : static_cast<float>(height)) + 15.0f;
}

TransponderRange CalculateTransponderRange(const station::CVDATA& local,
                                           const station::CVDATA& remote,
                                           const ITerrain* terrain) {
  TransponderRange r;
  // The small addend keeps the distance above zero for two stations on one spot; only the remote's
  // height sets the range.
  r.distance_nm = GreatCircleDistanceNm(remote, local) + 0.0001;
  r.range_nm = std::sqrt(static_cast<double>(HeightAboveGroundFt(remote, terrain))) * kHorizonFactor;
  // Terrain is asked only within range, so hidden_by_relief stays false for a station already too
  // far, and with a null terrain every station in range answers.
  if (r.distance_nm > r.range_nm) return r;
  if (terrain && terrain->HidesDirectLine(local, remote)) {
    r.hidden_by_relief = true;
    return r;
  }
  r.answers = true;
  return r;
}

}  // namespace cv::reception
