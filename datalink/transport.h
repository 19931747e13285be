// The datalink's sockets: UDP 10601 (control frames and pictures in, frames
// to the plugin out, from the same socket), the picture server on TCP 10601,
// the sender's one exchange with another datalink, and the address lookups.
// Every wait has a time-out, so no peer can hold a thread for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <thread>
#include <utility>

#include "datalink/picture.h"

namespace cv::datalink {

// A socket descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// "a.b.c.d" to an address in network order; nothing for anything else.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

// A UDP socket bound to `address`:`port` ("0.0.0.0" all interfaces);
// nothing, with errno's text in `error`, when binding fails.
std::optional<Fd> BindUdp(const std::string& address, std::uint16_t port, std::string* error);
// The next datagram within `limit` (at most kMaxDatagramBytes), or nothing.
std::optional<std::string> ReceiveDatagram(const Fd& socket, std::chrono::milliseconds limit);
bool SendDatagram(const Fd& socket, std::uint32_t ip_net, std::uint16_t port, std::string_view data);

struct ServerTiming {
  std::chrono::milliseconds read_limit{3000};  // a picture not whole by then is what arrived
  std::chrono::milliseconds extra_wait{50};    // after a whole picture: more bytes mean it was too long
};

// The picture server: one connection at a time; reads until a whole picture
// has come, the peer closes, or the time-out passes (and no more than
// 204800 bytes); hands what came to `on_bytes`, which answers the count to
// report (nothing: no answer), then shuts the connection down.
class PictureServer {
 public:
  using Handler = std::function<std::optional<std::size_t>(Bytes bytes)>;
  ~PictureServer() { Stop(); }
  bool Start(const std::string& address, std::uint16_t port, Handler on_bytes, ServerTiming timing,
             std::string* error);
  void Stop();

 private:
  void Serve(const std::stop_token& stop);
  Fd listener_;
  Handler handler_;
  ServerTiming timing_;
  std::jthread thread_;
};
inline constexpr std::size_t kServerReadLimit = 204800;

struct SendTiming {
  std::chrono::milliseconds connect_limit{2000};
  std::chrono::milliseconds answer_wait{100};    // after sending, before reading the answer
  std::chrono::milliseconds answer_limit{2000};  // the answer must have come by then
  std::chrono::milliseconds between_tries{200};
  int tries = 10;
};
// One transfer: connects to `address`:`port` (from `bind_address` when
// not empty), sends all of `bytes`, waits, and returns the answer (up to
// 2047 bytes; empty when none came or the connection failed, with `error`).
std::string ExchangePicture(const std::string& bind_address, const std::string& address, std::uint16_t port,
                            std::span<const std::uint8_t> bytes, const SendTiming& timing, std::string* error);

// The first IPv4 address the host's own name resolves to, or "127.0.0.1".
std::string LocalAddress();
// The raw HTTP answer of an address echo host (port 80), or empty.
std::string AskEchoHost(const std::string& host, std::chrono::milliseconds limit);

}  // namespace cv::datalink
