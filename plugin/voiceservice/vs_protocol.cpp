/*
 * Turns the texts of the voice-service exchange into checked values. ParseAnswer strips trailing
 * zeros, refuses any non-printable byte and then chooses by prefix: not-found, a file announcement
 * read by ReadFile, a URL announcement read by ReadUrl, or else an ATIS frame passed on whole.
 * Both announcement readers split on spaces, demand an exact field count and check each field in
 * turn, returning Refused with the first failing reason, so no partial value leaves the parser.
 * Admit and RequestText decide whether and how to ask, SplitUrl prepares an HTTP address, and
 * RequestTable tracks which frequencies have a request running.
 */
#include "plugin/voiceservice/vs_protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace cv::voiceservice {
namespace {

constexpr std::string_view kNotFound = "VS Not Found";
constexpr std::string_view kFile = "VoiceFileSize:";
constexpr std::string_view kUrl = "Voice_URLFile:";
// The longest URL accepted, in characters: 255 passes and 256 is refused.
constexpr std::size_t kMaxUrl = 255;
// The longest latitude, longitude or altitude text, in characters.
constexpr std::size_t kMaxPositionText = 11;

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Splits on spaces only; runs of spaces count as one, and leading or trailing spaces add no empty
// word, so "a  b " gives {"a", "b"}.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Three digits, a dot and three digits: "124.000" passes, while "12.4000" and "124,000" do not.
bool IsFreq7(std::string_view f) {
  return f.size() == 7 && Digit(f[0]) && Digit(f[1]) && Digit(f[2]) && f[3] == '.' && Digit(f[4]) &&
         Digit(f[5]) && Digit(f[6]);
}

// A decimal number of at most 11 characters within +-limit, read whole.
std::optional<float> Number(std::string_view text, double limit) {
  // The character filter runs before strtod, which would otherwise accept exponents such as "4e2",
  // "inf", "nan" and hexadecimal forms.
  if (text.empty() || text.size() > kMaxPositionText) return std::nullopt;
  for (char c : text) {
    if (!Digit(c) && c != '.' && c != '-' && c != '+') return std::nullopt;
  }
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // The end pointer must reach the end of the copy, so "1.2.3" or "4-2", where strtod stops early,
  // are refused. "95.000000" parses but fails a latitude limit of 90.
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || std::fabs(v) > limit) return std::nullopt;
  return static_cast<float>(v);
}

// Frequency with modulation and the three position fields.
std::optional<Transmitter> ReadTransmitter(std::string_view freq8, std::string_view lat, std::string_view lon,
                                           std::string_view alt, std::string* why) {
  // The eighth character must be 'A' or 'F'; Admit takes any upper-case letter there.
  if (freq8.size() != 8 || !IsFreq7(freq8.substr(0, 7)) || (freq8[7] != 'A' && freq8[7] != 'F')) {
    *why = "bad frequency";
    return std::nullopt;
  }
  // Limits in the fields' own units: 90 for latitude, 180 for longitude and 100000 for altitude.
  const auto la = Number(lat, 90.0), lo = Number(lon, 180.0), al = Number(alt, 100000.0);
  if (!la || !lo || !al) {
    *why = "bad position";
    return std::nullopt;
  }
  Transmitter t;
  t.freq = std::string(freq8.substr(0, 7));
  t.modulation = freq8[7];
  t.lat_text = std::string(lat);
  t.lon_text = std::string(lon);
  t.alt_text = std::string(alt);
  t.lat_deg = *la;
  t.lon_deg = *lo;
  t.alt_ft = *al;
  return t;
}

bool IsMd5(std::string_view text) {
  // Lower case only, the form Md5OfFile writes, so an upper-case digest is refused rather than
  // compared.
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return Digit(c) || (c >= 'a' && c <= 'f');
         });
}

Answer ReadFile(std::string_view text, std::uint64_t max_file_bytes) {
  const auto w = Words(text);
  // Seven words: the keyword, then six fields (size, digest, frequency with modulation, latitude,
  // longitude and altitude).
  if (w.size() != 7) return Refused{"a file announcement has 6 fields"};
  std::uint64_t size = 0;
  // from_chars into an unsigned type refuses a leading '-' and reports overflow past 64 bits; the
  // end check refuses trailing characters such as "12x".
  const auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), size);
  if (ec != std::errc() || end != w[1].data() + w[1].size()) return Refused{"bad file size"};
  if (size == 0) return Refused{"empty file"};
  // Checked before the digest and position, so an oversize announcement is refused with its size
  // in the reason.
  if (size > max_file_bytes) {
    return Refused{"file of " + std::to_string(size) + " bytes is over the limit of " +
                   std::to_string(max_file_bytes)};
  }
  if (!IsMd5(w[2])) return Refused{"bad MD5"};
  std::string why;
  auto tx = ReadTransmitter(w[3], w[4], w[5], w[6], &why);
  if (!tx) return Refused{why};
  return FileAnnounce{size, std::string(w[2]), std::move(*tx)};
}

