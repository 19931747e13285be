// The terrain store: SRTM3 elevation tiles (".HGT", 1201 x 1201 big-endian
// 16-bit heights in metres, one file per whole degree of latitude and
// longitude), read into memory on first use, and the line-of-sight tests that
// relief masking is made of.
//
// Two line tests walk the straight line between two positions at a fixed
// angular step and compare it with the ground: the plain one (transponder
// range) and the "NG" one, which also raises the ground by a curvature bulge
// between the ends (voice loss). Both raise an end that lies below the ground
// to its altitude plus the ground, so a station parked on the ground, whose
// altitude may read low, is not hidden by the square it stands on.
//
// Tiles are copied into memory, never mapped: a file cut short or replaced
// while the host runs cannot pull pages from under a lookup. A copy stays as
// it was read until it is dropped; at most `max_tiles` copies are kept, and
// the least recently used one makes room for a new square (which is read
// again from disk when next needed). A square without a usable file (missing,
// not a regular file, not exactly 1201 x 1201 samples, cut short while read)
// is sea level, said once in the log and not retried.
//
// Threads: every lookup may come from any thread (talk events, refresh
// threads, frame workers) and takes no lock once its tile is in memory;
// loading is serialised. A tile's memory is reused for another square, never
// freed, before the store goes: a lookup checks the buffer's generation after
// reading its sample (a seqlock) and looks again when the buffer was refilled
// meanwhile, so it never returns a sample of another square.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "plugin/reception/propagation.h"
#include "plugin/station/record.h"

namespace cv::reception {

inline constexpr int kTileSide = 1201;  // samples per row and rows per tile
inline constexpr std::size_t kTileSamples = std::size_t{kTileSide} * kTileSide;
inline constexpr std::size_t kTileBytes = 2 * kTileSamples;  // 2,884,802
// Tiles kept in memory at once unless the owner says otherwise: 32 x 2.9 MB.
// A masking walk touches a handful of squares, and a net spread over a
// theatre rarely keeps more than this in use; beyond it tiles are read again.
inline constexpr std::size_t kDefaultMaxTiles = 32;
// The most a store may be given (a buffer's number must fit the index word).
inline constexpr std::size_t kMaxTilesLimit = 4096;
// Heights above this are not terrain (the SRTM void 0x8000 among them) and read as sea level.
inline constexpr std::uint16_t kMaxTerrainM = 8900;
inline constexpr double kFeetPerMetre = 3.28;
// Steps of the masking level's tests and of the direct test, in degrees.
inline constexpr double kMaskingStepDeg = 0.001;
inline constexpr double kDirectStepDeg = 0.002;

// A position: degrees north and east, altitude in feet.
struct LLA {
  double lat_deg = 0;
  double lon_deg = 0;
  double alt_ft = 0;
};

// ---- tiles ------------------------------------------------------------------------

// The south or west edge of the degree square holding `deg`.
int TileCorner(double deg);
// "N43E005.HGT" for the square whose south-west corner is 43 N 5 E; "S34W071.HGT" for 34 S 71 W.
std::string TileFileName(int corner_lat, int corner_lon);

// Where a position falls in its tile: rows run north to south, columns west to
// east. Row = floor((1 - lat fraction) * 1201), column = floor(lon fraction *
// 1201), both kept inside 0..1200 (a latitude fraction of exactly 0 would
// otherwise give row 1201).
struct SampleIndex {
  int row = 0;
  int col = 0;
};
SampleIndex SampleAt(double lat_deg, double lon_deg);

// One big-endian sample; a value above 8900 reads as 0.
inline std::uint16_t DecodeSample(const unsigned char* two_bytes) {
  const auto v = static_cast<std::uint16_t>((two_bytes[0] << 8) | two_bytes[1]);
  return v > kMaxTerrainM ? 0 : v;
}

// ---- line geometry (latitude is "x", longitude "y") --------------------------------

// A line from a to b with its slope d(lat)/d(lon). When the longitudes are
// equal, a's longitude is moved east by 1e-7 first so the slope stays finite.
struct SightLine {
  LLA a;
  LLA b;
  double slope = 0;
};
SightLine MakeSightLine(LLA a, LLA b);

// The point of the line at latitude t, or at longitude t. Its altitude is
// interpolated linearly by the flat-degree distance from a.
LLA PointAtLatitude(const SightLine& line, double t);
LLA PointAtLongitude(const SightLine& line, double t);

// The earth-curvature bulge at p on the line from a to b: `arc_rad` is the
// angle from p to the nearer end, `height_ft` the bulge there.
struct ArcAndHeight {
  double arc_rad = 0;
  std::uint16_t height_ft = 0;
};
// The same along one line, with what depends only on its ends worked out once.
class CurvatureBulge {
 public:
  CurvatureBulge(const LLA& a, const LLA& b);
  ArcAndHeight At(const LLA& p) const;
  // No point of the line gets a larger bulge than this (the arc is largest halfway).
  std::uint16_t MaxHeightFt() const;

