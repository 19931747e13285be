#include "voiced/admin_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/net/http_server.h"

namespace cv::voiced {
namespace {
constexpr const char* kSource = "HTTPServer";
constexpr std::size_t kMaxRequest = 1491;
using Clock = net::HttpClock;

// Set by the queue for the connection it hands on: when it was accepted, and
// whether it is beyond the limit (then served at once on the accepting thread).
thread_local Clock::time_point t_accepted;
thread_local bool t_beyond_limit = false;
// The answer of the request being served on this thread.
thread_local std::optional<Page> t_page;

}  // namespace

class AdminServer::Impl final : public httplib::Server {
 public:
  Impl(AdminServer& owner)
      : owner_(owner), context_{owner.store_, owner.airfields_, owner.log_, owner.options_.version},
        stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    new_task_queue = [this] { return new Queue(*this); };
    net::ReuseAddressOnly(*this);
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
  std::string ListenAddress() const { return net::SocketAddress(svr_sock_.load(), false, nullptr); }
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
    if (log.Enabled(5)) log.Writef(5, kSource, "Accept client : %s", net::SocketAddress(sock, true, nullptr).c_str());
    net::BufferedRequestStream stream(sock, std::move(request), stop_fd_, deadline);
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
      if (!net::WaitReady(sock, POLLIN, stop_fd_, deadline)) {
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
  const int bound = net::BindServer(*impl, options_.bind_address, options_.port);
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
  net::WaitUntilListening(*server, server->listen_ended);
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
