// cvvoiced's administration pages over HTTP (cpp-httplib).
//
// It listens on 127.0.0.1 unless told otherwise: the pages change the store
// through GET requests and ask for no login. Connections are served by a
// fixed pool of threads; each request has `request_timeout` from its accept
// to read its request (at most 1491 bytes, in as many receives as it takes)
// and to write its answer, and ends when that runs out. At most
// `max_requests` connections are in progress (queued or served): a
// connection beyond them is answered the 509 page on the accepting thread,
// without waiting for anybody, and closed.
//
// Threads: the accepting thread and `workers` pool threads, started by Start
// and joined by Stop (or the destructor).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "voiced/admin.h"
#include "voiced/store.h"

namespace cv::voiced {

struct AdminOptions {
  std::string bind_address = "127.0.0.1";  // HTTP_ADDRESS opens the pages wider
  std::uint16_t port = 10680;              // 0 picks a free port (tests)
  int workers = 8;
  int max_requests = 500;
  std::chrono::milliseconds request_timeout{2000};
  std::string version;  // shown on every page
};

class AdminServer {
 public:
  AdminServer(ServiceStore& store, CLog& log, std::vector<Airfield> airfields, AdminOptions options);
  ~AdminServer();  // Stop()
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds the port and starts the threads. False, with `error` set and
  // nothing left running, when the port cannot be bound.
  bool Start(std::string* error);
  // Ends the accepting loop, cuts short the requests in progress and joins
  // every thread.
  void Stop();

  std::uint16_t Port() const { return port_; }
  // The address the pages listen on, as bound ("127.0.0.1" by default).
  std::string ListenAddress() const;
  // Connections accepted, as the window counts them.
  std::uint32_t Requests() const { return requests_.load(); }
  // Connections in progress now (queued or served).
  int InProgress() const { return in_progress_.load(); }
  const std::vector<Airfield>& Airfields() const { return airfields_; }

  class Impl;

 private:
  ServiceStore& store_;
  CLog& log_;
  const std::vector<Airfield> airfields_;
  const AdminOptions options_;
  std::atomic<std::uint32_t> requests_{0};
  std::atomic<int> in_progress_{0};
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;  // the accepting loop
};

}  // namespace cv::voiced
