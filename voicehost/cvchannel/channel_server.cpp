/*
 * Implements the channel server behind the ChannelServer facade: an Impl owns one io_context, run
 * on a single thread, and every handler reaches the session tables only from that thread. Accepted
 * sockets become Sessions; each one reads a header, then a body, then hands the decoded message to
 * Handle, which dispatches by type and answers or broadcasts through Send. Send feeds a
 * per-session queue that WriteNext drains one frame at a time. Close and Finish are the two steps
 * every session ends by, and they are guarded by the `closing` and `closed` flags so that late
 * handlers do nothing. The command-line helpers build their ChannelServerOptions through CLI11 and
 * check the channels with the same CheckChannels that Start uses.
 */
#include "voicehost/cvchannel/channel_server.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/cli/cli.h"
#include "voicehost/cvchannel/accept_backoff.h"
#include "voicehost/protocol/wire.h"

namespace cv::voicehost {
namespace {

using asio::ip::tcp;
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// How long a refused connection may take to read its error message.
constexpr std::chrono::seconds kLinger{2};

// Bytes of multibyte UTF-8 sequences are all 0x80 or above, so only the ASCII controls (0x00 to
// 0x1F, and DEL) count.
bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The return after the switch covers a value outside the three enumerators.
std::string_view ReasonText(wire::LeaveReason reason) {
  switch (reason) {
    case wire::LeaveReason::kLeft:
      return "left";
    case wire::LeaveReason::kConnectionLost:
      return "lost its connection";
    case wire::LeaveReason::kDropped:
      return "was dropped";
  }
  return "left";
}

}  // namespace

std::string CheckChannels(const std::vector<ChannelSpec>& channels) {
  if (channels.empty()) return "at least one channel is needed";
  if (channels.size() > kMaxChannels)
    return "at most " + std::to_string(kMaxChannels) + " channels";
  // Duplicates are found by exact bytes, so names that differ only in case are both allowed.
  std::set<std::string> names;
  for (const ChannelSpec& c : channels) {
    const std::size_t n = wire::CharacterCount(c.name);
    if (n == 0 || n > kMaxChannelNameCharacters || HasControlCharacter(c.name) ||
        !wire::IsValidUtf8(c.name))
      return "channel name " + Quoted(c.name) + " must be 1 to " +
             std::to_string(kMaxChannelNameCharacters) +
             " characters of UTF-8 without control characters";
    if (!names.insert(c.name).second) return "channel " + Quoted(c.name) + " is given twice";
    // A description is measured in bytes, not characters. A NUL is rejected here explicitly
    // because descriptions are not run through HasControlCharacter, while names are.
    if (c.description.size() > kMaxChannelDescriptionBytes || !wire::IsValidUtf8(c.description) ||
        c.description.find('\0') != std::string::npos)
      return "the description of channel " + Quoted(c.name) + " must be UTF-8 of at most " +
             std::to_string(kMaxChannelDescriptionBytes) + " bytes";
  }
  return {};
}

std::string CheckNickname(std::string_view nickname) {
  const std::size_t n = wire::CharacterCount(nickname);
  if (n == 0 || n > kMaxNicknameCharacters) return "a nickname has 1 to 30 characters";
  if (HasControlCharacter(nickname)) return "a nickname holds no control characters";
  if (nickname.front() == ' ' || nickname.back() == ' ')
    return "a nickname neither starts nor ends with a blank";
  return {};
}

// ---------------------------------------------------------------------------

class ChannelServer::Impl {
 public:
  // The acceptor and the timer are bound to `io_`, which is declared before them, so it is
  // constructed first.
  Impl(ChannelServerOptions options, LogSink log)
      : options_(std::move(options)), log_(std::move(log)), acceptor_(io_), accept_timer_(io_) {}

  ~Impl() { Stop(); }