 private:
  static double Central(double cosine);  // the angle of a cosine, kept to -1..1
  double a_alt_ft_, a_lon_rad_, cos_a_lat_, sin_a_lat_;
  double ab_nm_ = 0;
};
inline ArcAndHeight GetArcAndHeight(const LLA& a, const LLA& b, const LLA& p) { return CurvatureBulge(a, b).At(p); }

// "CheckLOS20240131_235959_042.los" for that local time and millisecond.
std::string DebugFileName(const std::tm& local_time, int millisecond);

// ---- the store --------------------------------------------------------------------

class CHGTFiles final : public ITerrain {
 public:
  // `tile_dir` holds the ".HGT" files; `relief_enabled` is the relief option
  // (off: nothing is ever masked); `los_dir` is the user's log folder, where
  // the line-of-sight debug files go at log level 9; `max_tiles` (1 to
  // kMaxTilesLimit, clamped) caps the tiles kept in memory.
  CHGTFiles(CLog& log, std::filesystem::path tile_dir, bool relief_enabled,
            std::filesystem::path los_dir, std::size_t max_tiles = kDefaultMaxTiles);
  ~CHGTFiles() override;  // frees every tile
  CHGTFiles(const CHGTFiles&) = delete;
  CHGTFiles& operator=(const CHGTFiles&) = delete;

  void SetReliefEnabled(bool on) { relief_enabled_.store(on, std::memory_order_relaxed); }
  bool ReliefEnabled() const { return relief_enabled_.load(std::memory_order_relaxed); }

  // Ground height at a position, nearest sample. A square without a usable
  // file is sea level (0). `log` adds the notes of a first load to the log.
  std::uint16_t GetHeightOfLLInMeters(const LLA& p, bool log = true) const;
  // Metres x 3.28, truncated.
  std::uint16_t GetHeightOfLLInFeet(const LLA& p, bool log = true) const;

  // 1 when the line from a to b clears the ground, 0 when it is cut. Ends
  // below the ground are raised first (a and b are copies).
  int CheckLineOfSightFromLLToLL(LLA a, LLA b, double step_deg) const;
  // The same with the curvature bulge added to the ground; the comparison is
  // made on 16-bit feet. `log` writes the test's lines to the log.
  int CheckLineOfSightFromLLToLLNG(LLA a, LLA b, double step_deg, bool log) const;
  // Writes every sample of the NG scan from a to b to a new ".los" file in
  // the log folder. Returns the number of samples written, -1 when the file
  // cannot be created.
  int SetDebugFromLLToLLInFeet(LLA a, LLA b, double step_deg, bool log) const;

  // How much relief masks the voice from transmitter to receiver: 0 clear
  // with both raised by 100 ft (or relief off), 1..4 cut at +100..+400 ft but
  // clear 100 ft higher, 5 still cut at +500 ft.
  int CanReliefHideLOSInFeetNG(const station::CVDATA& transmitter,
                               const station::CVDATA& receiver, bool log) const;
  // 1 when the plain test finds the line from local to remote cut (0 with relief off).
  int CanReliefHideDirectLOSInFeet(const station::CVDATA& local,
                                   const station::CVDATA& remote) const;

  // Degree squares known now: tiles in memory plus squares kept as sea level.
  std::size_t TileCount() const;
  // Tiles in memory (never more than the cap).
  std::size_t LoadedTileCount() const;

  // ITerrain
  float GroundHeightFt(float lat_deg, float lon_deg) const override;
  bool HidesDirectLine(const station::CVDATA& from, const station::CVDATA& to) const override;
  int ReliefMaskingLevel(const station::CVDATA& transmitter,
                         const station::CVDATA& receiver) const override;

 private:
  struct TileBuffer;
  struct Sample;

  // Finds or loads the tile of a degree square under the load lock; returns
  // the square's index word (see index_).
  std::uint64_t AddMap(int corner_lat, int corner_lon, bool log) const;
  // A buffer for a new tile: an unused one, or the least recently used one,
  // its square forgotten. Called under the load lock.
  TileBuffer& TakeBuffer(bool log) const;
  std::size_t LoadedTileCountLocked() const;
  std::uint16_t HeightM(const LLA& p, bool log) const;
  std::uint16_t HeightFt(const LLA& p, bool log) const;
  // Raises an end below the ground to its altitude plus the ground; true when it did.
  bool RaiseBelowGround(LLA& end, bool log) const;
  // Walks the line as the tests do and hands each sample to `visit` until it
  // returns false. Returns false, having visited nothing, when the line or
  // the step cannot be walked.
  template <class Visit>
  // With `exact_bulge` off, a sample that stands clear of the ground even
  // under the line's largest bulge gets no bulge computed (0): it cannot cut.
  bool Scan(const SightLine& line, double step_deg, bool with_bulge, bool log, Visit&& visit,
            bool exact_bulge = true) const;
  int PlainTest(LLA a, LLA b, double step_deg) const;
  int NGTest(LLA a, LLA b, double step_deg, bool log) const;
  int WriteDebugFile(LLA a, LLA b, double step_deg, bool log) const;

  CLog& log_;
  const std::filesystem::path tile_dir_;
  const std::filesystem::path los_dir_;
  std::atomic<bool> relief_enabled_;

  // One word per degree square of the globe, read without a lock: 0 not
  // looked up (or dropped), kSeaLevelWord no usable file, else the buffer's
  // number + 1 in the low 16 bits and the buffer's generation above them.
  std::unique_ptr<std::atomic<std::uint64_t>[]> index_;
  const std::size_t max_tiles_;
  // max_tiles_ buffers; their samples are allocated on first use and kept.
  std::unique_ptr<TileBuffer[]> buffers_;
  // Moves on at each tile load; a buffer's last use is its value when the
  // buffer was last read, so "least recently used" is counted in loads.
  mutable std::atomic<std::uint64_t> use_clock_{0};
  // Serialises loading; guards what follows.
  mutable std::mutex load_mutex_;
  mutable std::size_t buffers_taken_ = 0;
  mutable std::size_t sea_level_squares_ = 0;
  mutable std::vector<unsigned char> staging_;  // a file's bytes before they are decoded
};

}  // namespace cv::reception
