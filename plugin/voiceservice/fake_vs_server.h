// A scripted voice-service server for tests: it answers every request with
// the script's answer and, when the client then sends "GetFile", with the
// script's file bytes (whatever the answer announced), then closes. It
// counts requests and file transfers. Binds 127.0.0.1; runs on a thread of
// its own, stopped and joined by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv::voiceservice::testing {

// Construct the server, check Ok(), set a script, then connect the client to Port(). The script
// can be changed between connections.
class FakeVsServer {
 public:
  struct Script {
    std::string answer;
    std::string file;   // sent after "GetFile"
    bool silent = false;  // accepts, reads the request and never answers
  };
  // `port` 0 picks a free port.
  explicit FakeVsServer(std::uint16_t port = 0) {
    // SO_REUSEADDR lets a test re-bind a fixed port still in TIME_WAIT from an earlier run.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On bind or listen failure no thread is started: Ok() is false and Port() stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // With port 0 the kernel chose the port, so it is read back here.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // The thread starts last, after `fd_` and `port_` are set, because Run reads `fd_`.
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // Stop is requested before joining, so the 50 ms poll loops in Run and Serve end. The listening
  // socket is closed only after the thread no longer uses it.
  ~FakeVsServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FakeVsServer(const FakeVsServer&) = delete;
  FakeVsServer& operator=(const FakeVsServer&) = delete;

  bool Ok() const { return fd_ >= 0; }
  std::uint16_t Port() const { return port_; }
  void SetScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Transfers() const { return transfers_.load(); }

 private:
  // Polls in 50 ms slices so that a stop request is seen within about 50 ms. A limit of 100 allows
  // two polls, and 5000 allows up to 100.
  static bool Readable(int fd, std::stop_token stop, int limit_ms) {
    for (int waited = 0; waited < limit_ms && !stop.stop_requested(); waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // Connections are served one at a time. A second client waits in the listen backlog until the
  // first is closed.
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!Readable(fd_, stop, 100)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c, stop);
      ::close(c);
    }
  }
  // A single recv of at most 1024 bytes is taken as the whole request.
  void Serve(int c, std::stop_token stop) {
    char buffer[1024];
    if (!Readable(c, stop, 5000)) return;
    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    // The script is copied under the lock, so SetScript during a transfer only affects later
    // connections.
    Script script;
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(buffer, static_cast<std::size_t>(n));
      script = script_;
    }
    // A silent script holds the connection open until stop, so the client's own timeout is what
    // ends the exchange.
    if (script.silent) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    ::send(c, script.answer.data(), script.answer.size(), MSG_NOSIGNAL);
    // Only an answer beginning with "VoiceFileSize:" leads to a file transfer.
    if (script.answer.rfind("VoiceFileSize:", 0) != 0) return;
    if (!Readable(c, stop, 5000)) return;
    const ssize_t m = ::recv(c, buffer, sizeof buffer, 0);
    // The follow-up must arrive as exactly the 7 bytes "GetFile" in one read. Anything else ends
    // the connection without a file.
    if (m != 7 || std::string(buffer, 7) != "GetFile") return;
    // The transfer is counted before any byte is sent, so a client that drops mid-file still
    // counts as one.
    ++transfers_;
    std::size_t sent = 0;
    // send may write only part of the buffer, so the loop resumes from `sent` until the whole file
    // is out or send fails.
    while (sent < script.file.size()) {
      const ssize_t k = ::send(c, script.file.data() + sent, script.file.size() - sent, MSG_NOSIGNAL);
      if (k <= 0) break;
      sent += static_cast<std::size_t>(k);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> requests_;
  std::atomic<int> transfers_{0};
  std::jthread thread_;
};

}  // namespace cv::voiceservice::testing
