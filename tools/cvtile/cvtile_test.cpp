/*
 * Tests the tile writer's byte layout and geometry, then the command line and Run. Tiles are
 * written into a temporary folder and read back as whole byte strings. SampleOf picks out one
 * height by row and column, so each expectation follows from the sample centre positions on the
 * 1201 by 1201 grid. The argument tests compare only a substring of each refusal, covering both
 * single-option checks and the shape-combination checks of the final callback.
 */
#include "tools/cvtile/cvtile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/cvtile/synthetic_tile.h"

namespace cv::cvtile {
namespace {

// Samples per row and per column of an SRTM3 tile.
constexpr int kSide = 1201;

// Two bytes per sample, row by row, high byte first. For example, row 0, column 1200 starts at
// byte 2400.
std::uint16_t SampleOf(const std::string& bytes, int row, int col) {
  const std::size_t at = 2u * (static_cast<std::size_t>(row) * kSide + col);
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

TEST(SyntheticTile, WholeTileOfBigEndianSamplesNorthRowFirst) {
  test::TempDir dir("cvtile");
  const auto path = dir.Path() / "t.HGT";
  // A ridge along the parallel 43.999: only the northern rows stand high.
  Shape shape{RidgeParallel{43.999, 0.002}, 0x1234, 0x0102};
  ASSERT_TRUE(WriteSyntheticTile(path, 43, 5, shape));
  const std::string bytes = test::ReadFile(path);
  // 2 × 1201 × 1201 = 2884802 bytes, with no header.
  ASSERT_EQ(bytes.size(), 2884802u);
  // First sample: the north-west corner, high byte first.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x12);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x34);
  // Last sample: the south-east corner, on the base.
  EXPECT_EQ(static_cast<unsigned char>(bytes[2884800]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(bytes[2884801]), 0x02);
}

TEST(SyntheticTile, ShapesInAbsoluteDegreesJoinAcrossTiles) {
  // A ridge on the meridian 6.0 shows on the east edge of E005 and the west edge of E006.
  test::TempDir dir("cvtile");
  Shape ridge{RidgeMeridian{6.0, 0.002}, 900, 100};
  ASSERT_TRUE(WriteSyntheticTile(dir.Path() / "w.HGT", 43, 5, ridge));
  ASSERT_TRUE(WriteSyntheticTile(dir.Path() / "e.HGT", 43, 6, ridge));
  const std::string west = test::ReadFile(dir.Path() / "w.HGT");
  const std::string east = test::ReadFile(dir.Path() / "e.HGT");
  // Half the width is 0.001. West column 1200 lies at 5 + 1200.5/1201 ≈ 5.99958, which is 0.00042
  // from the ridge. Column 1198 lies at ≈ 5.99792, which is 0.00208 away. The east tile mirrors
  // this at 6.00042 and 6.00208, so the ridge meets across the edge.
  for (int row : {0, 600, 1200}) {
    EXPECT_EQ(SampleOf(west, row, 1200), 900);
    EXPECT_EQ(SampleOf(west, row, 1198), 100);
    EXPECT_EQ(SampleOf(east, row, 0), 900);
    EXPECT_EQ(SampleOf(east, row, 2), 100);
  }
}

TEST(SyntheticTile, PeakFallsToTheBase) {
  Shape peak{Peak{45.5, 6.5, 0.1}, 2000, 200};
  // With radius 0.1, a point 0.05 away gives 200 + 1800 × 0.5 = 1100. A point 0.15 away lies
  // outside the cone and gives the base.
  EXPECT_EQ(ShapeHeightM(peak, 45.5, 6.5), 2000);
  EXPECT_EQ(ShapeHeightM(peak, 45.55, 6.5), 1100);  // halfway down
  EXPECT_EQ(ShapeHeightM(peak, 45.5, 6.65), 200);
}

TEST(SyntheticTile, UnwritablePathSaysWhy) {
  test::TempDir dir("cvtile");
  std::string error;
  // A missing parent folder makes the open fail, which is reported as "cannot create".
  EXPECT_FALSE(WriteSyntheticTile(dir.Path() / "missing" / "t.HGT", 0, 0, Shape{}, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST(CvtileArgs, ShapesAreRead) {
  {
    // Negative corners: a tile in the southern and western hemispheres.
    auto r = ParseArgs({"--out", "d", "--lat", "-34", "--lon", "-71", "--flat", "300"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.options.corner_lat, -34);
    EXPECT_EQ(r.options.corner_lon, -71);
    EXPECT_TRUE(std::holds_alternative<Flat>(r.options.shape.form));
    EXPECT_EQ(r.options.shape.height_m, 300);
  }
  {
    // Options may come in any order; here the shape's options come before the required ones.
    auto r = ParseArgs({"--ridge-meridian", "6.25", "--height", "900", "--width", "0.02", "--base", "50", "--out",
                        "d", "--lat", "45", "--lon", "6"});
    ASSERT_TRUE(r.ok()) << r.error;
    const auto* ridge = std::get_if<RidgeMeridian>(&r.options.shape.form);
    ASSERT_NE(ridge, nullptr);
    EXPECT_EQ(ridge->lon_deg, 6.25);
    EXPECT_EQ(ridge->width_deg, 0.02);
    EXPECT_EQ(r.options.shape.height_m, 900);
    EXPECT_EQ(r.options.shape.base_m, 50);
  }
  {
    auto r = ParseArgs({"--out", "d", "--lat", "45", "--lon", "6", "--peak", "45.5", "6.5", "--height", "2000",
                        "--radius", "0.1"});
    ASSERT_TRUE(r.ok()) << r.error;
    const auto* peak = std::get_if<Peak>(&r.options.shape.form);
    ASSERT_NE(peak, nullptr);
    EXPECT_EQ(peak->lat_deg, 45.5);
    EXPECT_EQ(peak->lon_deg, 6.5);
    EXPECT_EQ(peak->radius_deg, 0.1);
  }
}

TEST(CvtileArgs, BadCommandLinesAreRefusedWithAReason) {
  // The cases run from single-option checks (required, range, arity, repeats, unknown words) to
  // the final callback's combination checks. The --peak 95 message shows the six decimals that
  // to_string prints.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--lat", "45", "--lon", "6", "--flat", "1"}, "--out is required"},
      {{"--out", "d", "--lon", "6", "--flat", "1"}, "--lat is required"},
      {{"--out", "", "--lat", "45", "--lon", "6", "--flat", "1"}, "--out: needs a folder"},
      {{"--out", "d", "--lat", "45", "--lon", "6"}, "no shape"},
      {{"--out", "d", "--lat", "45.5", "--lon", "6", "--flat", "1"}, "--lat: Value 45.5 not in range -90 to 89"},
      {{"--out", "d", "--lat", "90", "--lon", "6", "--flat", "1"}, "--lat: Value 90 not in range -90 to 89"},
      {{"--out", "d", "--lat", "45", "--lon", "180", "--flat", "1"}, "--lon: Value 180 not in range -180 to 179"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--flat", "-1"}, "--flat: Value -1 not in range 0 to 65535"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--flat", "65536"}, "--flat: Value 65536 not in range"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--flat", "1", "--peak", "45", "6", "--height", "9",
        "--radius", "1"},
       "only one shape"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--flat", "1", "--height", "9"}, "--flat takes its height"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--flat", "1", "--base", "9"}, "--base is the ground"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--ridge-meridian", "6.5"}, "needs --height"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--ridge-meridian", "east", "--height", "9"},
       "--ridge-meridian: Value east not in range -180 to 180"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--ridge-parallel", "45.5", "--height", "9", "--width", "0"},
       "--width: Value 0 not in range 1e-06 to 180"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--peak", "95", "6.5", "--height", "9", "--radius", "1"},
       "--peak: latitude 95.000000 not in range -90 to 90"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--peak", "45.5", "6.5", "--height", "9"}, "needs --radius"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--peak", "45.5", "6.5", "--height", "9", "--radius", "1",
        "--width", "1"},
       "--width goes with a ridge"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--ridge-parallel", "45.5", "--height", "9", "--radius", "1"},
       "--radius goes with --peak"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--peak", "45.5"}, "--peak: 2 required LAT LON"},
      {{"--out", "d", "--lat", "45", "--lon"}, "--lon: 1 required E"},
      {{"--out", "d", "--out", "e"}, "--out: At Most 1 required but received 2"},
      {{"--out", "d", "--lat", "45", "--lon", "6", "--flat", "1", "--colour", "red"}, "were not expected: red --colour"},
  };
  for (const Case& c : cases) {
    const ParseResult r = ParseArgs(c.args);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << "want \"" << c.error << "\", got \"" << r.error << "\"";
  }
}

TEST(CvtileRun, WritesTheTileUnderTheStoresName) {
  test::TempDir dir("cvtile");
  // The tiles folder does not exist yet; Run has to make it.
  auto r = ParseArgs({"--out", (dir.Path() / "tiles").c_str(), "--lat", "-34", "--lon", "-71", "--flat", "700"});
  ASSERT_TRUE(r.ok()) << r.error;
  std::ostringstream out, err;
  EXPECT_EQ(cvtile::Run(r.options, out, err), kExitOk) << err.str();
  // The name for corner −34, −71: S and W for negative corners, and the longitude in three digits.
  const auto path = dir.Path() / "tiles" / "S34W071.HGT";
  EXPECT_NE(out.str().find(path.string()), std::string::npos) << out.str();
  const std::string bytes = test::ReadFile(path);
  ASSERT_EQ(bytes.size(), 2884802u);
  // Row 600, column 600 is the middle of the tile.
  EXPECT_EQ(SampleOf(bytes, 600, 600), 700);

  // A file where the folder should be.
  test::WriteFile(dir.Path() / "blocked", "x");
  r.options.out = dir.Path() / "blocked";
  EXPECT_EQ(cvtile::Run(r.options, out, err), kExitWriteError);
  EXPECT_NE(err.str().find("cvtile: cannot create the folder"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace cv::cvtile
