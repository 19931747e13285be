/*
 * Serves the voice protocol over TCP and UDP on one asio io_context run by a pool of worker
 * threads. Each accepted connection becomes a Session, kept alive only by the shared pointers its
 * pending handlers hold, and runs on its own strand. The UDP socket, its receive loop and the
 * address announcement share another strand, so the one datagram buffer and sender endpoint are
 * never used by two threads at once. The request counters live in VoiceServer and Impl only refers
 * to them. Start() binds and launches the threads; Stop() stops the loop, joins the threads and
 * destroys Impl.
 */
#include "voiced/server.h"

#include <array>
#include <asio.hpp>
#include <fstream>
#include <thread>
#include <vector>

#include "voiced/protocol.h"

namespace cv::voiced {
namespace {
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr const char* kTcp = "TCPBalancing";
constexpr const char* kUdp = "UDPServer";
constexpr std::size_t kBlock = 1024;

int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}
}  // namespace

struct VoiceServer::Impl {
  Impl(ServiceStore& s, CLog& l, ServerOptions o, std::atomic<std::uint32_t>& r, std::atomic<int>& p)
      : store(s), log(l), options(std::move(o)), requests(r), in_progress(p) {}

  void Accept();
  void Receive();
  void HandleDatagram(std::size_t size);
  void Announce();

  ServiceStore& store;
  CLog& log;
  const ServerOptions options;
  std::atomic<std::uint32_t>& requests;
  std::atomic<int>& in_progress;
  std::vector<std::thread> threads;
  // Destroyed after the sockets below and before everything above: the
  // handlers it still holds free their sessions while the counters live.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Serializes every use of the UDP socket and the announce timer: receives, answers and
  // announcements.
  asio::strand<asio::io_context::executor_type> udp_strand{asio::make_strand(io)};
  udp::socket udp_socket{udp_strand};
  asio::steady_timer announce_timer{udp_strand};
  asio::steady_timer accept_pause{io};
  // ParseUdpCommand refuses anything over 119 bytes, so one datagram of interest always fits here.
  std::array<char, 513> datagram{};
  udp::endpoint sender;
};

namespace {

// One TCP connection: one request and its answer, every step on the
// connection's strand, every wait bounded by a timer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(VoiceServer::Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()),
        deadline_(socket_.get_executor()) {
    // Counts the session until destruction, so one whose socket is closed still counts until its
    // last handler lets go; Accept compares this count with max_requests.
    server_.in_progress.fetch_add(1);
  }
  ~Session() {
    Close();
    server_.in_progress.fetch_sub(1);
  }

  void Start() {
    auto self = shared_from_this();
    // deadline_ bounds the whole request, from the first read to the last block, while timer_
    // bounds each single read or write.
    deadline_.expires_after(server_.options.request_limit);
    deadline_.async_wait([self](std::error_code ec) {
      if (ec) return;
      self->server_.log.Write(kTcp, "! Request is out of time: connection closed", 1);
      self->Close();
    });
    Arm();
    socket_.async_read_some(asio::buffer(buffer_), [self](std::error_code ec, std::size_t n) {
      self->timer_.cancel();
      // A request of 1492 bytes or more is no request of ours.
      if (ec || n < 1 || n > 1491) return self->Close();
      // Counted before the text is checked, so refused requests count too.
      self->server_.requests.fetch_add(1);
      self->request_.assign(self->buffer_.data(), n);
      // Only the prefix is checked here; ParseVoiceRequest checks the space, the length and the
      // characters.
      if (self->request_.starts_with("GET_VOICE:")) {
        self->Get();
      } else {
        self->server_.log.Write(kTcp, "? Not a voice request: connection closed", 3);
        self->Close();
      }
    });
  }

