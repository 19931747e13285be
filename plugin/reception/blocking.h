// Several stations talking at once on one frequency spoil each other. From a
// snapshot of the client database this decides which blocking bits apply to
// a frequency, and the gray gain: the level of the noise the voice effects
// mix in. It also keeps the blocked mark of each local radio.
//
// Pure: the entries are values (names borrowed), the settings are arguments.
// Nothing allocates, so the voice effects may ask on the audio thread with a
// null log.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/log/log.h"
#include "plugin/station/record.h"

namespace cv::reception {

// One entry of the client database, as far as blocking cares.
struct TalkerEntry {
  int state = 0;  // 0 idle; -1 reset, 1 audible
  station::FreqText freq;
  char modulation = 'A';
  float loss = 0;
  bool talking = false;
  bool is_local = false;  // the local client's own entry
  std::uint16_t client_id = 0;
  std::string_view name;  // for the log only
};

inline constexpr unsigned kBlockedNoisyAm = 0x01;  // another talker in 'A': noise
inline constexpr unsigned kBlockedNoisyFm = 0x02;  // another talker in 'F': noise, voice captured
inline constexpr unsigned kBlockedMute = 0x04;     // the local client is among the talkers
inline constexpr unsigned kBlockedAlarm = 0x08;    // ... and may be told so

struct BlockingSettings {
  bool enabled = true;  // blocked communication on
  bool alarm = true;    // the BLOCKED cue sounds
};

struct Blocking {
  unsigned bits = 0;
  float gray_gain = 0;
  int talkers = 0;
};

// The bits for `freq` over every entry of the database.
Blocking IsBlockedByMultiTalkers(std::span<const TalkerEntry> entries,
                                 const station::FreqText& freq, bool enabled, CLog* log);

struct LocalBlocking {
  Blocking blocking;
  bool blocked = false;  // the local transmission is blocked: BLOCKED cue, radio marked
};
// When the local client starts talking on `freq` with a radio of letter `modulation`.
LocalBlocking IsBlockedLocal(std::span<const TalkerEntry> entries, const station::FreqText& freq,
                             char modulation, BlockingSettings settings, CLog* log);

struct RemoteBlocking {
  Blocking blocking;   // bits and gray gain for the voice effects
  bool alarm = false;  // the BLOCKED cue sounds; the talker is degraded, never muted
};
// When a remote talker is heard on `freq`.
RemoteBlocking IsBlockedRemote(std::span<const TalkerEntry> entries, const station::FreqText& freq,
                               BlockingSettings settings, CLog* log);

// The blocked mark of the 12 local radios.
class BlockedRadios {
 public:
  // False, and nothing changes, for an index outside 0..11.
  bool Set(int radio, bool blocked, CLog* log);
  bool IsBlocked(int radio) const;
  bool Any() const;
  // When the local client stops talking.
  void ClearAll() { marks_ = {}; }

 private:
  std::array<bool, station::kRadioCount> marks_{};
};

}  // namespace cv::reception
