// The command link: the UDP socket on port 10602, the receive thread, the
// dispatch of each frame on a worker of its own, and the sending of the
// plugin's frames from the same socket.
//
// Threads: Start() runs on the caller's thread; the receive thread adds one
// item per frame to the registry, which starts the worker; the reaper frees
// finished items; Send* may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/log/log.h"
#include "common/net/address.h"
#include "common/platform/platform.h"
#include "plugin/link/command_registry.h"
#include "plugin/link/frame_grammar.h"
#include "plugin/link/modes.h"
#include "plugin/link/outgoing_frames.h"

namespace cv::link {

// The ports of the suite that the plugin binds or sends to.
struct LinkPorts {
  std::uint16_t listen = 10602;
  std::uint16_t transponder = 10605;
  std::uint16_t scanner = 10606;
  std::uint16_t relay = 10607;
  // Each port plus CIRROVOX_PORT_OFFSET.
  static LinkPorts FromEnvironment();
};

// One frame as a worker sees it.
struct Frame {
  std::string_view text;
  net::Ipv4Address sender;
  std::int32_t id = 0;
  std::string_view Keyword() const { return text.substr(0, kKeywordLength); }
  std::string_view Arguments() const { return ArgumentsOf(text); }
};

// Runs the action of a matched keyword, on the frame's worker thread. The
// argument text has passed its character class and length.
class ICommandHandler {
 public:
  virtual ~ICommandHandler() = default;
  virtual void Handle(const Keyword& keyword, const Frame& frame) = 0;
};

struct LinkStats {
  std::uint64_t received = 0;    // datagrams taken off the socket
  std::uint64_t accepted = 0;    // frames handed to a worker
  std::uint64_t dispatched = 0;  // frames whose worker is done
  std::uint64_t processed = 0;   // frames that matched a keyword
  std::uint64_t dropped = 0;     // frames refused by length, mode or lack of workers
};

struct LinkOptions {
  LinkPorts ports;
  // Frames in work at once before new ones are dropped.
  std::size_t max_in_work = 512;
  // Told after each dispatch (on the worker thread), with the keyword run or nullptr.
  std::function<void(const Frame&, const Keyword*)> on_dispatched;
};

class CommandLink final : public IFrameOut {
 public:
  CommandLink(CLog& log, LinkModes& modes, const platform::IClock& clock, LinkOptions options);
  ~CommandLink() override;  // Stop(), then the socket is closed
  CommandLink(const CommandLink&) = delete;
  CommandLink& operator=(const CommandLink&) = delete;

  // Set before Start().
  void SetHandler(ICommandHandler* handler) { handler_ = handler; }

  // Starts the registry's reaper, binds the socket and starts the receive
  // thread. On a bind failure it logs, shows the error box and returns
  // false; the caller goes on without the link.
  bool Start();
  // Stops the receive thread, the reaper and every worker (all joined). The
  // socket stays open for the senders still running until the link ends.
  void Stop();

  std::uint16_t BoundPort() const { return bound_port_; }
  net::Ipv4Address ExternalPeer() const { return external_.Load(); }
  void SetExternalPeer(net::Ipv4Address a) { external_.Store(a); }
  std::uint64_t LastPositionTick() const { return last_position_tick_.load(); }
  bool PositionReceived() const { return position_received_.load(); }
  void ClearPositionReceived() { position_received_ = false; }
  LinkStats Stats() const;
  std::size_t InWork() const { return registry_.InWork(); }

  // IFrameOut
  void SendToExternal(std::string_view frame) override;
  void SendTo(net::Ipv4Address to, std::string_view frame, bool answer) override;
  net::Ipv4Address TransponderAddress() const override {
    return net::Ipv4Address::Loopback(options_.ports.transponder);
  }
  net::Ipv4Address ScannerAddress() const override {
    return net::Ipv4Address::Loopback(options_.ports.scanner);
  }
  std::uint16_t RelayPort() const override { return options_.ports.relay; }

  // The worker's body: match the keyword and run its action.
  void Dispatch(const Frame& frame);

 private:
  void ReceiveLoop(std::stop_token stop);
  void RunAction(const Keyword& keyword, const Frame& frame);
  bool CheckIntegrityLogged(std::string_view args, const Keyword& keyword);
  bool RawSend(net::Ipv4Address to, std::string_view frame);

  CLog& log_;
  LinkModes& modes_;
  const platform::IClock& clock_;
  LinkOptions options_;
  ICommandHandler* handler_ = nullptr;
  CIncomingCommandsProcessing registry_;

  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::uint16_t bound_port_ = 0;
  std::jthread receiver_;

  net::AtomicIpv4Address external_;
  std::atomic<std::uint64_t> last_position_tick_{0};
  std::atomic<bool> position_received_{false};
  std::atomic<std::uint64_t> received_{0}, accepted_{0}, dispatched_{0}, processed_{0}, dropped_{0};
};

}  // namespace cv::link
