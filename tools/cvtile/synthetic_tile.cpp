/*
 * Computes and writes a synthetic SRTM3 tile. Each of the 1201 × 1201 samples gets the position of
 * its cell centre in absolute degrees. ShapeHeightM then picks its height from the shape. The
 * heights go into a buffer as big-endian pairs, north row first, and the buffer is written to the
 * file in one write. Because positions are absolute, a shape that crosses a tile edge lines up
 * between neighbouring tiles.
 */
#include "tools/cvtile/synthetic_tile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace cv::cvtile {
namespace {

constexpr int kSide = 1201;
constexpr std::size_t kBytes = 2u * kSide * kSide;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The negated test also sends NaN to 0. Heights are clamped to 0..65535 before rounding.
std::uint16_t RoundM(double m) {
  if (!(m > 0)) return 0;
  if (m >= 65535) return 65535;
  return static_cast<std::uint16_t>(std::lround(m));
}

// error may be null; then only the false result reports the failure.
void Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

// Row 0 is the north edge. For corner 43, row 0 gives 44 − 0.5/1201 ≈ 43.99958, the centre of the
// first cell.
double SampleLatitude(int corner_lat, int row) { return corner_lat + 1 - (row + 0.5) / kSide; }

double SampleLongitude(int corner_lon, int col) { return corner_lon + (col + 0.5) / kSide; }

std::uint16_t ShapeHeightM(const Shape& shape, double lat_deg, double lon_deg) {
  struct Visitor {
    const Shape& s;
    double lat, lon;
    std::uint16_t operator()(const Flat&) const { return s.height_m; }
    std::uint16_t operator()(const RidgeMeridian& r) const {
      // A sample exactly half the width away still counts as on the ridge.
      return std::abs(lon - r.lon_deg) <= r.width_deg / 2 ? s.height_m : s.base_m;
    }
    std::uint16_t operator()(const RidgeParallel& r) const {
      return std::abs(lat - r.lat_deg) <= r.width_deg / 2 ? s.height_m : s.base_m;
    }
    std::uint16_t operator()(const Peak& p) const {
      const double d = std::hypot(lat - p.lat_deg, lon - p.lon_deg);
      // Written so that a NaN distance also gives the base.
      if (!(d < p.radius_deg)) return s.base_m;
      // Linear from the top at the centre to the base at the radius. If the height is below the
      // base, the cone becomes a pit, and RoundM keeps the result in range.
      return RoundM(s.base_m + (static_cast<double>(s.height_m) - s.base_m) * (1 - d / p.radius_deg));
    }
  };
  return std::visit(Visitor{shape, lat_deg, lon_deg}, shape.form);
}

bool WriteSyntheticTile(const std::filesystem::path& path, int corner_lat, int corner_lon, const Shape& shape,
                        std::string* error) {
  std::vector<unsigned char> bytes(kBytes);
  for (int row = 0; row < kSide; ++row) {
    const double lat = SampleLatitude(corner_lat, row);
    for (int col = 0; col < kSide; ++col) {
      const std::uint16_t h = ShapeHeightM(shape, lat, SampleLongitude(corner_lon, col));
      const std::size_t at = 2u * (static_cast<std::size_t>(row) * kSide + col);
      bytes[at] = static_cast<unsigned char>(h >> 8);  // big-endian
      bytes[at + 1] = static_cast<unsigned char>(h & 0xFF);
    }
  }
  // The unique_ptr closes the file on the early returns below.
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    Fail(error, "cannot create " + path.string() + ": " + std::strerror(errno));
    return false;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    Fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
    return false;
  }
  // Released before closing, so the deleter does not close the file a second time. fclose can
  // report a write error that only shows up when the buffer is flushed.
  if (std::fclose(file.release()) != 0) {
    Fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace cv::cvtile
