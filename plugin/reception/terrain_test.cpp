#include "plugin/reception/terrain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/reception/propagation.h"
#include "tests/support/test_support.h"
#include "tools/cvtile/synthetic_tile.h"

namespace cv::reception {
namespace {

namespace fs = std::filesystem;
using cvtile::Flat;
using cvtile::RidgeMeridian;
using cvtile::RidgeParallel;
using cvtile::Shape;

// A tile folder, a user log folder and a log in it, all in a fresh temporary folder.
class Terrain {
 public:
  explicit Terrain(int log_level = 1, bool relief = true, std::size_t max_tiles = kDefaultMaxTiles)
      : dir_("terrain") {
    fs::create_directories(tiles_);
    fs::create_directories(log_dir_);
    EXPECT_TRUE(log_.Initialize(log_dir_ / "Cirrovox.log", log_level, logopt::kDirect));
    store_ = std::make_unique<CHGTFiles>(log_, tiles_, relief, log_dir_, max_tiles);
  }

  void Tile(int corner_lat, int corner_lon, const Shape& shape, const char* extension = ".HGT") {
    fs::path file = tiles_ / TileFileName(corner_lat, corner_lon);
    file.replace_extension(extension);
    ASSERT_TRUE(cvtile::WriteSyntheticTile(file, corner_lat, corner_lon, shape));
  }

