// The local status page server ("Thread_CV_StatusServer").
//
// One thread accepts one connection at a time. Every complete request, for
// any method and any path, is answered with status 200 and the page that
// `build_page` returns at that moment, under exactly the header fields
// Server, Content-Length, Content-Type and Connection, and the connection is
// closed. A request longer than kMaxRequestBytes, or one that is not complete
// within the request time-out (a connection that sends nothing), is closed
// without an answer. Stop() never waits on a client: reads and writes are cut
// short by it.
//
// The page shows where the local user is, so callers bind 127.0.0.1 unless
// the user opens it wider.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/log/log.h"

namespace cv::config {

class StatusServer {
 public:
  static constexpr std::size_t kMaxRequestBytes = 1022;
  static constexpr std::chrono::milliseconds kDefaultRequestTimeout{2000};

  // `build_page` is called on the server's thread, once per answered request.
  StatusServer(CLog& log, std::function<std::string()> build_page);
  ~StatusServer();  // Stop()
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // How long a connection may take to deliver its request; set before Start.
  void SetRequestTimeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

  // Binds `bind_address`:`port` (port 0: any free port) and starts serving.
  // Logs and returns false when the port cannot be had, or when already started.
  bool Start(const std::string& bind_address, std::uint16_t port);
  // The bound port (0 while not serving).
  std::uint16_t Port() const { return port_; }
  // Stops serving and joins the thread; cuts short a connection in progress.
  void Stop();

  class Impl;

 private:
  CLog& log_;
  std::function<std::string()> build_page_;
  std::chrono::milliseconds request_timeout_ = kDefaultRequestTimeout;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::jthread thread_;
};

}  // namespace cv::config
