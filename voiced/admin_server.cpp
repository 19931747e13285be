#include "voiced/admin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "voiced/http.h"

namespace cv::voiced {
namespace {
constexpr const char* kSource = "HTTPServer";
constexpr std::size_t kMaxRequest = 1491;
using Clock = std::chrono::steady_clock;

// Set by the queue for the connection it hands on: when it was accepted, and
// whether it is beyond the limit (then served at once on the accepting thread).
thread_local Clock::time_point t_accepted;
thread_local bool t_beyond_limit = false;
// The answer of the request being served on this thread.
thread_local std::optional<Page> t_page;

// Waits until `fd` is ready for `events`; false when the deadline passes,
// the stop event fires or the socket fails.
bool WaitReady(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return false;
    return (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

std::string PeerAddress(int fd, bool peer, int* port) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, any, &length) : ::getsockname(fd, any, &length)) != 0 || address.sin_family != AF_INET) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  if (port) *port = ntohs(address.sin_port);
  return text;
}

// The connection as httplib sees it: the request, read whole beforehand,
// comes from memory; the answer goes to the socket within the deadline.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string request, int stop_fd, Clock::time_point deadline)
      : fd_(fd), request_(std::move(request)), stop_fd_(stop_fd), deadline_(deadline) {}

  bool is_readable() const override { return offset_ < request_.size(); }
  bool is_writable() const override { return WaitReady(fd_, POLLOUT, stop_fd_, deadline_); }
  ssize_t read(char* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, request_.size() - offset_);
    std::memcpy(ptr, request_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      if (!WaitReady(fd_, POLLOUT, stop_fd_, deadline_)) return -1;
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = PeerAddress(fd_, true, &port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip = PeerAddress(fd_, false, &port); }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string request_;
  std::size_t offset_ = 0;
  int stop_fd_;
  Clock::time_point deadline_;
};
}  // namespace

