/*
 * Holds the instructor's per-frequency overrides of voice quality. A 14-character payload is
 * checked and turned into a ForcedQuality by ParseForcedQuality, then stored by AddItem, which
 * keeps one entry per frequency in a vector capped at kMaxForcedFrequencies. The voice path then
 * asks by frequency text whether reception or transmission is cut, or for the whole entry. The
 * status page and the log read the same table, and Clear empties it.
 */
#include "plugin/reception/forced_quality.h"

#include <algorithm>
#include <cstdio>

namespace cv::reception {
namespace {

// The only characters a payload may hold; any other character refuses the whole payload before any
// field is read.
constexpr std::string_view kPayloadChars = "0123456789 .AFWSD-";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the first entry whose text equals `freq`. AddItem replaces an entry of the same
// frequency instead of adding a second one, so at most one entry can match.
const ForcedQuality* Find(const std::vector<ForcedQuality>& items, const station::FreqText& freq) {
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const ForcedQuality& q) { return q.freq == freq; });
  return it == items.end() ? nullptr : &*it;
}

void LogItem(CLog& log, const char* source, const ForcedQuality& q) {
  log.Writef(5, source, "Frequency : %s R(%d 1_CUT) %d/%d T(%d 1_CUT)", q.freq.CStr(),
             q.receiving_cut ? 1 : 0, q.volume, q.quality, q.transmitting_cut ? 1 : 0);
}

// Returns `cut` unchanged, so callers can return it directly; the log line is written only for a
// cut.
bool LogCut(CLog* log, const char* source, bool cut) {
  if (cut && log) log->Write(source, "Cut by instructor", 5);
  return cut;
}

}  // namespace

std::optional<ForcedQuality> ParseForcedQuality(std::string_view payload) {
  if (payload.size() != kForcedQualityPayloadSize) return std::nullopt;
  if (payload.find_first_not_of(kPayloadChars) != std::string_view::npos) return std::nullopt;
  auto freq = station::FreqText::Parse(payload.substr(0, 7));
  // Positions 9, 10 and 12 of the fixed layout; 7, 8, 11 and 13 are never read.
  const char volume = payload[9], quality = payload[10], transmission = payload[12];
  if (!freq || !IsDigit(volume) || !IsDigit(quality) || !IsDigit(transmission)) return std::nullopt;
  ForcedQuality q;
  q.freq = *freq;
  q.volume = volume - '0';
  q.quality = quality - '0';
  // A volume digit of 0 means reception is cut, and the volume is still stored as 0. For example
  // "123.450A 53 1 " gives volume 5, quality 3, no reception cut and no transmission cut.
  q.receiving_cut = volume == '0';
  // The digit test above leaves only '0' below '1', so only a transmission digit of 0 cuts
  // transmission.
  q.transmitting_cut = transmission < '1';
  return q;
}

// For example level 5 gives 1.025, level 4 gives 0.8, and level 0 gives -0.1.
double ForcedVolumeGain(int volume) { return volume * 0.225 - 0.1; }

bool IsDegraded(const ForcedQuality& q) { return !(q.volume == 5 && q.quality == 5); }

bool CForceTransmissionQuality::AddForceTransmissionQuality(std::string_view payload, CLog* log) {
  constexpr const char* kSource = "CForceTransmissionQuality::AddForceTransmissionQuality";
  // The size is checked here as well as in the parser, so a frame of the wrong length gets its own
  // log line.
  if (payload.size() != kForcedQualityPayloadSize) {
    if (log) log->Write(kSource, "Bad incoming frame !", 1);
    return false;
  }
  if (log) log->Write(kSource, "Trying to add", 5);
  auto item = ParseForcedQuality(payload);
  if (!item) {
    if (log) log->Write(kSource, "! Unable to add", 1);
    return false;
  }
  return AddItem(*item, log);
}

bool CForceTransmissionQuality::AddItem(const ForcedQuality& item, CLog* log) {
  constexpr const char* kSource = "CForceTransmissionQuality::AddItem";
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const ForcedQuality& q) { return q.freq == item.freq; });
  // An existing frequency is overwritten even when the table is full, so a full table can still be
  // updated.
  if (it != items_.end()) {
    *it = item;
  } else if (items_.size() < kMaxForcedFrequencies) {
    items_.push_back(item);
  } else {
    if (log) {
      log->Writef(1, kSource, "! Table full (%zu frequencies): %s not added; clear it to force others",
                  kMaxForcedFrequencies, item.freq.CStr());
    }
    return false;
  }
  if (log) LogItem(*log, kSource, item);
  return true;
}

std::optional<ForcedQuality> CForceTransmissionQuality::GetItemByFrequency(
    const station::FreqText& freq, CLog* log) const {
  const ForcedQuality* q = Find(items_, freq);
  if (!q) return std::nullopt;
  if (log) LogItem(*log, "CForceTransmissionQuality::GetItemByFrequency", *q);
  return *q;
}

bool CForceTransmissionQuality::IsReceivingCut(const station::FreqText& freq, CLog* log) const {
  const ForcedQuality* q = Find(items_, freq);
  return LogCut(log, "CForceTransmissionQuality::IsReceivingCut", q && q->receiving_cut);
}

bool CForceTransmissionQuality::IsTransmittingCut(const station::FreqText& freq, CLog* log) const {
  const ForcedQuality* q = Find(items_, freq);
  return LogCut(log, "CForceTransmissionQuality::IsTransmittingCut", q && q->transmitting_cut);
}

void CForceTransmissionQuality::Clear(CLog* log) {
  items_.clear();
  if (log) log->Write("CForceTransmissionQuality::Clear", "Database is empty", 5);
}

std::string CForceTransmissionQuality::ShowFrequencies() const {
  std::string out;
  for (const ForcedQuality& q : items_) {
    // 160 bytes holds the format with the frequency text and five small integers; snprintf
    // shortens anything longer.
    char line[160];
    std::snprintf(line, sizeof line,
                  "Frequency : %s - Reception (%d 1_CUT) Vol: %d , Quality : %d - Transmission "
                  "(%d 1_CUT)<BR>",
                  q.freq.CStr(), q.receiving_cut ? 1 : 0, q.volume, q.quality,
                  q.transmitting_cut ? 1 : 0);
    out += line;
  }
  return out;
}

void CForceTransmissionQuality::LogFrequencies(CLog& log) const {
  for (const ForcedQuality& q : items_)
    LogItem(log, "CForceTransmissionQuality::ShowFrequencies", q);
}

}  // namespace cv::reception
