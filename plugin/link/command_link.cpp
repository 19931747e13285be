/*
 * Receives the link's UDP command frames on one bound socket and runs each one on its own worker.
 * A receive thread polls the socket, drops frames that are disabled, out of length or ignored, and
 * hands the rest to the registry with a copy of the text. The worker matches the frame to a
 * keyword under a snapshot of the link modes, then runs RunAction: built-in mode changes, the
 * handler, then bookkeeping that follows the handler. Start() must come before traffic. Stop()
 * joins the receiver and ends the registry, but the socket stays open for sending until the
 * destructor.
 */
#include "plugin/link/command_link.h"

#include <asio.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace cv::link {
namespace {

constexpr const char* kReceiveSource = "Thread_DCS_External";
constexpr const char* kWorkerSource = "Thread_IncomingCommandProcessing";

// A sender that is not IPv4 becomes the zero address, which Dispatch reports as an unknown sender
// and which SendTo and SendToExternal refuse as a destination.
net::Ipv4Address FromEndpoint(const asio::ip::udp::endpoint& e) {
  if (!e.address().is_v4()) return {};
  return {e.address().to_v4().to_uint(), e.port()};
}

asio::ip::udp::endpoint ToEndpoint(net::Ipv4Address a) {
  return {asio::ip::address_v4(a.ip), a.port};
}

// The kernel thread id, used only to tag the trace lines that Dispatch writes.
unsigned ThreadId() { return static_cast<unsigned>(::syscall(SYS_gettid)); }

}  // namespace

// Each default port from LinkPorts' own initialisers is passed through platform::Port, so every
// port is derived the same way.
LinkPorts LinkPorts::FromEnvironment() {
  LinkPorts p;
  p.listen = platform::Port(p.listen);
  p.transponder = platform::Port(p.transponder);
  p.scanner = platform::Port(p.scanner);
  p.relay = platform::Port(p.relay);
  return p;
}

// The socket has its own io_context, but only synchronous calls are made on it and no handler ever
// runs there.
struct CommandLink::Socket {
  asio::io_context io;
  asio::ip::udp::socket socket{io};
};

CommandLink::CommandLink(CLog& log, LinkModes& modes, const platform::IClock& clock,
                         LinkOptions options)
    : log_(log),
      modes_(modes),
      clock_(clock),
      options_(std::move(options)),
      registry_(log, options_.max_in_work),
      socket_(std::make_unique<Socket>()) {}

CommandLink::~CommandLink() {
  Stop();
  // Only now: the plugin's other threads (the info thread, the refresh
  // threads) send through this socket until they are joined, which the
  // plugin does between Stop() and the link's end. A descriptor closed under
  // them could be reused by another socket and get their frames.
  asio::error_code ec;
  if (socket_->socket.is_open()) socket_->socket.close(ec);
}

// The state left by an earlier run is cleared before the socket opens: the external address, the
// position tick and flag. The reaper starts even when the bind then fails. In that case no
// receiver runs, and Stop() only terminates the registry.
bool CommandLink::Start() {
  external_.Store({});
  last_position_tick_ = 0;
  position_received_ = false;
  registry_.StartReaper();
  log_.Write(kReceiveSource, "Is Running", 3);

  asio::error_code ec;
  socket_->socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket_->socket.bind({asio::ip::address_v4::any(), options_.ports.listen}, ec);
  // Bind or open failure: it is logged twice, once as the numeric code and once as the port with
  // its text, and shown in a box. The socket is then closed, so RawSend refuses to send.
  if (ec) {
    char text[160];
    std::snprintf(text, sizeof text,
                  " Fatal Error ! Cannot initialize UDP Server of CV plugin ! (bind): %ld",
                  static_cast<long>(ec.value()));
    log_.Write(kReceiveSource, text, 0);
    log_.Writef(0, kReceiveSource, "! UDP port %u: %s; is another station running on it?",
                static_cast<unsigned>(options_.ports.listen), ec.message().c_str());
    platform::ShowMessageBox(platform::BoxKind::Error, "Cirrovox TeamSpeak plugin ERROR", text);
    socket_->socket.close(ec);
    return false;
  }
  // Taken from the socket rather than the options, so a listen port of 0 still gives the real port
  // that Stop's wake-up datagram needs.
  bound_port_ = socket_->socket.local_endpoint(ec).port();
  // Room for bursts: a simulator and several panels may send at once.
  const int buffer_bytes = 4 * 1024 * 1024;
  // SO_RCVBUFFORCE can go past the system maximum but needs privilege. Without it, the plain
  // option is used, which the kernel caps.
  if (::setsockopt(socket_->socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes,
                   sizeof buffer_bytes) != 0) {
    socket_->socket.set_option(asio::socket_base::receive_buffer_size(buffer_bytes), ec);
  }
  log_.Writef(3, kReceiveSource, "UDP server started on %u", static_cast<unsigned>(bound_port_));
  receiver_ = std::jthread([this](std::stop_token stop) { ReceiveLoop(stop); });
  return true;
}

