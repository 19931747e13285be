#include "tools/cvtile/cvtile.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

#include "plugin/reception/terrain.h"

namespace cv::cvtile {
namespace {

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::optional<long long> ParseWhole(std::string_view s) {
  long long v = 0;
  const char* last = s.data() + s.size();
  const auto [end, ec] = std::from_chars(s.data(), last, v);
  if (s.empty() || ec != std::errc{} || end != last) return std::nullopt;
  return v;
}

std::optional<double> ParseDegrees(std::string_view s) {
  double v = 0;
  const char* last = s.data() + s.size();
  const auto [end, ec] = std::from_chars(s.data(), last, v);
  if (s.empty() || ec != std::errc{} || end != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Reads the command line one option at a time; the first fault stops it.
class Parser {
 public:
  explicit Parser(const std::vector<std::string_view>& args) : args_(args) {}

  ParseResult Parse() {
    ParseResult r;
    r.error = ReadAll();
    if (r.error.empty()) r.error = Check();
    r.options = options_;
    return r;
  }

 private:
  std::string ReadAll() {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string_view opt = args_[i];
      if (opt == "--help" || opt == "-h") {
        options_.help = true;
        continue;
      }
      static const std::set<std::string_view> kKnown = {
          "--out",   "--lat",    "--lon",  "--flat", "--ridge-meridian", "--ridge-parallel",
          "--peak",  "--height", "--width", "--radius", "--base"};
      if (!kKnown.contains(opt)) return "unknown option " + Quoted(opt);
      if (!seen_.insert(opt).second) return std::string(opt) + " is given twice";
      const std::size_t wanted = opt == "--peak" ? 2 : 1;
      if (i + wanted >= args_.size()) return std::string(opt) + (wanted == 2 ? " needs two values" : " needs a value");
      std::string fault = Take(opt, args_.data() + i + 1);
      if (!fault.empty()) return fault;
      i += wanted;
    }
    return {};
  }

  std::string Take(std::string_view opt, const std::string_view* v) {
    if (opt == "--out") {
      options_.out = std::string(v[0]);
      return v[0].empty() ? "--out needs a folder" : "";
    }
    if (opt == "--lat") return Whole(opt, v[0], -90, 89, options_.corner_lat, "the tile's south edge");
    if (opt == "--lon") return Whole(opt, v[0], -180, 179, options_.corner_lon, "the tile's west edge");
    if (opt == "--flat") {
      options_.shape.form = Flat{};
      return Height(opt, v[0], options_.shape.height_m);
    }
    if (opt == "--ridge-meridian") {
      RidgeMeridian r;
      std::string fault = Degrees(opt, v[0], -180, 180, r.lon_deg);
      options_.shape.form = r;
      return fault;
    }
    if (opt == "--ridge-parallel") {
      RidgeParallel r;
      std::string fault = Degrees(opt, v[0], -90, 90, r.lat_deg);
      options_.shape.form = r;
      return fault;
    }
    if (opt == "--peak") {
      Peak p;
      std::string fault = Degrees(opt, v[0], -90, 90, p.lat_deg);
      if (fault.empty()) fault = Degrees(opt, v[1], -180, 180, p.lon_deg);
      options_.shape.form = p;
      return fault;
    }
    if (opt == "--height") return Height(opt, v[0], options_.shape.height_m);
    if (opt == "--base") return Height(opt, v[0], options_.shape.base_m);
    if (opt == "--width") return Positive(opt, v[0], width_);
    return Positive(opt, v[0], radius_);  // --radius
  }

  // The combination of options, once each has been read.
  std::string Check() {
    if (options_.help) return {};
    for (const char* needed : {"--out", "--lat", "--lon"}) {
      if (!seen_.contains(needed)) return std::string(needed) + " is missing";
    }
    const int shapes = static_cast<int>(seen_.count("--flat") + seen_.count("--ridge-meridian") +
                                        seen_.count("--ridge-parallel") + seen_.count("--peak"));
    if (shapes != 1) {
      return shapes == 0 ? "no shape: give --flat, --ridge-meridian, --ridge-parallel or --peak"
                         : "give only one shape of --flat, --ridge-meridian, --ridge-parallel and --peak";
    }
    const bool flat = seen_.contains("--flat");
    const bool ridge = seen_.contains("--ridge-meridian") || seen_.contains("--ridge-parallel");
    const bool peak = seen_.contains("--peak");
    if (flat && seen_.contains("--height")) return "--flat takes its height itself; --height is for a ridge or a peak";
    if (flat && seen_.contains("--base")) return "--base is the ground around a ridge or a peak, not for --flat";
    if (!flat && !seen_.contains("--height")) return "a ridge or a peak needs --height";
    if (seen_.contains("--width") && !ridge) return "--width goes with a ridge";
    if (seen_.contains("--radius") && !peak) return "--radius goes with --peak";
    if (peak && !seen_.contains("--radius")) return "--peak needs --radius";
    if (width_) {
      if (auto* r = std::get_if<RidgeMeridian>(&options_.shape.form)) r->width_deg = *width_;
      if (auto* r = std::get_if<RidgeParallel>(&options_.shape.form)) r->width_deg = *width_;
    }
    if (auto* p = std::get_if<Peak>(&options_.shape.form)) p->radius_deg = *radius_;
    return {};
  }

  static std::string Whole(std::string_view opt, std::string_view v, int lo, int hi, int& into,
                           const char* meaning) {
    const auto n = ParseWhole(v);
    if (!n || *n < lo || *n > hi) {
      return std::string(opt) + " wants a whole degree from " + std::to_string(lo) + " to " + std::to_string(hi) +
             " (" + meaning + "), not " + Quoted(v);
    }
    into = static_cast<int>(*n);
    return {};
  }

  static std::string Height(std::string_view opt, std::string_view v, std::uint16_t& into) {
    const auto n = ParseWhole(v);
    if (!n || *n < 0 || *n > 65535) return std::string(opt) + " wants whole metres from 0 to 65535, not " + Quoted(v);
    into = static_cast<std::uint16_t>(*n);
    return {};
  }

  static std::string Degrees(std::string_view opt, std::string_view v, double lo, double hi, double& into) {
    const auto d = ParseDegrees(v);
    if (!d || *d < lo || *d > hi) {
      return std::string(opt) + " wants degrees from " + std::to_string(static_cast<int>(lo)) + " to " +
             std::to_string(static_cast<int>(hi)) + ", not " + Quoted(v);
    }
    into = *d;
    return {};
  }

  static std::string Positive(std::string_view opt, std::string_view v, std::optional<double>& into) {
    const auto d = ParseDegrees(v);
    if (!d || !(*d > 0) || *d > 180) return std::string(opt) + " wants degrees above 0, not " + Quoted(v);
    into = *d;
    return {};
  }

  const std::vector<std::string_view>& args_;
  Options options_;
  std::set<std::string_view> seen_;
  std::optional<double> width_;
  std::optional<double> radius_;
};

}  // namespace

ParseResult ParseArgs(const std::vector<std::string_view>& args) { return Parser(args).Parse(); }

std::string Usage() {
  return "Usage: cvtile --out DIR --lat N --lon E SHAPE [--base H]\n"
         "Writes the synthetic SRTM3 tile (1201 x 1201 big-endian heights in metres)\n"
         "of the degree square whose south-west corner is N, E, named as the terrain\n"
         "store looks for it (for example N43E005.HGT).\n"
         "\n"
         "SHAPE is one of:\n"
         "  --flat H                                   flat ground at H metres\n"
         "  --ridge-meridian LON --height H [--width DEG]  a ridge along a meridian\n"
         "  --ridge-parallel LAT --height H [--width DEG]  a ridge along a parallel\n"
         "  --peak LAT LON --height H --radius DEG     a cone of H metres at the top\n"
         "\n"
         "  --width DEG  the ridge's width in degrees (default 0.01)\n"
         "  --base H     the ground around a ridge or a peak, in metres (default 0)\n"
         "Heights are whole metres 0..65535 (the store reads values above 8900 as 0).\n"
         "Exit status: 0 written, 1 the file could not be written, 2 bad arguments.\n";
}

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  std::error_code ec;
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
