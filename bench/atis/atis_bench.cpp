// atis_bench: what a new METAR costs before its bulletin can play.
//
// Over word recordings written to a temporary folder (page cache warm, as
// after the first bulletin), each 0.5 s long like the spoken words, it times
// with steady_clock and reports the median and the worst of:
//   - decoding a typical METAR into its word list;
//   - the whole step: decoding, the word list, the bulletin written from the
//     recordings under a temporary name and renamed, and a plain copy of it
//     standing in for the player's attenuated copy.
// It also reports the bulletin's size, the decoder's copy buffer (the
// longest word: what the decoder holds while writing) and how much the
// process's peak memory grew over all the runs.
//
// It measures and reports; it asserts nothing about time. Run it by hand or
// through bench/run.sh.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "common/audio/wav_io.h"
#include "common/log/log.h"
#include "plugin/atis/metar.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kMetar = "UGKO 121230Z 27012G22KT 9999 FEW030 SCT100 BKN250 15/10 Q1013 NOSIG";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long PeakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}


}  // namespace

int main() {
  cv::test::TempDir scratch("atis-bench");
  cv::CLog log;
  cv::atis::CMETAR_Decod decoder(log);
  decoder.AddAirfield({"UGKO", 0, 9, 464, 42.176f, 42.482f, 0x0DC50001});
  decoder.SetSoundDBPath(scratch.Path() / "ATIS");
  decoder.SetATISPreFileName(scratch.Path() / "preATIS.wav");
  if (decoder.Decode(kMetar) != 1) {
    std::fprintf(stderr, "atis_bench: the METAR was refused: %s\n", decoder.Refusal().c_str());
    return 1;
  }
  // A 0.5 s recording (a soft tone) for every word the bulletin asks for.
  fs::create_directories(scratch.Path() / "ATIS" / "SoundDB");
  std::vector<std::int16_t> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 100) * 40 - 2000);
  for (const std::string& word : decoder.Words()) {
    std::string error;
    if (!cv::audio::WriteWav(scratch.Path() / "ATIS" / "SoundDB" / (word + ".wav"), 48000, 1, tone, &error)) {
      std::fprintf(stderr, "atis_bench: %s\n", error.c_str());
      return 1;
    }
  }
  const std::size_t word_count = decoder.Words().size();
  decoder.ClearGeneratedItem();

  constexpr int kRuns = 200;
  std::vector<double> decode_ms, whole_ms;
  const long peak_before = PeakKiB();
  for (int r = 0; r < kRuns; ++r) {
    auto start = Clock::now();
    decoder.Decode(kMetar);
    decode_ms.push_back(MillisSince(start));
    decoder.ClearGeneratedItem();

    start = Clock::now();
    if (decoder.Decode(kMetar) != 1 || !decoder.GenerateWaveFile()) {
      std::fprintf(stderr, "atis_bench: the bulletin could not be written\n");
      return 1;
    }
    fs::copy_file(scratch.Path() / "preATIS.wav", scratch.Path() / "ATIS.wav", fs::copy_options::overwrite_existing);
    whole_ms.push_back(MillisSince(start));
  }
  const long peak_growth = PeakKiB() - peak_before;

  const auto& bulletin = decoder.LastBulletin();
  std::printf("METAR: %s\n", kMetar);
  std::printf("bulletin: %zu words, %.1f s, %u data bytes\n", word_count, bulletin.data_bytes / 96000.0,
              bulletin.data_bytes);
  std::printf("decode to word list:             median %8.3f ms   worst %8.3f ms\n", Median(decode_ms),
              *std::max_element(decode_ms.begin(), decode_ms.end()));
  std::printf("METAR to finished bulletin file: median %8.3f ms   worst %8.3f ms   (goal: under 20 ms)\n",
              Median(whole_ms), *std::max_element(whole_ms.begin(), whole_ms.end()));
  std::printf("decoder's copy buffer: %zu bytes; peak memory grew %ld KiB over %d runs\n", bulletin.buffer_bytes,
              peak_growth, kRuns);
  return 0;
}
