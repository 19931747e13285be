// Small helpers shared by the tests: temporary folders, files, a UDP peer on
// loopback, a settable clock, and waiting for a condition.
#pragma once

#include <asio.hpp>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "common/platform/platform.h"

namespace cv::test {

// How a TempDir is named: unique to this process, or the same at every run
// (for a test whose screenshots show paths, so the docs' pictures do not
// change from run to run; the tag must then name the test case alone, as no
// two runs of one case overlap).
enum class TempName { kUnique, kSameEachRun };

class TempDir {
 public:
  explicit TempDir(const std::string& tag, TempName name = TempName::kUnique) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (name == TempName::kUnique
                 ? "cv-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)
                 : "cirrovox-" + tag);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A little-endian 32-bit value of a byte string, as WAV headers hold them.
inline std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes.at(at + i));
  return v;
}

// Bytes written out one by one, for expected wire and file contents.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Polls `done` until it holds or `limit` passes; returns its last value.
template <class F>
bool WaitFor(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A clock the test sets by hand.
class FakeClock final : public platform::IClock {
 public:
  std::uint64_t TickMs() const override { return tick_.load(); }
  int TimeOfDayCode() const override { return code_.load(); }
  void SetTick(std::uint64_t t) { tick_ = t; }
  void SetTimeOfDay(int hour, int minute, int second, int tenth = 0) {
    code_ = hour * 100000 + minute * 1000 + second * 10 + tenth;
  }

 private:
  std::atomic<std::uint64_t> tick_{1000};
  std::atomic<int> code_{120000};
};

// A UDP socket on 127.0.0.1 that plays a panel or the simulator.
class UdpPeer {
 public:
  explicit UdpPeer(std::uint16_t port = 0) : socket_(io_) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind({asio::ip::address_v4::loopback(), port});
  }
  std::uint16_t Port() const { return socket_.local_endpoint().port(); }

  void SendTo(std::uint16_t port, std::string_view datagram) {
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()),
                    asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // The next datagram within `limit`, or nothing.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[2048];
    asio::ip::udp::endpoint from;
    std::size_t n = socket_.receive_from(asio::buffer(buffer), from);
    return std::string(buffer, n);
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

}  // namespace cv::test
