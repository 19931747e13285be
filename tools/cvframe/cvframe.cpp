#include "tools/cvframe/cvframe.h"

#include "common/cli/cli.h"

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
#include <memory>
#include <ostream>
#include <system_error>
#include <utility>

namespace cv::cvframe {

namespace {

using asio::ip::udp;

constexpr long long kMaxTimeoutMs = 24LL * 60 * 60 * 1000;

// A whole decimal integer, optionally signed; nothing else (no blanks, no
// trailing characters, no overflow). For the environment variable; the
// command line's numbers are read by CLI11.
std::optional<long long> ParseInteger(std::string_view text) {
  long long value = 0;
  const char* const last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data(), last, value);
  if (text.empty() || ec != std::errc{} || end != last) return std::nullopt;
  return value;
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

void AddCommandLine(CLI::App& app, Options& options, std::optional<std::string> port_offset) {
  cli::Describe(app, "cvframe",
                "Sends each FRAME as one UDP datagram (exactly its bytes, no terminator) to H:P,\n"
                "then prints every datagram that comes back to its socket, one per line, until\n"
                "MS milliseconds have passed with no datagram arriving.");
  // What the checks at the end of the parse need besides the options.
  struct Extra {
    std::optional<long long> offset;  // --offset
    std::optional<std::string> environment;
  };
  auto extra = std::make_shared<Extra>();
  extra->environment = std::move(port_offset);
  const auto port_range = CLI::Range(1, 65535);
  const auto not_empty = [](const std::string& value) {
    return value.empty() ? std::string("needs a value") : std::string();
  };

  app.add_option("--port", options.port, "destination UDP port (not needed when only listening)")
      ->type_name("P")
      ->check(port_range);
  app.add_option("--host", options.host, "destination host name or IPv4 address")
      ->type_name("H")
      ->capture_default_str()
      ->check(not_empty);
  app.add_option("--bind-port", options.bind_port,
                 "bind local UDP port B on 0.0.0.0 first, so frames leave from B and answers are read "
                 "there; with no FRAME and no --file, only listen (stand in for a panel program on its "
                 "fixed port)")
      ->type_name("B")
      ->check(port_range);
  app.add_option_function<long long>(
         "--timeout", [&options](const long long& ms) { options.quiet_timeout = std::chrono::milliseconds(ms); },
         "quiet time-out in milliseconds (default 300); 0 listens until interrupted (Ctrl-C or SIGTERM end "
         "it with exit code 0)")
      ->type_name("MS")
      ->check(CLI::Range(0LL, kMaxTimeoutMs));
  app.add_option("--file", options.file,
                 "send each non-empty line of F instead of FRAME arguments; \"-\" reads standard input; a "
                 "trailing CR is removed")
      ->type_name("F")
      ->check(not_empty);
  app.add_option("--offset", extra->offset,
                 "add N to --port and --bind-port instead of CIRROVOX_PORT_OFFSET (which is added by "
                 "default, as every program of the suite does); --offset 0 uses the ports as given")
      ->type_name("N")
      ->check(CLI::Range(-65535LL, 65535LL));
  app.add_option("FRAME", options.frames, "a frame to send; after \"--\" a frame may begin with '-'");
  app.footer(
      "A frame longer than 65000 bytes is refused before anything is sent.\n"
      "Exit status: 0 when done; 2 on a bad command line, an unreadable file, a\n"
      "refused frame or a socket error.\n"
      "\n"
      "Example:\n"
      "  cvframe --port 10602 \"SET_ARATC: TTTTTTTTTTTT\" \"GET_QUERY: \"");

  // The checks across options, once every option is read.
  app.final_callback([&options, extra] {
    const auto refuse = [](const std::string& text) { throw CLI::ValidationError(text); };
    const bool sends = options.file || !options.frames.empty();
    if (options.file && !options.frames.empty()) refuse("give FRAME arguments or --file, not both");
    if (!sends && !options.bind_port) {
      refuse("nothing to do: give FRAME arguments or --file to send, or --bind-port to listen");
    }
    if (sends && !options.port) refuse("missing --port (the destination UDP port)");

    long long offset = 0;
    std::string source = "--offset ";
    if (extra->offset) {
      offset = *extra->offset;
    } else if (extra->environment && !extra->environment->empty()) {
      const auto parsed = ParseInteger(*extra->environment);
      if (!parsed) {
        refuse(std::string(kPortOffsetVariable) + " must be an integer, not " + Quoted(*extra->environment) +
               " (--offset N overrides it)");
      }
      offset = *parsed;
      source = std::string(kPortOffsetVariable) + "=";
    }
    for (auto* port : {&options.port, &options.bind_port}) {
      if (!*port) continue;
      const auto moved = Offset(**port, offset);
      if (!moved) {
        refuse("port " + std::to_string(**port) + " plus " + source + std::to_string(offset) +
               " is outside 1 to 65535");
      }
      *port = moved;
    }
  });
}

ParseResult ParseArgs(const std::vector<std::string>& args, const char* port_offset) {
  ParseResult result;
  CLI::App app;
  AddCommandLine(app, result.options,
                 port_offset ? std::optional<std::string>(port_offset) : std::optional<std::string>());
  const cli::Outcome outcome = cli::ParseWords(app, args);
  result.options.help = outcome.help;
  result.version = outcome.version;
  result.error = outcome.error;
  return result;
}

std::string Usage() {
  CLI::App app;
  Options options;
  AddCommandLine(app, options, std::nullopt);
  return app.help();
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