  // The log lines that contain `part`.
  std::vector<std::string> LogLines(const std::string& part) const {
    std::vector<std::string> found;
    std::istringstream in(test::ReadFile(log_dir_ / "Cirrovox.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::vector<fs::path> DebugFiles() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(log_dir_)) {
      if (e.path().extension() == ".los") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  CHGTFiles& store() { return *store_; }
  CLog& log() { return log_; }
  const fs::path& tiles() const { return tiles_; }
  const fs::path& log_dir() const { return log_dir_; }

 private:
  test::TempDir dir_;
  fs::path tiles_ = dir_.Path() / "HGT";
  fs::path log_dir_ = dir_.Path() / "Cirrovox" / "Log";
  CLog log_;
  std::unique_ptr<CHGTFiles> store_;
};

station::CVDATA Station(double lat, double lon, double alt_ft) {
  station::CVDATA r;
  r.lat_deg = static_cast<float>(lat);
  r.lon_deg = static_cast<float>(lon);
  r.alt_ft = static_cast<float>(alt_ft);
  return r;
}

Shape FlatAt(std::uint16_t metres) { return Shape{Flat{}, metres, 0}; }

// ---- tiles and samples ------------------------------------------------------------

TEST(TerrainTiles, EachPositionReadsTheFileOfItsDegreeSquare) {
  struct Case {
    double lat, lon;
    const char* file;
    const char* extension;  // as written on disk
  } cases[] = {
      {43.5, 5.5, "N43E005.HGT", ".HGT"},    {-33.2, -70.6, "S34W071.HGT", ".HGT"},
      {0.5, -0.5, "N00W001.HGT", ".HGT"},    {-0.5, 0.5, "S01E000.HGT", ".HGT"},
      {89.9, 179.9, "N89E179.HGT", ".HGT"},  {-89.5, -179.5, "S90W180.HGT", ".HGT"},
      {44.25, 5.75, "N44E005.HGT", ".hgt"},  // lower-case extension, taken when the upper-case name is missing
  };
  Terrain t;
  std::uint16_t height = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const int lat = TileCorner(c.lat), lon = TileCorner(c.lon);
    EXPECT_EQ(TileFileName(lat, lon), c.file);
    // A different height in every square shows which file was read.
    t.Tile(lat, lon, FlatAt(++height), c.extension);
    EXPECT_EQ(t.store().GetHeightOfLLInMeters({c.lat, c.lon, 0}), height);
  }
  EXPECT_EQ(t.store().TileCount(), std::size(cases));
  EXPECT_TRUE(t.LogLines("Can not load").empty());
}

TEST(TerrainTiles, SamplesAboveTerrainHeightsReadAsSeaLevel) {
  struct Case {
    std::uint16_t stored_m;
    std::uint16_t metres, feet;
  } cases[] = {
      {0, 0, 0},       {1, 1, 3},  // 3.28 ft, truncated
      {300, 300, 983},             // 983.99999: truncated, as the 16-bit result always is
      {8900, 8900, 29192},         // the highest terrain kept
      {8901, 0, 0},    {9000, 0, 0},
      {0x8000, 0, 0},              // the SRTM void
      {65535, 0, 0},
  };
  Terrain t;
  int lat = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_m);
    t.Tile(++lat, 20, FlatAt(c.stored_m));
    const LLA p{lat + 0.5, 20.5, 0};
    EXPECT_EQ(t.store().GetHeightOfLLInMeters(p), c.metres);
    EXPECT_EQ(t.store().GetHeightOfLLInFeet(p), c.feet);
    EXPECT_EQ(t.store().GroundHeightFt(static_cast<float>(p.lat_deg), static_cast<float>(p.lon_deg)), c.feet);
  }
}

TEST(TerrainTiles, LookupStaysInsideTheTile) {
  struct Case {
    double lat, lon;
    int row, col;
  } cases[] = {
      {43.0, 5.0, 1200, 0},              // fraction 0 would give row 1201
      {43.5, 5.5, 600, 600},             // 0.5 x 1201 = 600.5
      {43.9999999, 5.9999999, 0, 1200},  // the north-east corner
      {-33.2, -70.6, 240, 480},          // fractions 0.8 and 0.4 of S34W071
  };
  for (const Case& c : cases) {
    const SampleIndex at = SampleAt(c.lat, c.lon);
    EXPECT_EQ(at.row, c.row) << c.lat;
    EXPECT_EQ(at.col, c.col) << c.lon;
  }

  // Only the southernmost row is high: a latitude on the square's south edge reads it.
  Terrain t;
  t.Tile(43, 5, Shape{RidgeParallel{43.0, 0.001}, 5000, 10});
  EXPECT_EQ(t.store().GetHeightOfLLInMeters({43.0, 5.5, 0}), 5000);
  EXPECT_EQ(t.store().GetHeightOfLLInMeters({43.0, 5.0, 0}), 5000);
  EXPECT_EQ(t.store().GetHeightOfLLInMeters({43.01, 5.5, 0}), 10);
}

TEST(TerrainTiles, UnusableFileIsSeaLevelWithOneLogLine) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // given the tile's path
    std::uint16_t metres;
    const char* reason;  // in the log line; nullptr: no line
  } cases[] = {
      {"missing", [](const fs::path& p) { fs::remove(p); }, 0, "No such file"},
      {"one byte short", [](const fs::path& p) { fs::resize_file(p, kTileBytes - 1); }, 0,
       "2884801 bytes, a tile has 2884802"},
      {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }, 0, "0 bytes"},
      {"a folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, 0, "not a regular file"},
      // Not read with the wrong stride: refused like a short one.
      {"longer than a tile", [](const fs::path& p) { fs::resize_file(p, kTileBytes + 2); }, 0,
       "2884804 bytes, a tile has 2884802"},
      {"a 1 arc-second tile", [](const fs::path& p) { fs::resize_file(p, 2ull * 3601 * 3601); }, 0,
       "25934402 bytes, a tile has 2884802 (a 1 arc-second tile; only 3 arc-second tiles are read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terrain t(1);
    t.Tile(43, 5, FlatAt(700));
    const fs::path path = t.tiles() / "N43E005.HGT";
    c.make(path);

    // Several lookups in the square: the file is tried once and the answer kept.
    for (double lat : {43.1, 43.5, 43.9}) EXPECT_EQ(t.store().GetHeightOfLLInMeters({lat, 5.5, 0}), c.metres);
    EXPECT_EQ(t.store().TileCount(), 1u);
    const auto lines = t.LogLines("CHGTFiles");
    if (!c.reason) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("CHGTFiles::LoadMatrix : Can not load HGT file for 43 , 5 (" + path.string() + ") !"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
}

// A tile file changed underneath a running host: the copy in memory answers
// until the tile is dropped, and the file is read afresh (or refused) when
// the square is needed again. A mapped file cut short used to kill the host.
TEST(TerrainTiles, FileCutOrReplacedAfterFirstUseNeverCrashes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // given the tile's path
    std::uint16_t metres_after_reload;
    const char* reason;  // in the refusal's log line; nullptr: read again
  } cases[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 1000); }, 0, "1000 bytes, a tile has 2884802"},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, 0, "0 bytes"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, 0, "No such file"},
      {"replaced by a new file",
       [](const fs::path& p) {
         const fs::path fresh = p.parent_path() / "fresh.tmp";
         ASSERT_TRUE(cvtile::WriteSyntheticTile(fresh, 43, 5, FlatAt(900)));
         fs::rename(fresh, p);
       },
       900, nullptr},
      {"rewritten in place",
       [](const fs::path& p) { ASSERT_TRUE(cvtile::WriteSyntheticTile(p, 43, 5, FlatAt(950))); }, 950, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terrain t(2, true, /*max_tiles=*/1);
    t.Tile(43, 5, FlatAt(700));
    t.Tile(44, 5, FlatAt(800));
    const fs::path path = t.tiles() / "N43E005.HGT";
    EXPECT_EQ(t.store().GetHeightOfLLInMeters({43.5, 5.5, 0}), 700);

    c.change(path);
    // Every row of the tile, and a walk across it: still the copy read first.
    for (double lat : {43.001, 43.5, 43.999}) EXPECT_EQ(t.store().GetHeightOfLLInMeters({lat, 5.5, 0}), 700);
    EXPECT_EQ(t.store().CheckLineOfSightFromLLToLL({43.1, 5.1, 0}, {43.9, 5.9, 0}, kDirectStepDeg), 1);

    // The other square takes the only place; the first is read again from disk.
    EXPECT_EQ(t.store().GetHeightOfLLInMeters({44.5, 5.5, 0}), 800);
    EXPECT_EQ(t.store().GetHeightOfLLInMeters({43.5, 5.5, 0}), c.metres_after_reload);
    const auto refused = t.LogLines("Can not load HGT file for 43 , 5");
    if (!c.reason) {
      EXPECT_TRUE(refused.empty());
      continue;
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find(c.reason), std::string::npos) << refused[0];
  }
}