 private:
  // A receive or send that waits longer than the time-out ends the request.
  void Arm() {
    timer_.expires_after(server_.options.receive_timeout);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec) return;
      self->server_.log.Write(kTcp, "? Client is silent: connection closed", 3);
      self->Close();
    });
  }

  // Can run more than once: cancelling both timers makes their handlers return on the error, and
  // closing the socket aborts pending reads and writes; the session is destroyed once the last
  // handler drops its pointer.
  void Close() {
    std::error_code ignored;
    timer_.cancel();
    deadline_.cancel();
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
  }

  // Sends `text`, then `next` (or closes).
  template <typename Next>
  void Send(std::string text, Next next) {
    // async_write only points at the buffer, so out_ keeps the text alive until the write
    // completes.
    out_ = std::move(text);
    Arm();
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this(), next](std::error_code ec, std::size_t) {
      self->timer_.cancel();
      next(ec);
    });
  }
  void SendAndClose(std::string text) {
    Send(std::move(text), [self = shared_from_this()](std::error_code) { self->Close(); });
  }

  void Get() {
    CLog& log = server_.log;
    std::optional<std::string> key = ParseVoiceRequest(request_);
    if (!key) {
      log.Write(kTcp, "! Bad format of frame", 1);
      log.Write(kTcp, " ! Wrong GET command", 1);
      return Close();
    }
    key_ = *key;
    std::optional<ServiceItem> item = server_.store.FindItem(key_);
    if (!item) {
      log.Writef(2, kTcp, "Frequency %s not found", key_.c_str());
      return SendAndClose(NotFoundAnswer());
    }
    item_ = std::move(*item);
    switch (item_.kind) {
      case Kind::Atis: {
        std::string answer = AtisAnswer(item_);
        log.Writef(2, kTcp, "METAR command  [%s] sent in %d ms", answer.c_str(), ElapsedMs(start_));
        return SendAndClose(std::move(answer));
      }
      case Kind::File:
      case Kind::FileRange: return Announce();
      case Kind::Url:
      case Kind::UrlRange:
      case Kind::TimedUrl:
        log.Writef(2, kTcp, "Sending URL : %s", item_.path.c_str());
        return SendAndClose(UrlAnswer(key_, item_));
      // No answer at all is sent for a timed file.
      case Kind::TimedFile: return Close();  // what a timed file should answer is open
    }
    // Reached only for a kind value outside the enumerators.
    Close();
  }

  // The announcement, then the file after "GetFile". The file is read once:
  // the size and MD5 announced are those of the bytes sent.
  void Announce() {
    const std::filesystem::path path = server_.store.VoicesDir() / item_.path;
    // Opened at the end so tellg gives the size. A file that cannot be opened, or is larger than
    // max_file_bytes, closes the connection without an answer.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (!in || size < 0 || static_cast<std::size_t>(size) > server_.options.max_file_bytes) {
      server_.log.Writef(1, kTcp, "! Unable to open file : %s", path.string().c_str());
      return Close();
    }
    file_.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(file_.data(), size)) {
      server_.log.Writef(1, kTcp, "! Unable to open file : %s", path.string().c_str());
      return Close();
    }
    // The client must then reply exactly "GetFile" in one read of up to 1023 bytes; any other
    // text, an error or the time-out ends the request without the file.
    Send(FileAnnouncement(file_.size(), Md5Hex(file_), key_, item_), [self = shared_from_this()](std::error_code ec) {
      if (ec) return self->Close();
      self->Arm();
      self->socket_.async_read_some(asio::buffer(self->buffer_.data(), 1023), [self](std::error_code e, std::size_t n) {
        self->timer_.cancel();
        if (!e && std::string_view(self->buffer_.data(), n) == "GetFile") return self->SendFile();
        self->server_.log.Writef(2, kTcp, "File [%s] hasn't been sent", self->item_.path.c_str());
        self->Close();
      });
    });
  }

  void SendFile() {
    // Example: 2500 bytes log as "2 * 1024 + 452 bytes = 2500 bytes".
    server_.log.Writef(3, kTcp, "Trying to Send %d * 1024 + %d bytes = %d bytes", static_cast<int>(file_.size() / kBlock),
                       static_cast<int>(file_.size() % kBlock), static_cast<int>(file_.size()));
    SendBlock(0);
  }

  // Writes one block per call and calls itself from the completion handler, re-arming the time-out
  // per block. Example: 2500 bytes go as 1024 at 0, 1024 at 1024 and 452 at 2048, the last; the
  // call at 2500 logs and closes. An empty file closes at once.
  void SendBlock(std::size_t offset) {
    if (offset >= file_.size()) {
      server_.log.Writef(2, kTcp, "File [%s]{%s}(%ld bytes) sent in %d ms", item_.path.c_str(),
                         Md5Hex(file_).c_str(), static_cast<long>(file_.size()), ElapsedMs(start_));
      return Close();
    }
    const std::size_t size = std::min(kBlock, file_.size() - offset);
    // Only picks which failure message is logged.
    const bool last = offset + size >= file_.size();
    Arm();
    asio::async_write(socket_, asio::buffer(file_.data() + offset, size),
                      [self = shared_from_this(), offset, size, last](std::error_code ec, std::size_t) {
                        self->timer_.cancel();
                        if (ec) {
                          self->server_.log.Write(kTcp,
                                                  last ? "Remote seems reject upload. MD5 compare"
                                                       : "Remote seems now off line. Shut sending",
                                                  1);
                          return self->Close();
                        }
                        self->SendBlock(offset + size);
                      });
  }

  VoiceServer::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer deadline_;
  const Clock::time_point start_ = Clock::now();
  std::array<char, 1492> buffer_{};
  std::string request_, key_, out_, file_;
  ServiceItem item_;
};

}  // namespace

