/*
 * Holds one blocking TCP connection to the server and splits its traffic between caller threads
 * and one reader thread. Connect must succeed first, then StartReading; after that Send, SendFrame
 * and Request may run on any other thread, with write_mutex_ keeping each frame whole on the wire.
 * Request reserves a number in waiting_, and the reader fills that slot when the matching Result
 * arrives and wakes the waiter through answered_; every other decoded message goes to the message
 * handler. Stop, which the destructor also runs, shuts the socket, joins the reader and marks the
 * link closed so that waiting requests give up.
 */
#include "voicehost/cvhost/server_link.h"

#include <array>
#include <asio.hpp>
#include <vector>

namespace cv::voicehost {

// The io_context is never run: it only backs the resolver and the blocking socket calls, which all
// complete on the calling thread.
struct ServerLink::Socket {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
};

ServerLink::ServerLink() : socket_(std::make_unique<Socket>()) {}

ServerLink::~ServerLink() { Stop(); }

bool ServerLink::Connect(const std::string& host, std::uint16_t port, std::string& error) {
  const std::string service = std::to_string(port);
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(socket_->io);
  const asio::ip::tcp::resolver::results_type endpoints =
      resolver.resolve(host, service, asio::ip::resolver_base::numeric_service, ec);
  if (ec) {
    error = "cannot resolve " + host + ": " + ec.message();
    return false;
  }
  // asio::connect tries each resolved endpoint in turn and keeps the first that accepts; on
  // failure ec holds the last endpoint's error.
  asio::connect(socket_->socket, endpoints, ec);
  if (ec) {
    error = "cannot connect to " + host + ":" + service + ": " + ec.message() +
            "; is cvchannel running there?";
    return false;
  }
  // Small messages, voice later: no waiting for a full segment.
  socket_->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // open_ is set under mutex_ because Request reads it there; until this point Request returns
  // kNotConnected without sending anything.
  std::lock_guard lock(mutex_);
  open_ = true;
  return true;
}

// Call once, after a successful Connect: the handlers are stored before the thread starts, and
// from then on only the reader thread calls them.
void ServerLink::StartReading(MessageHandler on_message, ClosedHandler on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
}

bool ServerLink::Send(const wire::ClientMessage& message) {
  return SendFrame(wire::Encode(message));
}

bool ServerLink::SendFrame(std::span<const std::uint8_t> bytes) {
  // The lock keeps two senders' frames from interleaving on the stream and orders a send against
  // Stop's close, which takes the same lock.
  std::lock_guard lock(write_mutex_);
  if (!socket_->socket.is_open()) return false;
  asio::error_code ec;
  // asio::write returns only once every byte is written or the connection has failed.
  asio::write(socket_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;  // the reader sees a broken connection too
}

ServerLink::Reply ServerLink::Request(const std::function<wire::ClientMessage(std::uint32_t)>& make,
                                      std::chrono::milliseconds timeout) {
  std::uint32_t request = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return {};
    // Numbers count up from 1 and wrap after 4294967295; the empty slot is made before sending, so
    // a Result that arrives before the wait begins still has a place to land.
    request = next_request_++;
    waiting_[request];
  }
  Reply reply;
  if (!Send(make(request))) {
    reply.outcome = Outcome::kNotConnected;
  } else {
    std::unique_lock lock(mutex_);
    const bool done =
        answered_.wait_for(lock, timeout, [&] { return waiting_[request].has_value() || !open_; });
    if (waiting_[request]) {
      reply.outcome = Outcome::kAnswered;
      reply.result = std::move(*waiting_[request]);
    } else {
      reply.outcome = done ? Outcome::kNotConnected : Outcome::kTimedOut;
    }
  }
  std::lock_guard lock(mutex_);
  // The slot is erased on every path, so a Result that comes after a timeout finds no entry and
  // the reader drops it.
  waiting_.erase(request);
  return reply;
}

void ServerLink::Stop() {
  // The stop request comes first, so the reader takes the end of its read
  // for a stop and not for a lost connection.
  reader_.request_stop();
  asio::error_code ignored;
  if (socket_->socket.is_open())
    socket_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // The shutdown makes the reader's blocked read fail, its loop ends, and because a stop was
  // requested it skips on_closed_; joinable guards a second Stop, as from the destructor.
  if (reader_.joinable()) reader_.join();
  // Only after the join, so the reader can no longer fill a slot; any Request still waiting wakes
  // and returns kNotConnected.
  MarkClosed();
  std::lock_guard lock(write_mutex_);
  // Closing under write_mutex_ keeps a sender from being between its is_open check and its write
  // when the socket goes.
  if (socket_->socket.is_open()) socket_->socket.close(ignored);
}

void ServerLink::MarkClosed() {
  std::lock_guard lock(mutex_);
  open_ = false;
  // Every waiter wakes; each rechecks its own slot and open_.
  answered_.notify_all();
}

bool ServerLink::ReadExactly(std::uint8_t* data, std::size_t size) {
  asio::error_code ec;
  // asio::read keeps reading until the buffer is full, so it returns early only on an error or the
  // end of the stream, both reported in ec.
  asio::read(socket_->socket, asio::buffer(data, size), ec);
  return !ec;
}

void ServerLink::ReadLoop(std::stop_token stop) {
  std::string why;
  // Reused across messages and resized to each body, so steady traffic does not reallocate.
  std::vector<std::uint8_t> body;
  std::optional<wire::Welcome> welcome;  // gathered until its last part
  while (true) {
    std::array<std::uint8_t, wire::kHeaderBytes> header{};
    if (!ReadExactly(header.data(), header.size())) {
      why = "the server closed the connection";
      break;
    }
    std::string error;
    // A header that cannot be read as a length ends the connection, since the bytes after it can
    // no longer be split into messages.
    const std::optional<std::size_t> n = wire::BodyLength(header, error);
    if (!n) {
      why = "bad message from the server: " + error;
      break;
    }
    body.resize(*n);
    if (!ReadExactly(body.data(), body.size())) {
      why = "the server closed the connection";
      break;
    }
    std::optional<wire::ServerMessage> message = wire::DecodeServerMessage(body, error);
    if (!message) {
      why = "bad message from the server: " + error;
      break;
    }
    // A welcome in parts goes on as one, once whole.
    if (auto* part = std::get_if<wire::WelcomeMore>(&*message)) {
      // A WelcomeMore with no welcome being gathered is a protocol error; otherwise Append merges
      // the part, and only when the merged welcome's more flag is clear does it go on as one
      // Welcome.
      if (!welcome) {
        why = "bad message from the server: a welcome part that was not announced";
        break;
      }
      wire::Append(*welcome, std::move(*part), error);
      if (welcome->more) continue;
      message = std::move(*welcome);
      welcome.reset();
    } else if (welcome) {
      why = "bad message from the server: the welcome was cut short";
      break;
    } else if (auto* first = std::get_if<wire::Welcome>(&*message); first && first->more) {
      welcome = std::move(*first);
      continue;
    }
    // Results go only to their waiting slot and never reach on_message_.
    if (auto* result = std::get_if<wire::Result>(&*message)) {
      std::lock_guard lock(mutex_);
      const auto it = waiting_.find(result->request);
      if (it != waiting_.end()) it->second = std::move(*result);
      answered_.notify_all();  // a Result nobody waits for any more is dropped
      continue;
    }
    on_message_(std::move(*message));
  }
  // The link is marked closed before on_closed_ runs, so a Request made from that handler returns
  // at once instead of waiting out its timeout.
  MarkClosed();
  if (!stop.stop_requested() && on_closed_) on_closed_(why);
}

}  // namespace cv::voicehost