// At most `max_tiles` tiles stay in memory; the least recently used one makes room.
TEST(TerrainTiles, LeastRecentlyUsedTileIsDroppedBeyondTheCap) {
  Terrain t(2, true, /*max_tiles=*/2);
  for (int lat : {10, 11, 12}) t.Tile(lat, 20, FlatAt(static_cast<std::uint16_t>(100 + lat)));
  struct Step {
    int lat;                // square looked up (its height is 100 + lat)
    const char* dropped;    // the square that makes room, nullptr none
  } steps[] = {
      {10, nullptr}, {11, nullptr},
      {10, nullptr},  // 11 is now the least recently used
      {12, "Lat : 11 ,"},
      {10, nullptr},  // still in memory
      {11, "Lat : 12 ,"},
      {12, "Lat : 10 ,"},
  };
  std::size_t drops = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.lat);
    EXPECT_EQ(t.store().GetHeightOfLLInMeters({s.lat + 0.5, 20.5, 0}), 100 + s.lat);
    const auto lines = t.LogLines("Drop Map for");
    if (s.dropped) {
      ASSERT_EQ(lines.size(), ++drops);
      EXPECT_NE(lines.back().find(s.dropped), std::string::npos) << lines.back();
      EXPECT_NE(lines.back().find("(2 tiles in memory at most)"), std::string::npos) << lines.back();
    } else {
      EXPECT_EQ(lines.size(), drops);
    }
    EXPECT_LE(t.store().LoadedTileCount(), 2u);
  }
  EXPECT_EQ(t.LogLines("Matrix of map Loaded").size(), 5u) << "three first loads, 11 and 12 read again";
  EXPECT_EQ(t.store().TileCount(), 2u);
}

// Threads looking up more squares than the cap holds: tiles are dropped and
// read again all the time, and no lookup ever returns a sample of another
// square (each square is flat at its own height).
TEST(TerrainTiles, ConcurrentLookupsWhileTilesAreDroppedReadTheirOwnSquare) {
  Terrain t(1, true, /*max_tiles=*/2);
  constexpr int kTiles = 5;
  for (int i = 0; i < kTiles; ++i) t.Tile(50 + i, 10, FlatAt(static_cast<std::uint16_t>(1000 + i)));
  constexpr int kThreads = 4;
  std::vector<int> wrong(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < kThreads; ++n) {
      threads.emplace_back([&, n] {
        // Few visits (each may read a tile, slow under the sanitizers), many lookups in each.
        for (int k = 0; k < 40; ++k) {
          const int i = (n + k) % kTiles;
          const double frac = (k % 37) / 37.0;
          for (int j = 0; j < 400; ++j) {
            if (t.store().GetHeightOfLLInMeters({50 + i + frac, 10 + j / 400.0, 0}) != 1000 + i) ++wrong[n];
          }
        }
      });
    }
  }
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(wrong[n], 0) << "thread " << n;
  EXPECT_EQ(t.store().LoadedTileCount(), 2u);
  EXPECT_TRUE(t.LogLines("Can not load").empty());
}