// The stop is requested before the wake-up datagram. The loop then sees the stop as soon as the
// receive returns and drops that datagram. The registry ends only after the join, so no new item
// can be added while it terminates.
void CommandLink::Stop() {
  if (receiver_.joinable()) {
    receiver_.request_stop();
    // Wake the blocked receive with an empty datagram to ourselves.
    RawSend(net::Ipv4Address::Loopback(bound_port_), {});
    receiver_.join();
  }
  registry_.Terminate();
}

void CommandLink::ReceiveLoop(std::stop_token stop) {
  std::array<char, kReceiveBufferSize> buffer{};
  const int fd = socket_->socket.native_handle();
  while (!stop.stop_requested()) {
    // Poll with a time-out as well, so a lost wake-up datagram cannot hold up shutdown.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    std::size_t n = socket_->socket.receive_from(asio::buffer(buffer), from, 0, ec);
    // A datagram that arrives after the stop request is discarded and not counted as received.
    if (ec || stop.stop_requested()) continue;
    // Received counts every datagram, even with the plugin disabled. Dropped counts only the
    // length and ignore checks and the registry's refusals.
    received_.fetch_add(1, std::memory_order_relaxed);
    if (!modes_.plugin_enabled.load()) continue;

    net::Ipv4Address sender = FromEndpoint(from);
    // A view into the reused buffer. It is only valid until the next receive, which is why the
    // item must own a copy.
    std::string_view text(buffer.data(), n);
    if (log_.Enabled(7)) {
      log_.Writef(7, kReceiveSource, "Receiving UDP frame from %s", sender.ToString().c_str());
      log_.Writef(7, kReceiveSource, "Received : >%.*s]", static_cast<int>(text.size()),
                  text.data());
    }
    if (n < kMinFrameLength || n > kMaxFrameLength || modes_.ignore_incoming.load()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    // The item keeps its own copy of the frame, so the receive loop goes on at
    // once: it never waits for a worker, not even for the worker's start.
    // Counted before its worker can finish, so a frame is never dispatched
    // before it counts as accepted.
    accepted_.fetch_add(1, std::memory_order_relaxed);
    // Runs on the worker thread. Dispatched rises only after Dispatch returns, so anyone waiting
    // on the counter sees the handler's effects. Finished is set last, after the count.
    std::int32_t id = registry_.AddItem(text, sender, [this](CommandItem& item) {
      Frame frame{item.frame, item.sender, item.id};
      item.started.store(1, std::memory_order_release);
      Guarded(log_, kWorkerSource, [&] { Dispatch(frame); });
      dispatched_.fetch_add(1, std::memory_order_relaxed);
      item.finished.store(1, std::memory_order_release);
    });
    // An id of 0 means no item was made. The accepted count is taken back, so the frame shows up
    // only as dropped.
    if (id == 0) {
      accepted_.fetch_sub(1, std::memory_order_relaxed);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (log_.Enabled(8)) {
      log_.Writef(8, kReceiveSource, "Processing Command is launched : ID %d", id);
    }
  }
  log_.Write(kReceiveSource, "Thread DCS External is terminated", 5);
}

// Checks the arguments against the keyword's maximum length and character class. A bad frame is
// logged at level 0, a good one at level 6.
bool CommandLink::CheckIntegrityLogged(std::string_view args, const Keyword& keyword) {
  if (!CheckFrameIntegrity(args, keyword.max_length, keyword.cls)) {
    log_.Write("CheckFrameIntegrity", "! Bad format of UDP frame", 0);
    return false;
  }
  log_.Write("CheckFrameIntegrity", "Good format of UDP frame", 6);
  return true;
}

// The modes are read once into the condition state. A mode that another worker changes during this
// dispatch therefore cannot change how this frame matches.
void CommandLink::Dispatch(const Frame& frame) {
  const std::uint64_t start = clock_.TickMs();
  ConditionState state;
  state.meta2_enabled = modes_.meta2.load();
  state.atc_desk = modes_.atc_desk.load();
  state.atc_source = modes_.source_mode.load() == SourceMode::Atc;
  state.emergency_lock = modes_.emergency_lock.load();
  state.sender_known = !frame.sender.IsZero();
  state.frame_length = frame.text.size();

  const bool trace = log_.Enabled(8);
  const Keyword* keyword =
      MatchKeyword(frame.text, modes_.Filter(), state, [&](int id, char code, bool passes) {
        if (!passes) {
          log_.Writef(0, "CheckIgnoreFrame", "Frame ID %d = %c. Blocked ! ", id, code);
        } else if (trace) {
          log_.Writef(8, "CheckIgnoreFrame", "Frame ID %d = %c. Passed ", id, code);
        }
      });

  std::string word(frame.Keyword());
  if (keyword) {
    if (!keyword->message.empty() && log_.Active()) {
      log_.Write(kWorkerSource, keyword->message, keyword->message_level);
    }
    RunAction(*keyword, frame);
    processed_.fetch_add(1, std::memory_order_relaxed);
    if (trace) {
      auto ms = static_cast<int>(clock_.TickMs() - start);
      log_.Writef(8, kWorkerSource,
                  ms >= 10 ? "Command %s has been processed in %d ms but more than 10 ms ? {ID %d , PID %08X}"
                           : "Command %s has been processed in %d ms {ID %d , PID %08X}",
                  word.c_str(), ms, frame.id, ThreadId());
    }
  } else if (trace) {
    log_.Writef(8, kWorkerSource, "Unknow command ! [%s] {ID %d , PID %08X}", word.c_str(),
                frame.id, ThreadId());
  }
  // Called for every frame, matched or not. The keyword is null when no keyword matched.
  if (options_.on_dispatched) options_.on_dispatched(frame, keyword);
}

// Frames over kMaxItemFrameLength are dropped for keywords that carry the frame_le_512 flag.
// Frames whose keyword has a character class also go through the integrity check.
void CommandLink::RunAction(const Keyword& keyword, const Frame& frame) {
  if (keyword.frame_le_512 && frame.text.size() > kMaxItemFrameLength) return;
  if (keyword.cls != CharClass::None && !CheckIntegrityLogged(frame.Arguments(), keyword)) return;

  // These mode changes come before the handler, so the handler already sees the ATC source, desk
  // mode, 3D fix or emergency lock that the frame sets.
  switch (keyword.action) {
    case Action::SetLatLongAlt:
      log_.Write(kWorkerSource, "Force source mode ATC", 4);
      modes_.source_mode = SourceMode::Atc;
      break;
    case Action::SetActive:
      external_.Store(frame.sender);
      log_.Writef(5, kWorkerSource, "Set External Radio socket : %s)",
                  frame.sender.ToString().c_str());
      break;
    case Action::SetActiveAtcDesk:
      external_.Store(frame.sender);
      modes_.atc_desk = true;
      modes_.source_mode = SourceMode::Atc;
      log_.Writef(5, kWorkerSource, "Set ATC RadioDesk socket : %s",
                  frame.sender.ToString().c_str());
      break;
    case Action::SetFix3D: modes_.fix_3d = true; break;
    case Action::SetUnfix3D: modes_.fix_3d = false; break;
    case Action::SetEmergencyLatLongAlt: modes_.emergency_lock = true; break;
    default: break;
  }

  // SetInter frames never reach the handler, although their keyword still counts as processed.
  if (handler_ && keyword.action != Action::SetInter) handler_->Handle(keyword, frame);

  // These changes come after the handler. For example, the position tick of SET_DCS3D marks the
  // moment the handler has finished with the position.
  switch (keyword.action) {
    case Action::SetRadioAtcDesk:
      modes_.atc_desk = true;
      modes_.source_mode = SourceMode::Atc;
      break;
    case Action::SetLatLongAlt:
    case Action::SetDcs3D:
      last_position_tick_ = clock_.TickMs();
      position_received_ = true;
      break;
    default: break;
  }
}

// Returns false when the socket is closed or the send fails. Stop() calls it with an empty frame
// only to wake the receive loop.
bool CommandLink::RawSend(net::Ipv4Address to, std::string_view frame) {
  if (!socket_->socket.is_open()) return false;
  asio::error_code ec;
  socket_->socket.send_to(asio::buffer(frame.data(), frame.size()), ToEndpoint(to), 0, ec);
  if (ec) {
    log_.Writef(0, "CommandLink::SendTo", " ! Sendto failed with error: %d", ec.value());
    return false;
  }
  return true;
}

// Nothing is sent while ignore_output is set, or while no external address is known. The address
// is zero after Start() until a SetActive or SetActiveAtcDesk frame stores its sender.
void CommandLink::SendToExternal(std::string_view frame) {
  if (modes_.ignore_output.load()) return;
  net::Ipv4Address to = external_.Load();
  if (to.IsZero()) return;
  if (log_.Enabled(4)) {
    log_.Writef(4, "CommandLink::SendToExternal", "Send to External : [%.*s>",
                static_cast<int>(frame.size()), frame.data());
  }
  RawSend(to, frame);
}

void CommandLink::SendTo(net::Ipv4Address to, std::string_view frame, bool answer) {
  // Answers to a request bypass ignore_output. Any other frame is suppressed by it, just like
  // SendToExternal.
  if (!answer && modes_.ignore_output.load()) return;
  if (to.IsZero()) return;
  if (log_.Enabled(4)) {
    log_.Writef(4, "CommandLink::SendTo", "Sending frame [%.*s> to %s",
                static_cast<int>(frame.size()), frame.data(), to.ToString().c_str());
  }
  RawSend(to, frame);
}

// Each counter is loaded separately, so the values come from slightly different moments and need
// not add up exactly.
LinkStats CommandLink::Stats() const {
  return {received_.load(), accepted_.load(), dispatched_.load(), processed_.load(),
          dropped_.load()};
}

}  // namespace cv::link
