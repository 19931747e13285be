// The station record: one per client, the local one and every remote one.
// Plain values only, trivially copyable, so a record can be copied whole.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace cv::station {

inline constexpr int kRadioCount = 12;
inline constexpr int kCouplerCount = 2;
// Radio numbers that stand for sounds rather than radios.
inline constexpr int kRadioAtisSound = 97;
inline constexpr int kRadioPeerLine = 98;

// Text of at most N characters, always terminated.
template <std::size_t N>
class FixedText {
 public:
  constexpr FixedText() = default;
  FixedText(std::string_view s) { Assign(s); }  // NOLINT: texts convert freely
  void Assign(std::string_view s) {
    std::size_t n = std::min(s.size(), N);
    std::memcpy(c_.data(), s.data(), n);
    c_[n] = '\0';
    size_ = static_cast<std::uint16_t>(n);
  }
  std::string_view View() const { return {c_.data(), size_}; }
  const char* CStr() const { return c_.data(); }
  std::string Str() const { return std::string(View()); }
  std::size_t Size() const { return size_; }
  friend bool operator==(const FixedText& a, const FixedText& b) { return a.View() == b.View(); }
  friend bool operator==(const FixedText& a, std::string_view b) { return a.View() == b; }

 private:
  std::array<char, N + 1> c_{};
  std::uint16_t size_ = 0;
};

// A frequency text: always seven characters "DDD.DDD"; "000.000" is no frequency.
class FreqText {
 public:
  FreqText() : text_("000.000") {}
  // The text when it has exactly the form DDD.DDD.
  static std::optional<FreqText> Parse(std::string_view s);
  std::string_view View() const { return text_.View(); }
  const char* CStr() const { return text_.CStr(); }
  double Mhz() const;
  bool IsOff() const { return View() == "000.000"; }
  friend bool operator==(const FreqText& a, const FreqText& b) { return a.text_ == b.text_; }
  friend bool operator==(const FreqText& a, std::string_view b) { return a.View() == b; }

 private:
  explicit FreqText(std::string_view s) : text_(s) {}
  FixedText<7> text_;
};

enum class RadioStatus : std::uint8_t { Off = 0, CP = 1, RC = 2, TR = 3 };

struct Radio {
  int on = 0;                 // 1 when the radio has a frequency above 0.1 MHz
  FreqText freq;
  float freq_mhz = 0.0f;
  char modulation = 'A';      // 'A', 'F', 'D' or 'S'
  int volume = 75;            // 0..100 %
  int balance = 0;            // ear: -1 left, 0 both, +1 right
  int aero_class = 1;         // CheckAeroFrequency: 0 outside, 1 voice, 2 radionavigation
  int intercom = 0;
  int conference = 0;
  int encrypted = 0;
  int code = 0;               // 1..6 when encrypted
  RadioStatus status = RadioStatus::Off;
  int ready = 0;              // ready to talk ("P")
  int transmitting = 0;       // "T" or "X"
};

struct Coupler {
  int enabled = 0;  // exactly when neither frequency is "000.000"
  FreqText a, b;
};

// Altitude types, which also name the station's role.
inline constexpr int kAltTypeJtac = 1;
inline constexpr int kAltTypeGround = 2;  // ground station, or instructor in instruction mode
inline constexpr int kAltTypePilot = 100;
inline constexpr int kAltTypeEjected = 101;
inline constexpr int kAltTypeAwacs = 200;
inline constexpr int kAltTypeAtc = 500;

struct CVDATA {
  FixedText<128> name{"(unknown)"};
  std::uint32_t dcs_id = 0;
  std::uint16_t client_id = 0;
  FixedText<11> lat_text{"089.0000"};
  FixedText<11> lon_text{"089.0000"};
  FixedText<11> alt_text{"0"};
  float lat_deg = 89.0f;
  float lon_deg = 89.0f;
  float alt_ft = 0.0f;
  std::array<Radio, kRadioCount> radios{};
  std::array<Coupler, kCouplerCount> couplers{};
  FixedText<11> transponder{"----------"};
  FixedText<4> mode4_key;
  int alt_type = kAltTypePilot;
  FixedText<15> model{"(unknown)"};
  // Peer-to-peer line state.
  int p2p_local_line = 0;
  int p2p_remote_line = 0;  // 0 = none, at most 12
  int p2p_busy = 0;
  int p2p_can_talk = 0;
};

// A record with every default, its radios at `default_volume`.
CVDATA DefaultRecord(int default_volume);

// One line that sums the record up, for the log.
std::string GlobalStatus(const CVDATA& r);
// Several lines, for people reading a station's state.
std::string DescribeRecord(const CVDATA& r);

char StatusLetter(RadioStatus s);
const char* StatusName(RadioStatus s);

}  // namespace cv::station
