// The pieces our small HTTP servers (the plugin's status page, cvvoiced's
// pages) build on cpp-httplib's server: the library's header itself, a
// connection whose request was read whole beforehand, the waits that a stop
// event cuts short, and the bind and start-up steps they take alike.
//
// GCC 12 reports a false "maybe uninitialized" inside <regex>, which the
// library's header includes; it is the standard library's code, not ours.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <httplib.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace cv::net {

using HttpClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (poll's). False when the deadline
// passes, when `stop_fd` becomes readable, or on an error.
bool WaitReady(int fd, short events, int stop_fd, HttpClock::time_point deadline);

// The socket's own address (`peer` false) or its peer's, IPv4 or IPv6, and
// its port into `*port` when given. Empty when there is none.
std::string SocketAddress(int fd, bool peer, int* port);

// The connection as httplib sees it: the request, read whole beforehand, is
// read back from memory; the answer goes to the socket, each write cut short
// by the deadline or by the stop event, never raising SIGPIPE.
class BufferedRequestStream final : public httplib::Stream {
 public:
  BufferedRequestStream(int fd, std::string request, int stop_fd, HttpClock::time_point deadline)
      : fd_(fd), request_(std::move(request)), stop_fd_(stop_fd), deadline_(deadline) {}

  bool is_readable() const override { return offset_ < request_.size(); }
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string request_;
  std::size_t offset_ = 0;
  int stop_fd_;
  HttpClock::time_point deadline_;
};

// Sets SO_REUSEADDR on the server's socket, so that it can come back at once
// after a restart; no SO_REUSEPORT: a second server on the same port must
// fail to bind rather than share the connections with the first.
void ReuseAddressOnly(httplib::Server& server);

// Binds `server` to `address`:`port`, any free port for 0. The port bound, or
// -1 when it cannot.
int BindServer(httplib::Server& server, const std::string& address, std::uint16_t port);

// httplib's stop() only acts once its accepting loop runs: waits for that
// (or for the loop to have ended already, `ended`), so that a stop right
// after the start cannot be missed.
void WaitUntilListening(const httplib::Server& server, const std::atomic<bool>& ended);

}  // namespace cv::net
