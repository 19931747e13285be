// The desk's UDP link to the plugin: one socket bound to the desk's port
// (10604) on all addresses. Frames to the plugin leave from it, so the
// plugin's answers (sent back to whoever announced itself with "SET_ARATC")
// come to the same socket; `Thread_UDPServer` takes them off it and hands
// every datagram of 11 to 119 bytes with a known keyword to the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace cv::desk {

// The keywords the desk answers to; anything else is dropped.
bool IsDeskKeyword(std::string_view frame);

class DeskLink {
 public:
  // Called on the receive thread with each accepted frame.
  using Handler = std::function<void(const std::string& frame)>;

  DeskLink();
  ~DeskLink();  // stops and joins the receive thread
  DeskLink(const DeskLink&) = delete;
  DeskLink& operator=(const DeskLink&) = delete;

  // Binds `listen_port` on all addresses and starts the receive thread. On
  // failure returns false with `error` set to the message the user sees.
  bool Start(std::uint16_t listen_port, std::uint16_t plugin_port, Handler handler, std::string* error);
  void Stop();
  bool Running() const { return running_.load(); }
  // The bound port (the one asked for, or the system's choice for 0).
  std::uint16_t Port() const;

  // Sends one frame to the plugin (127.0.0.1, plugin port); false on failure.
  bool Send(std::string_view frame);
  // Sends one frame to another address (the instructor's "SET_EFFEC").
  bool SendTo(const std::string& ipv4, std::uint16_t port, std::string_view frame);
  std::uint64_t Received() const { return received_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  void Thread_UDPServer(std::stop_token stop);

  int fd_ = -1;
  std::uint16_t plugin_port_ = 0;
  Handler handler_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> received_{0}, dropped_{0};
  std::jthread thread_;
};

}  // namespace cv::desk
