// The voice-service client's side of the conversation with a voice-service
// server, as pure functions over texts: which tunings may ask at all, the
// request text, the server's answer read into a typed value (and refused
// whole when any field is wrong), the download address of a URL service,
// and the table of requests in progress (one at a time per frequency, a
// bounded number in all).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv::voiceservice {

// The "000.000A" form of a radio's frequency and modulation.
std::string FullFrequency(std::string_view freq7, char modulation);

enum class Admission {
  Ask,        // a request goes to the server
  Emergency,  // "121.500A" and "243.000A": never asked
  Off,        // "000.000A": the radio has no frequency
  BadFormat,  // not eight characters "DDD.DDDM"
};
Admission Admit(std::string_view freq8);

// "GET_VOICE: 124.000A"
std::string RequestText(std::string_view freq8);

// Where a service's transmitter stands and what it sends on.
struct Transmitter {
  std::string freq;       // "DDD.DDD"
  char modulation = 'A';  // 'A' or 'F'
  std::string lat_text, lon_text, alt_text;  // as the server wrote them, at most 11 characters
  float lat_deg = 0, lon_deg = 0, alt_ft = 0;
};

struct NotFound {};
// Any other answer: handed on as an ATIS frame.
struct AtisFrame {
  std::string frame;
};
struct FileAnnounce {
  std::uint64_t size = 0;
  std::string md5;  // 32 lower-case hexadecimal digits
  Transmitter tx;
};
struct UrlAnnounce {
  Transmitter tx;
  std::string url;
};
struct Refused {
  std::string why;
};
using Answer = std::variant<NotFound, AtisFrame, FileAnnounce, UrlAnnounce, Refused>;

// Reads one answer of the server (the bytes of one receive). A file larger
// than `max_file_bytes`, a digest that is not 32 lower-case hexadecimal
// digits, a frequency, modulation or position that is not one, a URL that
// is not http or https or is 256 characters or longer, and any byte outside
// printable ASCII are refused with the reason.
Answer ParseAnswer(std::string_view bytes, std::uint64_t max_file_bytes);

// A URL service's address, split for the HTTP client.
struct UrlParts {
  std::string scheme_host_port;  // "https://example.org:8443"
  std::string path;              // "/a/b.wav?x=1", never empty
};
std::optional<UrlParts> SplitUrl(std::string_view url);

// The requests in progress, by frequency. Pure bookkeeping: the caller
// owns the threads.
class RequestTable {
 public:
  explicit RequestTable(int max_in_progress) : max_(max_in_progress) {}
  enum class Begin { Started, SameFrequencyBusy, Full };
  // Starts a request for `freq8` (its running number in `*sequence`).
  Begin TryBegin(const std::string& freq8, int* sequence);
  void End(const std::string& freq8);
  int InProgress() const { return static_cast<int>(busy_.size()); }

 private:
  int max_;
  int next_ = 1;
  std::vector<std::string> busy_;
};

}  // namespace cv::voiceservice