class AdminServer::Impl final : public httplib::Server {
 public:
  Impl(AdminServer& owner)
      : owner_(owner), context_{owner.store_, owner.airfields_, owner.log_, owner.options_.version},
        stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    new_task_queue = [this] { return new Queue(*this); };
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Every answer is one of our pages, whole: httplib would compress a text
    // body for Accept-Encoding and cut it for Range, so the body it works on
    // carries a type it leaves alone, and the page and its header fields are
    // set after its processing, for the requests it parsed as for those it
    // refused.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      t_page = Answer(context_, req.method, req.target);
      res.set_content(t_page->body, "application/octet-stream");
      return HandlerResponse::Handled;
    });
    set_error_handler(HandlerWithResponse(
        [](const httplib::Request&, httplib::Response&) { return HandlerResponse::Handled; }));
    set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      if (!t_page) t_page = Answer(context_, "", "");  // refused by httplib: the 404 page
      res.status = t_page->status;
      res.body = std::move(t_page->body);
      t_page.reset();
      res.headers.clear();
      res.headers.emplace("Server", "Cirrovox Voice Service Server");
      res.headers.emplace("Content-Type", "text/html");
      res.headers.emplace("Content-Length", std::to_string(res.body.size()));
      res.headers.emplace("Connection", "close");
    });
  }
  ~Impl() override {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  bool Ready() const { return stop_fd_ >= 0; }
  std::string ListenAddress() const { return PeerAddress(svr_sock_.load(), false, nullptr); }
  // httplib listens with a backlog of 5: a burst of clients would wait for
  // their connection's retries. Listening again widens it.
  bool WidenBacklog() { return ::listen(svr_sock_.load(), SOMAXCONN) == 0; }

  void RequestStop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t rc = ::write(stop_fd_, &one, sizeof one);
    stop();
  }

  std::atomic<bool> listen_ended{false};

 private:
  // httplib's fixed pool behind the count of connections in progress.
  class Queue final : public httplib::TaskQueue {
   public:
    explicit Queue(Impl& server)
        : server_(server), pool_(static_cast<std::size_t>(std::max(1, server.owner_.options_.workers))) {}
    void enqueue(std::function<void()> fn) override {
      AdminServer& owner = server_.owner_;
      owner.requests_.fetch_add(1);
      if (owner.in_progress_.load() >= owner.options_.max_requests) {
        t_beyond_limit = true;
        fn();
        t_beyond_limit = false;
        return;
      }
      owner.in_progress_.fetch_add(1);
      pool_.enqueue([&owner, fn = std::move(fn), accepted = Clock::now()] {
        t_accepted = accepted;
        fn();
        owner.in_progress_.fetch_sub(1);
      });
    }
    void shutdown() override { pool_.shutdown(); }

   private:
    Impl& server_;
    httplib::ThreadPool pool_;
  };

  bool process_and_close_socket(socket_t sock) override {
    if (t_beyond_limit) {
      Refuse(sock);
    } else {
      Serve(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // Beyond the limit: the 509 page, without waiting (it fits any socket buffer).
  void Refuse(int sock) {
    owner_.log_.Write(kSource, " ! Limit of number of HTTP request is exceeded", 1);
    char drain[kMaxRequest + 1];
    [[maybe_unused]] const ssize_t got = ::recv(sock, drain, sizeof drain, MSG_DONTWAIT);
    const Page page = LimitPage(owner_.options_.version);
    const std::string answer = "HTTP/1.1 509 Bandwidth Limit Exceeded\r\nServer: Cirrovox Voice Service Server\r\n"
                               "Content-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n" + page.body;
    [[maybe_unused]] const ssize_t sent = ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void Serve(int sock) {
    CLog& log = owner_.log_;
    const Clock::time_point deadline = t_accepted + owner_.options_.request_timeout;
    log.Writef(5, kSource, "Received (request #%d/%d)", owner_.in_progress_.load(), owner_.options_.max_requests);
    std::string request;
    if (!ReadRequest(sock, deadline, request)) return;
    if (log.Enabled(5)) log.Writef(5, kSource, "Accept client : %s", PeerAddress(sock, true, nullptr).c_str());
    RequestStream stream(sock, std::move(request), stop_fd_, deadline);
    bool closed = false;
    process_request(stream, true, closed, [](httplib::Request&) {});
    t_page.reset();
  }

  // The request's header block, read before the deadline. False, and no
  // answer, for a client that sends nothing in time, closes first, or sends
  // more than 1491 bytes.
  bool ReadRequest(int sock, Clock::time_point deadline, std::string& request) const {
    char buffer[kMaxRequest + 1];
    for (;;) {
      if (!WaitReady(sock, POLLIN, stop_fd_, deadline)) {
        owner_.log_.Write(kSource, "? Request incomplete in time: connection closed", 3);
        return false;
      }
      const ssize_t n = ::recv(sock, buffer, sizeof buffer - request.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
      if (request.size() > kMaxRequest) {
        owner_.log_.Write(kSource, "? Request longer than 1491 bytes: connection closed", 2);
        return false;
      }
      if (request.find("\r\n\r\n") != std::string::npos || request.find("\n\n") != std::string::npos) return true;
    }
  }

  AdminServer& owner_;
  const AdminContext context_;
  int stop_fd_;
};

AdminServer::AdminServer(ServiceStore& store, CLog& log, std::vector<Airfield> airfields, AdminOptions options)
    : store_(store), log_(log), airfields_(std::move(airfields)), options_(std::move(options)) {}

AdminServer::~AdminServer() { Stop(); }

bool AdminServer::Start(std::string* error) {
  if (impl_) return false;
  auto impl = std::make_unique<Impl>(*this);
  const auto fail = [&](const std::string& why) {
    log_.Writef(0, kSource, "%s", why.c_str());
    if (error) *error = why;
    return false;
  };
  if (!impl->Ready()) return fail(std::string("! Can not initialize (stop event): ") + std::strerror(errno));
  int bound = -1;
  if (options_.port == 0) {
    bound = impl->bind_to_any_port(options_.bind_address);
  } else if (impl->bind_to_port(options_.bind_address, options_.port)) {
    bound = options_.port;
  }
  if (bound <= 0) {
    return fail("! Can not initialize (bind) " + options_.bind_address + ":" + std::to_string(options_.port));
  }
  if (!impl->WidenBacklog()) return fail(std::string("! Can not initialize. (listen) ") + std::strerror(errno));
  impl_ = std::move(impl);
  port_ = static_cast<std::uint16_t>(bound);
  log_.Writef(0, kSource, "Thread HTTP Server is started on %d TCP port", bound);
  Impl* server = impl_.get();
  thread_ = std::thread([this, server] {
    server->listen_after_bind();
    log_.Write(kSource, "Thread HTTP Server is terminated", 1);
    server->listen_ended = true;
  });
  // httplib's stop() only acts once its accepting loop runs.
  while (!server->is_running() && !server->listen_ended.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void AdminServer::Stop() {
  if (!impl_) return;
  impl_->RequestStop();
  if (thread_.joinable()) thread_.join();
  impl_.reset();
}

std::string AdminServer::ListenAddress() const { return impl_ ? impl_->ListenAddress() : std::string(); }

}  // namespace cv::voiced
