#include "tools/cvframe/cvframe.h"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <system_error>
#include <utility>

namespace cv::cvframe {

namespace {

using asio::ip::udp;

constexpr long long kMaxTimeoutMs = 24LL * 60 * 60 * 1000;

// A whole decimal integer, optionally signed; nothing else (no blanks, no
// trailing characters, no overflow).
std::optional<long long> ParseInteger(std::string_view text) {
  long long value = 0;
  const char* const last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data(), last, value);
  if (text.empty() || ec != std::errc{} || end != last) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  const auto value = ParseInteger(text);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Adds the suite's port offset; nullopt when the sum leaves 1..65535.
std::optional<std::uint16_t> Offset(std::uint16_t port, long long offset) {
  const long long sum = port + offset;
  if (sum < 1 || sum > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(sum);
}

// Frames of a frame file: one per non-empty line, a trailing CR removed so
// files written on Windows send the same bytes.
std::vector<std::string> ReadFrameLines(std::istream& in) {
  std::vector<std::string> frames;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) frames.push_back(std::move(line));
  }
  return frames;
}

struct LoadedFrames {
  std::vector<std::string> frames;
  std::string error;  // empty on success
};

LoadedFrames LoadFrames(const Options& options, std::istream& in) {
  if (!options.file) return {options.frames, {}};
  if (*options.file == "-") {
    LoadedFrames loaded{ReadFrameLines(in), {}};
    if (in.bad()) loaded.error = "cannot read standard input";
    return loaded;
  }
  std::ifstream file(*options.file, std::ios::binary);
  if (!file) {
    return {{}, "cannot read file " + Quoted(*options.file) + ": " + std::strerror(errno)};
  }
  LoadedFrames loaded{ReadFrameLines(file), {}};
  // A directory opens but fails on the first read.
  if (file.bad()) {
    loaded.error = "cannot read file " + Quoted(*options.file) + ": " + std::strerror(errno);
  }
  return loaded;
}

// Prints every datagram that reaches the socket until the link has been quiet
// for the time-out; then, or on Stop(), it stops the io_context. Runs on the
// thread that runs the io_context.
class Listener {
 public:
  Listener(asio::io_context& io, udp::socket& socket, std::chrono::milliseconds quiet,
           std::ostream& out, std::ostream& err)
      : io_(io), socket_(socket), timer_(io), quiet_(quiet), out_(out), err_(err) {}

  void Start() {
    Receive();
    ArmTimer();
  }

  // Stopping the io_context drops the pending waits; their handlers never run.
  void Stop() { io_.stop(); }

  int exit_code() const { return exit_code_; }

 private:
  void Receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const asio::error_code& ec, std::size_t bytes) {
                                 OnReceive(ec, bytes);
                               });
  }

  void OnReceive(const asio::error_code& ec, std::size_t bytes) {
    if (ec == asio::error::operation_aborted) return;
    // An ICMP "port unreachable" for one of our sends can surface here on
    // some systems; it says nothing about datagrams still to come.
    if (ec == asio::error::connection_refused) {
      Receive();
      return;
    }
    if (ec) {
      err_ << "cvframe: cannot receive: " << ec.message() << '\n';
      exit_code_ = kExitError;
      Stop();
      return;
    }
    out_.write(buffer_.data(), static_cast<std::streamsize>(bytes));
    // Flushed at once: a test or a script reading a --timeout 0 listener sees
    // each datagram as it comes.
    out_ << '\n' << std::flush;
    ArmTimer();
    Receive();
  }

  // (Re)starts the quiet time-out; re-arming cancels the previous wait.
  void ArmTimer() {
    if (quiet_.count() == 0) return;
    timer_.expires_after(quiet_);
    timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) Stop();
    });
  }

  asio::io_context& io_;
  udp::socket& socket_;
  asio::steady_timer timer_;
  std::chrono::milliseconds quiet_;
  std::ostream& out_;
  std::ostream& err_;
  std::array<char, 65536> buffer_{};  // larger than any UDP payload
  udp::endpoint sender_;
  int exit_code_ = kExitOk;
};

}  // namespace

ParseResult ParseArgs(const std::vector<std::string>& args, const char* port_offset) {
  ParseResult result;
  Options& options = result.options;
  const auto refuse = [&result](std::string error) {
    result.error = std::move(error);
    return result;
  };

  bool add_offset = false;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "-" alone is a frame like any other text; "--" ends the options so a
    // frame may begin with '-'.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      options.frames.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return result;
    }
    if (arg == "--offset") {
      add_offset = true;
      continue;
    }

    // The options with a value, as "--name value" or "--name=value".
    std::string name = arg;
    std::optional<std::string> value;
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    if (name != "--port" && name != "--host" && name != "--bind-port" && name != "--timeout" &&
        name != "--file") {
      return refuse("unknown option " + Quoted(name));
    }
    if (!value) {
      if (i + 1 == args.size()) return refuse(name + " needs a value");
      value = args[++i];
    }

    if (name == "--port" || name == "--bind-port") {
      const auto port = ParsePort(*value);
      if (!port) return refuse(name + " needs a port number from 1 to 65535, not " + Quoted(*value));
      (name == "--port" ? options.port : options.bind_port) = port;
    } else if (name == "--timeout") {
      const auto ms = ParseInteger(*value);
      if (!ms || *ms < 0 || *ms > kMaxTimeoutMs) {
        return refuse("--timeout needs milliseconds from 0 to " + std::to_string(kMaxTimeoutMs) +
                      ", not " + Quoted(*value));
      }
      options.quiet_timeout = std::chrono::milliseconds(*ms);
    } else if (value->empty()) {
      return refuse(name + " needs a value");
    } else if (name == "--host") {
      options.host = *value;
    } else {
      options.file = *value;
    }
  }

  const bool sends = options.file || !options.frames.empty();
  if (options.file && !options.frames.empty()) {
    return refuse("give FRAME arguments or --file, not both");
  }
  if (!sends && !options.bind_port) {
    return refuse("nothing to do: give FRAME arguments or --file to send, or --bind-port to listen");
  }
  if (sends && !options.port) return refuse("missing --port (the destination UDP port)");

  if (add_offset) {
    long long offset = 0;
    if (port_offset != nullptr && *port_offset != '\0') {
      const auto parsed = ParseInteger(port_offset);
      if (!parsed) {
        return refuse(std::string(kPortOffsetVariable) + " must be an integer, not " +
                      Quoted(port_offset));
      }
      offset = *parsed;
    }
    for (auto* port : {&options.port, &options.bind_port}) {
      if (!*port) continue;
      const auto moved = Offset(**port, offset);
      if (!moved) {
        return refuse("port " + std::to_string(**port) + " plus " + kPortOffsetVariable + "=" +
                      std::to_string(offset) + " is outside 1 to 65535");
      }
      *port = moved;
    }
  }
  return result;
}

