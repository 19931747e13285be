/*
 * Decides which blocking bits and which gray gain apply when several stations talk on one
 * frequency, and keeps a blocked mark per local radio. IsBlockedByMultiTalkers makes the shared
 * pass over the database entries. IsBlockedLocal and IsBlockedRemote call it for the local talker
 * and for a remote one, each adding its own band or modulation test, its own gain limits and
 * whether the BLOCKED alarm applies. Only the log text built when a log is passed allocates.
 */
#include "plugin/reception/blocking.h"

#include <algorithm>
#include <string>

#include "plugin/reception/loss.h"

namespace cv::reception {
namespace {

constexpr const char* kSource = "CTS3ClientsBase::IsBlockedByMultiTalkers";
constexpr double kBlockingBandMhz = 900.0;  // intercom, conference, peer line above it
constexpr float kLimit = 20.0f;

// Eight characters, highest bit first, with a terminating zero left by value-initialisation; 0x0D
// gives 00001101.
std::array<char, 9> BitText(unsigned bits) {
  std::array<char, 9> t{};
  for (int i = 0; i < 8; ++i) t[i] = (bits >> (7 - i)) & 1u ? '1' : '0';
  return t;
}

}  // namespace

Blocking IsBlockedByMultiTalkers(std::span<const TalkerEntry> entries,
                                 const station::FreqText& freq, bool enabled, CLog* log) {
  Blocking b;
  if (!enabled) {
    if (log) log->Write(kSource, "Blocked communication system is disabled", 5);
    return b;
  }
  if (freq.Mhz() > kBlockingBandMhz) {
    if (log) log->Write(kSource, "Intercom, conference, peer supposed. Can not be blocked", 5);
    return b;
  }
  if (log) {
    std::string_view local_name;
    for (const TalkerEntry& e : entries) {
      if (e.is_local) local_name = e.name;
    }
    log->Writef(5, kSource, "Check for \"%s\" on %s", std::string(local_name).c_str(), freq.CStr());
  }
  for (const TalkerEntry& e : entries) {
    if (log) {
      log->Writef(4, kSource, "Entry {%s} #%u state %d on %s%c talking %d loss %.2f",
                  std::string(e.name).c_str(), static_cast<unsigned>(e.client_id), e.state,
                  e.freq.CStr(), e.modulation, e.talking ? 1 : 0, static_cast<double>(e.loss));
    }
    // Idle entries and entries on other frequencies do not count. The local entry sets mute and
    // alarm even when it is not talking; those bits survive only if at least two talkers are
    // found.
    if (e.state == 0 || !(e.freq == freq)) continue;
    if (e.talking) {
      ++b.talkers;
      // Letters other than A and F count as talkers but add no noise bit.
      if (e.modulation == 'A') b.bits |= kBlockedNoisyAm;
      if (e.modulation == 'F') b.bits |= kBlockedNoisyFm;
      b.gray_gain = std::max(b.gray_gain, e.loss);
      if (log) log->Writef(5, kSource, "Found him : {%s}", std::string(e.name).c_str());
    }
    if (e.is_local) b.bits |= kBlockedMute | kBlockedAlarm;
  }
  // A single talker is not blocked: bits and gain go back to 0, while talkers keeps its count for
  // the log.
  if (b.talkers < 2) {
    b.bits = 0;
    b.gray_gain = 0;
  }
  // The gain rules apply in order and the last that matches wins, so mute gives 21.0 whatever else
  // is set. Example: two AM talkers with losses 1.0 and 1.5 give gain 1.5, then min(1.5 * 2 + 5,
  // 10) = 8.0.
  if (b.bits & kBlockedNoisyAm) b.gray_gain = std::min(b.gray_gain * 2.0f + 5.0f, 10.0f);
  if (b.bits & kBlockedNoisyFm) b.gray_gain = 19.9f;
  if (b.bits & kBlockedMute) b.gray_gain = 21.0f;
  if (log) {
    log->Writef(5, kSource,
                "%d talkers. Blocked ? 0x%02X:{%s} (00000=No, ___11=Noisy, _1__=Mute). Gain=%.2f",
                b.talkers, b.bits, BitText(b.bits).data(), static_cast<double>(b.gray_gain));
  }
  return b;
}

LocalBlocking IsBlockedLocal(std::span<const TalkerEntry> entries, const station::FreqText& freq,
                             char modulation, BlockingSettings settings, CLog* log) {
  constexpr const char* kLocalSource = "CTalkingManager::IsBlocked";
  LocalBlocking r;
  // A digital radio takes its turn in the network: it is never blocked.
  if (modulation != 'D') r.blocking = IsBlockedByMultiTalkers(entries, freq, settings.enabled, log);
  if (log) {
    log->Writef(5, kLocalSource, "Blocking options : Result:0x%02X with Alarm:%d Enabled:%d",
                r.blocking.bits, settings.alarm ? 1 : 0, settings.enabled ? 1 : 0);
  }
  // Blocked only when the alarm bit, meaning the local client is among two or more talkers, meets
  // both settings; noise bits alone never block the local transmission.
  if ((r.blocking.bits & kBlockedAlarm) && settings.alarm && settings.enabled) {
    r.blocked = true;
    if (log) {
      log->Writef(3, kLocalSource,
                  "An another pilot is talking and he is nearer. Communication is blocked. Gray "
                  "gain=%4.3f (Limit=%4.3f)",
                  static_cast<double>(r.blocking.gray_gain), static_cast<double>(kLimit));
    }
  } else if (log) {
    log->Write(kLocalSource, "Comm. is not blocked", 5);
  }
  return r;
}

RemoteBlocking IsBlockedRemote(std::span<const TalkerEntry> entries, const station::FreqText& freq,
                               BlockingSettings settings, CLog* log) {
  constexpr const char* kRemoteSource = "CTalkingManager::IsBlocked";
  RemoteBlocking r;
  // Tests kIntercomBandMhz here; the shared pass still applies its own kBlockingBandMhz limit.
  if (freq.Mhz() > kIntercomBandMhz) {
    if (log) log->Write(kRemoteSource, "Intercom, conference orpeer. Can not be blocked", 5);
    return r;
  }
  Blocking b = IsBlockedByMultiTalkers(entries, freq, settings.enabled, log);
  // These caps run after the shared pass. Its mute gain of 21.0 drops to 10 when AM talkers are
  // present and to 19.5 when FM talkers are; mute alone keeps 21.0.
  if (b.bits & kBlockedNoisyAm) b.gray_gain = std::min(b.gray_gain, 10.0f);
  if (b.bits & kBlockedNoisyFm) b.gray_gain = 19.5f;
  r.blocking = b;
  if (b.bits == 0) return r;
  r.alarm = (b.bits & kBlockedAlarm) && settings.alarm && settings.enabled;
  if (log) {
    log->Writef(3, kRemoteSource,
                "An another pilot is talking and he is too closed. Result :0x%04X. Communication "
                "is blocked. Gray gain=%4.3f (Limit=%4.3f)",
                b.bits, static_cast<double>(b.gray_gain), static_cast<double>(kLimit));
  }
  return r;
}

// Valid slots are 0..kRadioCount-1; IsBlocked answers false outside them.
bool BlockedRadios::Set(int radio, bool blocked, CLog* log) {
  if (radio < 0 || radio >= station::kRadioCount) {
    if (log)
      log->Writef(1, "CTS3ClientsBase::SetBlockedCommunication", "! Radio ID error : %d", radio);
    return false;
  }
  marks_[radio] = blocked;
  return true;
}

bool BlockedRadios::IsBlocked(int radio) const {
  return radio >= 0 && radio < station::kRadioCount && marks_[radio];
}

bool BlockedRadios::Any() const {
  return std::any_of(marks_.begin(), marks_.end(), [](bool m) { return m; });
}

}  // namespace cv::reception
