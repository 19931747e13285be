/*
 * Moves voice files from a voice-service server or an http(s) address onto disk without leaving a
 * partial file in place. ServerConnection uses a non-blocking IPv4 TCP socket, and each of its
 * steps waits through Wait, which polls in slices of at most 100 ms so that a stop request ends
 * any wait. ReceiveFile sends "GetFile" and FetchUrl issues an HTTP GET; both write into a ".part"
 * file beside the target, bound its size and duration, and hand a complete download to Install,
 * which checks the digest where one was announced and renames the file over the target. Failures
 * after the temporary is created remove it, so the existing file stays as it was.
 */
#include "plugin/voiceservice/vs_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <httplib.h>
#include <openssl/evp.h>

namespace cv::voiceservice {
namespace {

using Clock = std::chrono::steady_clock;

// The temporary sits in the target's own folder, so the final rename stays on one file system: a
// target ".../VoiceService.wav" with tag "3" gives ".../VoiceService.wav.3.part". Different tags
// keep concurrent downloads in separate files.
std::filesystem::path TempNameFor(const std::filesystem::path& target, const std::string& tag) {
  return target.parent_path() / (target.filename().string() + "." + tag + ".part");
}

// Moves a complete, checked download into place; the old file stays on any failure.
Outcome Install(const std::filesystem::path& temp, const std::filesystem::path& target, const std::string& md5,
                std::uint64_t bytes) {
  std::error_code ec;
  // An empty md5 skips the check; FetchUrl installs this way, since URL answers carry no digest.
  if (!md5.empty()) {
    const std::string got = Md5OfFile(temp);
    if (got != md5) {
      std::filesystem::remove(temp, ec);
      return {false, "! Error: the file received {" + got + "} does not match its announced MD5 {" + md5 + "}"};
    }
  }
  // The old target is replaced only after the digest matched; if the rename fails, the temporary
  // is removed and the target is left as it was.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return {false, "! Error: Can not create receiving VS file : " + target.string()};
  }
  return {true, "End of recieving VS file, received  : " + std::to_string(bytes) + " bytes"};
}

Outcome Discard(const std::filesystem::path& temp, std::string message) {
  std::error_code ec;
  // The error_code overload reports a missing file instead of throwing, so Discard works whether
  // or not the temporary exists.
  std::filesystem::remove(temp, ec);
  return {false, std::move(message)};
}

// Reads errno at call time, so it must run before any other call can change errno; Connect copies
// SO_ERROR into errno for this.
std::string ErrnoText() { return std::to_string(errno) + " (" + std::strerror(errno) + ")"; }

}  // namespace

std::string Md5OfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Any failure returns kZeroDigest in place of a digest.
  if (!in) return kZeroDigest;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return kZeroDigest;
  char piece[1024];
  // The loop also takes the final short piece, where read fails but gcount is above zero; the eof
  // break then ends the loop.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), piece, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return kZeroDigest;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // MD5 gives 16 bytes, so any other length is treated as a failure.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) return kZeroDigest;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Two lower-case hexadecimal characters per byte, 32 in all, the form IsMd5 demands of
  // announcements.
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

ServerConnection::~ServerConnection() {
  // A socket from a failed Connect stays open until the destructor closes it here.
  if (fd_ >= 0) ::close(fd_);
}

bool ServerConnection::Wait(short events, Clock::time_point until, std::stop_token stop) {
  // Short slices, so a stop request is seen within 100 ms.
  while (!stop.stop_requested()) {
    // The time left is recomputed on each slice, and a deadline already passed fails without
    // polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    // Any reported event counts, error or hang-up included, so the send or recv that follows meets
    // the real state.
    if (rc > 0) return true;
    // EINTR retries within the same deadline; other poll errors fail.
    if (rc < 0 && errno != EINTR) return false;
  }
  // Reached only once a stop was requested.
  return false;
}

