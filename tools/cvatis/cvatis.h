// cvatis: speaks a METAR as the plugin's ATIS would, without the plugin.
//
//   cvatis --metar "UGKO 121230Z 27012KT 9999 FEW030 15/10 Q1013" --out ATIS.wav
//          [--db FILE] [--sounds DIR] [--log FILE [--log-level N]]
//
// Decodes the METAR against the airfield database, prints the bulletin's
// words on one line and writes the bulletin WAV from the word recordings.
// The front (main.cpp) only wires AddCommandLine and Run to the process.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

namespace CLI {
class App;
}

namespace cv::cvatis {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // the METAR was refused, or a file could not be read or written
inline constexpr int kExitUsage = 2;

struct Options {
  std::string metar;
  std::filesystem::path out;
  std::filesystem::path db;      // default: <install dir>/ATIS/AirfieldDB.dat
  std::filesystem::path sounds;  // default: <install dir>/ATIS (holding SoundDB)
  std::filesystem::path log;     // none: no log
  int log_level = 5;
};

// The installation folder: `env_install_dir` (CIRROVOX_INSTALL_DIR) when set,
// else the "cirrovox" folder beside the program (as the build lays it out).
std::filesystem::path InstallDir(const char* env_install_dir, const std::filesystem::path& program);

// Describes the command line on `app` (the suite's common helper); the
// defaults of --db and --sounds come from `install_dir`.
void AddCommandLine(CLI::App& app, Options& options, const std::filesystem::path& install_dir);

// Decodes, prints the words on `out`, writes the WAV; reasons on `err`.
int Run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace cv::cvatis
