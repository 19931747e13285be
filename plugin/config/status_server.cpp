#include "plugin/config/status_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// GCC 12 reports a false "maybe uninitialized" inside <regex>, which the
// library's header includes; it is the standard library's code, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <httplib.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace cv::config {
namespace {

constexpr const char* kSource = "Thread_CV_StatusServer";
using Clock = std::chrono::steady_clock;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`. False when the deadline passes,
// when `stop_fd` fires, or on an error.
bool WaitReady(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    if (fds[1].revents != 0) return false;
    return (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

enum class RequestState { Incomplete, Complete, TooLong };

// Whether `bytes` hold a whole request: the header block up to its empty
// line and, when announced, a body of Content-Length bytes.
RequestState Examine(std::string_view bytes) {
  if (bytes.size() > StatusServer::kMaxRequestBytes) return RequestState::TooLong;
  std::size_t end = bytes.find("\r\n\r\n");
  std::size_t head = end == std::string_view::npos ? end : end + 4;
  if (head == std::string_view::npos) {
    end = bytes.find("\n\n");
    head = end == std::string_view::npos ? end : end + 2;
  }
  if (head == std::string_view::npos) return RequestState::Incomplete;

  std::size_t body = 0;
  std::string_view block = bytes.substr(0, head);
  for (std::size_t line = block.find('\n'); line != std::string_view::npos;
       line = block.find('\n', line + 1)) {
    constexpr std::string_view kName = "content-length:";
    std::string_view rest = block.substr(line + 1);
    if (rest.size() < kName.size()) break;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i) {
      char c = rest[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kName[i];
    }
    if (!match) continue;
    std::size_t i = kName.size();
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      body = body * 10 + static_cast<std::size_t>(rest[i] - '0');
      if (body > StatusServer::kMaxRequestBytes) return RequestState::TooLong;
    }
    break;
  }
  if (head + body > StatusServer::kMaxRequestBytes) return RequestState::TooLong;
  return bytes.size() >= head + body ? RequestState::Complete : RequestState::Incomplete;
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  int rc = peer ? ::getpeername(fd, any, &length) : ::getsockname(fd, any, &length);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// The connection as httplib sees it: the request, already read whole, is
// read back from memory; the answer goes to the socket, each write cut
// short by the deadline or by Stop(), never raising SIGPIPE.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string request, int stop_fd, Clock::time_point deadline)
      : fd_(fd), request_(std::move(request)), stop_fd_(stop_fd), deadline_(deadline) {}

  bool is_readable() const override { return offset_ < request_.size(); }
  bool is_writable() const override { return WaitReady(fd_, POLLOUT, stop_fd_, deadline_); }

  ssize_t read(char* ptr, std::size_t size) override {
    std::size_t n = std::min(size, request_.size() - offset_);
    std::memcpy(ptr, request_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      if (!WaitReady(fd_, POLLOUT, stop_fd_, deadline_)) return -1;
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return -1;
      }
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string request_;
  std::size_t offset_ = 0;
  int stop_fd_;
  Clock::time_point deadline_;
};

// Connections are served on the accepting thread itself: one at a time.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// httplib's server sets SIGPIPE to "ignore" for the whole process when it is
// built. The plugin lives inside the voice host's process, whose signal
// handling is not ours to change, and our writes never raise SIGPIPE anyway
// (MSG_NOSIGNAL), so the host's setting is put back once the server exists.
struct SigpipeKeeper {
  SigpipeKeeper() { ::sigaction(SIGPIPE, nullptr, &saved); }
  void Restore() const { ::sigaction(SIGPIPE, &saved, nullptr); }
  struct sigaction saved {};
};

}  // namespace

class StatusServer::Impl final : private SigpipeKeeper, public httplib::Server {
 public:
  Impl(CLog& log, const std::function<std::string()>& build_page, std::chrono::milliseconds timeout)
      : log_(log), build_page_(build_page), timeout_(timeout), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    Restore();
    new_task_queue = [] { return new InlineQueue; };
    // SO_REUSEADDR lets the page come back at once after a restart, but no
    // SO_REUSEPORT: a second station on the same port must fail to bind
    // rather than share the connections with the first.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Every request gets the page, whole and plain. httplib would compress
    // a text body for Accept-Encoding and cut it for Range, so the body it
    // works on carries a type it leaves alone; the answer itself is set
    // after httplib's processing, for the requests it parsed as for those it
    // refused with an error status, with our header fields and no others.
    set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "application/octet-stream");
      return HandlerResponse::Handled;
    });
    set_error_handler(HandlerWithResponse(
        [](const httplib::Request&, httplib::Response&) { return HandlerResponse::Handled; }));
    set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.body = page_;
      res.headers.clear();
      res.headers.emplace("Server", "Quillmark Cirrovox HTTP plugin");
      res.headers.emplace("Content-Length", std::to_string(page_.size()));
      res.headers.emplace("Content-Type", "text/html; charset=utf-8");  // names are UTF-8
      res.headers.emplace("Connection", "close");
    });
  }

  bool Ready() const { return stop_fd_.Get() >= 0; }

  std::atomic<bool> listen_ended{false};  // set by the server thread when its loop is over

  // Ends the accept loop and cuts short the connection being served.
  void RequestStop() {
    std::uint64_t one = 1;
    ssize_t rc = ::write(stop_fd_.Get(), &one, sizeof one);
    (void)rc;
    stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    UniqueFd connection(sock);
    bool answered = Guarded(log_, kSource, false, [&] { return Serve(sock); });
    ::shutdown(sock, SHUT_RDWR);
    return answered;
  }

  bool Serve(int fd) {
    std::string request;
    if (!ReadRequest(fd, request)) return false;
    page_ = build_page_();
    RequestStream stream(fd, std::move(request), stop_fd_.Get(), Clock::now() + timeout_);
    bool closed = false;
    bool ok = process_request(stream, true, closed, [](httplib::Request&) {});
    page_.clear();
    return ok;
  }

  // Reads one request whole. False, and no answer, for a connection that
  // sends nothing, stays incomplete past the time-out, or goes beyond the limit.
  bool ReadRequest(int fd, std::string& request) {
    Clock::time_point deadline = Clock::now() + timeout_;
    char buffer[kMaxRequestBytes + 1];
    for (;;) {
      switch (Examine(request)) {
        case RequestState::Complete: return true;
        case RequestState::TooLong:
          log_.Writef(2, kSource, "? Request of more than %zu bytes refused", kMaxRequestBytes);
          return false;
        case RequestState::Incomplete: break;
      }
      if (!WaitReady(fd, POLLIN, stop_fd_.Get(), deadline)) return false;
      ssize_t n = ::recv(fd, buffer, sizeof buffer - request.size(), MSG_DONTWAIT);
      if (n == 0) return !request.empty();  // the client ended its request by closing its side
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }

  CLog& log_;
  const std::function<std::string()>& build_page_;
  std::chrono::milliseconds timeout_;
  UniqueFd stop_fd_;
  std::string page_;  // the page of the connection being answered (server thread only)
};

StatusServer::StatusServer(CLog& log, std::function<std::string()> build_page)
    : log_(log), build_page_(std::move(build_page)) {}

StatusServer::~StatusServer() { Stop(); }

bool StatusServer::Start(const std::string& bind_address, std::uint16_t port) {
  if (impl_) return false;
  auto impl = std::make_unique<Impl>(log_, build_page_, request_timeout_);
  if (!impl->Ready()) {
    log_.Writef(0, kSource, "! Can not initialize (stop event): %s", std::strerror(errno));
    return false;
  }
  int bound = -1;
  if (port == 0) {
    bound = impl->bind_to_any_port(bind_address);
  } else if (impl->bind_to_port(bind_address, port)) {
    bound = port;
  }
  if (bound <= 0) {
    log_.Writef(0, kSource, "! Can not initialize (bind) %s:%u", bind_address.c_str(),
                static_cast<unsigned>(port));
    return false;
  }
  impl_ = std::move(impl);
  port_ = static_cast<std::uint16_t>(bound);
  log_.Writef(0, kSource, "Thread TCP Status Server is started on %d TCP port", bound);

  Impl* server = impl_.get();
  thread_ = std::jthread([this, server] {
    Guarded(log_, kSource, [&] { server->listen_after_bind(); });
    log_.Write(kSource, "Thread HTTP CV local user status is terminated", 0);
    server->listen_ended = true;
  });
  // httplib's stop() only acts once its accept loop runs; wait for that
  // here so that a Stop() right after Start() cannot be missed.
  while (!server->is_running() && !server->listen_ended.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void StatusServer::Stop() {
  if (!impl_) return;
  impl_->RequestStop();
  if (thread_.joinable()) thread_.join();
  impl_.reset();
  port_ = 0;
}

}  // namespace cv::config
