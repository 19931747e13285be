/*
 * Implements the helpers the header declares, using plain POSIX sockets and poll.
 * BufferedRequestStream serves httplib's reads from the request string it was given. Its writes go
 * to the socket, and each send waits first in WaitReady, so the one deadline and stop descriptor
 * bound the whole answer and not each chunk. SocketAddress backs both address getters, and the
 * last three functions wrap httplib::Server calls.
 */
#include "common/net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace cv::net {

bool WaitReady(int fd, short events, int stop_fd, HttpClock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on every pass, so retrying after EINTR never stretches the
    // wait past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HttpClock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A readable stop descriptor wins even when `fd` is ready too. A poll timeout (0) or any error
    // other than EINTR also gives false.
    if (n <= 0 || fds[1].revents != 0) return false;
    // POLLERR and POLLHUP count as ready, so the caller's next send or recv meets the error at
    // once instead of waiting out the deadline.
    return (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

std::string SocketAddress(int fd, bool peer, int* port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  // On failure this returns an empty string and leaves `*port` untouched.
  if ((peer ? ::getpeername(fd, any, &length) : ::getsockname(fd, any, &length)) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    if (port) *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    if (port) *port = ntohs(v6->sin6_port);
  }
  // For any other family `text` stays zeroed, so the result is empty and `*port` is not set.
  return text;
}

bool BufferedRequestStream::is_writable() const { return WaitReady(fd_, POLLOUT, stop_fd_, deadline_); }

ssize_t BufferedRequestStream::read(char* ptr, std::size_t size) {
  // This hands out at most what remains: a 100-byte request at offset 60 asked for 64 copies 40,
  // and once the offset reaches the end it returns 0.
  const std::size_t n = std::min(size, request_.size() - offset_);
  std::memcpy(ptr, request_.data() + offset_, n);
  offset_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t BufferedRequestStream::write(const char* ptr, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    if (!WaitReady(fd_, POLLOUT, stop_fd_, deadline_)) return -1;
    // MSG_DONTWAIT keeps a stale readiness from blocking past the deadline, and MSG_NOSIGNAL turns
    // a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The send is retried only after another WaitReady, which still ends at the deadline or on a
    // stop.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

void BufferedRequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = SocketAddress(fd_, true, &port);
}

void BufferedRequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = SocketAddress(fd_, false, &port);
}

void ReuseAddressOnly(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

int BindServer(httplib::Server& server, const std::string& address, std::uint16_t port) {
  // bind_to_any_port returns the port that httplib picked, or -1.
  if (port == 0) return server.bind_to_any_port(address);
  return server.bind_to_port(address, port) ? port : -1;
}

void WaitUntilListening(const httplib::Server& server, const std::atomic<bool>& ended) {
  while (!server.is_running() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace cv::net
