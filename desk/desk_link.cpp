/*
 * Runs the desk's single UDP socket. Start binds it on all addresses and launches a receive
 * thread, which polls the socket, filters each datagram through IsDeskKeyword, counts accepted and
 * dropped frames, and passes accepted ones to the handler. Send and SendTo write from the same
 * socket, so replies to it reach that thread. Stop, which Start and the destructor also call,
 * joins the thread before closing the descriptor.
 */
#include "desk/desk_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace cv::desk {

// Accepts 11 to 119 bytes whose first nine characters are one of six keywords; "SET_HEADG: 2 123"
// passes, while "SET_HEADG" alone is too short.
bool IsDeskKeyword(std::string_view frame) {
  if (frame.size() < 11 || frame.size() > 119) return false;
  const std::string_view k = frame.substr(0, 9);
  return k == "SET_HEADG" || k == "SET_P2PRG" || k == "SET_P2PBY" || k == "SET_P2PFR" || k == "SET_P2PLK" ||
         k == "SET_P2PPU";
}

DeskLink::DeskLink() = default;

DeskLink::~DeskLink() { Stop(); }

bool DeskLink::Start(std::uint16_t listen_port, std::uint16_t plugin_port, Handler handler, std::string* error) {
  // Closes any earlier socket and thread first, so a second Start rebinds instead of leaving the
  // old ones open.
  Stop();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listen_port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int code = errno;
    if (error) {
      *error = " Fatal Error ! Cannot initialize (bind udp/" + std::to_string(listen_port) +
               "): " + std::to_string(code) + " (" + std::strerror(code) +
               ")\n\nCheck if cvdesk or cvpanel are not already launched.";
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  plugin_port_ = plugin_port;
  handler_ = std::move(handler);
  running_ = true;
  // Port and handler are assigned before the thread starts, so the thread sees them complete.
  thread_ = std::jthread([this](std::stop_token stop) { Thread_UDPServer(stop); });
  return true;
}

std::uint16_t DeskLink::Port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void DeskLink::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  running_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DeskLink::Thread_UDPServer(std::stop_token stop) {
  std::array<char, 576> buffer{};
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long Stop waits for the loop to notice the stop request.
    if (::poll(&p, 1, 50) <= 0) continue;
    // A datagram longer than the buffer is cut to 576 bytes and then fails the 119-byte limit.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    const std::string frame(buffer.data(), static_cast<std::size_t>(n));
    if (!IsDeskKeyword(frame)) {
      dropped_++;
      continue;
    }
    received_++;
    if (handler_) handler_(frame);
  }
}

bool DeskLink::Send(std::string_view frame) { return SendTo("127.0.0.1", plugin_port_, frame); }

bool DeskLink::SendTo(const std::string& ipv4, std::uint16_t port, std::string_view frame) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return false;
  const ssize_t sent =
      ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent == static_cast<ssize_t>(frame.size());
}

}  // namespace cv::desk
