// cvvoiced's network side: the TCP voice requests, the UDP METAR exchange and
// the address announcement to the plugin of this machine, all on one small
// pool of threads running Asio. A request never holds a thread while it
// waits: every wait is an asynchronous operation with a time-out, and a
// request that runs out of time is ended by closing its socket.
//
// Threads: `workers` pool threads, started by Start and joined by Stop (or
// the destructor). The store is shared with whoever else holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/log/log.h"
#include "voiced/store.h"

namespace cv::voiced {

struct ServerOptions {
  std::string bind_address = "0.0.0.0";  // the voice port is for other machines
  std::uint16_t port = 10600;            // TCP and UDP; 0 picks a free port each (tests)
  std::uint16_t announce_port = 10602;   // the plugin of this machine, on 127.0.0.1
  std::string public_address;            // announced every `announce_every`; empty: no announcement
  std::chrono::milliseconds announce_every{5000};
  std::chrono::milliseconds receive_timeout{5000};   // for the request, then for the answer to a file announcement
  std::chrono::milliseconds request_limit{120000};   // the longest a request may run, a file sent included
  int workers = 4;
  int max_requests = 500;  // requests in progress; further connections are closed at once
  std::size_t max_file_bytes = std::size_t{64} << 20;
};

class VoiceServer {
 public:
  VoiceServer(ServiceStore& store, CLog& log, ServerOptions options);
  ~VoiceServer();  // Stop()
  VoiceServer(const VoiceServer&) = delete;
  VoiceServer& operator=(const VoiceServer&) = delete;

  // Binds the TCP and UDP ports and starts the pool. False, with `error`
  // set and nothing left running, when a port cannot be bound.
  bool Start(std::string* error);
  // Closes every socket and joins every thread. Requests in progress end.
  void Stop();

  std::uint16_t TcpPort() const;
  std::uint16_t UdpPort() const;
  // Requests received (TCP and UDP), as the window shows them.
  std::uint32_t Requests() const;
  // TCP requests in progress now.
  int InProgress() const;

  struct Impl;

 private:
  std::atomic<std::uint32_t> requests_{0};
  std::atomic<int> in_progress_{0};
  std::uint16_t tcp_port_ = 0, udp_port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::voiced
