// IPv4 socket addresses as plain values, so they can be kept in atomics and
// compared without a socket library in sight.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cv::net {

struct Ipv4Address {
  std::uint32_t ip = 0;  // host byte order: 127.0.0.1 is 0x7F000001
  std::uint16_t port = 0;

  bool IsZero() const { return ip == 0; }
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;

  static constexpr Ipv4Address Loopback(std::uint16_t port) { return {0x7F000001u, port}; }

  // "a.b.c.d:port", as the log lines show senders.
  std::string ToString() const {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                  (ip >> 8) & 0xFF, ip & 0xFF, static_cast<unsigned>(port));
    return text;
  }
  std::uint64_t Pack() const { return (std::uint64_t{ip} << 16) | port; }
  static Ipv4Address Unpack(std::uint64_t v) {
    return {static_cast<std::uint32_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
  }
};

// An address shared between threads, written whole and read whole.
class AtomicIpv4Address {
 public:
  Ipv4Address Load() const { return Ipv4Address::Unpack(v_.load(std::memory_order_acquire)); }
  void Store(Ipv4Address a) { v_.store(a.Pack(), std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

}  // namespace cv::net