TEST(TerrainTiles, ConcurrentFirstLookupsLoadEachTileOnce) {
  Terrain t(2);
  constexpr int kTiles = 4;
  for (int i = 0; i < kTiles; ++i) t.Tile(50 + i, 10, FlatAt(static_cast<std::uint16_t>(1000 + i)));
  const auto ridge = Station(50.5, 10.2, 0), other = Station(50.5, 10.8, 0);

  constexpr int kThreads = 8;
  std::vector<int> wrong(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < kThreads; ++n) {
      threads.emplace_back([&, n] {
        for (int k = 0; k < 2000; ++k) {
          const int i = (n + k) % kTiles;  // threads start on different tiles
          const double frac = (k % 97) / 97.0;
          if (t.store().GetHeightOfLLInMeters({50 + i + frac, 10 + frac, 0}) != 1000 + i) ++wrong[n];
          if (k % 500 == 0) t.store().ReliefMaskingLevel(ridge, other);  // walks too, on the same tiles
        }
      });
    }
  }
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(wrong[n], 0) << "thread " << n;
  EXPECT_EQ(t.store().TileCount(), static_cast<std::size_t>(kTiles));
  EXPECT_EQ(t.LogLines("Add Map for Lat").size(), static_cast<std::size_t>(kTiles));
  EXPECT_EQ(t.LogLines("Matrix of map Loaded").size(), static_cast<std::size_t>(kTiles));
}

// ---- geometry ---------------------------------------------------------------------------

TEST(TerrainGeometry, PointsOnTheLine) {
  const SightLine line = MakeSightLine({45, 6, 1000}, {46, 8, 3000});
  EXPECT_DOUBLE_EQ(line.slope, 0.5);
  const LLA by_lon = PointAtLongitude(line, 7);  // halfway
  EXPECT_DOUBLE_EQ(by_lon.lat_deg, 45.5);
  EXPECT_NEAR(by_lon.alt_ft, 2000, 1e-9);
  const LLA by_lat = PointAtLatitude(line, 45.25);  // a quarter of the way
  EXPECT_DOUBLE_EQ(by_lat.lon_deg, 6.5);
  EXPECT_NEAR(by_lat.alt_ft, 1500, 1e-9);

  // North-south: the first end moves east by 1e-7 degree so the slope stays finite.
  const SightLine meridian = MakeSightLine({45, 6, 0}, {46, 6, 0});
  EXPECT_DOUBLE_EQ(meridian.a.lon_deg, 6 + 1e-7);
  EXPECT_TRUE(std::isfinite(meridian.slope));
  EXPECT_GT(std::abs(meridian.slope), 1e6);

  // A line of no length keeps the altitude of its first end.
  const SightLine point = MakeSightLine({45, 6, 500}, {45, 6, 900});
  EXPECT_DOUBLE_EQ(PointAtLongitude(point, point.a.lon_deg).alt_ft, 500);
}

TEST(TerrainGeometry, CurvatureBulgeForPointsOneDegreeApart) {
  const LLA a{45, 6, 0}, b{46, 6, 0};
  struct Case {
    LLA p;
    double arc_rad;
    std::uint16_t height_ft;
  } cases[] = {
      {a, 0, 0},
      {b, 0, 0},  // the angle is taken to the nearer end
      {{45.25, 6, 0}, 0.00436332, 49},
      {{45.5, 6, 0}, 0.00872665, 198},  // half a degree: 3440 x (1 - cos(0.25 deg)) NM
      {{45.75, 6, 0}, 0.00436332, 49},
  };
  for (const Case& c : cases) {
    const ArcAndHeight r = GetArcAndHeight(a, b, c.p);
    EXPECT_NEAR(r.arc_rad, c.arc_rad, 1e-7) << c.p.lat_deg;
    EXPECT_EQ(r.height_ft, c.height_ft) << c.p.lat_deg;
  }
  // A climb lengthens both distances a little: 30000 ft adds 1 ft halfway.
  EXPECT_EQ(GetArcAndHeight(a, {46, 6, 30000}, {45.5, 6, 15000}).height_ft, 199);
}