  // The checks run from cheapest to costliest, and nothing is opened until the options pass. A
  // bind or listen failure closes the acceptor again, and the thread is not started, so a later
  // Start may try once more.
  bool Start(std::string& error) {
    if (thread_.joinable()) {
      error = "already started";
      return false;
    }
    error = CheckChannels(options_.channels);
    if (!error.empty()) return false;
    if (options_.max_clients == 0) {
      error = "the client limit must be at least 1";
      return false;
    }
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options_.bind_address, ec);
    if (ec) {
      error = "bad bind address " + Quoted(options_.bind_address);
      return false;
    }
    const tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    // reuse_address lets a restarted server bind the port while old connections are still in
    // TIME_WAIT.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "cannot listen on TCP " + options_.bind_address + ":" +
              std::to_string(options_.port) + ": " + ec.message() +
              (ec == asio::error::address_in_use ? "; is another cvchannel running on that port?"
                                                 : "");
      asio::error_code ignored;
      acceptor_.close(ignored);
      return false;
    }
    // With port 0 this reads the port the system picked. It is atomic because Port may be called
    // from any thread.
    port_ = acceptor_.local_endpoint().port();
    // Channel ids are positions plus one: the first spec gets id 1, which ChannelById relies on.
    for (std::size_t i = 0; i < options_.channels.size(); ++i)
      channels_.push_back({i + 1, options_.channels[i].name, options_.channels[i].description});
    // The pending accept is queued before run() starts, so run() has work and does not return at
    // once.
    Accept();
    thread_ = std::jthread([this] { io_.run(); });
    return true;
  }

  std::uint16_t Port() const { return port_.load(); }

  void Stop() {
    // Stop does nothing before Start or after an earlier Stop, because a joined jthread is no
    // longer joinable.
    if (!thread_.joinable()) return;
    // Closing every socket and timer leaves the io_context without work, so
    // run() returns once the aborted handlers have seen `stopping_`.
    asio::post(io_, [this] {
      stopping_ = true;
      asio::error_code ignored;
      acceptor_.close(ignored);
      accept_timer_.cancel();
      for (const auto& s : sessions_) s->Shutdown();
      sessions_.clear();
      clients_.clear();
    });
    thread_.join();
  }

 private:
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket accepted, asio::io_context& io)
        : socket(std::move(accepted)), hello_timer(io) {
      asio::error_code ec;
      // The peer may already be gone by now. Then the endpoint lookup fails and the session is
      // named "unknown peer".
      const tcp::endpoint remote = this->socket.remote_endpoint(ec);
      peer = ec ? std::string("unknown peer")
                : remote.address().to_string() + ":" + std::to_string(remote.port());
    }

    // Cancelling the timer and closing the socket make any pending read, write or wait complete
    // with an error.
    void Shutdown() {
      asio::error_code ignored;
      hello_timer.cancel();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    // "client 3 'alice' from 127.0.0.1:40000", or just the peer before hello.
    std::string Name() const {
      if (!client) return "connection from " + peer;
      return "client " + std::to_string(client->id) + " " + Quoted(client->nickname) + " from " +
             peer;
    }

    tcp::socket socket;
    asio::steady_timer hello_timer;  // the hello's deadline, then a refused connection's
    std::string peer;
    std::array<std::uint8_t, wire::kHeaderBytes> header{};
    std::vector<std::uint8_t> body;
    // Waiting to be written, in order. `limited` frames count towards the
    // slow-reader limit; the welcome does not, as it is as large as the
    // server's state, not a sign of a client that does not read.
    struct Queued {
      Bytes bytes;
      bool limited = true;
    };
    std::deque<Queued> queue;
    std::size_t queued_bytes = 0;  // of the limited frames
    bool writing = false;
    bool closing = false;  // reads no more; closes once its queue is written
    bool closed = false;
    bool counted = false;                     // holds one of the max_clients places
    std::optional<wire::ClientEntry> client;  // set by its hello
  };
  using SessionPtr = std::shared_ptr<Session>;

  void Log(const std::string& line) {
    if (log_) log_(line);
  }

  void Accept() {
    acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
      // Once stopping, no new accept is queued, which lets run() run out of work.
      if (stopping_) return;
      if (ec) {
        // Out of file descriptors and the like: say so (now and then), wait
        // a little, keep serving those already in.
        const AcceptBackoff::Step step = accept_backoff_.Failed(ec, AcceptBackoff::Clock::now());
        if (!step.log.empty()) Log(step.log);
        // A wait of zero falls through to the Accept at the end, so the next accept starts at
        // once.
        if (step.wait.count() > 0) {
          accept_timer_.expires_after(step.wait);
          accept_timer_.async_wait([this](asio::error_code e) {
            // Cancellation by Stop arrives as an error, and the chain of accepts ends there.
            if (!e && !stopping_) Accept();
          });
          return;
        }
      } else {
        if (const std::string line = accept_backoff_.Succeeded(); !line.empty()) Log(line);
        // Answers follow their effects at once, and voice must not wait for
        // an acknowledgement either.
        asio::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        Admit(std::make_shared<Session>(std::move(socket), io_));
      }
      Accept();
    });
  }

  void Admit(const SessionPtr& s) {
    // A session is registered even when it is about to be refused, so that Finish can erase it
    // like any other.
    sessions_.insert(s);
    // The limit counts open connections, joined or not. For example, with max_clients 2 and two
    // counted sessions, a third one is refused without being counted.
    if (open_count_ >= options_.max_clients) {
      Log("refused " + s->Name() + ": the server is full (" + std::to_string(options_.max_clients) +
          " clients)");
      Refuse(s, wire::Code::kServerFull, "the server is full", wire::LeaveReason::kDropped);
      return;
    }
    s->counted = true;
    ++open_count_;
    s->hello_timer.expires_after(options_.hello_timeout);
    s->hello_timer.async_wait([this, s](asio::error_code ec) {
      // A cancelled wait, a closed session or one that has already sent its hello is left alone.
      if (ec || stopping_ || s->closed || s->client) return;
      Log(s->Name() + " sent no hello in time; closing it");
      Refuse(s, wire::Code::kHelloExpected, "no hello in time", wire::LeaveReason::kDropped);
    });
    ReadHeader(s);
  }

  void ReadHeader(const SessionPtr& s) {
    asio::async_read(s->socket, asio::buffer(s->header),
                     [this, s](asio::error_code ec, std::size_t) {
                       // A closing session reads no more, so its pending read ends here without
                       // effect.
                       if (stopping_ || s->closed || s->closing) return;
                       if (ec) {
                         // An orderly end of stream counts as leaving; any other read error counts
                         // as a lost connection.
                         Close(s, ec == asio::error::eof ? wire::LeaveReason::kLeft
                                                         : wire::LeaveReason::kConnectionLost);
                         return;
                       }
                       std::string error;
                       const std::optional<std::size_t> n = wire::BodyLength(s->header, error);
                       if (!n) {
                         ProtocolError(s, error);
                         return;
                       }
                       // The body buffer is resized to the length the header gives, so async_read
                       // completes only once exactly that many bytes have arrived.
                       s->body.resize(*n);
                       ReadBody(s);
                     });
  }

  void ReadBody(const SessionPtr& s) {
    asio::async_read(s->socket, asio::buffer(s->body), [this, s](asio::error_code ec, std::size_t) {
      if (stopping_ || s->closed || s->closing) return;
      if (ec) {
        Close(s, ec == asio::error::eof ? wire::LeaveReason::kLeft
                                        : wire::LeaveReason::kConnectionLost);
        return;
      }
      std::string error;
      std::optional<wire::ClientMessage> message = wire::DecodeClientMessage(s->body, error);
      if (!message) {
        ProtocolError(s, error);
        return;
      }
      Handle(s, std::move(*message));
      // Handle may have refused or closed the session; the next read is queued only if it is still
      // open.
      if (!s->closed && !s->closing) ReadHeader(s);
    });
  }

  void ProtocolError(const SessionPtr& s, const std::string& what) {
    Log(s->Name() + ": " + what + "; closing its connection");
    Refuse(s, wire::Code::kMalformed, what, wire::LeaveReason::kDropped);
  }

  // Tells the client why, then closes its connection once that is written.
  void Refuse(const SessionPtr& s, wire::Code code, const std::string& why,
              wire::LeaveReason reason) {
    // The error frame is queued before the close with flush, so the close waits for it to be
    // written.
    Send(s, std::make_shared<const std::vector<std::uint8_t>>(
                wire::Encode(wire::ServerMessage{wire::Error{code, why}})));
    Close(s, reason, /*flush=*/true);
  }

  // Removes the client from the tables at once (the others are told) and
  // closes the socket, now or, with `flush`, once its queue is written.
  void Close(const SessionPtr& s, wire::LeaveReason reason, bool flush = false) {
    // A second call is a no-op. The write handler clears `closing` before calling in, so that its
    // call can still go through.
    if (s->closed || s->closing) return;
    // The hello deadline is cancelled first because the same timer may be reused as the linger
    // deadline below.
    s->hello_timer.cancel();
    // The place is freed at once, even while a refused connection is still lingering.
    if (s->counted) {
      s->counted = false;
      --open_count_;
    }
    // Erasing by id tells whether this is the first close: ids are not reused.
    if (s->client && clients_.erase(s->client->id) > 0) {
      const std::uint16_t id = s->client->id;
      Log("client " + std::to_string(id) + " " + Quoted(s->client->nickname) + " " +
          std::string(ReasonText(reason)));
      Broadcast(wire::Left{id, reason});
    }
    // With nothing queued there is nothing to flush, and the session finishes at once.
    if (flush && !s->queue.empty()) {
      s->closing = true;  // the write handler finishes the job
      // A peer that does not read would keep the socket forever.
      s->hello_timer.expires_after(kLinger);
      s->hello_timer.async_wait([this, s](asio::error_code ec) {
        if (!ec && !stopping_ && !s->closed) Finish(s);
      });
      return;
    }
    Finish(s);
  }

  // The socket's end: closed and forgotten; its handlers see `closed`.
  void Finish(const SessionPtr& s) {
    // `closed` is final. Every read, write and timer handler checks it and returns, so a session
    // is finished exactly once.
    s->closing = false;
    s->closed = true;
    s->Shutdown();
    // Erasing only drops the table's reference; the session lives on until its last pending
    // handler has run.
    sessions_.erase(s);
  }

  void Send(const SessionPtr& s, const Bytes& bytes, bool limited = true) {
    if (s->closed || s->closing) return;
    // Only frames counted as limited are weighed. For example, with the default 1 MiB limit,
    // 1,048,000 bytes already queued plus a 1,000-byte frame exceed 1,048,576, so the client is
    // dropped without flush.
    if (limited && s->queued_bytes + bytes->size() > options_.max_queued_bytes) {
      Log(s->Name() + " does not read its messages; dropping it");
      Close(s, wire::LeaveReason::kDropped);
      return;
    }
    s->queue.push_back({bytes, limited});
    if (limited) s->queued_bytes += bytes->size();
    // Only one write is in flight at a time, so frames reach the socket whole and in queue order.
    if (!s->writing) WriteNext(s);
  }

  void WriteNext(const SessionPtr& s) {
    s->writing = true;
    // The frame stays at the front of the queue until its write completes; the buffer points into
    // it, and the shared pointer keeps the bytes alive.
    asio::async_write(s->socket, asio::buffer(*s->queue.front().bytes),
                      [this, s](asio::error_code ec, std::size_t) {
                        // After Finish or Stop the queue is left as it is, since nobody will write
                        // it.
                        if (stopping_ || s->closed) return;
                        if (s->queue.front().limited)
                          s->queued_bytes -= s->queue.front().bytes->size();
                        s->queue.pop_front();
                        s->writing = false;
                        if (ec) {
                          // Without this reset, Close would return at once for a session that was
                          // flushing, and the socket would stay open.
                          s->closing = false;  // let Close finish the job
                          Close(s, wire::LeaveReason::kConnectionLost);
                          return;
                        }
                        if (!s->queue.empty()) {
                          WriteNext(s);
                        } else if (s->closing) {
                          Finish(s);
                        }
                      });
  }

  void Send(const SessionPtr& s, const wire::ServerMessage& message) {
    Send(s, std::make_shared<const std::vector<std::uint8_t>>(wire::Encode(message)));
  }

  // To every joined client but `except`. The targets are copied first: a
  // send may drop a slow client, which changes the table.
  void Broadcast(const wire::ServerMessage& message, const Session* except = nullptr) {
    // The frame is encoded once and shared by every target.
    const Bytes bytes = std::make_shared<const std::vector<std::uint8_t>>(wire::Encode(message));
    std::vector<SessionPtr> targets;
    for (const auto& [id, session] : clients_)
      if (session.get() != except) targets.push_back(session);
    for (const SessionPtr& t : targets) Send(t, bytes);
  }

  const wire::ChannelEntry* ChannelById(std::uint64_t id) const {
    // Ids map to positions: id 3 is channels_[2], and id 0 or any id above the channel count gives
    // null.
    return id >= 1 && id <= channels_.size() ? &channels_[id - 1] : nullptr;
  }

  const wire::ChannelEntry* ChannelByName(std::string_view name) const {
    for (const wire::ChannelEntry& c : channels_)
      if (c.name == name) return &c;
    return nullptr;
  }

  // Only joined clients are compared, by exact bytes. `except` lets a client set the nickname it
  // already has.
  bool NicknameTaken(std::string_view nickname, const Session* except) const {
    for (const auto& [id, session] : clients_)
      if (session.get() != except && session->client->nickname == nickname) return true;
    return false;
  }

  void Handle(const SessionPtr& s, wire::ClientMessage message) {
    // Before its hello, the only message a session may send is a Hello; anything else refuses the
    // connection.
    if (!s->client) {
      if (auto* hello = std::get_if<wire::Hello>(&message)) {
        HandleHello(s, std::move(*hello));
      } else {
        Log(s->Name() + " sent a message before its hello; closing its connection");
        Refuse(s, wire::Code::kHelloExpected, "the first message must be a hello",
               wire::LeaveReason::kDropped);
      }
      return;
    }
    // Message types not named in the visitor are ignored.
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, wire::Hello>) {
            ProtocolError(s, "a second hello");
          } else if constexpr (std::is_same_v<T, wire::Move>) {
            HandleMove(s, m);
          } else if constexpr (std::is_same_v<T, wire::SetVariables>) {
            HandleSetVariables(s, m);
          } else if constexpr (std::is_same_v<T, wire::Talk>) {
            HandleTalk(s, m);
          } else if constexpr (std::is_same_v<T, wire::Voice>) {
            HandleVoice(s, m);
          }
        },
        message);
  }

  // The checks run in order: version, nickname form, nickname in use, channel, then ids left. Only
  // the first failure is reported.
  void HandleHello(const SessionPtr& s, wire::Hello hello) {
    if (hello.version != wire::kProtocolVersion) {
      Log(s->Name() + " speaks protocol " + std::to_string(hello.version) + ", not " +
          std::to_string(wire::kProtocolVersion));
      Refuse(s, wire::Code::kUnsupportedVersion,
             "this server speaks protocol " + std::to_string(wire::kProtocolVersion),
             wire::LeaveReason::kDropped);
      return;
    }
    if (std::string why = CheckNickname(hello.nickname); !why.empty()) {
      Log(s->Name() + ": refused nickname " + Quoted(hello.nickname) + ": " + why);
      Refuse(s, wire::Code::kInvalidValue, why, wire::LeaveReason::kDropped);
      return;
    }
    if (NicknameTaken(hello.nickname, s.get())) {
      Log(s->Name() + ": nickname " + Quoted(hello.nickname) + " is in use");
      Refuse(s, wire::Code::kNicknameInUse, "the nickname " + Quoted(hello.nickname) + " is in use",
             wire::LeaveReason::kDropped);
      return;
    }
    const wire::ChannelEntry* channel =
        hello.channel.empty() ? &channels_.front() : ChannelByName(hello.channel);
    if (!channel) {
      Log(s->Name() + " asked for channel " + Quoted(hello.channel) + ", which does not exist");
      Refuse(s, wire::Code::kNoSuchChannel, "no channel named " + Quoted(hello.channel),
             wire::LeaveReason::kDropped);
      return;
    }
    // Ids are never reused while the server runs, so a late message about a
    // departed client cannot be taken for a newcomer.
    if (next_id_ > 0xFFFF) {
      Log(s->Name() + " refused: all client ids have been used");
      Refuse(s, wire::Code::kNoIdsLeft, "no client ids left; restart the server",
             wire::LeaveReason::kDropped);
      return;
    }
    s->hello_timer.cancel();
    wire::ClientEntry entry;
    entry.id = static_cast<std::uint16_t>(next_id_++);
    entry.channel = channel->id;
    entry.nickname = std::move(hello.nickname);
    s->client = entry;
    // The newcomer is registered before the welcome is built, so the welcome's client list
    // includes it.
    clients_[entry.id] = s;
    Log("client " + std::to_string(entry.id) + " " + Quoted(entry.nickname) + " joined " +
        Quoted(channel->name) + " from " + s->peer);

    wire::Welcome welcome;
    welcome.own_id = entry.id;
    welcome.channels = channels_;
    for (const auto& [id, session] : clients_) welcome.clients.push_back(*session->client);
    // In as many frames as it takes; nothing else is queued in between.
    for (std::vector<std::uint8_t>& frame : wire::EncodeWelcome(welcome))
      Send(s, std::make_shared<const std::vector<std::uint8_t>>(std::move(frame)),
           /*limited=*/false);
    // Everyone else hears of the join; the newcomer itself learned of its entry from the welcome.
    Broadcast(wire::Joined{entry}, s.get());
  }

  void Answer(const SessionPtr& s, std::uint32_t request, wire::Code code,
              std::string message = {}) {
    Send(s, wire::Result{request, code, std::move(message)});
  }

  void HandleMove(const SessionPtr& s, const wire::Move& m) {
    const wire::ChannelEntry* channel = ChannelById(m.channel);
    if (!channel) {
      Answer(s, m.request, wire::Code::kNoSuchChannel,
             "no channel with id " + std::to_string(m.channel));
      return;
    }
    // Moving to the channel the client is already in broadcasts nothing but is still answered with
    // Ok.
    const std::uint64_t from = s->client->channel;
    if (from != channel->id) {
      s->client->channel = channel->id;
      Log("client " + std::to_string(s->client->id) + " " + Quoted(s->client->nickname) +
          " moved to " + Quoted(channel->name));
      // The mover hears of it like everyone else, before its answer.
      Broadcast(wire::Moved{s->client->id, from, channel->id});
    }
    Answer(s, m.request, wire::Code::kOk);
  }

  void HandleSetVariables(const SessionPtr& s, const wire::SetVariables& m) {
    // All values are checked before any is applied.
    for (const wire::VariableValue& v : m.values) {
      if (v.variable == wire::Variable::kNickname) {
        if (std::string why = CheckNickname(v.value); !why.empty()) {
          Answer(s, m.request, wire::Code::kInvalidValue, why);
          return;
        }
        if (NicknameTaken(v.value, s.get())) {
          Answer(s, m.request, wire::Code::kNicknameInUse,
                 "the nickname " + Quoted(v.value) + " is in use");
          return;
        }
      } else if ((wire::IsValidUtf8(v.value) ? wire::CharacterCount(v.value) : v.value.size()) >
                 kMaxMetadataCharacters) {
        Answer(
            s, m.request, wire::Code::kValueTooLong,
            "the metadata holds at most " + std::to_string(kMaxMetadataCharacters) + " characters");
        return;
      }
    }
    // When one request sets the nickname twice, the last value wins. Any variable other than the
    // nickname is stored as metadata.
    for (const wire::VariableValue& v : m.values) {
      if (v.variable == wire::Variable::kNickname)
        s->client->nickname = v.value;
      else
        s->client->metadata = v.value;
    }
    // The sender is among the recipients, and it hears the change before its answer.
    Broadcast(wire::Variables{s->client->id, m.values});
    Answer(s, m.request, wire::Code::kOk);
  }

  void HandleTalk(const SessionPtr& s, const wire::Talk& m) {
    // Repeating the current status is answered but not broadcast.
    if (s->client->talking != m.talking) {
      s->client->talking = m.talking;
      Broadcast(wire::TalkStatus{s->client->id, m.talking});
    }
    Answer(s, m.request, wire::Code::kOk);
  }

  // Voice goes to the talker's channel mates, never back to him, and only
  // while his talk status is on: a frame that comes after his "talk off"
  // (or before his "talk on") is dropped without a word, as a voice server
  // drops what a client sends outside its transmission. A voice frame is
  // one more queued message: a listener that does not read is dropped like
  // any slow reader.
  void HandleVoice(const SessionPtr& s, wire::Voice& m) {
    if (!s->client->talking) return;
    const std::uint16_t talker = s->client->id;
    const std::uint64_t channel = s->client->channel;
    std::vector<SessionPtr> targets;
    for (const auto& [id, session] : clients_)
      if (id != talker && session->client->channel == channel) targets.push_back(session);
    // With no listener in the channel, the frame is not even encoded.
    if (targets.empty()) return;
    const Bytes bytes = std::make_shared<const std::vector<std::uint8_t>>(
        wire::Encode(wire::VoiceRelay{talker, m.sequence, std::move(m.packet)}));
    for (const SessionPtr& t : targets) Send(t, bytes);
  }

  ChannelServerOptions options_;
  LogSink log_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_timer_;  // the wait before the next accept after a failure
  std::atomic<std::uint16_t> port_{0};
  // Everything below belongs to the network thread once it runs.
  std::vector<wire::ChannelEntry> channels_;
  AcceptBackoff accept_backoff_;
  std::set<SessionPtr> sessions_;                // every open connection
  std::map<std::uint16_t, SessionPtr> clients_;  // the joined ones, by id
  // Counts the sessions whose `counted` is set; Admit compares it with max_clients.
  std::size_t open_count_ = 0;
  std::uint32_t next_id_ = 1;
  bool stopping_ = false;
  std::jthread thread_;  // last: joined before the rest goes away
};

