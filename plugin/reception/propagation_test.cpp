/*
 * Tests for the propagation geometry using hand-built station records and a Ridge terrain whose
 * ground height and hiding answer are plain fields set per test.
 */
#include <gtest/gtest.h>

#include <numbers>

#include "plugin/reception/propagation.h"

namespace cv::reception {
namespace {

station::CVDATA At(float lat, float lon, float alt_ft, int type) {
  station::CVDATA r;
  r.lat_deg = lat;
  r.lon_deg = lon;
  r.alt_ft = alt_ft;
  // alt_text is filled from the truncated altitude too, since ChordDistanceNm reads the text
  // rather than alt_ft.
  r.alt_text.Assign(std::to_string(static_cast<int>(alt_ft)));
  r.alt_type = type;
  return r;
}

class Ridge final : public ITerrain {
 public:
  float GroundHeightFt(float, float) const override { return ground; }
  bool HidesDirectLine(const station::CVDATA&, const station::CVDATA&) const override { return hides; }
  // The masking level follows hides: 5 when hidden, 0 otherwise.
  int ReliefMaskingLevel(const station::CVDATA&, const station::CVDATA&) const override { return hides ? 5 : 0; }
  float ground = 0;
  bool hides = false;
};

TEST(Propagation, OneDegreeOfLatitudeIsAbout60Nm) {
  EXPECT_NEAR(GreatCircleDistanceNm(45, 6, 46, 6), 3444.0 * std::numbers::pi / 180.0, 1e-6);
  EXPECT_NEAR(GreatCircleDistanceNm(45, 6, 46, 6), 60.1, 0.05);
  // An exact 0 relies on the clamp, since an unclamped cosine just above 1 would make acos return
  // NaN.
  EXPECT_EQ(GreatCircleDistanceNm(45.5, 6.5, 45.5, 6.5), 0.0) << "the same point, no NaN";
}

TEST(Propagation, ChordDistanceGrowsWithAltitude) {
  auto low = ChordDistanceNm(At(45, 6, 0, 100), At(46, 6, 0, 100));
  auto high = ChordDistanceNm(At(45, 6, 0, 100), At(46, 6, 30000, 100));
  EXPECT_NEAR(low, 60.0, 0.2);
  EXPECT_GT(high, low);
}

TEST(Propagation, Bearings) {
  struct Case {
    double lat_b, lon_b;
    int bearing;
  } cases[] = {{46, 6, 0}, {45, 7, 90}, {44, 6, 180}, {45, 5, 270}};
  for (const auto& c : cases) {
    int b = InitialBearingDeg(45, 6, c.lat_b, c.lon_b);
    EXPECT_NEAR(b, c.bearing, 1) << c.lat_b << " " << c.lon_b;
  }
}

TEST(Propagation, HeightAboveGround) {
  Ridge terrain;
  terrain.ground = 500;
  // Types 1, 2 and 500 take fixed heights whatever the 500 ft ground; type 100 uses 3000 − 500 +
  // 15 = 2515.
  EXPECT_EQ(HeightAboveGroundFt(At(45, 6, 3000, 1), &terrain), 10.0f);
  EXPECT_EQ(HeightAboveGroundFt(At(45, 6, 3000, 2), &terrain), 15.0f);
  EXPECT_EQ(HeightAboveGroundFt(At(45, 6, 3000, 500), &terrain), 100.0f);
  EXPECT_EQ(HeightAboveGroundFt(At(45, 6, 3000, 100), &terrain), 2515.0f);
  EXPECT_EQ(HeightAboveGroundFt(At(45, 6, 300, 100), &terrain), 15.0f) << "below ground counts as on it";
  // Without terrain the ground counts as 0 ft, so 300 + 15.
  EXPECT_EQ(HeightAboveGroundFt(At(45, 6, 300, 100), nullptr), 315.0f);
}

TEST(Propagation, TransponderRange) {
  // 1000 ft above flat ground: range 1.23 * sqrt(1015) = 39.19 NM.
  station::CVDATA remote = At(45, 6, 1000, 0);
  // 0.64 degree of latitude is about 38.47 NM, inside the 39.19 NM range; 0.66 degree, in the next
  // case, is about 39.67 NM and outside.
  auto in = CalculateTransponderRange(At(45.64f, 6, 0, 500), remote, nullptr);
  EXPECT_NEAR(in.range_nm, 39.19, 0.01);
  EXPECT_TRUE(in.answers);
  auto out = CalculateTransponderRange(At(45.66f, 6, 0, 500), remote, nullptr);
  EXPECT_FALSE(out.answers);
  Ridge ridge;
  ridge.hides = true;
  // About 18 NM, well within range, so only the ridge can refuse the answer.
  auto hidden = CalculateTransponderRange(At(45.3f, 6, 0, 500), remote, &ridge);
  EXPECT_FALSE(hidden.answers);
  EXPECT_TRUE(hidden.hidden_by_relief);
}

}  // namespace
}  // namespace cv::reception
