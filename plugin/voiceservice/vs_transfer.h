// The voice-service client's network and file side: the TCP connection to
// a voice-service server, the file that follows "GetFile", the download of
// a URL service, and the MD5 of a file. Every wait has a time-out and ends
// at once when the request's stop token is set; a file is received under a
// temporary name and renamed into place only when it is whole and matches
// its announced digest, so a player never reads half a file and a failed
// download keeps the old file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plugin/voiceservice/vs_protocol.h"

namespace cv::voiceservice {

inline constexpr const char* kZeroDigest = "00000000000000000000000000000000";

// The MD5 of a file as 32 lower-case hexadecimal digits; kZeroDigest when
// the file cannot be read.
std::string Md5OfFile(const std::filesystem::path& file);

struct Limits {
  std::uint64_t max_file_bytes = std::uint64_t{50} << 20;
  std::chrono::milliseconds idle{5000};    // the longest wait for any byte
  std::chrono::milliseconds total{60000};  // the longest a whole download may take
};

// The outcome of a step, with the text the log gives.
struct Outcome {
  bool ok = false;
  std::string message;
};

// One TCP connection to a voice-service server (blocking socket, polled
// waits). Closed by the destructor.
class ServerConnection {
 public:
  ServerConnection() = default;
  ~ServerConnection();
  ServerConnection(ServerConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ServerConnection& operator=(ServerConnection&&) = delete;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // `address` is a dotted IPv4 address (as the <UA> tag carries it).
  Outcome Connect(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout,
                  std::stop_token stop);
  Outcome Send(std::string_view bytes, std::chrono::milliseconds timeout, std::stop_token stop);
  // One receive of at most `max` bytes; nothing when the time ran out, the
  // request was stopped or the connection failed ("" when it was closed).
  std::optional<std::string> ReceiveOnce(std::size_t max, std::chrono::milliseconds timeout, std::stop_token stop);
  // Receives the announced file after "GetFile" into `target`.
  Outcome ReceiveFile(const FileAnnounce& file, const std::filesystem::path& target, const std::string& temp_tag,
                      const Limits& limits, std::stop_token stop);

 private:
  // Waits until the socket is ready for `events`; false on time-out or stop.
  bool Wait(short events, std::chrono::steady_clock::time_point until, std::stop_token stop);
  int fd_ = -1;
};

// Downloads a URL service (http, or https through OpenSSL) into `target`.
Outcome FetchUrl(const std::string& url, const std::filesystem::path& target, const std::string& temp_tag,
                 const Limits& limits, std::stop_token stop);

}  // namespace cv::voiceservice
