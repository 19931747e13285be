// cvchannel's core: a channel server over TCP that keeps the list of clients,
// their channels and variables, and tells every client what the others do.
//
// One network thread runs everything (accepting, reading, deciding, relaying
// voice, writing), so the server's tables need no lock. Each connection has
// a bounded queue of outgoing messages, voice included; a client that does
// not read fast enough is dropped rather than let the others wait.
//
// Voice frames of a client go to the other clients of its channel, and only
// while its talk status is on (docs/voicehost-protocol.md, Voice).
//
// A connection that breaks the protocol (bad length, unknown type, truncated
// field, oversized message, anything before its hello) is told why in an
// Error message and closed; the others see it leave and carry on.
//
// Usable in-process: Start binds (port 0 picks a free port) and starts the
// thread, Port tells the port, Stop (or the destructor) closes every
// connection and joins the thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace cv::voicehost {

inline constexpr std::size_t kMaxNicknameCharacters = 30;
// What the plugin's metadata may hold, as on the servers the plugin is made for.
inline constexpr std::size_t kMaxMetadataCharacters = 127;
inline constexpr std::size_t kMaxChannelNameCharacters = 40;
inline constexpr std::size_t kMaxChannelDescriptionBytes = 8192;
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::size_t kDefaultMaxClients = 256;

struct ChannelSpec {
  std::string name;
  std::string description;
};

struct ChannelServerOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 0;
  std::vector<ChannelSpec>
      channels;  // channel ids 1, 2, ... in this order; the first is the default
  std::size_t max_clients = kDefaultMaxClients;  // open connections, joined or not
  // A connection that has not said hello by then is closed.
  std::chrono::milliseconds hello_timeout{10000};
  // Bytes waiting to be written to one client before it is dropped as too slow.
  std::size_t max_queued_bytes = 1024 * 1024;
};

// Receives the server's log lines (no newline), on the server's thread.
using LogSink = std::function<void(const std::string&)>;

// Empty when the channels are usable, else why not: at least one, names of 1
// to 40 characters without control characters, unique, descriptions within
// kMaxChannelDescriptionBytes, at most kMaxChannels.
std::string CheckChannels(const std::vector<ChannelSpec>& channels);

// Empty when `nickname` may be used: 1 to 30 characters, no control
// characters, no blank at either end.
std::string CheckNickname(std::string_view nickname);

class ChannelServer {
 public:
  ChannelServer(ChannelServerOptions options, LogSink log);
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  // Checks the channels, binds, listens and starts the network thread. On
  // failure returns false with `error` saying why; nothing is left running.
  bool Start(std::string& error);
  // The bound port; 0 before Start.
  std::uint16_t Port() const;
  // Closes every connection and joins the thread. Idempotent.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// --- command line ---

// Describes cvchannel's command line on `app` (the suite's helper, cv::cli:
// --help, --version, the same wording for a missing or bad value); a parse
// fills `options`, which must outlive it, and checks the channels.
void AddChannelCommandLine(CLI::App& app, ChannelServerOptions& options);

struct ChannelArgs {
  ChannelServerOptions options;
  bool help = false;
  std::string error;  // empty when the command line was accepted
  bool ok() const { return error.empty(); }
};

// Reads the arguments after the program name in-process, printing nothing.
ChannelArgs ParseChannelArgs(const std::vector<std::string>& args);
std::string ChannelUsage();

}  // namespace cv::voicehost