Outcome ServerConnection::Connect(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout,
                                  std::stop_token stop) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return {false, "! Bad server address " + address};
  // Non-blocking, so connect returns at once and the timeout and stop request are kept through
  // Wait.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return {false, "! Socket failed with error: " + ErrnoText()};
  const std::string where = address + ":" + std::to_string(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return {false, "! Unable to connect to " + where + " (error:" + ErrnoText() + ")"};
    // EINPROGRESS means the handshake is under way; writability marks its end, and SO_ERROR then
    // tells success from failure.
    if (!Wait(POLLOUT, Clock::now() + timeout, stop)) return {false, "! Unable to connect to " + where + " (time-out)"};
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      // Copied into errno because ErrnoText reads errno.
      errno = error;
      return {false, "! Unable to connect to " + where + " (error:" + ErrnoText() + ")"};
    }
  }
  return {true, ""};
}

Outcome ServerConnection::Send(std::string_view bytes, std::chrono::milliseconds timeout, std::stop_token stop) {
  // One deadline for the whole text, not one per piece.
  const auto until = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (!Wait(POLLOUT, until, stop)) return {false, "! Unable to send (time-out)"};
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE; a
    // partial send continues from the first unsent byte.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {false, "! Unable to send (error:" + ErrnoText() + ")"};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {true, ""};
}

