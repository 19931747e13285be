// terrain_bench: what the terrain store costs the threads that ask it.
//
// Over synthetic tiles written to a temporary folder (page cache warm, as
// after the first flight over a region), it times with steady_clock and
// reports medians of:
//   - the first use of a tile: reading the file into memory and the first
//     lookup in it (a fresh store each time);
//   - a lookup at a random position of a tile already in memory, from one
//     thread and from two at once (each on its own tile, same store): the
//     lookups take no lock and share no written memory, so two threads
//     should cost about what one does;
//   - a full masking evaluation between two stations 0.5, 1 and 3 degrees
//     apart, once where the first test (+100 ft) is already clear and once in
//     the worst case, where every height is tested (level 1: cut at +100 ft,
//     clear from +200 ft, with the ridge near the far end so even the cut
//     walks go nearly all the way).
//
// It measures and reports; it asserts nothing about time. Run it by hand or
// through bench/run.sh.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "common/log/log.h"
#include "plugin/reception/terrain.h"
#include "plugin/station/record.h"
#include "tools/cvtile/synthetic_tile.h"

namespace {

namespace fs = std::filesystem;
namespace rc = cv::reception;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Keeps the compiler from dropping the lookups whose results nobody reads.
volatile std::uint64_t g_sink = 0;


void WriteTile(const fs::path& dir, int lat, int lon, const cv::cvtile::Shape& shape) {
  std::string error;
  if (!cv::cvtile::WriteSyntheticTile(dir / rc::TileFileName(lat, lon), lat, lon, shape, &error)) {
    std::fprintf(stderr, "terrain_bench: %s\n", error.c_str());
    std::exit(1);
  }
}

cv::station::CVDATA Station(double lat, double lon, double alt_ft) {
  cv::station::CVDATA r;
  r.lat_deg = static_cast<float>(lat);
  r.lon_deg = static_cast<float>(lon);
  r.alt_ft = static_cast<float>(alt_ft);
  return r;
}

// ---- first use ---------------------------------------------------------------------

double FirstUseMicros(cv::CLog& log, const fs::path& tiles, int reps) {
  constexpr int kSquares = 8;
  for (int i = 0; i < kSquares; ++i) WriteTile(tiles, 10 + i, 20, {cv::cvtile::Flat{}, 1234, 0});
  std::vector<double> us;
  for (int r = 0; r < reps; ++r) {
    rc::CHGTFiles store(log, tiles, true, tiles);
    const int i = r % kSquares;
    const auto start = Clock::now();
    g_sink = g_sink + store.GetHeightOfLLInMeters({10 + i + 0.37, 20.61, 0});
    us.push_back(MicrosSince(start));
  }
  return Median(us);
}

// ---- random lookups -------------------------------------------------------------------

double RandomLookupNanos(cv::CLog& log, const fs::path& tiles, int batches) {
  WriteTile(tiles, 30, 20, {cv::cvtile::Peak{30.5, 20.5, 0.5}, 3000, 100});
  rc::CHGTFiles store(log, tiles, true, tiles);
  constexpr std::size_t kPositions = 1 << 20;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> frac(0.0, 1.0);
  std::vector<rc::LLA> at(kPositions);
  for (auto& p : at) p = {30 + frac(rng), 20 + frac(rng), 0};
  std::uint64_t sum = 0;
  for (const auto& p : at) sum += store.GetHeightOfLLInMeters(p);  // reads it, warms the caches
  std::vector<double> ns;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    for (const auto& p : at) sum += store.GetHeightOfLLInMeters(p);
    ns.push_back(MicrosSince(start) * 1000.0 / kPositions);
  }
  g_sink = g_sink + sum;
  return Median(ns);
}

// Two threads, each on its own tile of one store, at the same time; the median
// of the slower thread's batches.
double TwoThreadLookupNanos(cv::CLog& log, const fs::path& tiles, int batches) {
  WriteTile(tiles, 31, 20, {cv::cvtile::Peak{31.5, 20.5, 0.5}, 3000, 100});  // 30 N 20 E is written above
  rc::CHGTFiles store(log, tiles, true, tiles);
  double result[2] = {0, 0};
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < 2; ++n) {
      threads.emplace_back([&, n] {
        constexpr std::size_t kPositions = 1 << 20;
        std::mt19937_64 rng(static_cast<std::uint64_t>(7 + n));
        std::uniform_real_distribution<double> frac(0.0, 1.0);
        std::vector<rc::LLA> at(kPositions);
        for (auto& p : at) p = {30 + n + frac(rng), 20 + frac(rng), 0};
        std::uint64_t sum = 0;
        for (const auto& p : at) sum += store.GetHeightOfLLInMeters(p);
        std::vector<double> ns;
        for (int b = 0; b < batches; ++b) {
          const auto start = Clock::now();
          for (const auto& p : at) sum += store.GetHeightOfLLInMeters(p);
          ns.push_back(MicrosSince(start) * 1000.0 / kPositions);
        }
        result[n] = Median(ns);
        g_sink = g_sink + sum;
      });
    }
  }
  return std::max(result[0], result[1]);
}

