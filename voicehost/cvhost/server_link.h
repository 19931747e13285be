// cvhost's TCP connection to cvchannel: sends from any thread, reads on a
// thread of its own, and matches the server's Results to the requests that
// wait for them.
//
// Reader thread: reads one message at a time, in order. Results go to their
// waiting request; every other message goes to the message callback, a
// welcome sent in several parts as one whole Welcome. As the
// server sends a request's effects (a Moved, a Variables) before its Result,
// a request returns only after its effects have been through the callback.
//
// The socket is Asio's, used blocking: the reader blocks in its read, a
// sender in its write (one at a time).
//
// Stop order: Stop shuts the socket down, which ends the reader's read; the
// reader is joined; waiting requests return kNotConnected; the socket is
// closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "voicehost/protocol/wire.h"

namespace cv::voicehost {

class ServerLink {
 public:
  // Called on the reader thread, one message at a time.
  using MessageHandler = std::function<void(wire::ServerMessage&&)>;
  // Called once on the reader thread when the connection ends without Stop:
  // the server closed it, it failed, or the server broke the protocol.
  using ClosedHandler = std::function<void(const std::string& why)>;

  ServerLink();
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Resolves and connects; false with `error` set when it cannot.
  bool Connect(const std::string& host, std::uint16_t port, std::string& error);
  // Starts the reader thread.
  void StartReading(MessageHandler on_message, ClosedHandler on_closed);
  // Sends one message whole; false when the connection is gone.
  bool Send(const wire::ClientMessage& message);
  // Sends one frame already encoded (a voice block's, from a buffer its
  // sender keeps); false when the connection is gone.
  bool SendFrame(std::span<const std::uint8_t> frame);

  enum class Outcome { kAnswered, kTimedOut, kNotConnected };
  struct Reply {
    Outcome outcome = Outcome::kNotConnected;
    wire::Result result;
  };
  // Sends the request that `make` builds around a fresh request number and
  // waits for its Result. Any thread but the reader's.
  Reply Request(const std::function<wire::ClientMessage(std::uint32_t request)>& make,
                std::chrono::milliseconds timeout);

  void Stop();

 private:
  void ReadLoop(std::stop_token stop);
  bool ReadExactly(std::uint8_t* data, std::size_t size);
  void MarkClosed();

  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::mutex write_mutex_;  // one message on the wire at a time; guards closing

  std::mutex mutex_;
  std::condition_variable answered_;
  bool open_ = false;
  std::uint32_t next_request_ = 1;
  std::map<std::uint32_t, std::optional<wire::Result>> waiting_;

  MessageHandler on_message_;
  ClosedHandler on_closed_;
  std::jthread reader_;
};

}  // namespace cv::voicehost
