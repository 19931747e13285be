// Distances, heights above ground and the transponder's range between two
// stations. Pure functions over station records; the terrain comes in
// through ITerrain.
#pragma once

#include "plugin/station/record.h"

namespace cv::reception {

inline constexpr double kEarthRadiusNm = 3444.0;       // great-circle distances
inline constexpr double kChordEarthRadiusNm = 3440.0;  // chord distances
inline constexpr double kFeetToNm = 0.00016457883;
inline constexpr double kHorizonFactor = 1.23;         // NM per square root of feet

// The terrain below the stations.
class ITerrain {
 public:
  virtual ~ITerrain() = default;
  virtual float GroundHeightFt(float lat_deg, float lon_deg) const = 0;
  // True when the terrain hides the direct line from one station to the other
  // (the transponder's test).
  virtual bool HidesDirectLine(const station::CVDATA& from, const station::CVDATA& to) const = 0;
  // How much terrain masks a voice from transmitter to receiver: 0 clear,
  // 1..4 clear only with both ends raised by 200..500 ft, 5 cut.
  virtual int ReliefMaskingLevel(const station::CVDATA& transmitter,
                                 const station::CVDATA& receiver) const = 0;
};

double GreatCircleDistanceNm(double lat_a_deg, double lon_a_deg, double lat_b_deg,
                             double lon_b_deg);
double GreatCircleDistanceNm(const station::CVDATA& a, const station::CVDATA& b);

// The distance through the earth between two stations at their altitudes.
double ChordDistanceNm(const station::CVDATA& a, const station::CVDATA& b);

// The initial great-circle bearing from a to b, in whole degrees 0..359.
int InitialBearingDeg(double lat_a_deg, double lon_a_deg, double lat_b_deg, double lon_b_deg);

// Height above ground in feet by role and terrain (0 ground height without terrain).
float HeightAboveGroundFt(const station::CVDATA& r, const ITerrain* terrain);

struct TransponderRange {
  bool answers = false;        // in range and not hidden
  bool hidden_by_relief = false;
  double distance_nm = 0;
  double range_nm = 0;
};
// Whether the local station can interrogate the remote transponder.
TransponderRange CalculateTransponderRange(const station::CVDATA& local,
                                           const station::CVDATA& remote,
                                           const ITerrain* terrain);

}  // namespace cv::reception
