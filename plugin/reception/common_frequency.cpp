/*
 * Decides whether the local station hears a talker and by which path, using station records only.
 * GetTransmittionData is the entry point. It asks DoesHaveCommonFrequencyV2 for a shared
 * frequency, which may be an ordinary radio, a guard, intercom, conference, spectator or peer
 * line. For a radio path it computes the direct loss with CalculateLossNG; otherwise it looks for
 * a coupler station that relays the talker's first transmitting radio to a local radio. The small
 * queries read one radio slot and fall back to a default value for a bad index. A Listener carries
 * the local record, the remotes, terrain and options through every step.
 */
#include "plugin/reception/common_frequency.h"

#include <string>

#include "plugin/station/cirrovox.h"

namespace cv::reception {
namespace {

using station::CVDATA;
using station::FreqText;
using station::Radio;
using station::RadioStatus;

constexpr std::string_view kIntercom = "925.000";
constexpr std::string_view kPeerLine = "950.000";
constexpr std::string_view kUhfGuard = "243.000";
constexpr std::string_view kVhfGuard = "121.500";

bool IsSlot(int radio) { return radio >= 0 && radio < station::kRadioCount; }

// A string that does not parse gives a default FreqText.
FreqText Text(std::string_view s) { return FreqText::Parse(s).value_or(FreqText{}); }

// True when the spectator option is on and either end has the ground altitude type; such a talker
// is then heard as on the intercom, with no loss computed.
bool SpectatorHeard(const ReceptionOptions& options, const CVDATA& talker, const CVDATA& local) {
  return options.spectator &&
         (talker.alt_type == station::kAltTypeGround || local.alt_type == station::kAltTypeGround);
}

void LogBadRadio(CLog* log, const char* source, const CVDATA& record, int radio) {
  if (log) log->Writef(1, source, "! Bad radio ID #(%d) for \"%s\"", radio, record.name.CStr());
}

// One coupler leg set: the talker's radio on `from` reaches the coupler, and
// the coupler reaches a local radio tuned to `to`.
CouplingResult TryLegs(const Listener& l, const CVDATA& coupler, const CVDATA& talker,
                       const FreqText& from, const FreqText& to, CLog* log) {
  constexpr const char* kSource = "CCirrovox::CheckCoupler";
  CouplingResult r;
  // No talker radio on `from`, or an off `to`, gives no leg set. Otherwise each local radio tuned
  // to `to` is tried in slot order, and the first whose two legs pass wins.
  const int talker_radio = FindRadioByFrequency(talker, from);
  if (talker_radio == kNoRadio || to.IsOff()) return r;
  for (int i = 0; i < station::kRadioCount; ++i) {
    if (!(l.local.radios[i].freq == to)) continue;
    const float leg1 = CalculateLossNG(l.terrain, talker, talker_radio, coupler, kVoiceCutLevel,
                                       l.options.relief_cut, nullptr)
                           .loss;
    // Written as !(x < y), so a NaN loss is also rejected. A loss equal to kVoiceCutLevel fails
    // here, while the direct path in GetTransmittionData still accepts it.
    if (!(leg1 < kVoiceCutLevel)) {
      if (log) {
        log->Writef(6, kSource, "Talker {\"%s\"} can not be received, too loss with {\"%s\"}",
                    talker.name.CStr(), coupler.name.CStr());
      }
      continue;
    }
    const float leg2 = CalculateLossNG(l.terrain, l.local, i, coupler, kVoiceCutLevel,
                                       l.options.relief_cut, nullptr)
                           .loss;
    if (!(leg2 < kVoiceCutLevel)) {
      if (log) {
        log->Writef(6, kSource,
                    "Coupler {\"%s\"} can not be received, too loss with local {\"%s\"}",
                    coupler.name.CStr(), l.local.name.CStr());
      }
      continue;
    }
    r.found = true;
    // The reported loss is the mean of the two legs: legs of 10 and 30 give 20.
    r.loss = (leg1 + leg2) * 0.5f;
    r.local_radio = i;
    r.remote_radio = talker_radio;
    // Points at the caller's record and is only valid while that record lives.
    r.coupler = &coupler;
    if (log) {
      log->Writef(4, kSource,
                  "Can receive talket via coupler. Talker {\"%s\"} on %s via Coupler {\"%s\"} "
                  "peer#1 peer#2 on %s (RadioID %d)",
                  talker.name.CStr(), from.CStr(), coupler.name.CStr(), to.CStr(), i);
    }
    return r;
  }
  return r;
}

void ShowCoupler(const CVDATA& r, CLog& log) {
  for (const station::Coupler& c : r.couplers) {
    if (!c.enabled) continue;
    log.Writef(6, "CCirrovox::ShowCoupler", "\"%s\" DCSID(%08X) : peer1:[%s] , peer2:[%s]",
               r.name.CStr(), r.dcs_id, c.a.CStr(), c.b.CStr());
  }
}

}  // namespace

// ---- radio queries --------------------------------------------------------

FreqText GetFrequencyV2(const CVDATA& record, int radio, CLog* log) {
  constexpr const char* kSource = "CCirrovox::GetFrequencyV2";
  // A slot outside 0..kRadioCount-1 reads as a default FreqText, which the log reports as not
  // found.
  const FreqText text = IsSlot(radio) ? record.radios[radio].freq : FreqText{};
  if (log) {
    if (text.IsOff()) {
      log->Writef(6, kSource, "Frequency not found with radio #%d", radio);
    } else {
      log->Writef(6, kSource, "Frequency %s found with radio #%d", text.CStr(), radio);
    }
  }
  return text;
}

int FindRadioByFrequency(const CVDATA& record, const FreqText& freq) {
  for (int i = 0; i < station::kRadioCount; ++i) {
    if (record.radios[i].freq == freq) return i;
  }
  return kNoRadio;
}

namespace {
int GuardReceiver(const CVDATA& record, double low, double high, const char* band, CLog* log) {
  const int radio = station::FirstRadioInBand(record, low, high);
  if (log) {
    std::string source = std::string("CCirrovox::Get") + band + "Radio";
    if (radio == kNoRadio) {
      log->Write(source, "No UHF radio.", 5);
    } else {
      // The log numbers radios from 1, while the returned value counts from 0.
      log->Writef(5, source, "First %s radio found : Radio #%d", band, radio + 1);
    }
  }
  return radio;
}
}  // namespace

int GetUHFRadio(const CVDATA& record, CLog* log) {
  return GuardReceiver(record, 225.0, 400.0, "UHF", log);
}

int GetVHFRadio(const CVDATA& record, CLog* log) {
  return GuardReceiver(record, 118.0, 153.0, "VHF", log);
}

int GetFirstActiveRadio(const CVDATA& record, CLog* log) {
  constexpr const char* kSource = "CCirrovox::GetFirstActiveRadio";
  bool special = false;
  const int radio = station::FirstActiveRadio(record, &special);
  if (log) {
    if (radio == kNoRadio) {
      log->Write(kSource, "No radio is transmitting now", 6);
    } else if (special) {
      log->Writef(6, kSource, "First transmitting radio found (Intercom or Conference): Radio #%d",
                  radio + 1);
    } else {
      log->Writef(6, kSource, "First transmitting radio found : Radio #%d", radio + 1);
    }
  }
  return radio;
}

char GetModulation(const CVDATA& record, int radio, CLog* log) {
  // The peer line and spectator ids lie outside the slots and get fixed letters; any other bad id
  // is logged and reads as 'A'.
  if (radio == kRadioPeerLine) return 'P';
  if (radio == kRadioSpectator) return 'F';
  if (IsSlot(radio)) return record.radios[radio].modulation;
  LogBadRadio(log, "CCirrovox::GetModulation", record, radio);
  return 'A';
}

int GetEncrypted(const CVDATA& record, int radio, CLog* log) {
  if (radio == kRadioPeerLine) return 0;
  if (IsSlot(radio)) return record.radios[radio].encrypted;
  LogBadRadio(log, "CCirrovox::GetEncrypted", record, radio);
  return 0;
}

int GetEarOfARadio(const CVDATA& record, int radio, CLog* log) {
  const int ear = IsSlot(radio) ? record.radios[radio].balance : 0;
  if (log) {
    log->Writef(6, "CCirrovox::GetEarOfARadio",
                "Ear of radio ID #%d is %d (-1:left, 0:center, +1:right)", radio, ear);
  }
  return ear;
}

ModulationCheck CheckModulationV2(const CVDATA& local, int local_radio, const CVDATA& remote,
                                  int remote_radio) {
  ModulationCheck m;
  // A bad slot reads as 'A' on either side, so it compares equal to a real AM radio.
  m.local = IsSlot(local_radio) ? local.radios[local_radio].modulation : 'A';
  const char theirs = IsSlot(remote_radio) ? remote.radios[remote_radio].modulation : 'A';
  m.same = m.local == theirs;
  return m;
}

EncryptionCheck IsEncryptedByID(const CVDATA& local, int local_radio, const CVDATA& remote,
                                int remote_radio, std::string_view local_coalition,
                                std::string_view remote_coalition, CLog* log) {
  EncryptionCheck e;
  if (!IsSlot(local_radio) || !IsSlot(remote_radio)) return e;
  const Radio& mine = local.radios[local_radio];
  const Radio& theirs = remote.radios[remote_radio];
  // A radio switched off on either side gives the default answer, whatever its encryption.
  if (!mine.on || !theirs.on) return e;
  if (mine.encrypted || theirs.encrypted) {
    e.encrypted = true;
    e.cause = kEncryptionOneSide;
  }
  // When both sides are encrypted, the radio is readable only with the same code and the same
  // coalition, so a matching code across coalitions is still a bad key. With one side encrypted,
  // the cause stays kEncryptionOneSide.
  if (mine.encrypted && theirs.encrypted) {
    e.cause = (mine.code == theirs.code && local_coalition == remote_coalition)
                  ? kEncryptionReadable
                  : kEncryptionBadKey;
  }
  if (log) {
    log->Writef(5, "CCirrovox::IsEncryptedByID",
                "Local radio #%d(Enc:%d,%d) <> Remote radio #%d(Enc:%d,%d) = %d(0 No/1 Yes), cause "
                "%d (0 clear/1 no secured/2 bad key,coalition)",
                local_radio, mine.encrypted, mine.code, remote_radio, theirs.encrypted, theirs.code,
                e.encrypted ? 1 : 0, e.cause);
  }
  return e;
}

CoalitionAnswer GetCoalition(char remote_mode, std::string_view remote_coalition,
                             std::string_view local_coalition, CLog* log) {
  CoalitionAnswer a;
  // A remote mode of '-' leaves the default answer. Otherwise the checks run in order and the last
  // match wins, so a remote coalition of 000 answers UN even when it equals the local one.
  if (remote_mode != '-') {
    a = {3, "EN"};
    if (remote_coalition == local_coalition) a = {2, "FR"};
    if (remote_coalition == "000") a = {1, "UN"};
  }
  if (log) {
    log->Writef(6, "CIFF::GetCoalition", "Local : %s , Remote : %s %c",
                std::string(local_coalition).c_str(), std::string(remote_coalition).c_str(),
                remote_mode);
  }
  return a;
}

// ---- searches -------------------------------------------------------------

CommonFrequency DoesHaveCommonFrequencyV2(const Listener& l, const CVDATA& talker,
                                          bool talker_peer_connected, CLog* log) {
  constexpr const char* kSource = "CCirrovox::DoesHaveCommonFrequencyV2";
  const CVDATA& local = l.local;
  CommonFrequency c;

  // The spectator shortcut comes before any radio check, so it works with no frequency in common.
  if (SpectatorHeard(l.options, talker, local)) {
    c.found = true;
    c.freq = Text(kIntercom);
    c.remote_radio = c.local_radio = kRadioSpectator;
    if (log) log->Write(kSource, "Due to Spectator option, Remote can be heard (as Intercom)", 5);
    return c;
  }

  bool accepted = false;
  int candidate_local = kNoRadio, candidate_remote = kNoRadio;
  // Local radios need status RC or better and the talker's need TR, both with a frequency set. The
  // first accepted pair ends both loops.
  for (int i = 0; i < station::kRadioCount && !accepted; ++i) {
    const Radio& mine = local.radios[i];
    if (mine.status < RadioStatus::RC || mine.freq.IsOff()) continue;
    for (int j = 0; j < station::kRadioCount && !accepted; ++j) {
      const Radio& theirs = talker.radios[j];
      if (theirs.status != RadioStatus::TR || theirs.freq.IsOff()) continue;
      if (mine.freq == theirs.freq) {
        const double mhz = mine.freq.Mhz();
        // Example: local slot 0 is on the intercom of the same aircraft, and slot 1 shares an
        // ordinary frequency with the talker. Slot 0 is only kept as a candidate and slot 1 is
        // accepted. Among several candidates, the last one found is kept.
        if (mhz > kIntercomBandMhz) {
          // Intercom and conferences never end the search: an ordinary radio
          // in common on another slot is preferred.
          if (local.dcs_id == talker.dcs_id && mine.freq == kIntercom) {
            candidate_local = i;
            candidate_remote = j;
            if (log) log->Write(kSource, "An active Intercom is found", 6);
          }
          if (mhz > kConferenceBandMhz) {
            candidate_local = i;
            candidate_remote = j;
            if (log) log->Write(kSource, "An active Conference is found", 6);
          }
        } else {
          c.remote_radio = j;
          c.local_radio = i;
          // A digital radio only hears a digital radio.
          accepted = (mine.modulation == 'D') == (theirs.modulation == 'D');
        }
      } else {
        // A talker on a guard frequency reaches the local station's first radio in that band even
        // when no local radio is tuned to it. c.freq then becomes that local radio's own
        // frequency.
        if (theirs.freq == kUhfGuard) {
          const int guard = GetUHFRadio(local, log);
          if (guard != kNoRadio) {
            c.remote_radio = j;
            c.local_radio = guard;
            accepted = c.emergency = true;
          }
        }
        if (theirs.freq == kVhfGuard) {
          const int guard = GetVHFRadio(local, log);
          if (guard != kNoRadio) {
            c.remote_radio = j;
            c.local_radio = guard;
            accepted = c.emergency = true;
          }
        }
      }
    }
  }

  // The intercom or conference is used only when no ordinary or guard pair was accepted.
  if (!accepted && candidate_local != kNoRadio) {
    c.local_radio = candidate_local;
    c.remote_radio = candidate_remote;
    accepted = true;
    if (log) log->Write(kSource, "Only an Intercom or Conference is found", 5);
  }

  if (accepted) {
    c.found = true;
    c.freq = local.radios[c.local_radio].freq;
    if (log) {
      if (c.emergency) log->Write(kSource, "Common by Emergency waking", 5);
      log->Writef(5, kSource,
                  "Transmitter Nickname \"%s\" : First remote transmitting radio ID #%d found [%s]",
                  talker.name.CStr(), c.remote_radio + 1,
                  talker.radios[c.remote_radio].freq.CStr());
      log->Writef(5, kSource, "Receiver Nickname \"%s\" : Local radio ID #%d [%s]",
                  local.name.CStr(), c.local_radio + 1, c.freq.CStr());
    }
    return c;
  }

  // The peer line is the last resort, used only when no radio path exists, both ends are linked
  // and the talker is allowed to talk.
  if (l.local_peer_linked && talker_peer_connected && talker.p2p_can_talk) {
    c.found = c.peer_line = true;
    c.freq = Text(kPeerLine);
    if (log) log->Write(kSource, "Peer is found", 5);
    return c;
  }
  if (log) log->Write(kSource, "No common radio found", 5);
  return c;
}

CouplingResult CheckCoupler(const Listener& l, const CVDATA& coupler, const CVDATA& talker,
                            const FreqText& freq, CLog* log) {
  for (int k = 0; k < station::kCouplerCount; ++k) {
    const station::Coupler& c = coupler.couplers[k];
    if (log) {
      log->Writef(7, "CCirrovox::CheckCoupler",
                  "Talking {%s}  on %s. Check Coupler {\"%s\"} %d (1_activated) peer1 : %s , "
                  "peer2 : %s",
                  talker.name.CStr(), freq.CStr(), coupler.name.CStr(), c.enabled, c.a.CStr(),
                  c.b.CStr());
    }
    if (!c.enabled) continue;
    // A coupler relays both ways: a talker on peer a reaches local radios on peer b, and the other
    // way round. The first enabled coupler with a passing leg set wins.
    if (c.a == freq) {
      CouplingResult r = TryLegs(l, coupler, talker, c.a, c.b, log);
      if (r.found) return r;
    }
    if (c.b == freq) {
      CouplingResult r = TryLegs(l, coupler, talker, c.b, c.a, log);
      if (r.found) return r;
    }
  }
  return {};
}

void ShowCouplingStatus(const Listener& l, CLog& log) {
  log.Write("CCirrovox::ShowCouplingStatus", "Show all couplers", 6);
  ShowCoupler(l.local, log);
  for (const CVDATA& r : l.remotes) ShowCoupler(r, log);
}

CouplingResult CheckCoupling(const Listener& l, const CVDATA& talker, const FreqText& freq,
                             CLog* log) {
  constexpr const char* kSource = "CCirrovox::CheckCoupling";
  // The full coupler dump is built only when level 6 is enabled, since it walks every record.
  if (log && log->Enabled(6)) {
    log->Writef(6, kSource, "Try to find a coupler for Talker {\"%s\"} on %s", talker.name.CStr(),
                freq.CStr());
    ShowCouplingStatus(l, *log);
  }
  if (freq.IsOff()) {
    if (log) log->Write(kSource, "Radio is null. Exit", 6);
    return {};
  }
  // The local station's own couplers are tried before any remote's.
  CouplingResult r = CheckCoupler(l, l.local, talker, freq, log);
  if (r.found) return r;
  for (const CVDATA& candidate : l.remotes) {
    // The talker does not relay himself, and a station in the own aircraft is
    // heard on the intercom, not through its coupler.
    if (&candidate == &talker || candidate.client_id == talker.client_id) continue;
    if (candidate.dcs_id == l.local.dcs_id) continue;
    r = CheckCoupler(l, candidate, talker, freq, log);
    if (r.found) return r;
  }
  if (log) {
    log->Writef(5, kSource, "Talker {\"%s\"} on %s can not be coupled", talker.name.CStr(),
                freq.CStr());
  }
  return {};
}

TransmissionData GetTransmittionData(const Listener& l, const CVDATA& talker,
                                     bool talker_peer_connected, CLog* log, std::uintptr_t user) {
  TransmissionData td;
  td.user = user;
  const CommonFrequency common = DoesHaveCommonFrequencyV2(l, talker, talker_peer_connected, log);
  if (common.found) {
    td.freq = common.freq;
    td.remote_radio = common.remote_radio;
    td.local_radio = common.local_radio;
    // The peer line is recognised by its frequency: no loss is computed and the local radio
    // becomes kRadioPeerLine.
    if (common.freq == kPeerLine) {
      td.modulation = 'P';
      td.heard = true;
      td.freq_mhz = 950.0f;
      td.local_radio = kRadioPeerLine;
      return td;
    }
    // Spectator pairs come back from DoesHaveCommonFrequencyV2 with the intercom frequency and are
    // heard at distance 0 with no loss.
    if (SpectatorHeard(l.options, talker, l.local)) {
      td.distance_nm = 0;
      td.modulation = 'F';
      td.heard = true;
      td.freq_mhz = 925.0f;
      return td;
    }
    const LossResult loss = CalculateLossNG(l.terrain, talker, common.remote_radio, l.local,
                                            kVoiceCutLevel, l.options.relief_cut, log);
    td.loss = loss.loss;
    td.distance_nm = loss.distance_nm;
    // With too much loss, the radios, loss and distance are still returned, and heard is never
    // set.
    if (td.loss > kVoiceCutLevel) return td;
    td.heard = true;
    td.path = ReceptionPath::Direct;
    td.freq_mhz = static_cast<float>(common.freq.Mhz());
    td.modulation = GetModulation(l.local, common.local_radio, log);
    return td;
  }

  // With no common frequency, the talker's first transmitting radio gives the frequency to relay.
  // When no coupler carries it, the radios come from the empty coupling result and freq stays the
  // talker's.
  td.remote_radio = GetFirstActiveRadio(talker, log);
  td.freq = GetFrequencyV2(talker, td.remote_radio, log);
  const CouplingResult relay = CheckCoupling(l, talker, td.freq, log);
  td.local_radio = relay.local_radio;
  td.remote_radio = relay.remote_radio;
  if (!relay.found) return td;
  // A relayed talker is reported on the local radio's frequency, which is the coupler's other peer
  // and not the talker's own.
  td.freq = l.local.radios[relay.local_radio].freq;
  td.heard = true;
  td.path = ReceptionPath::Coupler;
  td.freq_mhz = static_cast<float>(td.freq.Mhz());
  td.modulation = GetModulation(l.local, relay.local_radio, log);
  td.loss = relay.loss;
  return td;
}

bool IsHFRadio(TransmissionData& td, CLog* log) {
  // Applies only to frequencies below kHfLimitMhz, NaN excluded. An HF talker gets the fixed
  // kStaticLoss whatever the distance, overwriting the loss already in td.
  if (!(td.freq_mhz < kHfLimitMhz)) return false;
  td.loss = static_cast<float>(kStaticLoss);
  if (log) {
    log->Writef(5, "CTalkingManager::IsHFRadio",
                "Talking radio is HF. Frequency : %3.3f MHz. No range.",
                static_cast<double>(td.freq_mhz));
  }
  return true;
}

}  // namespace cv::reception