// ---- masking evaluations ---------------------------------------------------------------

struct MaskingRow {
  double apart_deg;
  int clear_level, worst_level;
  double clear_us, worst_us;
};

// Stations at 2000 ft along the parallel lat + 0.5, from 6.2 E to 6.2 + apart
// E over sea-level tiles, a ridge across the line. The ridge is cut to stand,
// with the bulge there, 150 ft above the stations.
MaskingRow Masking(cv::CLog& log, const fs::path& tiles, int lat, double apart_deg, int reps) {
  constexpr double kAltFt = 2000;
  // The masking walks from the receiver (rx, east) to the transmitter: the
  // ridge stands 90 % of the way along that walk.
  const double lon_a = 6.2, lon_b = 6.2 + apart_deg, ridge_lon = lon_a + 0.1 * apart_deg;
  const auto tx = Station(lat + 0.5, lon_a, kAltFt), rx = Station(lat + 0.5, lon_b, kAltFt);
  const rc::LLA a{tx.lat_deg, tx.lon_deg, kAltFt}, b{rx.lat_deg, rx.lon_deg, kAltFt};
  const int bulge = rc::GetArcAndHeight(b, a, {lat + 0.5, ridge_lon, kAltFt}).height_ft;
  const auto ridge_m = static_cast<std::uint16_t>(std::lround((kAltFt + 150 - bulge) / rc::kFeetPerMetre));
  for (int lon = 6; lon <= static_cast<int>(std::floor(lon_b)); ++lon) {
    if (lon == static_cast<int>(std::floor(ridge_lon)))
      WriteTile(tiles, lat, lon, {cv::cvtile::RidgeMeridian{ridge_lon, 0.01}, ridge_m, 0});
    else
      WriteTile(tiles, lat, lon, {cv::cvtile::Flat{}, 0, 0});
  }

  rc::CHGTFiles store(log, tiles, true, tiles);
  const auto high_tx = Station(lat + 0.5, lon_a, 6000), high_rx = Station(lat + 0.5, lon_b, 6000);
  MaskingRow row{apart_deg, store.ReliefMaskingLevel(high_tx, high_rx), store.ReliefMaskingLevel(tx, rx), 0, 0};
  std::vector<double> clear, worst;
  for (int r = 0; r < reps; ++r) {
    auto start = Clock::now();
    g_sink = g_sink + static_cast<std::uint64_t>(store.ReliefMaskingLevel(high_tx, high_rx));
    clear.push_back(MicrosSince(start));
    start = Clock::now();
    g_sink = g_sink + static_cast<std::uint64_t>(store.ReliefMaskingLevel(tx, rx));
    worst.push_back(MicrosSince(start));
  }
  row.clear_us = Median(clear);
  row.worst_us = Median(worst);
  return row;
}

}  // namespace

int main() {
  cv::test::TempDir scratch("terrain-bench");
  // An inactive log: the store's lines are dropped, as at the default level.
  cv::CLog log;

  constexpr int kFirstUseReps = 400;
  constexpr int kLookupBatches = 31;
  constexpr int kMaskingReps = 101;

  std::printf("terrain_bench: synthetic tiles in %s, medians (steady_clock)\n\n", scratch.Path().c_str());
  const double first_us = FirstUseMicros(log, scratch.Path(), kFirstUseReps);
  const double lookup_ns = RandomLookupNanos(log, scratch.Path(), kLookupBatches);
  const double two_threads_ns = TwoThreadLookupNanos(log, scratch.Path(), kLookupBatches);
  std::vector<MaskingRow> rows;
  int lat = 40;
  for (double apart : {0.5, 1.0, 3.0}) rows.push_back(Masking(log, scratch.Path(), lat++, apart, kMaskingReps));

  std::printf("%-48s %12s  %s\n", "measure", "median", "repetitions");
  std::printf("%-48s %9.1f us  %d (goal under 5000 us)\n", "first use of a tile (read + first lookup)", first_us,
              kFirstUseReps);
  std::printf("%-48s %9.1f ns  %d batches of %d\n", "random lookup in a tile in memory", lookup_ns, kLookupBatches,
              1 << 20);
  std::printf("%-48s %9.1f ns  %d batches of %d each\n", "the same, two threads at once (slower one)",
              two_threads_ns, kLookupBatches, 1 << 20);
  for (const auto& r : rows) {
    char what[64];
    std::snprintf(what, sizeof what, "masking %.1f deg apart, clear at +100 ft (level %d)", r.apart_deg,
                  r.clear_level);
    std::printf("%-48s %9.1f us  %d\n", what, r.clear_us, kMaskingReps);
    std::snprintf(what, sizeof what, "masking %.1f deg apart, every test (level %d)", r.apart_deg, r.worst_level);
    std::printf("%-48s %9.1f us  %d\n", what, r.worst_us, kMaskingReps);
  }
  const bool as_planned = std::all_of(rows.begin(), rows.end(),
                                     [](const MaskingRow& r) { return r.clear_level == 0 && r.worst_level == 1; });
  if (!as_planned) std::printf("\nnote: a masking case did not give the level it was built for (0 and 1)\n");
  return 0;
}
