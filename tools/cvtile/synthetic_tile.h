// Synthetic SRTM3 terrain tiles: a whole 1201 x 1201 file of big-endian
// 16-bit heights in metres, drawn from a simple shape (flat ground, a ridge
// along a meridian or a parallel, a cone-shaped peak). The tests of the
// terrain store and the benchmarks build their terrain with these, and the
// cvtile program writes them for people trying the relief masking by hand.
//
// Shapes are placed in absolute degrees, so the tiles of neighbouring squares
// drawn from one shape join up (a ridge runs on from tile to tile).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace cv::cvtile {

struct Flat {};
// Samples within width/2 of the meridian `lon_deg` stand at the shape's height.
struct RidgeMeridian {
  double lon_deg = 0;
  double width_deg = 0.01;
};
// Samples within width/2 of the parallel `lat_deg` stand at the shape's height.
struct RidgeParallel {
  double lat_deg = 0;
  double width_deg = 0.01;
};
// A cone: the shape's height at the top, falling straight to the base at
// `radius_deg` (flat degrees).
struct Peak {
  double lat_deg = 0;
  double lon_deg = 0;
  double radius_deg = 0.1;
};

struct Shape {
  std::variant<Flat, RidgeMeridian, RidgeParallel, Peak> form;
  // The flat ground's height, a ridge's crest, a peak's top. Any 16-bit value
  // may be written, also values the store reads as voids (above 8900).
  std::uint16_t height_m = 0;
  // The ground around a ridge or a peak (unused by Flat).
  std::uint16_t base_m = 0;
};

// The position a sample stands for: the middle of the cell that the terrain
// store's lookup maps to it (rows from the north edge, columns from the west
// edge, 1201 cells per degree).
double SampleLatitude(int corner_lat, int row);
double SampleLongitude(int corner_lon, int col);

// The shape's height in metres at a position.
std::uint16_t ShapeHeightM(const Shape& shape, double lat_deg, double lon_deg);

// Writes the tile of the square with south-west corner (corner_lat,
// corner_lon) to `path` (the caller names it; see reception::TileFileName).
// Returns false and says why in `error` when the file cannot be written.
bool WriteSyntheticTile(const std::filesystem::path& path, int corner_lat, int corner_lon, const Shape& shape,
                        std::string* error = nullptr);

}  // namespace cv::cvtile
