// cvtile: writes one synthetic SRTM3 terrain tile, named as the terrain store
// looks for it, so the relief masking can be tried without real terrain.
//
//   cvtile --out DIR --lat N --lon E
//          (--flat H
//           | --ridge-meridian LON --height H [--width DEG]
//           | --ridge-parallel LAT --height H [--width DEG]
//           | --peak LAT LON --height H --radius DEG)
//          [--base H]
//
// The front (main.cpp) only wires AddCommandLine and Run to the process.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cvtile/synthetic_tile.h"

namespace CLI {
class App;
}

namespace cv::cvtile {

inline constexpr int kExitOk = 0;
inline constexpr int kExitWriteError = 1;
inline constexpr int kExitUsage = 2;

struct Options {
  std::filesystem::path out;
  int corner_lat = 0;  // the tile's south edge, -90..89
  int corner_lon = 0;  // the tile's west edge, -180..179
  Shape shape;
  bool help = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line was accepted
  bool ok() const { return error.empty(); }
};

// Describes the command line on `app` (the suite's common helper: --help,
// --version, the same wording for a missing or bad value); a parse fills
// `options`, which must outlive it.
void AddCommandLine(CLI::App& app, Options& options);
// Reads the arguments after the program name in-process, printing nothing.
ParseResult ParseArgs(const std::vector<std::string>& args);
std::string Usage();

// Writes the tile (creating DIR when needed) and names it on `out`.
int Run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace cv::cvtile