std::optional<std::string> ServerConnection::ReceiveOnce(std::size_t max, std::chrono::milliseconds timeout,
                                                         std::stop_token stop) {
  const auto until = Clock::now() + timeout;
  // One recv of at most `max` bytes is the whole answer, and the buffer is cut to the bytes that
  // arrived.
  std::string buffer(max, '\0');
  for (;;) {
    if (!Wait(POLLIN, until, stop)) return std::nullopt;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::nullopt;
    // A closed connection gives n == 0 and so an empty string, which ParseAnswer refuses as an
    // empty answer.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

Outcome ServerConnection::ReceiveFile(const FileAnnounce& file, const std::filesystem::path& target,
                                      const std::string& temp_tag, const Limits& limits, std::stop_token stop) {
  // Checked again here, separately from ParseAnswer's limit check.
  if (file.size > limits.max_file_bytes) {
    return {false, "! Error: a file of " + std::to_string(file.size) + " bytes is over the limit"};
  }
  const std::filesystem::path temp = TempNameFor(target, temp_tag);
  // Opened before "GetFile" is sent, so a folder that cannot take the file costs no transfer.
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return {false, "! Error: Can not create receiving VS file : " + temp.string()};
  if (Outcome sent = Send("GetFile", limits.idle, stop); !sent.ok) return Discard(temp, sent.message);
  const auto deadline = Clock::now() + limits.total;
  std::uint64_t received = 0;
  char piece[16384];
  while (received < file.size) {
    // Each wait ends at the earlier of the idle limit and the total deadline. With idle 5 s and
    // total 20 s, a server sending a piece every 4 s passes each wait but is cut off at 20 s.
    const auto until = std::min(deadline, Clock::now() + limits.idle);
    if (!Wait(POLLIN, until, stop)) {
      out.close();
      return Discard(temp, "! Error: End of receiving VS file, received : " + std::to_string(received) +
                               " bytes (" + (stop.stop_requested() ? "stopped" : "time-out") + ")");
    }
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // n == 0 is an orderly close; either way the loop ends, and a short count is refused below.
    if (n <= 0) break;  // closed (or failed) before the end
    const auto got = static_cast<std::uint64_t>(n);
    // Never more on disk than was announced.
    const std::uint64_t keep = std::min(got, file.size - received);
    out.write(piece, static_cast<std::streamsize>(keep));
    received += got;
  }
  out.close();
  // close flushes the stream, so a failed write or flush shows in its state here.
  if (!out) return Discard(temp, "! Error: Can not write receiving VS file : " + temp.string());
  if (received != file.size) {
    return Discard(temp, "! Error: End of receiving VS file, received : " + std::to_string(received) +
                             " bytes, expected " + std::to_string(file.size));
  }
  return Install(temp, target, file.md5, received);
}

Outcome FetchUrl(const std::string& url, const std::filesystem::path& target, const std::string& temp_tag,
                 const Limits& limits, std::stop_token stop) {
  const std::optional<UrlParts> parts = SplitUrl(url);
  // The URL is checked here as well, so FetchUrl refuses anything SplitUrl refuses.
  if (!parts) return {false, "! Not an http or https URL: " + url};
  const auto start = Clock::now();
  const auto deadline = start + limits.total;
  const std::filesystem::path temp = TempNameFor(target, temp_tag);
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return {false, "! Cannot create file : " + temp.string()};

  // The client outlives the stop callback registered after it, which closes the client's
  // connection on a stop request to end a blocked read.
  httplib::Client client(parts->scheme_host_port);
  // The idle limit is split into httplib's seconds-and-microseconds form: 2500 ms gives 2 s and
  // 500000 µs.
  const auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count();
  const auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(limits.idle).count() % 1000000;
  client.set_connection_timeout(idle_s, idle_us);
  client.set_read_timeout(idle_s, idle_us);
  client.set_write_timeout(idle_s, idle_us);
  // Redirects are not followed, so a 3xx answer fails the status check below instead of leading to
  // another address.
  client.set_follow_location(false);
  client.set_keep_alive(false);
  client.set_default_headers({{"User-Agent", "Cirrovox voice-service client"}});
  // A stop request closes the connection under the client's feet.
  std::stop_callback on_stop(stop, [&client] { client.stop(); });

  std::uint64_t received = 0;
  std::string refusal;
  const httplib::Result result = client.Get(
      parts->path,
      [&](const httplib::Response& response) {
        // Returning false from either handler cancels the request; `refusal` keeps the specific
        // reason.
        if (response.status != 200) {
          refusal = "! Not a HTTP reply (status " + std::to_string(response.status) + ")";
          return false;
        }
        if (response.has_header("Content-Length")) {
          const std::string length = response.get_header_value("Content-Length");
          // A length of more than 15 characters is refused before conversion, keeping the number
          // stoull converts within 64 bits; an empty header counts as 0.
          if (length.size() > 15 || std::stoull(length.empty() ? "0" : length) > limits.max_file_bytes) {
            refusal = "! Error: a file of " + length + " bytes is over the limit";
            return false;
          }
        }
        return true;
      },
      [&](const char* data, std::size_t length) {
        // The running total is checked before each write, so the limit holds even without a
        // Content-Length. With a limit of 10000 and pieces of 4096, the third piece, which would
        // bring the total to 12288, is refused.
        if (received + length > limits.max_file_bytes) {
          refusal = "! Error: the download goes over the limit of " + std::to_string(limits.max_file_bytes) + " bytes";
          return false;
        }
        // The total deadline is checked only when data arrives; idle gaps are bounded by the read
        // timeout.
        if (Clock::now() > deadline) {
          refusal = "! Receiving error: the download took too long";
          return false;
        }
        out.write(data, static_cast<std::streamsize>(length));
        received += length;
        // A stop request also cancels between pieces.
        return !stop.stop_requested();
      });
  out.close();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A refusal is reported before the result, which would only show the cancellation.
  if (!refusal.empty()) return Discard(temp, refusal);
  if (!result) {
    return Discard(temp, "! Receiving error (" + httplib::to_string(result.error()) + "). Time of processing " +
                             std::to_string(ms) + " ms");
  }
  // An empty 200 body is not installed.
  if (!out || received == 0) return Discard(temp, "! Receiving error: nothing was written");
  Outcome installed = Install(temp, target, "", received);
  if (installed.ok) {
    // On success the install message is replaced with the byte count and the elapsed time.
    installed.message = "File received. " + std::to_string(received) + " bytes downloaded. Time of processing " +
                        std::to_string(ms) + " ms";
  }
  return installed;
}

}  // namespace cv::voiceservice
