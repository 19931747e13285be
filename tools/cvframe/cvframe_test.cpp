// Tests of cvframe's core: the command line, and whole runs over real UDP on
// loopback against an echo peer running on its own thread.
#include "tools/cvframe/cvframe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace cv::cvframe {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// Long enough that a loaded machine still answers within it; it only ends runs
// that have nothing more to receive, so it never decides an outcome.
constexpr auto kQuiet = 1000ms;

const udp::endpoint kLoopbackAny(asio::ip::address_v4::loopback(), 0);

struct Datagram {
  std::string bytes;
  std::uint16_t sender_port = 0;
};

// Answers every datagram with "ECHO " + the datagram, to its sender or, after
// ReplyTo, to a fixed local port. Bound on 127.0.0.1, port 0, before its
// thread starts, so it is ready on construction; stopped and joined on
// destruction.
class EchoPeer {
 public:
  EchoPeer() : socket_(io_, kLoopbackAny) {
    Receive();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~EchoPeer() { io_.stop(); }  // thread_ joins right after
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  void ReplyTo(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    reply_port_ = port;
  }

  // Waits until `count` datagrams have arrived; false if they never do (a
  // guard against hanging, far beyond any real delay).
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 30s, [&] { return received_.size() >= count; });
  }

  std::vector<Datagram> Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::vector<std::string> ReceivedBytes() const {
    std::vector<std::string> bytes;
    for (const Datagram& d : Received()) bytes.push_back(d.bytes);
    return bytes;
  }

 private:
  void Receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const asio::error_code& ec, std::size_t size) {
                                 if (ec) return;
                                 Answer(std::string(buffer_.data(), size));
                                 Receive();
                               });
  }

  void Answer(std::string bytes) {
    udp::endpoint to = sender_;
    {
      std::lock_guard lock(mutex_);
      if (reply_port_ != 0) to = udp::endpoint(asio::ip::address_v4::loopback(), reply_port_);
      received_.push_back({bytes, sender_.port()});
    }
    arrived_.notify_all();
    asio::error_code ignored;
    socket_.send_to(asio::buffer("ECHO " + bytes), to, 0, ignored);
  }

  asio::io_context io_;
  udp::socket socket_;
  std::array<char, 65536> buffer_{};
  udp::endpoint sender_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Datagram> received_;
  std::uint16_t reply_port_ = 0;
  std::jthread thread_;
};

