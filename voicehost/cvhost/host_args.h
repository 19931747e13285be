// cvhost's command line, through the suite's helper (cv::cli): --help
// explains every option, the commands and the environment; --version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "voicehost/cvhost/voice_host.h"

namespace CLI {
class App;
}

namespace cv::voicehost {

// The UDP port the plugin listens on for its station's programs, before
// CIRROVOX_PORT_OFFSET is added.
inline constexpr std::uint16_t kStationCommandPort = 10602;

struct HostCommandLine {
  HostOptions options;
  // Read no commands: run until SIGINT, SIGTERM or a lost server.
  bool no_stdin = false;
  // Print the sound devices and exit (main looks for it before parsing).
  bool list_devices = false;
};

// Describes the command line on `app`; a parse fills `line`, which must
// outlive it.
void AddHostCommandLine(CLI::App& app, HostCommandLine& line);

struct HostArgs : HostCommandLine {
  bool help = false;
  std::string error;  // empty when the command line was accepted
  bool ok() const { return error.empty(); }
};

// Reads the arguments after the program name in-process, printing nothing.
HostArgs ParseHostArgs(const std::vector<std::string>& args);
std::string HostUsage();

}  // namespace cv::voicehost
