#include "plugin/config/status_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/net/http_server.h"

namespace cv::config {
namespace {

constexpr const char* kSource = "Thread_CV_StatusServer";
using Clock = net::HttpClock;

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
    // The page comes back at once after a restart; a second station on the
    // same port fails to bind rather than share the first one's connections.
    net::ReuseAddressOnly(*this);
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
    net::BufferedRequestStream stream(fd, std::move(request), stop_fd_.Get(), Clock::now() + timeout_);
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
      if (!net::WaitReady(fd, POLLIN, stop_fd_.Get(), deadline)) return false;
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
  const int bound = net::BindServer(*impl, bind_address, port);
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
  net::WaitUntilListening(*server, server->listen_ended);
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
