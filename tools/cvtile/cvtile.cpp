/*
 * Turns the cvtile command line into Options and writes the tile. AddCommandLine binds the corner
 * and the folder straight into Options, but gathers the shape's options into a separate holder. A
 * final callback runs after every option is read; it refuses bad combinations by throwing and then
 * builds the one Shape variant. ParseArgs reuses the same description to parse words in-process,
 * and Usage reuses it to render help. Run makes the folder, names the file with the terrain
 * store's TileFileName, and returns the header's exit codes.
 */
#include "tools/cvtile/cvtile.h"

#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>

#include "common/cli/cli.h"
#include "plugin/reception/terrain.h"

namespace cv::cvtile {

void AddCommandLine(CLI::App& app, Options& options) {
  cli::Describe(app, "cvtile",
                "Writes the synthetic SRTM3 tile (1201 x 1201 big-endian heights in metres)\n"
                "of the degree square whose south-west corner is N, E, named as the terrain\n"
                "store looks for it (for example N43E005.HGT).");
  // The shape's values until the checks at the end of the parse put them together.
  struct Parts {
    std::optional<std::uint16_t> flat;
    std::optional<double> ridge_meridian, ridge_parallel;
    std::optional<std::pair<double, double>> peak;
    std::optional<std::uint16_t> height, base;
    std::optional<double> width, radius;
  };
  // Shared ownership keeps the holder alive inside the final callback after AddCommandLine has
  // returned. Options, captured by reference, must outlive the parse instead.
  auto parts = std::make_shared<Parts>();
  // The range of an unsigned 16-bit height, which is how the tile stores heights.
  const auto metres = CLI::Range(0, 65535);
  // The lower bound refuses a zero width or radius: --width 0 fails here.
  const auto degrees_wide = cli::Between(1e-6, 180);

  app.add_option("--out", options.out, "the folder to write into (made when missing)")
      ->type_name("DIR")
      ->required()
      ->check([](const std::string& v) { return v.empty() ? std::string("needs a folder") : std::string(); });
  app.add_option("--lat", options.corner_lat, "the tile's south edge, a whole degree")
      ->type_name("N")
      ->required()
      ->check(CLI::Range(-90, 89));
  app.add_option("--lon", options.corner_lon, "the tile's west edge, a whole degree")
      ->type_name("E")
      ->required()
      ->check(CLI::Range(-180, 179));
  app.add_option("--flat", parts->flat, "SHAPE: flat ground at H metres")->type_name("H")->check(metres);
  app.add_option("--ridge-meridian", parts->ridge_meridian, "SHAPE: a ridge along the meridian LON (needs --height)")
      ->type_name("LON")
      ->check(cli::Between(-180, 180));
  app.add_option("--ridge-parallel", parts->ridge_parallel, "SHAPE: a ridge along the parallel LAT (needs --height)")
      ->type_name("LAT")
      ->check(cli::Between(-90, 90));
  app.add_option("--peak", parts->peak, "SHAPE: a cone at LAT LON (needs --height and --radius)")
      ->type_name("LAT LON")
      ->check(cli::Between(-180, 180));
  app.add_option("--height", parts->height, "a ridge's or a peak's top, in metres")->type_name("H")->check(metres);
  app.add_option("--width", parts->width, "the ridge's width in degrees (default 0.01)")
      ->type_name("DEG")
      ->check(degrees_wide);
  app.add_option("--radius", parts->radius, "the peak's radius in degrees")->type_name("DEG")->check(degrees_wide);
  app.add_option("--base", parts->base, "the ground around a ridge or a peak, in metres (default 0)")
      ->type_name("H")
      ->check(metres);
  app.footer(
      "Heights are whole metres 0..65535 (the store reads values above 8900 as 0).\n"
      "Exit status: 0 written, 1 the file could not be written, 2 bad arguments.");

  // The combination of options, once each has been read.
  app.final_callback([&options, parts] {
    // A ValidationError thrown here ends the parse as an error carrying this text.
    const auto refuse = [](const std::string& text) { throw CLI::ValidationError(text); };
    const Parts& p = *parts;
    // Each !! turns a given option into 1, so shapes counts the shape options given. A count of 0,
    // or of 2 or more, is refused.
    const int shapes = !!p.flat + !!p.ridge_meridian + !!p.ridge_parallel + !!p.peak;
    if (shapes == 0) refuse("no shape: give --flat, --ridge-meridian, --ridge-parallel or --peak");
    if (shapes > 1) refuse("give only one shape of --flat, --ridge-meridian, --ridge-parallel and --peak");
    const bool ridge = p.ridge_meridian || p.ridge_parallel;
    if (p.flat && p.height) refuse("--flat takes its height itself; --height is for a ridge or a peak");
    if (p.flat && p.base) refuse("--base is the ground around a ridge or a peak, not for --flat");
    // Exactly one shape is known by now, so "not flat" means a ridge or a peak.
    if (!p.flat && !p.height) refuse("a ridge or a peak needs --height");
    if (p.width && !ridge) refuse("--width goes with a ridge");
    if (p.radius && !p.peak) refuse("--radius goes with --peak");
    if (p.peak && !p.radius) refuse("--peak needs --radius");
    if (p.peak && std::abs(p.peak->first) > 90) {
      refuse("--peak: latitude " + std::to_string(p.peak->first) + " not in range -90 to 90");
    }

    Shape& shape = options.shape;
    // Flat stores its own value as the height. The other shapes were required to have --height
    // above, so neither dereference can be empty.
    shape.height_m = p.flat ? *p.flat : *p.height;
    // Flat always gets base 0, since --base together with --flat is refused.
    shape.base_m = p.base.value_or(0);
    if (p.flat) shape.form = Flat{};
    if (p.ridge_meridian) {
      RidgeMeridian r;
      r.lon_deg = *p.ridge_meridian;
      // Without --width, the ridge keeps its type's default width.
      if (p.width) r.width_deg = *p.width;
      shape.form = r;
    }
    if (p.ridge_parallel) {
      RidgeParallel r;
      r.lat_deg = *p.ridge_parallel;
      if (p.width) r.width_deg = *p.width;
      shape.form = r;
    }
    if (p.peak) shape.form = Peak{p.peak->first, p.peak->second, *p.radius};
  });
}

// Builds a fresh app on each call, so the options come back filled only by this parse. Help and
// error are copied from the outcome.
ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult result;
  CLI::App app;
  AddCommandLine(app, result.options);
  const cli::Outcome outcome = cli::ParseWords(app, args);
  result.options.help = outcome.help;
  result.error = outcome.error;
  return result;
}

// Renders help from a throwaway app and Options, so the text matches what AddCommandLine sets up.
std::string Usage() {
  CLI::App app;
  Options options;
  AddCommandLine(app, options);
  return app.help();
}

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  // An existing folder is not an error. A plain file in its place is, and Run then ends with exit
  // 1.
  std::filesystem::create_directories(options.out, ec);
  if (ec) {
    err << "cvtile: cannot create the folder " << options.out.string() << ": " << ec.message() << "\n";
    return kExitWriteError;
  }
  const auto path = options.out / reception::TileFileName(options.corner_lat, options.corner_lon);
  std::string error;
  if (!WriteSyntheticTile(path, options.corner_lat, options.corner_lon, options.shape, &error)) {
    err << "cvtile: " << error << "\n";
    return kExitWriteError;
  }
  out << "cvtile: wrote " << path.string() << "\n";
  return kExitOk;
}

}  // namespace cv::cvtile