ParseResult ParseArgs(int argc, const char* const argv[]) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseArgs(args, std::getenv(kPortOffsetVariable));
}

std::string_view Usage() {
  return R"(Usage: cvframe --port P [--host H] [--bind-port B] [--timeout MS] [--offset]
               [--file F] [FRAME ...]

Sends each FRAME as one UDP datagram (exactly its bytes, no terminator) to H:P,
then prints every datagram that comes back to its socket, one per line, until
MS milliseconds have passed with no datagram arriving.

  --port P       destination UDP port (not needed when only listening)
  --host H       destination host name or IPv4 address (default 127.0.0.1)
  --bind-port B  bind local UDP port B on 0.0.0.0 first, so frames leave from B
                 and answers are read there; with no FRAME and no --file, only
                 listen (stand in for a panel program on its fixed port)
  --timeout MS   quiet time-out in milliseconds (default 300); 0 listens until
                 interrupted (Ctrl-C or SIGTERM end it with exit code 0)
  --file F       send each non-empty line of F instead of FRAME arguments;
                 "-" reads standard input; a trailing CR is removed
  --offset       add CIRROVOX_PORT_OFFSET to --port and --bind-port, as the
                 suite's programs do with their own ports (without --offset
                 the ports are used exactly as given)
  --             end of options: what follows are frames even if they begin
                 with '-'
  -h, --help     print this help

A frame longer than 65000 bytes is refused before anything is sent.
Exit status: 0 when done; 2 on a bad command line, an unreadable file, a
refused frame or a socket error.

Example:
  cvframe --port 10602 "SET_ARATC: TTTTTTTTTTTT" "GET_QUERY: "
)";
}

int Run(const Options& options, std::ostream& out, std::ostream& err, std::istream& in,
        const StopWhen& stop) {
  asio::io_context io;
  // Taken before anything else, so an interrupt during set-up also ends the
  // run cleanly once the io_context runs.
  std::optional<asio::signal_set> signals;
  if (stop.signalled) signals.emplace(io, SIGINT, SIGTERM);

  const auto fail = [&err](const std::string& text) {
    err << "cvframe: " << text << '\n';
    return kExitError;
  };

  const LoadedFrames loaded = LoadFrames(options, in);
  if (!loaded.error.empty()) return fail(loaded.error);
  for (std::size_t i = 0; i < loaded.frames.size(); ++i) {
    if (loaded.frames[i].size() > kMaxFrameBytes) {
      return fail("frame " + std::to_string(i + 1) + " is " +
                  std::to_string(loaded.frames[i].size()) + " bytes long; frames longer than " +
                  std::to_string(kMaxFrameBytes) + " bytes are refused (nothing was sent)");
    }
  }

  asio::error_code ec;
  udp::endpoint destination;
  if (!loaded.frames.empty()) {
    udp::resolver resolver(io);
    const auto found = resolver.resolve(udp::v4(), options.host, std::to_string(*options.port), ec);
    if (ec || found.empty()) {
      return fail("cannot resolve host " + Quoted(options.host) + ": " +
                  (ec ? ec.message() : std::string("no IPv4 address")));
    }
    destination = found.begin()->endpoint();
  }

  udp::socket socket(io);
  socket.open(udp::v4(), ec);
  if (ec) return fail("cannot open a UDP socket: " + ec.message());
  if (options.bind_port) {
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), *options.bind_port), ec);
    if (ec) {
      return fail("cannot bind UDP port " + std::to_string(*options.bind_port) + ": " +
                  ec.message() + "; is another program listening there?");
    }
  }

  for (std::size_t i = 0; i < loaded.frames.size(); ++i) {
    socket.send_to(asio::buffer(loaded.frames[i]), destination, 0, ec);
    if (ec) {
      return fail("cannot send frame " + std::to_string(i + 1) + " to " + options.host + ":" +
                  std::to_string(destination.port()) + ": " + ec.message());
    }
  }

  // The quiet time-out counts from the last send.
  Listener listener(io, socket, options.quiet_timeout, out, err);
  listener.Start();
  if (signals) {
    signals->async_wait([&listener](const asio::error_code& wait_ec, int) {
      if (!wait_ec) listener.Stop();
    });
  }
  const std::stop_callback on_stop(stop.requested, [&io] { io.stop(); });
  io.run();
  return listener.exit_code();
}

}  // namespace cv::cvframe