Answer ReadUrl(std::string_view text) {
  const auto w = Words(text);
  // Six words: the keyword, the frequency, three position fields and the URL.
  if (w.size() != 6) return Refused{"a URL announcement has 5 fields"};
  std::string why;
  auto tx = ReadTransmitter(w[1], w[2], w[3], w[4], &why);
  if (!tx) return Refused{why};
  // Checked here to give its own reason; SplitUrl would refuse the same URL again.
  if (w[5].size() > kMaxUrl) return Refused{"URI too long >255"};
  if (!SplitUrl(w[5])) return Refused{"not an http or https URL"};
  return UrlAnnounce{std::move(*tx), std::string(w[5])};
}

}  // namespace

std::string FullFrequency(std::string_view freq7, char modulation) {
  // Keeps the first seven characters and appends the letter: ("124.000", 'F') gives "124.000F".
  return std::string(freq7.substr(0, 7)) + modulation;
}

Admission Admit(std::string_view freq8) {
  // The format is checked first, so "000.000a" is BadFormat rather than Off.
  if (freq8.size() != 8 || !IsFreq7(freq8.substr(0, 7)) || !std::isupper(static_cast<unsigned char>(freq8[7]))) {
    return Admission::BadFormat;
  }
  // Only the AM forms are emergencies; "121.500F" falls through to Ask.
  if (freq8 == "121.500A" || freq8 == "243.000A") return Admission::Emergency;
  if (freq8.substr(0, 7) == "000.000") return Admission::Off;
  return Admission::Ask;
}

std::string RequestText(std::string_view freq8) { return "GET_VOICE: " + std::string(freq8); }

Answer ParseAnswer(std::string_view bytes, std::uint64_t max_file_bytes) {
  // "VS Not Found" comes with its terminating zero byte.
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  if (bytes.empty()) return Refused{"empty answer"};
  // After the stripping, an embedded zero, any control byte and any byte of 0x80 or above are
  // refused; the two comparisons cover both a signed and an unsigned char.
  for (char c : bytes) {
    if (c < 0x20 || c > 0x7E) return Refused{"a byte outside printable text"};
  }
  // A prefix match only, so any text that begins with "VS Not Found" also counts as not-found.
  if (StartsWith(bytes, kNotFound)) return NotFound{};
  if (StartsWith(bytes, kFile)) return ReadFile(bytes, max_file_bytes);
  if (StartsWith(bytes, kUrl)) return ReadUrl(bytes);
  // Any other printable answer goes on whole, for example "HELLO"; the decoder judges it.
  return AtisFrame{std::string(bytes)};
}

std::optional<UrlParts> SplitUrl(std::string_view url) {
  if (url.size() > kMaxUrl) return std::nullopt;
  // Text without "://", such as "javascript:alert(1)", is refused here.
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  // The scheme is compared in lower case, and the base is rebuilt with the lowered form; the host
  // keeps its case.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The fragment is dropped: "/x/y.wav?v=1#part" becomes "/x/y.wav?v=1".
  path = path.substr(0, path.find('#'));
  // No user names in the address, and a host of name characters only.
  std::string_view host = authority;
  std::string_view port;
  // The last colon splits off the port, which must be 1 to 5 digits with a value from 1 to 65535,
  // so ":0" and ":99999" are refused.
  if (const std::size_t p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    port = authority.substr(p + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), Digit)) return std::nullopt;
    const int n = std::atoi(std::string(port).c_str());
    if (n < 1 || n > 65535) return std::nullopt;
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
      })) {
    return std::nullopt;
  }
  for (char c : path) {
    // Path bytes must be printable and not a space.
    if (c <= 0x20 || c > 0x7E) return std::nullopt;
  }
  UrlParts parts;
  parts.scheme_host_port = scheme + "://" + std::string(host) + (port.empty() ? "" : ":" + std::string(port));
  // An empty path becomes "/", and a path starting with '?' gets a slash in front.
  parts.path = path.empty() ? "/" : std::string(path);
  if (parts.path[0] != '/') parts.path.insert(0, "/");
  return parts;
}

RequestTable::Begin RequestTable::TryBegin(const std::string& freq8, int* sequence) {
  // The duplicate check comes before the capacity check, so a repeated frequency on a full table
  // reports SameFrequencyBusy.
  if (std::find(busy_.begin(), busy_.end(), freq8) != busy_.end()) return Begin::SameFrequencyBusy;
  if (static_cast<int>(busy_.size()) >= max_) return Begin::Full;
  busy_.push_back(freq8);
  // `sequence` may be null. next_ advances on every start and is never reused, so numbers keep
  // rising after End.
  if (sequence) *sequence = next_;
  ++next_;
  return Begin::Started;
}

void RequestTable::End(const std::string& freq8) {
  // Removes one matching entry; an unknown frequency is ignored.
  if (auto it = std::find(busy_.begin(), busy_.end(), freq8); it != busy_.end()) busy_.erase(it);
}

}  // namespace cv::voiceservice
