// Stations that play what they hear into a file: the plugin's data folder of
// this build installed in their folder, SDL's disk driver writing their
// output (raw float stereo), and the level of each ear read back from it.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/radio_net.h"

namespace cv::test {

// The plugin's data folder of this build: the airfield database, the word
// recordings, the white noise and the cue sounds.
inline std::filesystem::path DataDir() { return std::filesystem::path(Bin("")) / "cirrovox"; }

inline void InstallData(const std::filesystem::path& dir) {
  std::filesystem::copy(DataDir(), dir, std::filesystem::copy_options::recursive |
                                            std::filesystem::copy_options::overwrite_existing);
}

// Where the station `nickname` of a test writes what it plays; `tag` keeps
// the files of tests that run at once apart.
inline std::filesystem::path PlayedFile(const std::string& tag, const std::string& nickname) {
  return std::filesystem::temp_directory_path() /
         ("cv-" + tag + "-" + std::to_string(::getpid()) + "-" + nickname + ".raw");
}

// A station with the plugin's data whose sound output goes to `output`.
inline std::unique_ptr<Station> ListeningStation(const std::string& server, const std::string& name, int offset,
                                                 const std::string& ini, const std::filesystem::path& output) {
  return std::make_unique<Station>(server, name, offset, ini, std::vector<std::string>{}, InstallData,
                                   std::map<std::string, std::string>{{"SDL_AUDIODRIVER", "disk"},
                                                                      {"SDL_DISKAUDIOFILE", output.string()}});
}

struct EarLevels {
  double left = 0, right = 0;
};
// RMS of each ear over the output written so far (raw float stereo).
inline EarLevels Levels(const std::filesystem::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  float frame[2];
  double l = 0, r = 0;
  std::size_t n = 0;
  while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
    l += static_cast<double>(frame[0]) * frame[0];
    r += static_cast<double>(frame[1]) * frame[1];
    ++n;
  }
  const auto frames = static_cast<double>(n);
  return n ? EarLevels{std::sqrt(l / frames), std::sqrt(r / frames)} : EarLevels{};
}

}  // namespace cv::test
