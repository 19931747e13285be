#include "plugin/reception/terrain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string_view>
#include <utility>

namespace cv::reception {
namespace {

namespace fs = std::filesystem;

constexpr double kRad = std::numbers::pi / 180.0;
// How far a's longitude moves when a line runs exactly north-south.
constexpr double kMovedLonDeg = 1e-7;
// Flat-degree distances are taken in kilometres; only their ratio matters,
// but a zero total must not divide.
constexpr double kKmPerDeg = 60 * 1.852;
constexpr double kZeroTotalKm = 1e-7;
// The bulge: the earth's radius of the chord distances, in NM, and feet per NM.
constexpr double kArcRadiusNm = kChordEarthRadiusNm;
constexpr double kMetresPerNm = 1852;
constexpr double kFeetPerNm = 6074.56;

// One index slot per degree square: corners -90..90 by -180..180.
constexpr int kLatSlots = 181;
constexpr int kLonSlots = 361;
// A walk of more samples than this is refused: the step is far too small for
// the line (a whole meridian at 0.001 degree is 180,000 samples).
constexpr double kMaxSamples = 4'000'000;

constexpr int kLevelMissingTile = 1;
constexpr int kLevelTileNotes = 2;
constexpr int kLevelSight = 5;
constexpr int kLevelDebugFile = 9;

constexpr std::string_view kSourceAddMap = "CHGTFiles::AddMap";
constexpr std::string_view kSourceLoad = "CHGTFiles::LoadMatrix";
constexpr std::string_view kSourcePlain = "CHGTFiles::CheckLineOfSightFromLLToLL";
constexpr std::string_view kSourceNG = "CHGTFiles::CheckLineOfSightFromLLToLLNG";
constexpr std::string_view kSourceDebug = "CHGTFiles::SetDebugFromLLToLLInFeet";
constexpr std::string_view kSourceMasking = "CHGTFiles::CanReliefHideLOSInFeetNG";
constexpr std::string_view kSourceDirect = "CHGTFiles::CanReliefHideDirectLOSInFeet";

// Also false for a coordinate that is not a number.
bool OnGlobe(double lat_deg, double lon_deg) { return std::abs(lat_deg) <= 90 && std::abs(lon_deg) <= 180; }

// floor() for a coordinate on the globe, cheaper than the general one.
int FloorOnGlobe(double deg) {
  const int whole = static_cast<int>(deg);  // towards zero
  return whole - (deg < whole ? 1 : 0);
}

int Slot(int corner_lat, int corner_lon) { return (corner_lat + 90) * kLonSlots + (corner_lon + 180); }

// A square's index word: the buffer's number + 1 in the low 16 bits, its generation above.
constexpr std::uint64_t kSeaLevelWord = 0xFFFF;  // no buffer has this number
constexpr std::uint64_t IndexWord(std::size_t buffer, std::uint64_t generation) {
  return generation << 16 | (buffer + 1);
}
constexpr std::size_t BufferOf(std::uint64_t word) { return static_cast<std::size_t>(word & 0xFFFF) - 1; }
constexpr std::uint64_t GenerationOf(std::uint64_t word) { return word >> 16; }

bool Finite(const LLA& p) {
  return std::isfinite(p.lat_deg) && std::isfinite(p.lon_deg) && std::isfinite(p.alt_ft);
}

// A value truncated towards zero and kept modulo 2^16, as a 16-bit unsigned
// variable would hold it; a value that is not a number reads 0.
std::uint16_t ToU16(double v) {
  if (!std::isfinite(v)) return 0;
  const double whole = std::clamp(std::trunc(v), -4e18, 4e18);
  return static_cast<std::uint16_t>(static_cast<std::int64_t>(whole));
}

// floor(v) as an int, kept inside the int range.
int FloorInt(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(std::floor(v), -2147483648.0, 2147483647.0));
}

// floor(v) kept inside 0..1200 (the cast truncates, which is the floor of a positive value).
int ClampIndex(double v) {
  if (!(v > 0)) return 0;  // also not a number
  if (v >= kTileSide - 1) return kTileSide - 1;
  return static_cast<int>(v);
}

SampleIndex SampleOfFractions(double lat_fraction, double lon_fraction) {
  // The factor is 1201, so a fraction of 0 lands one row past the south edge: clamped.
  return {ClampIndex((1 - lat_fraction) * kTileSide), ClampIndex(lon_fraction * kTileSide)};
}

double FlatKm(double lat_a, double lon_a, double lat_b, double lon_b) {
  return std::hypot(lat_b - lat_a, lon_b - lon_a) * kKmPerDeg;
}

double InterpolatedAltitude(const SightLine& line, double lat, double lon) {
  double total = FlatKm(line.a.lat_deg, line.a.lon_deg, line.b.lat_deg, line.b.lon_deg);
  if (total == 0) total = kZeroTotalKm;
  const double along = FlatKm(line.a.lat_deg, line.a.lon_deg, lat, lon);
  return line.a.alt_ft + (line.b.alt_ft - line.a.alt_ft) * along / total;
}

LLA Raised(LLA p, double by_ft) {
  p.alt_ft += by_ft;
  return p;
}

LLA ToLLA(const station::CVDATA& r) { return {r.lat_deg, r.lon_deg, r.alt_ft}; }

// ---- reading a tile ----------------------------------------------------------------

// A file descriptor closed on scope exit.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

struct ReadResult {
  bool ok = false;
  fs::path path;      // the file tried (the upper-case name when neither exists)
  std::string error;  // why it cannot be used
};

int OpenReadOnly(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

// A 1 arc-second tile (3601 x 3601 samples), the likeliest wrong file in a tile folder.
constexpr std::uint64_t kOneArcSecondBytes = 2ull * 3601 * 3601;

// Reads a whole tile file into `bytes` (kTileBytes of them). Also takes the
// name with a lower-case ".hgt" when the upper-case one is missing. A file of
// any other size is refused rather than read with the wrong stride, and one
// cut short while it is read is refused too.
ReadResult ReadTileFile(const fs::path& upper, std::vector<unsigned char>& bytes) {
  ReadResult r;
  r.path = upper;
  int fd = OpenReadOnly(upper);
  if (fd < 0 && errno == ENOENT) {
    fs::path lower = upper;
    lower.replace_extension(".hgt");
    fd = OpenReadOnly(lower);
    if (fd >= 0 || errno != ENOENT) r.path = lower;
    else errno = ENOENT;
  }
  if (fd < 0) {
    r.error = std::strerror(errno);
    return r;
  }
  const UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.error = "not a regular file";
    return r;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != kTileBytes) {
    r.error = std::to_string(size) + " bytes, a tile has " + std::to_string(kTileBytes);
    if (size == kOneArcSecondBytes) r.error += " (a 1 arc-second tile; only 3 arc-second tiles are read)";
    return r;
  }
  bytes.resize(kTileBytes);
  std::size_t done = 0;
  while (done < kTileBytes) {
    const ssize_t n = ::read(file.Get(), bytes.data() + done, kTileBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = std::strerror(errno);
      return r;
    }
    if (n == 0) {
      r.error = "cut short while read: " + std::to_string(done) + " bytes, a tile has " + std::to_string(kTileBytes);
      return r;
    }
    done += static_cast<std::size_t>(n);
  }
  r.ok = true;
  return r;
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Creates `dir`/`name`, never reusing a file: two debug files within one
// millisecond get "-1", "-2"... before the extension.
FilePtr CreateNewFile(const fs::path& dir, const std::string& name, fs::path& created) {
  const fs::path first = dir / name;
  for (int n = 0; n < 100; ++n) {
    fs::path p = first;
    if (n > 0) p.replace_filename(first.stem().string() + "-" + std::to_string(n) + first.extension().string());
    if (std::FILE* f = std::fopen(p.c_str(), "wx")) {
      created = p;
      return FilePtr(f);
    }
    if (errno != EEXIST) break;
  }
  return nullptr;
}

}  // namespace

// ---- pure functions ------------------------------------------------------------------

int TileCorner(double deg) {
  if (!std::isfinite(deg)) return 0;
  return static_cast<int>(std::clamp(std::floor(deg), -1e9, 1e9));
}

std::string TileFileName(int corner_lat, int corner_lon) {
  char name[40];
  std::snprintf(name, sizeof name, "%c%02lld%c%03lld.HGT", corner_lat < 0 ? 'S' : 'N',
                std::llabs(corner_lat), corner_lon < 0 ? 'W' : 'E', std::llabs(corner_lon));
  return name;
}

SampleIndex SampleAt(double lat_deg, double lon_deg) {
  return SampleOfFractions(lat_deg - std::floor(lat_deg), lon_deg - std::floor(lon_deg));
}

SightLine MakeSightLine(LLA a, LLA b) {
  if (a.lon_deg == b.lon_deg) a.lon_deg += kMovedLonDeg;
  return {a, b, (b.lat_deg - a.lat_deg) / (b.lon_deg - a.lon_deg)};
}

LLA PointAtLatitude(const SightLine& line, double t) {
  const double lon = (t - line.a.lat_deg) / line.slope + line.a.lon_deg;
  return {t, lon, InterpolatedAltitude(line, t, lon)};
}

LLA PointAtLongitude(const SightLine& line, double t) {
  const double lat = line.slope * (t - line.a.lon_deg) + line.a.lat_deg;
  return {lat, t, InterpolatedAltitude(line, lat, t)};
}

CurvatureBulge::CurvatureBulge(const LLA& a, const LLA& b)
    : a_alt_ft_(a.alt_ft),
      a_lon_rad_(a.lon_deg * kRad),
      cos_a_lat_(std::cos(a.lat_deg * kRad)),
      sin_a_lat_(std::sin(a.lat_deg * kRad)) {
  const double b_lat = b.lat_deg * kRad, b_lon = b.lon_deg * kRad;
  // Each distance runs on a radius grown by the altitude difference of its ends.
  ab_nm_ = Central(std::cos(b_lon - a_lon_rad_) * std::cos(b_lat) * cos_a_lat_ + std::sin(b_lat) * sin_a_lat_) *
           (std::abs(a.alt_ft - b.alt_ft) / kFeetPerMetre / kMetresPerNm + kArcRadiusNm);
}

ArcAndHeight CurvatureBulge::At(const LLA& p) const {
  const double p_lat = p.lat_deg * kRad, p_lon = p.lon_deg * kRad;
  const double ap =
      Central(std::cos(p_lat) * cos_a_lat_ * std::cos(p_lon - a_lon_rad_) + std::sin(p_lat) * sin_a_lat_) *
      (std::abs(a_alt_ft_ - p.alt_ft) / kFeetPerMetre / kMetresPerNm + kArcRadiusNm);
  ArcAndHeight r;
  r.arc_rad = (ap > ab_nm_ * 0.5 ? ab_nm_ - ap : ap) / kArcRadiusNm;
  r.height_ft = ToU16((kArcRadiusNm - std::cos(r.arc_rad * 0.5) * kArcRadiusNm) * kFeetPerNm);
  return r;
}

std::uint16_t CurvatureBulge::MaxHeightFt() const {
  const double arc = ab_nm_ * 0.5 / kArcRadiusNm;
  return ToU16((kArcRadiusNm - std::cos(arc * 0.5) * kArcRadiusNm) * kFeetPerNm);
}

double CurvatureBulge::Central(double cosine) {
  // Rounding can push the cosine of two identical points just past 1.
  return std::acos(std::clamp(cosine, -1.0, 1.0));
}

std::string DebugFileName(const std::tm& t, int millisecond) {
  char name[64];
  std::snprintf(name, sizeof name, "CheckLOS%04d%02d%02d_%02d%02d%02d_%03d.los", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millisecond);
  return name;
}

// ---- the store -------------------------------------------------------------------------

struct CHGTFiles::TileBuffer {
  // Even while the samples are those of `slot`; odd while they are refilled.
  std::atomic<std::uint64_t> generation{0};
  // use_clock_ when the buffer was last read: the least recently used one is reused.
  std::atomic<std::uint64_t> last_used{0};
  int slot = -1;  // the square held, -1 none; guarded by load_mutex_
  // Decoded heights in metres (above 8900 already 0), row after row. Set once,
  // under the load lock, before any index word names this buffer.
  std::unique_ptr<std::atomic<std::uint16_t>[]> samples;
};

struct CHGTFiles::Sample {
  LLA p;
  char method = 'A';
  std::uint16_t ground_ft = 0;
  std::uint16_t bulge_ft = 0;
};

CHGTFiles::CHGTFiles(CLog& log, std::filesystem::path tile_dir, bool relief_enabled,
                     std::filesystem::path los_dir, std::size_t max_tiles)
    : log_(log),
      tile_dir_(std::move(tile_dir)),
      los_dir_(std::move(los_dir)),
      relief_enabled_(relief_enabled),
      index_(new std::atomic<std::uint64_t>[kLatSlots * kLonSlots]()),
      max_tiles_(std::clamp<std::size_t>(max_tiles, 1, kMaxTilesLimit)),
      buffers_(new TileBuffer[max_tiles_]) {}

CHGTFiles::~CHGTFiles() = default;

std::size_t CHGTFiles::TileCount() const {
  std::lock_guard lock(load_mutex_);
  return LoadedTileCountLocked() + sea_level_squares_;
}

std::size_t CHGTFiles::LoadedTileCount() const {
  std::lock_guard lock(load_mutex_);
  return LoadedTileCountLocked();
}

std::size_t CHGTFiles::LoadedTileCountLocked() const {
  return static_cast<std::size_t>(std::count_if(buffers_.get(), buffers_.get() + buffers_taken_,
                                                [](const TileBuffer& b) { return b.slot >= 0; }));
}

CHGTFiles::TileBuffer& CHGTFiles::TakeBuffer(bool log) const {
  if (buffers_taken_ < max_tiles_) {
    TileBuffer& fresh = buffers_[buffers_taken_];
    fresh.samples.reset(new std::atomic<std::uint16_t>[kTileSamples]);
    ++buffers_taken_;  // only once the allocation has not thrown
    return fresh;
  }
  TileBuffer* oldest = &buffers_[0];
  for (std::size_t i = 1; i < max_tiles_; ++i) {
    if (buffers_[i].last_used.load(std::memory_order_relaxed) < oldest->last_used.load(std::memory_order_relaxed))
      oldest = &buffers_[i];
  }
  if (oldest->slot >= 0) {
    if (log) {
      const int corner_lat = oldest->slot / kLonSlots - 90, corner_lon = oldest->slot % kLonSlots - 180;
      log_.Writef(kLevelTileNotes, kSourceAddMap, "Drop Map for Lat : %d , Long : %d (%zu tiles in memory at most)",
                  corner_lat, corner_lon, max_tiles_);
    }
    // Forgotten before the buffer changes: a lookup that sees the new
    // generation below sees this too, and loads the square again.
    index_[oldest->slot].store(0, std::memory_order_relaxed);
    oldest->slot = -1;
  }
  return *oldest;
}

std::uint64_t CHGTFiles::AddMap(int corner_lat, int corner_lon, bool log) const {
  std::lock_guard lock(load_mutex_);
  const int slot_number = Slot(corner_lat, corner_lon);
  auto& slot = index_[slot_number];
  // Another thread may have loaded it while this one waited.
  if (const std::uint64_t word = slot.load(std::memory_order_acquire)) return word;

  if (log) log_.Writef(kLevelTileNotes, kSourceAddMap, "Add Map for Lat : %d , Long : %d ", corner_lat, corner_lon);
  const fs::path file = tile_dir_ / TileFileName(corner_lat, corner_lon);
  if (log) {
    log_.Writef(kLevelTileNotes, kSourceLoad, "Try to load HGT Map for Lat: %d , Long: %d (%s)", corner_lat,
                corner_lon, file.c_str());
  }
  const ReadResult read = ReadTileFile(file, staging_);
  if (!read.ok) {
    // Kept as sea level and never retried; said once, whatever the caller's log flag.
    log_.Writef(kLevelMissingTile, kSourceLoad, "Can not load HGT file for %d , %d (%s) ! %s", corner_lat,
                corner_lon, read.path.c_str(), read.error.c_str());
    ++sea_level_squares_;
    slot.store(kSeaLevelWord, std::memory_order_release);
    return kSeaLevelWord;
  }

  TileBuffer& buffer = TakeBuffer(log);
  // The writer's half of the seqlock: odd generation, then the samples.
  const std::uint64_t generation = buffer.generation.load(std::memory_order_relaxed) + 1;
  buffer.generation.store(generation, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_release);
  const unsigned char* bytes = staging_.data();
  for (std::size_t i = 0; i < kTileSamples; ++i)
    buffer.samples[i].store(DecodeSample(bytes + 2 * i), std::memory_order_relaxed);
  buffer.slot = slot_number;
  // The clock moves on by two: the new tile ranks after every tile read
  // before this load and before every tile read after it. Tiles read between
  // the same two loads rank alike.
  buffer.last_used.store(use_clock_.fetch_add(2, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  buffer.generation.store(generation + 1, std::memory_order_release);
  const std::uint64_t word = IndexWord(static_cast<std::size_t>(&buffer - buffers_.get()), generation + 1);
  slot.store(word, std::memory_order_release);
  if (log) log_.Write(kSourceLoad, "Matrix of map Loaded", kLevelTileNotes);
  return word;
}

std::uint16_t CHGTFiles::HeightM(const LLA& p, bool log) const {
  // Every sample of every walk comes here: kept short, and lock-free once the tile is in memory.
  if (!OnGlobe(p.lat_deg, p.lon_deg)) return 0;
  const int corner_lat = FloorOnGlobe(p.lat_deg), corner_lon = FloorOnGlobe(p.lon_deg);
  const SampleIndex at = SampleOfFractions(p.lat_deg - corner_lat, p.lon_deg - corner_lon);
  const auto offset = static_cast<std::size_t>(at.row) * kTileSide + static_cast<std::size_t>(at.col);
  const auto& slot = index_[Slot(corner_lat, corner_lon)];
  for (;;) {
    std::uint64_t word = slot.load(std::memory_order_acquire);
    const bool loaded_now = word == 0;
    if (loaded_now) word = AddMap(corner_lat, corner_lon, log);
    if (word == kSeaLevelWord) return 0;
    TileBuffer& buffer = buffers_[BufferOf(word)];
    const std::uint64_t generation = GenerationOf(word);
    // The reader's half of the seqlock: a buffer refilled for another square
    // meanwhile shows another generation, and the square is looked up again
    // (its index word was cleared before the refill began).
    if (buffer.generation.load(std::memory_order_acquire) != generation) continue;
    const std::uint16_t metres = buffer.samples[offset].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (buffer.generation.load(std::memory_order_relaxed) != generation) continue;
    // Written only when it changes, so lookups between two loads write
    // nothing shared. The load itself has stamped the tile it just read.
    const std::uint64_t now = use_clock_.load(std::memory_order_relaxed);
    if (!loaded_now && buffer.last_used.load(std::memory_order_relaxed) != now)
      buffer.last_used.store(now, std::memory_order_relaxed);
    return metres;
  }
}

std::uint16_t CHGTFiles::HeightFt(const LLA& p, bool log) const {
  return static_cast<std::uint16_t>(HeightM(p, log) * kFeetPerMetre);
}

std::uint16_t CHGTFiles::GetHeightOfLLInMeters(const LLA& p, bool log) const {
  return Guarded(log_, "CHGTFiles::GetHeightOfLLInMeters", std::uint16_t{0}, [&] { return HeightM(p, log); });
}

std::uint16_t CHGTFiles::GetHeightOfLLInFeet(const LLA& p, bool log) const {
  return Guarded(log_, "CHGTFiles::GetHeightOfLLInFeet", std::uint16_t{0}, [&] { return HeightFt(p, log); });
}

bool CHGTFiles::RaiseBelowGround(LLA& end, bool log) const {
  const std::uint16_t ground = GetHeightOfLLInFeet(end, log);
  if (!(end.alt_ft < ground)) return false;
  end.alt_ft += ground;
  return true;
}

template <class Visit>
bool CHGTFiles::Scan(const SightLine& line, double step_deg, bool with_bulge, bool log, Visit&& visit,
                     bool exact_bulge) const {
  if (!Finite(line.a) || !Finite(line.b) || !std::isfinite(step_deg) || !(step_deg > 0)) return false;
  // Step along the axis on which the line moves more.
  const bool by_lat = std::abs(line.slope) > 1;
  const double from = by_lat ? line.a.lat_deg : line.a.lon_deg;
  const double to = by_lat ? line.b.lat_deg : line.b.lon_deg;
  const bool up = to > from;
  if (std::abs(to - from) / step_deg > kMaxSamples) return false;
  const char method = by_lat ? (up ? 'A' : 'B') : (up ? 'C' : 'D');
  std::optional<CurvatureBulge> bulge;
  if (with_bulge) bulge.emplace(line.a, line.b);
  const int max_bulge = bulge ? bulge->MaxHeightFt() : 0;

  // t = from + i * step rather than a running sum, so a long walk does not drift.
  for (std::int64_t i = 0;; ++i) {
    const double offset = static_cast<double>(i) * step_deg;
    const double t = up ? from + offset : from - offset;
    if (up ? t > to : t < to) break;
    Sample s;
    s.p = by_lat ? PointAtLatitude(line, t) : PointAtLongitude(line, t);
    s.method = method;
    s.ground_ft = GetHeightOfLLInFeet(s.p, log);
    if (bulge) {
      // Most samples stand well above the ground: the bulge (two great-circle
      // angles) only matters where it could decide the comparison.
      const double floor_alt = std::floor(s.p.alt_ft);
      const int lowest_clear = s.ground_ft + max_bulge;
      const bool clear_anyway = !exact_bulge && lowest_clear <= 65535 && floor_alt >= lowest_clear &&
                                floor_alt <= 65535.0;
      s.bulge_ft = clear_anyway ? 0 : bulge->At(s.p).height_ft;
    }
    if (!visit(s)) break;
  }
  return true;
}

int CHGTFiles::PlainTest(LLA a, LLA b, double step_deg) const {
  SightLine line = MakeSightLine(a, b);
  const bool fixed_a = RaiseBelowGround(line.a, true);
  const bool fixed_b = RaiseBelowGround(line.b, true);
  log_.Writef(kLevelSight, kSourcePlain,
              "Check if the line of sight is cut by relief between (%f,%f,%f ft) and (%f,%f,%f ft). "
              "Sharpness : %f. Arc : %f\u00b0. Height max of arc : %d ft. LLA fixed? :%d, LLB fixed? :%d",
              line.a.lat_deg, line.a.lon_deg, line.a.alt_ft, line.b.lat_deg, line.b.lon_deg, line.b.alt_ft,
              line.slope, 0.0, 0, fixed_a, fixed_b);

  int visible = 1;
  const bool walked = Scan(line, step_deg, false, true, [&](const Sample& s) {
    if (!(s.p.alt_ft < s.ground_ft)) return true;
    log_.Writef(kLevelSight, kSourcePlain,
                "Hidden : (%c) the line of sight is cut @ (%f,%f,%f ft) with height correction %d ft", s.method,
                s.p.lat_deg, s.p.lon_deg, s.p.alt_ft, 0);
    visible = 0;
    return false;
  });
  if (!walked) {
    log_.Writef(1, kSourcePlain, "! Line of sight not tested: (%f,%f) to (%f,%f) at a step of %g degree",
                a.lat_deg, a.lon_deg, b.lat_deg, b.lon_deg, step_deg);
    return 1;
  }
  if (visible) log_.Write(kSourcePlain, "Visible : the line of sight is clear", kLevelSight);
  return visible;
}

int CHGTFiles::NGTest(LLA a, LLA b, double step_deg, bool log) const {
  SightLine line = MakeSightLine(a, b);
  const bool fixed_a = RaiseBelowGround(line.a, log);
  const bool fixed_b = RaiseBelowGround(line.b, log);
  if (log && log_.Enabled(kLevelSight)) {
    // The bulge is largest halfway.
    const LLA middle{(line.a.lat_deg + line.b.lat_deg) / 2, (line.a.lon_deg + line.b.lon_deg) / 2,
                     (line.a.alt_ft + line.b.alt_ft) / 2};
    const ArcAndHeight top = GetArcAndHeight(line.a, line.b, middle);
    log_.Writef(kLevelSight, kSourceNG,
                "Check if the line of sight is cut by relief between (%f,%f,%f ft) and (%f,%f,%f ft). "
                "Sharpness : %f. Arc : %f\u00b0. Height max of arc : %d ft. LLA fixed? :%d, LLB fixed? :%d",
                line.a.lat_deg, line.a.lon_deg, line.a.alt_ft, line.b.lat_deg, line.b.lon_deg, line.b.alt_ft,
                line.slope, top.arc_rad / kRad, top.height_ft, fixed_a, fixed_b);
  }

  int visible = 1;
  const bool walked = Scan(
      line, step_deg, true, log,
      [&](const Sample& s) {
        // Compared as 16-bit feet: the floored altitude against ground plus bulge.
        if (!(ToU16(std::floor(s.p.alt_ft)) < static_cast<std::uint16_t>(s.ground_ft + s.bulge_ft))) return true;
        if (log) {
          log_.Writef(kLevelSight, kSourceNG,
                      "Hidden : (%c) the line of sight is cut @ (%f,%f,%f ft) with height correction %d ft",
                      s.method, s.p.lat_deg, s.p.lon_deg, s.p.alt_ft, s.bulge_ft);
        }
        visible = 0;
        return false;
      },
      /*exact_bulge=*/false);
  if (!walked) {
    log_.Writef(1, kSourceNG, "! Line of sight not tested: (%f,%f) to (%f,%f) at a step of %g degree",
                a.lat_deg, a.lon_deg, b.lat_deg, b.lon_deg, step_deg);
    return 1;
  }
  if (visible && log) log_.Write(kSourceNG, "Visible : the line of sight is clear", kLevelSight);
  return visible;
}

int CHGTFiles::WriteDebugFile(LLA a, LLA b, double step_deg, bool log) const {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  fs::path path;
  FilePtr file = CreateNewFile(los_dir_, DebugFileName(local, static_cast<int>(ms)), path);
  if (!file) return -1;
  if (log) {
    log_.Write(kSourceDebug, "Debug Line of Sight", kLevelDebugFile);
    log_.Write(kSourceDebug, path.string(), kLevelDebugFile);
  }

  // The same line the NG test walks, ends raised alike.
  SightLine line = MakeSightLine(a, b);
  RaiseBelowGround(line.a, log);
  RaiseBelowGround(line.b, log);
  std::FILE* f = file.get();
  std::fputs("Latitude;Longitude;Altitude;Height;Cut?;Method\n", f);
  std::fprintf(f, "%.6f;%.6f;%d;;;Start\n", line.a.lat_deg, line.a.lon_deg, FloorInt(line.a.alt_ft));
  std::fprintf(f, "%.6f;%.6f;%d;;;End\n", line.b.lat_deg, line.b.lon_deg, FloorInt(line.b.alt_ft));
  int samples = 0;
  Scan(line, step_deg, true, log, [&](const Sample& s) {
    const int alt = FloorInt(s.p.alt_ft);
    // The fifth field is 1 when the ground (without the bulge) is below the line.
    std::fprintf(f, "%.6f;%.6f;%d;%d;%d;%d;%c\n", s.p.lat_deg, s.p.lon_deg, alt, s.ground_ft,
                 s.ground_ft + s.bulge_ft, s.ground_ft < alt ? 1 : 0, s.method);
    ++samples;
    return true;
  });
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(file.release()) != 0 || failed) return -1;
  return samples;
}

int CHGTFiles::CheckLineOfSightFromLLToLL(LLA a, LLA b, double step_deg) const {
  return Guarded(log_, kSourcePlain, 1, [&] { return PlainTest(a, b, step_deg); });
}

int CHGTFiles::CheckLineOfSightFromLLToLLNG(LLA a, LLA b, double step_deg, bool log) const {
  return Guarded(log_, kSourceNG, 1, [&] { return NGTest(a, b, step_deg, log); });
}

int CHGTFiles::SetDebugFromLLToLLInFeet(LLA a, LLA b, double step_deg, bool log) const {
  return Guarded(log_, kSourceDebug, -1, [&] { return WriteDebugFile(a, b, step_deg, log); });
}

int CHGTFiles::CanReliefHideLOSInFeetNG(const station::CVDATA& transmitter, const station::CVDATA& receiver,
                                        bool log) const {
  return Guarded(log_, kSourceMasking, 0, [&] {
    if (!ReliefEnabled()) {
      if (log) log_.Write(kSourceMasking, "Relief cut is Disabled", kLevelSight);
      return 0;
    }
    const LLA r = ToLLA(receiver), t = ToLLA(transmitter);
    const bool debug = log_.Enabled(kLevelDebugFile);
    if (debug) WriteDebugFile(r, t, kMaskingStepDeg, log);
    if (NGTest(Raised(r, 100), Raised(t, 100), kMaskingStepDeg, log) == 1) return 0;
    if (debug) WriteDebugFile(Raised(r, 500), Raised(t, 500), kMaskingStepDeg, log);
    if (NGTest(Raised(r, 500), Raised(t, 500), kMaskingStepDeg, log) == 0) return 5;
    for (int n = 4; n >= 2; --n) {
      if (NGTest(Raised(r, n * 100), Raised(t, n * 100), kMaskingStepDeg, log) == 0) return n;
    }
    // Cut at +100 ft (the first test) and clear at +200 ft: the +100 ft test
    // would give the same answer again, so it is not walked twice.
    return 1;
  });
}

int CHGTFiles::CanReliefHideDirectLOSInFeet(const station::CVDATA& local, const station::CVDATA& remote) const {
  return Guarded(log_, kSourceDirect, 0, [&] {
    if (!ReliefEnabled()) {
      log_.Write(kSourceDirect, "Relief cut is Disabled", kLevelSight);
      return 0;
    }
    const LLA l = ToLLA(local), r = ToLLA(remote);
    if (log_.Enabled(kLevelDebugFile)) WriteDebugFile(l, r, kDirectStepDeg, true);
    return PlainTest(l, r, kDirectStepDeg) == 0 ? 1 : 0;
  });
}

float CHGTFiles::GroundHeightFt(float lat_deg, float lon_deg) const {
  return static_cast<float>(GetHeightOfLLInFeet({lat_deg, lon_deg, 0}));
}

bool CHGTFiles::HidesDirectLine(const station::CVDATA& from, const station::CVDATA& to) const {
  return CanReliefHideDirectLOSInFeet(from, to) == 1;
}

int CHGTFiles::ReliefMaskingLevel(const station::CVDATA& transmitter, const station::CVDATA& receiver) const {
  return CanReliefHideLOSInFeetNG(transmitter, receiver, true);
}

}  // namespace cv::reception