void VoiceServer::Impl::Accept() {
  // Each connection gets its own strand, so its handlers never overlap. Only one accept is
  // outstanding, because each handler starts the next.
  acceptor.async_accept(asio::make_strand(io), [this](std::error_code ec, tcp::socket socket) {
    // A cancelled accept or a closed acceptor ends the loop.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors under a flood: breathe, then accept again.
      log.Writef(1, kTcp, "! Accept failed: %s", ec.message().c_str());
      accept_pause.expires_after(std::chrono::milliseconds(50));
      accept_pause.async_wait([this](std::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    // Over the limit, the connection is closed at once without an answer, and accepting goes on.
    if (in_progress.load() >= options.max_requests) {
      log.Writef(1, kTcp, " ! Limit of %d requests in progress is reached: connection closed", options.max_requests);
      std::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(*this, std::move(socket))->Start();
    }
    Accept();
  });
}

void VoiceServer::Impl::Receive() {
  // One receive at a time: HandleDatagram is done with datagram and sender before Receive()
  // overwrites them. Errors other than cancellation are skipped and receiving goes on.
  udp_socket.async_receive_from(asio::buffer(datagram), sender, [this](std::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !udp_socket.is_open()) return;
    if (!ec) HandleDatagram(n);
    Receive();
  });
}

void VoiceServer::Impl::HandleDatagram(std::size_t size) {
  requests.fetch_add(1);
  // A sender that is not IPv4 is logged as 0.0.0.0.
  const auto bytes = sender.address().is_v4() ? sender.address().to_v4().to_bytes() : asio::ip::address_v4::bytes_type{};
  log.Writef(4, kUdp, "Incoming UDP client : %u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  const std::string_view text(datagram.data(), size);
  log.Writef(4, kUdp, "Incoming UDP client commande: >%s]", std::string(text).c_str());
  std::string why;
  std::optional<UdpCommand> command = ParseUdpCommand(text, &why);
  if (!command) {
    log.Write(kUdp, why, 1);
    return;
  }
  if (command->type == UdpCommand::Type::SetAtis) {
    // Only a Refused result is left out of the log.
    if (store.UpdateItem(command->atis, true) != UpdateResult::Refused) {
      log.Writef(2, kUdp, "METAR added/updated (#%08u): %s", requests.load(), command->atis.metar.c_str());
    }
    return;
  }
  std::optional<ServiceItem> item = store.FindItem(command->frequency);
  // A missing frequency or a non-ATIS service gets no reply; it is only logged.
  if (!item || item->kind != Kind::Atis) {
    log.Writef(2, kUdp, "Frequency %s not found", command->frequency.c_str());
    return;
  }
  // The handler's shared pointer keeps the text alive until the send completes. Forcing version 2
  // always puts "$" and the letter in a UDP answer.
  auto answer = std::make_shared<std::string>(AtisAnswer(*item, true));
  log.Writef(2, kUdp, "Send METAR : %u [%s> ", requests.load(), answer->c_str());
  udp_socket.async_send_to(asio::buffer(*answer), sender, [answer](std::error_code, std::size_t) {});
}

void VoiceServer::Impl::Announce() {
  // Re-arms after each send, so announcements go to the loopback announce_port every
  // announce_every until the timer is cancelled or the loop stops.
  announce_timer.expires_after(options.announce_every);
  announce_timer.async_wait([this](std::error_code ec) {
    if (ec) return;
    auto text = std::make_shared<std::string>(AddressAnnouncement(options.public_address));
    const udp::endpoint plugin(asio::ip::address_v4::loopback(), options.announce_port);
    udp_socket.async_send_to(asio::buffer(*text), plugin, [text](std::error_code, std::size_t) {});
    Announce();
  });
}

VoiceServer::VoiceServer(ServiceStore& store, CLog& log, ServerOptions options)
    : impl_(std::make_unique<Impl>(store, log, std::move(options), requests_, in_progress_)) {}

VoiceServer::~VoiceServer() { Stop(); }

bool VoiceServer::Start(std::string* error) {
  // After Stop(), impl_ is null, so a stopped server cannot start again; while threads run, a
  // second Start() also returns false.
  if (!impl_ || !impl_->threads.empty()) return false;
  Impl& s = *impl_;
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(s.options.bind_address, ec);
  // Each failure closes both sockets, so a failed Start leaves no port bound, and reports ec's
  // message to the log and to `error`.
  const auto fail = [&](const char* what) {
    s.log.Writef(0, kTcp, "%s: %s", what, ec.message().c_str());
    if (error) *error = std::string(what) + ": " + ec.message();
    std::error_code ignored;
    s.acceptor.close(ignored);
    s.udp_socket.close(ignored);
    return false;
  };
  if (ec) return fail("! Bad bind address");
  const tcp::endpoint tcp_end(address, s.options.port);
  s.acceptor.open(tcp_end.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(tcp_end, ec);
  if (ec) return fail("! Can not initialize (bind)");
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("! Can not initialize. (listen)");
  // Read back from the socket, since port 0 lets the system pick. UDP binds options.port
  // separately, so with 0 the two ports can differ.
  tcp_port_ = s.acceptor.local_endpoint().port();
  const udp::endpoint udp_end(address, s.options.port);
  s.udp_socket.open(udp_end.protocol(), ec);
  if (!ec) s.udp_socket.bind(udp_end, ec);
  if (ec) return fail("UDPServer : ! Can not initialize (bind)");
  udp_port_ = s.udp_socket.local_endpoint().port();
  s.log.Writef(1, kTcp, "Thread TCP Server is started on %d TCP port", tcp_port_);
  s.log.Writef(1, kUdp, "UDP Server is started on %d UDP port", udp_port_);
  // Called directly because no thread runs the loop yet; Receive is posted so that it starts on
  // the UDP strand.
  s.Accept();
  asio::post(s.udp_strand, [&s] { s.Receive(); });
  if (!s.options.public_address.empty()) {
    s.log.Writef(1, kUdp, "Public address IP is : %s", s.options.public_address.c_str());
    asio::post(s.udp_strand, [&s] { s.Announce(); });
  }
  // At least one thread runs the loop, even when workers is zero or negative.
  for (int i = 0; i < std::max(1, s.options.workers); ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return true;
}

void VoiceServer::Stop() {
  if (!impl_) return;
  // stop() makes each run() return even with work pending, so the joins do not wait for open
  // connections.
  impl_->io.stop();
  for (std::thread& t : impl_->threads) t.join();
  // Frees every session still held by a handler and closes every socket.
  impl_.reset();
}

std::uint16_t VoiceServer::TcpPort() const { return tcp_port_; }
std::uint16_t VoiceServer::UdpPort() const { return udp_port_; }
std::uint32_t VoiceServer::Requests() const { return requests_.load(); }
int VoiceServer::InProgress() const { return in_progress_.load(); }

}  // namespace cv::voiced