// ---- line of sight ----------------------------------------------------------------------

// Both stations on the ground (altitude 0, ground 300 m) on either side of a
// 600 m ridge. The tiles north of 47 N are flat at 300 m.
void RidgeCountry(Terrain& t) {
  t.Tile(45, 6, Shape{RidgeMeridian{6.5, 0.01}, 600, 300});
  t.Tile(46, 6, Shape{RidgeParallel{46.5, 0.01}, 600, 300});
  t.Tile(47, 6, FlatAt(300));
  t.Tile(48, 6, FlatAt(300));
}

TEST(TerrainLineOfSight, GroundStationsBehindARidgeAreHiddenInEveryDirection) {
  struct Case {
    LLA a, b;
    char method;
  } cases[] = {
      {{45.5, 6.3, 0}, {45.5, 6.7, 0}, 'C'},      // east: along increasing longitude
      {{45.5, 6.7, 0}, {45.5, 6.3, 0}, 'D'},      // west
      {{45.45, 6.3, 0}, {45.55, 6.7, 0}, 'C'},    // slope 0.25
      {{46.3, 6.5, 0}, {46.7, 6.5, 0}, 'A'},      // north, exactly along a meridian
      {{46.7, 6.5, 0}, {46.3, 6.5, 0}, 'B'},      // south
      {{46.3, 6.45, 0}, {46.7, 6.55, 0}, 'A'},    // slope 4
  };
  Terrain t(5);
  RidgeCountry(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("method ") + c.method);
    const auto before = t.LogLines(std::string("Hidden : (") + c.method + ")").size();
    EXPECT_EQ(t.store().CheckLineOfSightFromLLToLL(c.a, c.b, kDirectStepDeg), 0);
    EXPECT_EQ(t.store().CheckLineOfSightFromLLToLLNG(c.a, c.b, kMaskingStepDeg, true), 0);
    EXPECT_EQ(t.LogLines(std::string("Hidden : (") + c.method + ")").size(), before + 2);

    // The same lines two degrees further north run over flat ground at 300 m.
    // The ends, below the ground at altitude 0, are raised to the ground (984
    // ft) and the line is clear: without the raise every sample would be cut.
    LLA a = c.a, b = c.b;
    a.lat_deg += 2;
    b.lat_deg += 2;
    EXPECT_EQ(t.store().CheckLineOfSightFromLLToLL(a, b, kDirectStepDeg), 1);
  }
  const auto fixed = t.LogLines("LLA fixed? :1, LLB fixed? :1");
  EXPECT_FALSE(fixed.empty());
}

TEST(TerrainLineOfSight, CurvatureHidesGroundStationsOverFlatGround) {
  // 0.4 degree of longitude apart on flat ground: the bulge halfway (about
  // 15 ft) stands above two stations raised to the ground; 100 ft more clears it.
  Terrain t;
  t.Tile(47, 6, FlatAt(300));
  EXPECT_EQ(t.store().CheckLineOfSightFromLLToLL({47.5, 6.3, 0}, {47.5, 6.7, 0}, kMaskingStepDeg), 1);
  EXPECT_EQ(t.store().CheckLineOfSightFromLLToLLNG({47.5, 6.3, 0}, {47.5, 6.7, 0}, kMaskingStepDeg, false), 0);
  EXPECT_EQ(t.store().CheckLineOfSightFromLLToLLNG({47.5, 6.3, 1084}, {47.5, 6.7, 1084}, kMaskingStepDeg, false),
            1);
}

// ---- masking level ---------------------------------------------------------------------