ChannelServer::ChannelServer(ChannelServerOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

ChannelServer::~ChannelServer() = default;

bool ChannelServer::Start(std::string& error) { return impl_->Start(error); }

std::uint16_t ChannelServer::Port() const { return impl_->Port(); }

void ChannelServer::Stop() { impl_->Stop(); }

// ---------------------------------------------------------------------------

void AddChannelCommandLine(CLI::App& app, ChannelServerOptions& options) {
  cli::Describe(app, "cvchannel",
                "Runs a channel server for cvhost stations. The first channel is the default\n"
                "one. Prints \"cvchannel: listening on PORT\" once ready; SIGINT or SIGTERM\n"
                "stop it.");
  // Clearing the channels keeps a caller's preset list from mixing with the one given on the
  // command line.
  options.channels.clear();
  app.add_option("--port", options.port, "TCP port to listen on; 0 picks a free one")
      ->type_name("P")
      ->required()
      ->check(CLI::Range(0, 65535));
  // Kept apart from `options` until the whole line is read: a parse that
  // fails leaves no channel half made.
  auto channels = std::make_shared<std::vector<std::string>>();
  app.add_option("--channel", *channels,
                 "a channel named NAME; DESCRIPTION is everything after the first '=' and may "
                 "be empty or left out (repeatable; at least one)")
      ->type_name("NAME=DESCRIPTION")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--bind", options.bind_address, "local address to listen on")
      ->type_name("ADDRESS")
      ->capture_default_str();
  app.add_option("--max-clients", options.max_clients, "open connections at most")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  // This runs only after the whole line has been parsed, so the channels are checked together,
  // duplicates included.
  app.final_callback([&options, channels] {
    std::vector<ChannelSpec> specs;
    for (const std::string& v : *channels) {
      // The split is at the first '=': "lobby=a=b" gives name "lobby" and description "a=b", and a
      // bare "lobby" gives an empty description.
      const std::size_t eq = v.find('=');
      specs.push_back(
          {v.substr(0, eq), eq == std::string::npos ? std::string() : v.substr(eq + 1)});
    }
    if (const std::string why = CheckChannels(specs); !why.empty())
      throw CLI::ValidationError("--channel", why);
    options.channels = std::move(specs);
  });
}

ChannelArgs ParseChannelArgs(const std::vector<std::string>& args) {
  ChannelArgs result;
  CLI::App app;
  // The parse writes into `result.options`, which outlives `app` because `app` lives only in this
  // function.
  AddChannelCommandLine(app, result.options);
  const cli::Outcome outcome = cli::ParseWords(app, args);
  result.help = outcome.help;
  result.error = outcome.error;
  return result;
}

std::string ChannelUsage() {
  // A throwaway app and options exist only to render the help text.
  CLI::App app;
  ChannelServerOptions options;
  AddChannelCommandLine(app, options);
  return app.help();
}

}  // namespace cv::voicehost
