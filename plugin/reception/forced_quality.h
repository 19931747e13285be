// An instructor's override of what a frequency sounds like: reception cut,
// transmission cut, or a forced volume and quality, kept per frequency until
// replaced or cleared.
//
// A plain value table: its owner decides who may change it while others read
// (the voice effects read a copy, never the table being edited).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "plugin/station/record.h"

namespace cv::reception {

struct ForcedQuality {
  station::FreqText freq;
  bool receiving_cut = false;     // volume digit 0
  bool transmitting_cut = false;  // transmission digit 0
  int volume = 5;                 // 0..9
  int quality = 5;                // 1, 2, 3 degrade; any other value leaves the voice as it is
  friend bool operator==(const ForcedQuality&, const ForcedQuality&) = default;
};

// The payload of "SET_EFFEC" after its head, 14 characters:
//   0..6  frequency text "DDD.DDD"   7 modulation letter (not used)   8 blank
//   9     volume digit               10 quality digit                 11 blank
//   12    transmission digit         13 blank
// drawn from digits, blank, '.', 'A', 'F', 'W', 'S', 'D' and '-'. Anything
// else, the volume, quality and transmission places included when they are
// not digits, gives nullopt.
inline constexpr std::size_t kForcedQualityPayloadSize = 14;
std::optional<ForcedQuality> ParseForcedQuality(std::string_view payload);

// The gain a forced volume level gives the voice: v x 0.225 - 0.1.
double ForcedVolumeGain(int volume);
// Whether the entry changes the voice at all (both levels 5 leave it unchanged).
bool IsDegraded(const ForcedQuality& q);

// The table's entries at most. The frame that fills it comes from the
// network, so it is bounded; no exercise forces anywhere near this many
// frequencies at once.
inline constexpr std::size_t kMaxForcedFrequencies = 256;

class CForceTransmissionQuality {
 public:
  // Adds or replaces the entry the payload describes. A payload that does
  // not parse, or a new frequency for a full table, changes nothing and
  // returns false.
  bool AddForceTransmissionQuality(std::string_view payload, CLog* log);
  // Replaces the entry of the same frequency, or appends while the table
  // holds fewer than kMaxForcedFrequencies; a new frequency for a full table
  // is refused with a log line and returns false.
  bool AddItem(const ForcedQuality& item, CLog* log);
  std::optional<ForcedQuality> GetItemByFrequency(const station::FreqText& freq, CLog* log) const;
  bool IsReceivingCut(const station::FreqText& freq, CLog* log) const;
  bool IsTransmittingCut(const station::FreqText& freq, CLog* log) const;
  void Clear(CLog* log);

  const std::vector<ForcedQuality>& Items() const { return items_; }
  // The status page's lines, each ending in "<BR>".
  std::string ShowFrequencies() const;
  // The same entries, one log line each.
  void LogFrequencies(CLog& log) const;

 private:
  std::vector<ForcedQuality> items_;
};

}  // namespace cv::reception
