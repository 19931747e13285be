/*
 * Wraps POSIX sockets for the datalink: UDP datagrams, a TCP server that takes one picture per
 * connection on its own thread, a client that sends a picture and reads the answer, and lookups of
 * the local and public address. Fd owns one descriptor and closes it on Reset. Bound creates and
 * binds the sockets used on both sides. Waits go through poll with millisecond limits from the
 * timing structs. PictureServer's handler runs on the server thread, and its return value decides
 * the count sent back.
 */
#include "datalink/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datalink/rules.h"

namespace cv::datalink {
namespace {

using Clock = std::chrono::steady_clock;

// Floored at 0 because poll waits without end on a negative timeout.
int Remaining(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Retries after a signal. Error and hang-up events also count as ready, so the following recv,
// send or SO_ERROR read reports the failure.
bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// ip_net is already in network byte order, as ParseIpv4 returns it; only the port is converted.
sockaddr_in Address(std::uint32_t ip_net, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip_net;
  a.sin_port = htons(port);
  return a;
}

std::optional<Fd> Bound(int type, const std::string& address, std::uint16_t port, std::string* error) {
  const auto ip = ParseIpv4(address);
  if (!ip) {
    if (error) *error = "no IPv4 address: " + address;
    return std::nullopt;
  }
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  // SO_REUSEADDR lets the listener rebind its port while old connections linger in TIME_WAIT.
  if (type == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  const sockaddr_in a = Address(*ip, port);
  // Port 0 lets the system choose one, which ExchangePicture uses to fix only the source address.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return fd;
}

}  // namespace

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  in_addr a{};
  // s_addr stays in network byte order, ready for sockaddr_in.
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

std::optional<Fd> BindUdp(const std::string& address, std::uint16_t port, std::string* error) {
  return Bound(SOCK_DGRAM, address, port, error);
}

std::optional<std::string> ReceiveDatagram(const Fd& socket, std::chrono::milliseconds limit) {
  if (!WaitFor(socket.Get(), POLLIN, static_cast<int>(limit.count()))) return std::nullopt;
  char buffer[kMaxDatagramBytes];
  // A datagram longer than 1492 bytes is cut to the buffer. MSG_DONTWAIT keeps the call from
  // blocking if the datagram is gone after poll.
  const ssize_t n = ::recv(socket.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;  // a failed receive is skipped
  return std::string(buffer, static_cast<std::size_t>(n));
}

// True only when the whole datagram went out in one call.
bool SendDatagram(const Fd& socket, std::uint32_t ip_net, std::uint16_t port, std::string_view data) {
  const sockaddr_in a = Address(ip_net, port);
  return ::sendto(socket.Get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

// Listener, handler and timing are stored before the thread starts because Serve reads them
// without locking.
bool PictureServer::Start(const std::string& address, std::uint16_t port, Handler on_bytes, ServerTiming timing,
                          std::string* error) {
  auto fd = Bound(SOCK_STREAM, address, port, error);
  if (!fd) return false;
  if (::listen(fd->Get(), 4) != 0) {
    if (error) *error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  listener_ = std::move(*fd);
  handler_ = std::move(on_bytes);
  timing_ = timing;
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  return true;
}

// Serve sees the stop request after its current poll; the listener closes only once the thread has
// ended.
void PictureServer::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  listener_.Reset();
}

void PictureServer::Serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // The 50 ms poll lets a stop request be seen even when no connection arrives.
    if (!WaitFor(listener_.Get(), POLLIN, 50)) continue;
    Fd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    Bytes bytes;
    bytes.reserve(kPictureBytes);
    const auto end = Clock::now() + timing_.read_limit;
    std::uint8_t chunk[16384];
    // Reading ends at kServerReadLimit, a stop request, read_limit, the peer closing, or quiet
    // after a full picture.
    while (bytes.size() < kServerReadLimit && !stop.stop_requested()) {
      // A whole picture: a well-behaved sender now waits for the answer;
      // bytes beyond it within a moment mean a picture too long.
      const int wait = bytes.size() == kPictureBytes ? static_cast<int>(timing_.extra_wait.count())
                                                     : std::min(Remaining(end), 50);
      // Example: after exactly 160054 bytes the wait is extra_wait; if nothing more comes, the
      // picture goes to the handler.
      if (!WaitFor(conn.Get(), POLLIN, wait)) {
        if (bytes.size() == kPictureBytes || Remaining(end) == 0) break;
        continue;
      }
      // room keeps the total at or below kServerReadLimit.
      const std::size_t room = std::min(sizeof chunk, kServerReadLimit - bytes.size());
      const ssize_t n = ::recv(conn.Get(), chunk, room, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;  // the peer closed, or the connection failed
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // A connection that sent nothing is skipped without calling the handler.
    if (bytes.empty()) continue;
    // The handler gets all bytes read, short or long. Returning nothing sends no answer, so
    // TransferSucceeded fails on the sender's side.
    if (const std::optional<std::size_t> count = handler_(std::move(bytes))) {
      const std::string answer = ReceivedAnswer(*count);
      ::send(conn.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::shutdown(conn.Get(), SHUT_RDWR);
  }
}

std::string ExchangePicture(const std::string& bind_address, const std::string& address, std::uint16_t port,
                            std::span<const std::uint8_t> bytes, const SendTiming& timing, std::string* error) {
  const auto ip = ParseIpv4(address);
  if (!ip) {
    *error = "no IPv4 address: " + address;
    return {};
  }
  Fd fd;
  // A bind address fixes the source interface; the port is left to the system.
  if (!bind_address.empty()) {
    auto bound = Bound(SOCK_STREAM, bind_address, 0, error);
    if (!bound) return {};
    fd = std::move(*bound);
  } else {
    fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  // Covers the plain socket() call; Bound reports its own errors.
  if (!fd) {
    *error = std::strerror(errno);
    return {};
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  const sockaddr_in a = Address(*ip, port);
  // The non-blocking connect returns EINPROGRESS, and poll waits for completion so connect_limit
  // applies.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    *error = std::string("connect: ") + std::strerror(errno);
    return {};
  }
  if (!WaitFor(fd.Get(), POLLOUT, static_cast<int>(timing.connect_limit.count()))) {
    *error = "connect: no answer";
    return {};
  }
  // Being writable does not prove success: SO_ERROR holds the connect result, such as a refusal.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error != 0) {
    *error = std::string("connect: ") + std::strerror(so_error);
    return {};
  }
  // answer_limit also bounds the whole send phase.
  const auto send_end = Clock::now() + timing.answer_limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The deadline is fixed, so a receiver that takes bytes slowly still fails once send_end
    // passes.
    if (!WaitFor(fd.Get(), POLLOUT, Remaining(send_end))) {
      *error = "send: the receiver takes no more";
      return {};
    }
    const ssize_t n = ::send(fd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      *error = std::string("send: ") + std::strerror(errno);
      return {};
    }
    sent += static_cast<std::size_t>(n);
  }
  // Gives the receiver time to answer; AskEchoHost sets this to 0.
  std::this_thread::sleep_for(timing.answer_wait);
  std::string answer;
  const auto end = Clock::now() + timing.answer_limit;
  char buffer[2047];
  // Reads until the peer closes, the limit passes, or 2047 bytes are held; each recv asks only for
  // what still fits.
  while (answer.size() < sizeof buffer && WaitFor(fd.Get(), POLLIN, Remaining(end))) {
    const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer - answer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // Only an empty answer is an error here; its content is judged by functions such as
  // TransferSucceeded.
  if (answer.empty()) *error = "no answer";
  return answer;
}

std::string LocalAddress() {
  char name[256] = {};
  // Leaving the last byte of the zeroed buffer unwritten keeps the name terminated even if it is
  // truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "127.0.0.1";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

// Returns the raw HTTP answer, or empty on any failure, and drops the error text. Only the first
// resolved IPv4 address is tried.
std::string AskEchoHost(const std::string& host, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "80", &hints, &found) != 0 || !found) return {};
  char text[INET_ADDRSTRLEN] = {};
  // Turned into text because ExchangePicture takes a dotted address.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  const std::string request = EchoRequest(host);
  SendTiming timing;
  timing.connect_limit = limit;
  timing.answer_wait = std::chrono::milliseconds(0);
  timing.answer_limit = limit;
  std::string error;
  // The request goes as a picture would: all of it, then the answer up to a limit.
  return ExchangePicture({}, text, 80,
                         std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), timing,
                         &error);
}

}  // namespace cv::datalink