TEST(TerrainMasking, LevelFollowsTheHeightOfTheRidge) {
  // Two stations at 1000 ft, 0.2 degree of longitude apart over sea-level
  // ground, a ridge halfway. With both raised by n x 100 ft the line is cut
  // where the ridge (in feet) plus the bulge stands above it. For level n the
  // ridge is chosen so that ridge + bulge falls midway between +n x 100 and
  // +(n + 1) x 100 ft: cut at +n x 100, clear 100 ft higher.
  struct Case {
    int level;
    double ridge_top_ft;  // ridge plus bulge aimed at
  } cases[] = {
      {0, 1050},  // clear at +100 ft
      {1, 1150},  // cut at +100, clear at +200
      {2, 1250}, {3, 1350},
      {4, 1450},  // cut at +400, clear at +500
      {5, 3000},  // cut even at +500
  };
  Terrain t;
  int lat = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ++lat;
    const auto tx = Station(lat + 0.5, 6.4, 1000), rx = Station(lat + 0.5, 6.6, 1000);
    const LLA ridge_top{lat + 0.5, 6.5, 1000};
    const std::uint16_t bulge =
        GetArcAndHeight({tx.lat_deg, tx.lon_deg, 1000}, {rx.lat_deg, rx.lon_deg, 1000}, ridge_top).height_ft;
    ASSERT_LT(bulge, 10) << "the bulge must stay well inside the 100 ft window";
    const auto metres = static_cast<std::uint16_t>(std::lround((c.ridge_top_ft - bulge) / kFeetPerMetre));
    t.Tile(lat, 6, Shape{RidgeMeridian{6.5, 0.01}, metres, 0});
    const int top = t.store().GetHeightOfLLInFeet(ridge_top) + bulge;
    if (c.level >= 1 && c.level <= 4) {
      ASSERT_GT(top, 1000 + c.level * 100);
      ASSERT_LE(top, 1000 + (c.level + 1) * 100);
    }

    EXPECT_EQ(t.store().CanReliefHideLOSInFeetNG(tx, rx, true), c.level);
    EXPECT_EQ(t.store().ReliefMaskingLevel(rx, tx), c.level) << "the other way round";
  }
}

TEST(TerrainMasking, ReliefOptionOffMasksNothing) {
  Terrain t(5, /*relief=*/false);
  t.Tile(45, 6, Shape{RidgeMeridian{6.5, 0.01}, 3000, 0});
  const auto a = Station(45.5, 6.3, 500), b = Station(45.5, 6.7, 500);
  EXPECT_EQ(t.store().ReliefMaskingLevel(a, b), 0);
  EXPECT_FALSE(t.store().HidesDirectLine(a, b));
  EXPECT_EQ(t.LogLines("Relief cut is Disabled").size(), 2u);

  t.store().SetReliefEnabled(true);
  EXPECT_EQ(t.store().ReliefMaskingLevel(a, b), 5);
  EXPECT_TRUE(t.store().HidesDirectLine(a, b));
}

TEST(TerrainMasking, DirectLineDecidesTheTransponderRange) {
  // A controller on the ground and an aircraft at 3000 ft, 0.4 degree (17 NM)
  // apart: in range of the transponder (55 NM), hidden by a 1500 m ridge
  // between them, seen over the flat ground next door.
  Terrain t;
  t.Tile(45, 6, Shape{RidgeMeridian{6.5, 0.01}, 1500, 300});
  t.Tile(46, 6, FlatAt(300));
  for (double lat : {45.5, 46.5}) {
    SCOPED_TRACE(lat);
    station::CVDATA controller = Station(lat, 6.3, 0), aircraft = Station(lat, 6.7, 3000);
    controller.alt_type = station::kAltTypeAtc;
    const bool ridge = lat < 46;
    EXPECT_EQ(t.store().CanReliefHideDirectLOSInFeet(controller, aircraft), ridge ? 1 : 0);
    const TransponderRange range = CalculateTransponderRange(controller, aircraft, &t.store());
    EXPECT_EQ(range.answers, !ridge);
    EXPECT_EQ(range.hidden_by_relief, ridge);
  }
}

// ---- debug file -------------------------------------------------------------------------

TEST(TerrainDebugFile, NameCarriesTheLocalTime) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 5;
  EXPECT_EQ(DebugFileName(t, 42), "CheckLOS20240131_235905_042.los");
}

