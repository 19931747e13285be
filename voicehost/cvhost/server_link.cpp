#include "voicehost/cvhost/server_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace cv::voicehost {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

ServerLink::~ServerLink() { Stop(); }

bool ServerLink::Connect(const std::string& host, std::uint16_t port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw); rc != 0) {
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return false;
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  std::string last = "no address";
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      // Small messages, voice later: no waiting for a full segment.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      std::lock_guard lock(mutex_);
      open_ = true;
      return true;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  error =
      "cannot connect to " + host + ":" + service + ": " + last + "; is cvchannel running there?";
  return false;
}

void ServerLink::StartReading(MessageHandler on_message, ClosedHandler on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
}

bool ServerLink::Send(const wire::ClientMessage& message) {
  return SendFrame(wire::Encode(message));
}

bool ServerLink::SendFrame(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(write_mutex_);
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the reader sees the broken connection too
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

ServerLink::Reply ServerLink::Request(const std::function<wire::ClientMessage(std::uint32_t)>& make,
                                      std::chrono::milliseconds timeout) {
  std::uint32_t request = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return {};
    request = next_request_++;
    waiting_[request];
  }
  Reply reply;
  if (!Send(make(request))) {
    reply.outcome = Outcome::kNotConnected;
  } else {
    std::unique_lock lock(mutex_);
    const bool done =
        answered_.wait_for(lock, timeout, [&] { return waiting_[request].has_value() || !open_; });
    if (waiting_[request]) {
      reply.outcome = Outcome::kAnswered;
      reply.result = std::move(*waiting_[request]);
    } else {
      reply.outcome = done ? Outcome::kNotConnected : Outcome::kTimedOut;
    }
  }
  std::lock_guard lock(mutex_);
  waiting_.erase(request);
  return reply;
}

void ServerLink::Stop() {
  // The stop request comes first, so the reader takes the end of its recv for
  // a stop and not for a lost connection.
  reader_.request_stop();
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  MarkClosed();
  std::lock_guard lock(write_mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void ServerLink::MarkClosed() {
  std::lock_guard lock(mutex_);
  open_ = false;
  answered_.notify_all();
}

bool ServerLink::ReadExactly(std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd_, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void ServerLink::ReadLoop(std::stop_token stop) {
  std::string why;
  std::vector<std::uint8_t> body;
  std::optional<wire::Welcome> welcome;  // gathered until its last part
  while (true) {
    std::array<std::uint8_t, wire::kHeaderBytes> header{};
    if (!ReadExactly(header.data(), header.size())) {
      why = "the server closed the connection";
      break;
    }
    std::string error;
    const std::optional<std::size_t> n = wire::BodyLength(header, error);
    if (!n) {
      why = "bad message from the server: " + error;
      break;
    }
    body.resize(*n);
    if (!ReadExactly(body.data(), body.size())) {
      why = "the server closed the connection";
      break;
    }
    std::optional<wire::ServerMessage> message = wire::DecodeServerMessage(body, error);
    if (!message) {
      why = "bad message from the server: " + error;
      break;
    }
    // A welcome in parts goes on as one, once whole.
    if (auto* part = std::get_if<wire::WelcomeMore>(&*message)) {
      if (!welcome) {
        why = "bad message from the server: a welcome part that was not announced";
        break;
      }
      wire::Append(*welcome, std::move(*part), error);
      if (welcome->more) continue;
      message = std::move(*welcome);
      welcome.reset();
    } else if (welcome) {
      why = "bad message from the server: the welcome was cut short";
      break;
    } else if (auto* first = std::get_if<wire::Welcome>(&*message); first && first->more) {
      welcome = std::move(*first);
      continue;
    }
    if (auto* result = std::get_if<wire::Result>(&*message)) {
      std::lock_guard lock(mutex_);
      const auto it = waiting_.find(result->request);
      if (it != waiting_.end()) it->second = std::move(*result);
      answered_.notify_all();  // a Result nobody waits for any more is dropped
      continue;
    }
    on_message_(std::move(*message));
  }
  MarkClosed();
  if (!stop.stop_requested() && on_closed_) on_closed_(why);
}

}  // namespace cv::voicehost
