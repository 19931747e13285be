#include "voiced/server.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <thread>

#include "voiced/test_support.h"

namespace cv::voiced {
namespace {
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::Atis;
using test::Range;
using test::Voice;

constexpr const char* kMetar = "UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013";

std::string FileBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t n = 0; n < size; ++n) bytes[n] = static_cast<char>(n * 13 + 1);
  return bytes;
}

// A running server on free ports over a store with one service of each kind.
class VoicedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.Write(scratch_.Voices() / "info.wav", FileBytes(2500));
    ASSERT_EQ(store_.UpdateItem(Atis("124.000", kMetar, 'K', 2), false), UpdateResult::Added);
    ASSERT_EQ(store_.UpdateItem(Atis("125.000", kMetar), false), UpdateResult::Added);
    ASSERT_EQ(store_.UpdateItem(Range(Kind::FileRange, "118.000", "120.000", "info.wav"), false), UpdateResult::Added);
    ASSERT_EQ(store_.UpdateItem(Voice(Kind::File, "121.000", "info.wav"), false), UpdateResult::Added);
    ASSERT_EQ(store_.UpdateItem(Voice(Kind::File, "121.100", "gone.wav"), false), UpdateResult::Added);
    ASSERT_EQ(store_.UpdateItem(Voice(Kind::Url, "122.000", "https://example.org/a.mp3"), false), UpdateResult::Added);
    ASSERT_EQ(store_.UpdateItem(Voice(Kind::TimedFile, "126.000", "info.wav", "12:30"), false), UpdateResult::Added);
    Start({});
  }

  void Start(ServerOptions options) {
    server_.reset();
    options.bind_address = "127.0.0.1";
    options.port = 0;
    if (options.receive_timeout == ServerOptions{}.receive_timeout) options.receive_timeout = 500ms;
    server_ = std::make_unique<VoiceServer>(store_, scratch_.Log(), options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  tcp::socket Connect() {
    tcp::socket socket(io_);
    socket.connect({asio::ip::address_v4::loopback(), server_->TcpPort()});
    return socket;
  }

  // Everything the server sends until it closes.
  static std::string ReadAll(tcp::socket& socket) { return test::ReadToClose(socket); }

  // One request and everything answered to it.
  std::string Ask(std::string_view request) {
    tcp::socket socket = Connect();
    asio::write(socket, asio::buffer(request));
    return ReadAll(socket);
  }

  test::Scratch scratch_;
  ServiceStore store_ = scratch_.MakeStore();
  asio::io_context io_;
  std::unique_ptr<VoiceServer> server_;
};

// The answers to GET_VOICE, one request per connection.
TEST_F(VoicedServer, VoiceRequests) {
  const std::string md5 = Md5Hex(FileBytes(2500));
  struct Case {
    std::string request;
    std::string answer;  // everything sent before the server closed
  } cases[] = {
      // an ATIS of version 2: "$" and the letter directly before the METAR
      {"GET_VOICE: 124.000A", std::string("SET_ATISD: 124.000A $K") + kMetar},
      // version 1: the METAR alone
      {"GET_VOICE: 125.000F", std::string("SET_ATISD: 125.000A ") + kMetar},
      // a range: the request's frequency and the service's modulation
      {"GET_VOICE: 119.500F", "VoiceFileSize: 2500 " + md5 + " 119.500A 42.176600 42.482600 148"},
      {"GET_VOICE: 121.000A", "VoiceFileSize: 2500 " + md5 + " 121.000A 42.176600 42.482600 148"},
      {"GET_VOICE: 122.000A", "Voice_URLFile: 122.000A 42.176600 42.482600 148 https://example.org/a.mp3"},
      {"GET_VOICE: 130.000A", std::string("VS Not Found", 13)},  // with its zero byte
      {"GET_VOICE: 126.000A", ""},                               // a timed file: closed without answer
      {"GET_VOICE: 121.100A", ""},                               // the file is gone
      {"GET_VOICE: 124.000a", ""},                               // lower case: a bad frame
      {"GET_VOICE: 124.000A\n", ""},                             // outside the set
      {"GET_VOICE: 124.000AAAAAAAA", ""},                        // 26 characters
      {"GET_VOICE: 124.00", ""},                                 // truncated
      {"GET_VOICE:", ""},
      {"HELLO", ""},
      {std::string(1491, 'A'), ""},
      {std::string(3000, 'A'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.request), c.answer) << c.request.substr(0, 40);
  }
  const std::string log = scratch_.LogText();
  EXPECT_NE(log.find("! Bad format of frame"), std::string::npos);
  EXPECT_NE(log.find(" ! Wrong GET command"), std::string::npos);
  EXPECT_NE(log.find("Frequency 130.000 not found"), std::string::npos);
  EXPECT_NE(log.find("! Unable to open file"), std::string::npos);
  EXPECT_EQ(store_.Items().size(), 7u);  // nothing changed
}

// The file follows its announcement only after "GetFile", whole, and the
// connection closes; any other answer gets no file.
TEST_F(VoicedServer, FileAfterGetFile) {
  tcp::socket socket = Connect();
  asio::write(socket, asio::buffer(std::string_view("GET_VOICE: 119.500A")));
  std::array<char, 512> head;
  const std::size_t n = socket.read_some(asio::buffer(head));
  EXPECT_TRUE(std::string_view(head.data(), n).starts_with("VoiceFileSize: 2500 "));
  // Nothing more comes before the client asks.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(socket.available(), 0u);
  asio::write(socket, asio::buffer(std::string_view("GetFile")));
  EXPECT_EQ(ReadAll(socket), FileBytes(2500));
  EXPECT_NE(scratch_.LogText().find("Trying to Send 2 * 1024 + 452 bytes = 2500 bytes"), std::string::npos);

  tcp::socket held = Connect();
  asio::write(held, asio::buffer(std::string_view("GET_VOICE: 121.000A")));
  held.read_some(asio::buffer(head));
  asio::write(held, asio::buffer(std::string_view("GetFile\0", 8)));  // not exactly "GetFile"
  EXPECT_EQ(ReadAll(held), "");
  EXPECT_NE(scratch_.LogText().find("File [info.wav] hasn't been sent"), std::string::npos);
}

// A client that sends nothing, or never answers the announcement, is closed
// by the time-out, and its request leaves nothing in progress.
TEST_F(VoicedServer, SilentClientsAreClosed) {
  const auto start = std::chrono::steady_clock::now();
  tcp::socket silent = Connect();
  tcp::socket no_answer = Connect();
  asio::write(no_answer, asio::buffer(std::string_view("GET_VOICE: 121.000A")));
  EXPECT_EQ(ReadAll(silent), "");
  EXPECT_TRUE(ReadAll(no_answer).starts_with("VoiceFileSize: 2500 "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int i = 0; i < 100 && server_->InProgress() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->InProgress(), 0);
}

// A flood of silent connections beyond the limit: those over it are closed at
// once, and the server still answers when they have gone.
TEST_F(VoicedServer, FloodOfConnections) {
  ServerOptions options;
  options.max_requests = 20;
  options.receive_timeout = 1s;
  Start(options);
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 60; ++i) flood.push_back(Connect());
  for (int i = 0; i < 100 && server_->InProgress() < 20; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->InProgress(), 20);
  // The twenty-first is refused once the server has accepted it, a moment
  // after the twentieth counts.
  const auto refused = [&] {
    return scratch_.LogText().find("Limit of 20 requests in progress is reached") != std::string::npos;
  };
  for (int i = 0; i < 300 && !refused(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused());
  flood.clear();
  for (int i = 0; i < 200 && server_->InProgress() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Ask("GET_VOICE: 124.000A"), std::string("SET_ATISD: 124.000A $K") + kMetar);
}

// The UDP METAR exchange: SET_ATISD stores (version 1 and 2), GET_ATISD
// answers the sender; anything else is refused and changes nothing.
TEST_F(VoicedServer, UdpMetarExchange) {
  udp::socket client(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  client.non_blocking(false);
  const udp::endpoint server(asio::ip::address_v4::loopback(), server_->UdpPort());
  const auto send = [&](std::string_view text) { client.send_to(asio::buffer(text), server); };
  const auto ask = [&](std::string_view text) -> std::string {
    send(text);
    std::array<char, 600> answer;
    udp::endpoint from;
    std::string got;
    // Each query is answered or not within a short wait.
    asio::socket_base::bytes_readable readable;
    for (int i = 0; i < 30; ++i) {
      client.io_control(readable);
      if (readable.get() > 0) {
        const std::size_t n = client.receive_from(asio::buffer(answer), from);
        got.assign(answer.data(), n);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return got;
  };
  send("SET_ATISD: 131.000A $QUGTB 181000Z 00000KT CAVOK 20/10 Q1020");
  send("SET_ATISD: 132.000F UGKO 181000Z 00000KT 9999 15/05 Q1015");
  struct Case {
    std::string datagram;
    std::string answer;
  } cases[] = {
      {"GET_ATISD: 131.000A", "SET_ATISD: 131.000A $QUGTB 181000Z 00000KT CAVOK 20/10 Q1020"},
      {"GET_ATISD: 132.000A", "SET_ATISD: 132.000F $-UGKO 181000Z 00000KT 9999 15/05 Q1015"},
      {"GET_ATISD: 124.000A", std::string("SET_ATISD: 124.000A $K") + kMetar},
      {"GET_ATISD: 133.000A", ""},       // unknown: no answer
      {"GET_ATISD: 131.000a", ""},       // outside the set
      {"GET_ATISD: 131.000AX", ""},      // 20 characters
      {"GET_ATISD:", ""},                // too short
      {"GET_ATISD: 13", ""},             // truncated
      {std::string(200, 'A'), ""},       // too long
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.datagram), c.answer) << c.datagram.substr(0, 40);
  // Refused updates change nothing.
  send("SET_ATISD: 133.000A ZZZZ 181000Z 00000KT CAVOK");  // unknown airfield
  send("SET_ATISD: 134.000A $KUGKO 181000Z -RA");          // '-' is outside the set
  send("SET_ATISD: 135.000A");                              // truncated
  send(std::string("SET_ATISD: 136.000A UGKO\0 x", 27));
  EXPECT_EQ(ask("GET_ATISD: 131.000A"), "SET_ATISD: 131.000A $QUGTB 181000Z 00000KT CAVOK 20/10 Q1020");
  EXPECT_EQ(store_.Items().size(), 9u);
  EXPECT_NE(scratch_.LogText().find("! Bad Command"), std::string::npos);
  EXPECT_NE(scratch_.LogText().find("METAR added/updated"), std::string::npos);
}

// Every 5 s (here 50 ms) the plugin of this machine hears the server's address.
TEST_F(VoicedServer, AddressAnnouncement) {
  udp::socket plugin(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ServerOptions options;
  options.announce_port = plugin.local_endpoint().port();
  options.public_address = "203.0.113.7";
  options.announce_every = 50ms;
  Start(options);
  std::array<char, 128> got;
  udp::endpoint from;
  for (int i = 0; i < 2; ++i) {
    const std::size_t n = plugin.receive_from(asio::buffer(got), from);
    EXPECT_EQ(std::string_view(got.data(), n), "SET_ATISS: 203.0.113.7");
  }
}

}  // namespace
}  // namespace cv::voiced