TEST(TerrainDebugFile, OneLinePerSample) {
  Terrain t(9);
  // Ridge samples within 0.001 degree of 6.5, at 500 m (1640 ft) over 300 m
  // (983 ft: 983.99999 truncated). The walk samples at 6.4965, 6.4975...; the
  // ones at 6.4995 and 6.5005 fall in ridge cells (columns 599 and 601).
  t.Tile(45, 6, Shape{RidgeMeridian{6.5, 0.002}, 500, 300});
  const int samples = t.store().SetDebugFromLLToLLInFeet({45.5, 6.4965, 1500}, {45.5, 6.5034, 1500}, 0.001, true);
  EXPECT_EQ(samples, 7);
  const auto files = t.DebugFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(CheckLOS\d{8}_\d{6}_\d{3}\.los)")))
      << files[0];
  EXPECT_EQ(test::ReadFile(files[0]),
            "Latitude;Longitude;Altitude;Height;Cut?;Method\n"
            "45.500000;6.496500;1500;;;Start\n"
            "45.500000;6.503400;1500;;;End\n"
            // latitude;longitude;altitude;ground;ground + bulge;1 when the ground is below;method
            "45.500000;6.496500;1500;983;983;1;C\n"
            "45.500000;6.497500;1500;983;983;1;C\n"
            "45.500000;6.498500;1500;983;983;1;C\n"
            "45.500000;6.499500;1500;1640;1640;0;C\n"
            "45.500000;6.500500;1500;1640;1640;0;C\n"
            "45.500000;6.501500;1500;983;983;1;C\n"
            "45.500000;6.502500;1500;983;983;1;C\n");
  EXPECT_EQ(t.LogLines("CHGTFiles::SetDebugFromLLToLLInFeet : Debug Line of Sight").size(), 1u);
  EXPECT_EQ(t.LogLines("CHGTFiles::SetDebugFromLLToLLInFeet : " + files[0].string()).size(), 1u);
}

TEST(TerrainDebugFile, BulgeAndRaisedEndsShowInTheFile) {
  Terrain t(9);
  t.Tile(45, 6, FlatAt(300));
  t.Tile(46, 6, FlatAt(300));
  // One degree apart on the ground: the ends are raised to 983 ft and the bulge grows to 198 ft halfway.
  ASSERT_EQ(t.store().SetDebugFromLLToLLInFeet({45.0, 6.2, 0}, {46.0, 6.2, 0}, 0.25, false), 5);
  const auto files = t.DebugFiles();
  ASSERT_EQ(files.size(), 1u);
  std::istringstream in(test::ReadFile(files[0]));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "45.000000;6.200000;983;;;Start");
  EXPECT_EQ(lines[2], "46.000000;6.200000;983;;;End");
  EXPECT_EQ(lines[5], "45.500000;6.200000;983;983;1181;0;A");  // halfway: 983 + 198
  EXPECT_TRUE(t.LogLines("Debug Line of Sight").empty()) << "log flag off";
}

TEST(TerrainDebugFile, UncreatableFileGivesMinusOneAndNothingElse) {
  Terrain t(9);
  test::TempDir elsewhere("terrain-nolog");
  CHGTFiles store(t.log(), t.tiles(), true, elsewhere.Path() / "no" / "such" / "folder");
  const auto log_before = test::ReadFile(t.log_dir() / "Cirrovox.log");
  EXPECT_EQ(store.SetDebugFromLLToLLInFeet({45.5, 6.3, 0}, {45.5, 6.7, 0}, 0.001, true), -1);
  EXPECT_EQ(test::ReadFile(t.log_dir() / "Cirrovox.log"), log_before);
  EXPECT_EQ(store.TileCount(), 0u) << "nothing was walked";
}

TEST(TerrainDebugFile, MaskingAtLevel9LeavesOneFilePerTestedHeight) {
  // Clear at +100 ft: one file, at the true altitudes. Cut: a second one at
  // +500 ft, under its own name even within the same millisecond.
  Terrain t(9);
  t.Tile(45, 6, Shape{RidgeMeridian{6.5, 0.01}, 3000, 0});
  t.Tile(46, 6, FlatAt(0));
  EXPECT_EQ(t.store().ReliefMaskingLevel(Station(46.5, 6.3, 1000), Station(46.5, 6.7, 1000)), 0);
  EXPECT_EQ(t.DebugFiles().size(), 1u);
  EXPECT_EQ(t.store().ReliefMaskingLevel(Station(45.5, 6.3, 1000), Station(45.5, 6.7, 1000)), 5);
  const auto files = t.DebugFiles();
  ASSERT_EQ(files.size(), 3u);
  int true_altitudes = 0, raised = 0;
  for (const auto& f : files) {
    const std::string text = test::ReadFile(f);
    true_altitudes += text.find(";1000;;;Start") != std::string::npos;
    raised += text.find(";1500;;;Start") != std::string::npos;
  }
  EXPECT_EQ(true_altitudes, 2);
  EXPECT_EQ(raised, 1);
}

}  // namespace
}  // namespace cv::reception