// A UDP port that was free a moment ago.
std::uint16_t FreeUdpPort() {
  asio::io_context io;
  udp::socket probe(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  return probe.local_endpoint().port();
}

// Checks that `peer` got nothing so far: a marker sent now must be the first
// datagram it sees.
void ExpectNothingReceived(EchoPeer& peer) {
  asio::io_context io;
  udp::socket marker(io, kLoopbackAny);
  marker.send_to(asio::buffer(std::string("MARKER")),
                 udp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
  ASSERT_TRUE(peer.WaitFor(1));
  EXPECT_EQ(peer.ReceivedBytes().front(), "MARKER");
}

std::string EchoLines(const std::vector<std::string>& frames) {
  std::string lines;
  for (const std::string& frame : frames) lines += "ECHO " + frame + "\n";
  return lines;
}

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "cvframe_test_" + std::to_string(::getpid()) + "_" + name;
}

// The text flushed so far to a stream, readable from another thread.
class FlushedText : public std::stringbuf {
 public:
  // Waits until the flushed text holds `count` lines; false if it never does.
  bool WaitForLines(std::size_t count, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return flushed_cv_.wait_for(lock, patience, [&] {
      return static_cast<std::size_t>(std::count(flushed_.begin(), flushed_.end(), '\n')) >= count;
    });
  }

  std::string Flushed() const {
    std::lock_guard lock(mutex_);
    return flushed_;
  }

 protected:
  int sync() override {
    {
      std::lock_guard lock(mutex_);
      flushed_ = str();
    }
    flushed_cv_.notify_all();
    return 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable flushed_cv_;
  std::string flushed_;
};

// ---------------------------------------------------------------------------
// Command line

struct AcceptedCase {
  std::vector<std::string> args;
  const char* port_offset;  // value of CIRROVOX_PORT_OFFSET, nullptr: unset
  void (*expect)(Options&);  // turns default options into the expected ones
};

TEST(CvframeParseArgs, AcceptsTheDocumentedForms) {
  const AcceptedCase cases[] = {
      {{"--port", "10602", "SET_ACTIV: TRC", "GET_QUERY: "}, nullptr,
       [](Options& o) {
         o.port = 10602;
         o.frames = {"SET_ACTIV: TRC", "GET_QUERY: "};
       }},
      // Frames and options in any order.
      {{"SET_ACTIV: TRC", "--port", "10602", "GET_QUERY: "}, nullptr,
       [](Options& o) {
         o.port = 10602;
         o.frames = {"SET_ACTIV: TRC", "GET_QUERY: "};
       }},
      {{"--host=localhost", "--port=10602", "--timeout=0", "--bind-port", "10604", "SET_ARATC: T"},
       nullptr,
       [](Options& o) {
         o.host = "localhost";
         o.port = 10602;
         o.bind_port = 10604;
         o.quiet_timeout = 0ms;
         o.frames = {"SET_ARATC: T"};
       }},
      {{"--port", "1", "--timeout", "86400000", "x"}, nullptr,
       [](Options& o) {
         o.port = 1;
         o.quiet_timeout = 86400000ms;
         o.frames = {"x"};
       }},
      {{"--port", "65535", "x"}, nullptr,
       [](Options& o) {
         o.port = 65535;
         o.frames = {"x"};
       }},
      // Listening alone needs no destination.
      {{"--bind-port", "10604"}, nullptr, [](Options& o) { o.bind_port = 10604; }},
      {{"--port", "10602", "--file", "-"}, nullptr,
       [](Options& o) {
         o.port = 10602;
         o.file = "-";
       }},
      // "--" ends the options; "-" alone is a frame.
      {{"--port", "10602", "-", "--", "--timeout", "-x"}, nullptr,
       [](Options& o) {
         o.port = 10602;
         o.frames = {"-", "--timeout", "-x"};
       }},
      // CIRROVOX_PORT_OFFSET applies to both ports, as in every program of the suite.
      {{"--port", "10602", "--bind-port", "10604", "x"}, "100",
       [](Options& o) {
         o.port = 10702;
         o.bind_port = 10704;
         o.frames = {"x"};
       }},
      {{"--port", "10602", "--bind-port", "10604", "x"}, "-2",
       [](Options& o) {
         o.port = 10600;
         o.bind_port = 10602;
         o.frames = {"x"};
       }},
      {{"--port", "10602", "x"}, nullptr,
       [](Options& o) {
         o.port = 10602;
         o.frames = {"x"};
       }},
      {{"--port", "10602", "x"}, "",
       [](Options& o) {
         o.port = 10602;
         o.frames = {"x"};
       }},
      // --offset N overrides it, even when it is not a number; 0 uses the ports as given.
      {{"--offset", "0", "--port", "10602", "--bind-port", "10604", "x"}, "100",
       [](Options& o) {
         o.port = 10602;
         o.bind_port = 10604;
         o.frames = {"x"};
       }},
      {{"--port", "10602", "--offset=-2", "x"}, "ten",
       [](Options& o) {
         o.port = 10600;
         o.frames = {"x"};
       }},
      {{"--offset", "5", "--bind-port", "10604"}, nullptr, [](Options& o) { o.bind_port = 10609; }},
      // Help needs nothing else.
      {{"--help"}, nullptr, [](Options& o) { o.help = true; }},
      {{"-h"}, nullptr, [](Options& o) { o.help = true; }},
  };
  for (const AcceptedCase& c : cases) {
    const std::string shown = testing::PrintToString(c.args);
    Options expected;
    c.expect(expected);
    const ParseResult result = ParseArgs(c.args, c.port_offset);
    ASSERT_TRUE(result.ok()) << shown << ": " << result.error;
    EXPECT_EQ(result.options.host, expected.host) << shown;
    EXPECT_EQ(result.options.port, expected.port) << shown;
    EXPECT_EQ(result.options.bind_port, expected.bind_port) << shown;
    EXPECT_EQ(result.options.quiet_timeout, expected.quiet_timeout) << shown;
    EXPECT_EQ(result.options.file, expected.file) << shown;
    EXPECT_EQ(result.options.frames, expected.frames) << shown;
    EXPECT_EQ(result.options.help, expected.help) << shown;
  }
}

struct RefusedCase {
  std::vector<std::string> args;
  const char* port_offset;
  std::string error;  // expected within the error text
};

TEST(CvframeParseArgs, RefusesBadCommandLinesWithAClearReason) {
  const RefusedCase cases[] = {
      {{"--prot", "10602", "x"}, nullptr, "not expected: --prot"},
      {{"-p", "10602", "x"}, nullptr, "not expected: -p"},
      {{"--port=10602", "--verbose=1", "x"}, nullptr, "not expected: --verbose"},
      {{"SET_ACTIV: TRC"}, nullptr, "missing --port"},
      {{"--file", "frames.txt"}, nullptr, "missing --port"},
      {{"--bind-port", "10604", "x"}, nullptr, "missing --port"},
      {{}, nullptr, "nothing to do"},
      {{"--port", "10602"}, nullptr, "nothing to do"},
      // A missing value and a value out of range read as in every program of the suite.
      {{"--port"}, nullptr, "--port: 1 required P:INT in [1 - 65535] missing"},
      {{"x", "--timeout"}, nullptr, "--timeout: 1 required MS:INT in [0 - 86400000] missing"},
      {{"--port", "1", "--host", "", "x"}, nullptr, "--host: needs a value"},
      {{"--port", "1", "--file", "", "x"}, nullptr, "--file: needs a value"},
      {{"--port", "abc", "x"}, nullptr, "--port: Value abc not in range 1 to 65535"},
      {{"--port", "0", "x"}, nullptr, "--port: Value 0 not in range 1 to 65535"},
      {{"--port", "65536", "x"}, nullptr, "Value 65536 not in range"},
      {{"--port", "-1", "x"}, nullptr, "Value -1 not in range"},
      {{"--port", "12x", "x"}, nullptr, "Value 12x not in range"},
      {{"--port", "99999999999999999999", "x"}, nullptr, "Value 99999999999999999999 not in range"},
      {{"--bind-port", "0"}, nullptr, "--bind-port: Value 0 not in range 1 to 65535"},
      {{"--port", "1", "--timeout", "-5", "x"}, nullptr, "--timeout: Value -5 not in range 0 to 86400000"},
      {{"--port", "1", "--timeout", "1.5", "x"}, nullptr, "Value 1.5 not in range"},
      {{"--port", "1", "--timeout", "86400001", "x"}, nullptr, "Value 86400001 not in range"},
      {{"--port", "1", "--file", "f", "x"}, nullptr, "not both"},
      {{"--port", "1", "--offset", "x"}, nullptr, "--offset: Value x not in range -65535 to 65535"},
      {{"--port", "10602", "x"}, "ten", "CIRROVOX_PORT_OFFSET must be an integer, not 'ten' (--offset N overrides it)"},
      {{"--port", "10602", "x"}, "10 ", "not '10 '"},
      {{"--port", "65535", "x"}, "1", "port 65535 plus CIRROVOX_PORT_OFFSET=1 is outside 1 to 65535"},
      {{"--bind-port", "10"}, "-10", "port 10 plus CIRROVOX_PORT_OFFSET=-10"},
      {{"--offset", "1", "--bind-port", "65535"}, "-3", "port 65535 plus --offset 1 is outside 1 to 65535"},
  };
  for (const RefusedCase& c : cases) {
    const std::string shown = testing::PrintToString(c.args);
    const ParseResult result = ParseArgs(c.args, c.port_offset);
    EXPECT_FALSE(result.ok()) << shown;
    EXPECT_NE(result.error.find(c.error), std::string::npos)
        << shown << ": got \"" << result.error << "\", expected it to hold \"" << c.error << "\"";
  }
}

TEST(CvframeParseArgs, AnswersVersion) {
  const ParseResult result = ParseArgs({"--version"}, nullptr);
  EXPECT_TRUE(result.version);
  EXPECT_TRUE(result.ok()) << result.error;
}

TEST(CvframeUsage, DocumentsEveryOptionAndTheOffsetVariable) {
  for (const char* word : {"--port", "--host", "--bind-port", "--timeout", "--file", "--offset",
                           "--help", "CIRROVOX_PORT_OFFSET"}) {
    EXPECT_NE(Usage().find(word), std::string_view::npos) << word;
  }
}

// ---------------------------------------------------------------------------
// Runs over loopback

TEST(CvframeRun, SendsEachFrameAsOneExactDatagramAndPrintsEachAnswerOnALine) {
  EchoPeer peer;
  const std::vector<std::string> frames = {
      "SET_ACTIV: TRC",
      "GET_QUERY: ",  // trailing blank kept, no terminator added
      "SET_RADIO: 251.000A 124.000 000.000 000.000 0000",
      "  blanks around  ",
      std::string(kMaxFrameBytes, 'X'),  // the longest frame accepted goes out whole
  };
  Options options;
  options.port = peer.port();
  options.quiet_timeout = kQuiet;
  options.frames = frames;
  std::ostringstream out, err;
  std::istringstream in;

  EXPECT_EQ(cvframe::Run(options, out, err, in), kExitOk) << err.str();

  EXPECT_EQ(peer.ReceivedBytes(), frames);
  EXPECT_EQ(out.str(), EchoLines(frames));
  EXPECT_EQ(err.str(), "");
}

TEST(CvframeRun, SendsTheNonEmptyLinesOfAFileOrOfStandardInputWithoutTrailingCR) {
  // CRLF lines, a blank CRLF line, a blank LF line, a CR inside a line (kept),
  // a last line without a newline.
  const std::string text =
      "SET_ACTIV: TRC\r\n"
      "\r\n"
      "GET_QUERY: \r\n"
      "\n"
      "SET_MODEL: A\rB\r\n"
      "SET_TRNSP: 7700C   ";
  const std::vector<std::string> frames = {"SET_ACTIV: TRC", "GET_QUERY: ", "SET_MODEL: A\rB",
                                           "SET_TRNSP: 7700C   "};
  const std::string path = TempPath("frames.txt");
  std::ofstream(path, std::ios::binary) << text;

  for (const std::string& file : {path, std::string("-")}) {
    SCOPED_TRACE(file);
    EchoPeer peer;
    Options options;
    options.port = peer.port();
    options.quiet_timeout = kQuiet;
    options.file = file;
    std::ostringstream out, err;
    std::istringstream in(text);

    EXPECT_EQ(cvframe::Run(options, out, err, in), kExitOk) << err.str();

    EXPECT_EQ(peer.ReceivedBytes(), frames);
    EXPECT_EQ(out.str(), EchoLines(frames));
  }
  std::filesystem::remove(path);
}

TEST(CvframeRun, BindPortSendsFromAndListensOnThatPort) {
  EchoPeer peer;
  const std::uint16_t bind_port = FreeUdpPort();
  // The peer answers to the fixed port, as the plugin answers a panel.
  peer.ReplyTo(bind_port);
  const std::vector<std::string> frames = {"SET_ARATC: TTTT", "GET_QUERY: "};
  Options options;
  options.port = peer.port();
  options.bind_port = bind_port;
  options.quiet_timeout = kQuiet;
  options.frames = frames;
  std::ostringstream out, err;
  std::istringstream in;

  EXPECT_EQ(cvframe::Run(options, out, err, in), kExitOk) << err.str();

  const std::vector<Datagram> received = peer.Received();
  ASSERT_EQ(received.size(), frames.size());
  for (const Datagram& d : received) EXPECT_EQ(d.sender_port, bind_port) << d.bytes;
  EXPECT_EQ(out.str(), EchoLines(frames));
}

// With --timeout 0 and nothing to send, the run listens until it is stopped,
// showing each datagram as it comes; a stop request and SIGTERM (what the
// command-line front reacts to) both end it with exit code 0.
TEST(CvframeRun, ListensUntilStoppedAndFlushesEachLine) {
  enum class Ender { StopRequest, Sigterm };
  for (const Ender ender : {Ender::StopRequest, Ender::Sigterm}) {
    SCOPED_TRACE(ender == Ender::StopRequest ? "stop request" : "SIGTERM");
    const std::uint16_t bind_port = FreeUdpPort();
    Options options;
    options.bind_port = bind_port;
    options.quiet_timeout = 0ms;
    FlushedText flushed;
    std::ostream out(&flushed);
    std::ostringstream err;
    std::istringstream in;
    int exit_code = -1;
    // Stopped through its own token, so a failed assertion below still ends
    // the run when the thread is joined.
    std::jthread run([&](std::stop_token token) {
      StopWhen stop;
      stop.requested = std::move(token);
      stop.signalled = true;
      exit_code = cvframe::Run(options, out, err, in, stop);
    });

    // The listener binds at its own pace: repeat the datagram until one is shown.
    asio::io_context io;
    udp::socket sender(io, kLoopbackAny);
    const udp::endpoint listener(asio::ip::address_v4::loopback(), bind_port);
    bool shown = false;
    for (int attempt = 0; attempt < 600 && !shown; ++attempt) {
      sender.send_to(asio::buffer(std::string("SET_TALKG: 1 0")), listener);
      shown = flushed.WaitForLines(1, 50ms);
    }
    ASSERT_TRUE(shown);

    if (ender == Ender::StopRequest) {
      run.request_stop();
    } else {
      ::kill(::getpid(), SIGTERM);
    }
    run.join();

    EXPECT_EQ(exit_code, kExitOk) << err.str();
    const std::string lines = flushed.str();
    ASSERT_FALSE(lines.empty());
    std::istringstream each(lines);
    for (std::string line; std::getline(each, line);) EXPECT_EQ(line, "SET_TALKG: 1 0");
  }
}

// Every refusal comes before the first send: the peer must see nothing.
TEST(CvframeRun, RefusesBadInputWithExitCode2AndSendsNothing) {
  // A port held by someone else, as when a panel program is already running.
  asio::io_context io;
  const udp::socket holder(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t held = holder.local_endpoint().port();
  const std::string directory = TempPath("dir");
  std::filesystem::create_directory(directory);

  struct Case {
    std::string name;
    std::function<void(Options&)> set;  // on options aimed at the peer
    std::string error;
  };
  const Case cases[] = {
      {"frame too long",
       [](Options& o) { o.frames = {"SET_ACTIV: TRC", std::string(kMaxFrameBytes + 1, 'X')}; },
       "cvframe: frame 2 is 65001 bytes long; frames longer than 65000 bytes are refused"},
      {"missing file", [](Options& o) { o.file = "/nonexistent/cvframe/frames.txt"; },
       "cvframe: cannot read file '/nonexistent/cvframe/frames.txt': No such file"},
      {"directory", [&](Options& o) { o.file = directory; },
       "cvframe: cannot read file '" + directory + "'"},
      {"port in use",
       [&](Options& o) {
         o.bind_port = held;
         o.frames = {"SET_ACTIV: TRC"};
       },
       "cvframe: cannot bind UDP port " + std::to_string(held) +
           ": Address already in use; is another program listening there?"},
      {"unknown host",
       [](Options& o) {
         o.host = "no-such-host.invalid";
         o.frames = {"SET_ACTIV: TRC"};
       },
       "cvframe: cannot resolve host 'no-such-host.invalid'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoPeer peer;
    Options options;
    options.port = peer.port();
    options.quiet_timeout = kQuiet;
    c.set(options);
    std::ostringstream out, err;
    std::istringstream in;

    EXPECT_EQ(cvframe::Run(options, out, err, in), kExitError);

    EXPECT_EQ(err.str().rfind(c.error, 0), 0u) << err.str();
    EXPECT_EQ(out.str(), "");
    ExpectNothingReceived(peer);
  }
  std::filesystem::remove(directory);
}

}  // namespace
}  // namespace cv::cvframe
