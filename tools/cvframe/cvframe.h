// cvframe: sends text frames as UDP datagrams and prints what comes back.
//
// A diagnostic tool for the suite's UDP links: it plays the part of the
// simulator's export script or of a panel program towards the plugin (or of
// the plugin towards a panel) one datagram at a time. Each frame leaves as one
// datagram holding exactly its bytes, with no terminator, as on the real link.
// Then every datagram that arrives on the tool's socket is printed on a line of
// its own until the link has been quiet for the time-out.
//
// The command-line front (main.cpp) only wires AddCommandLine and Run to the
// process's arguments, streams and signals; everything else lives here so the
// tests can drive it in-process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace cv::cvframe {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 2;  // usage errors, unreadable files, socket errors

// Refused before anything is sent; stays well below the 65507-byte payload
// limit of an IPv4 UDP datagram.
inline constexpr std::size_t kMaxFrameBytes = 65000;

inline constexpr std::chrono::milliseconds kDefaultQuietTimeout{300};

// The environment variable the suite adds to every one of its ports; cvframe
// adds it to --port and --bind-port too, unless --offset N says otherwise.
inline constexpr const char* kPortOffsetVariable = "CIRROVOX_PORT_OFFSET";

struct Options {
  std::string host = "127.0.0.1";
  // Destination port; absent only when the run just listens on bind_port.
  std::optional<std::uint16_t> port;
  // Local port to send from and listen on (bound on 0.0.0.0); absent: any.
  std::optional<std::uint16_t> bind_port;
  // The run ends once this long has passed with no datagram arriving;
  // zero listens until stopped.
  std::chrono::milliseconds quiet_timeout = kDefaultQuietTimeout;
  // Frames come from this file, one per non-empty line ("-": standard input),
  // instead of from `frames`.
  std::optional<std::string> file;
  std::vector<std::string> frames;
  bool help = false;
};

// Describes the command line on `app` (through the suite's common helper:
// --help, --version, the same wording for a missing or bad value); a parse
// fills `options`, with the ports already moved by the offset: --offset N
// when given, else `port_offset`, the value of CIRROVOX_PORT_OFFSET (nullopt
// when unset). `options` must outlive the parse.
void AddCommandLine(CLI::App& app, Options& options, std::optional<std::string> port_offset);

// Either the options of a run or the reason the command line was refused.
struct ParseResult {
  Options options;
  bool version = false;  // --version was asked for
  std::string error;     // empty when the command line was accepted

  bool ok() const { return error.empty(); }
};

// Reads a command line in-process, printing nothing. `args` excludes the
// program name; `port_offset` is as for AddCommandLine (nullptr when unset).
ParseResult ParseArgs(const std::vector<std::string>& args, const char* port_offset);

// The --help text.
std::string Usage();

// What ends a run early (and a --timeout 0 run at all), with exit code 0.
struct StopWhen {
  std::stop_token requested;  // a stop request on this token
  bool signalled = false;     // SIGINT or SIGTERM; only the command-line front sets this
};

// Sends the frames, then prints each received datagram to `out` followed by a
// newline, flushing after every line. Errors go to `err` as one line each,
// prefixed "cvframe: ". `in` is read for "--file -". Every frame is checked
// before the first one is sent, so a refused run sends nothing. Returns
// kExitOk or kExitError.
int Run(const Options& options, std::ostream& out, std::ostream& err, std::istream& in,
        const StopWhen& stop = {});

}  // namespace cv::cvframe
