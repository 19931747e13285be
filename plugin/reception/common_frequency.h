// Which local radio hears a remote talker, and on which of the talker's
// radios the voice leaves: the ordinary frequency match, the intercom and
// conference frequencies, the guard channels, the peer-to-peer line, the
// spectator option and the relay through a coupler, gathered into one
// TransmissionData. Also the radio queries these searches are made of, the
// encryption test and the IFF coalition answer.
//
// Pure functions over station records: nothing here changes a record or
// keeps state. A radio index outside 0..11 never reads a slot. Every `log`
// argument may be null, which writes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/log/log.h"
#include "plugin/reception/loss.h"
#include "plugin/reception/propagation.h"
#include "plugin/station/record.h"

namespace cv::reception {

// Radio numbers that are not slots.
inline constexpr int kNoRadio = -1;
inline constexpr int kRadioSpectator = station::kRadioAtisSound;  // 97: heard as intercom
inline constexpr int kRadioPeerLine = station::kRadioPeerLine;    // 98

// Settings of the listening user that change who is heard.
struct ReceptionOptions {
  // A spectator or instructor (altitude type 2) hears and is heard as intercom.
  bool spectator = false;
  bool relief_cut = true;  // terrain masking counts in the loss
};

// The listening side of every search: the local record, the remote records in
// client-list order (the order decides which coupler relays when several
// could), the terrain (null for none) and the options.
struct Listener {
  const station::CVDATA& local;
  std::span<const station::CVDATA> remotes = {};
  const ITerrain* terrain = nullptr;
  ReceptionOptions options = {};
  // Some local peer-to-peer line is linked to a remote line.
  bool local_peer_linked = false;
};

enum class ReceptionPath : int { None = 0, Direct = 1, Coupler = 2 };

// How one remote talker is received.
struct TransmissionData {
  // The receiving local radio's text; "950.000" peer line, "925.000" spectator.
  station::FreqText freq;
  char modulation = 'A';        // 'P' peer line, 'F' spectator, else the receiving radio's letter
  float freq_mhz = 0;           // 0 when not heard
  int local_radio = kNoRadio;   // 0..11, 97 spectator, 98 peer line
  int remote_radio = kNoRadio;  // the talker's transmitting slot
  bool heard = false;
  ReceptionPath path = ReceptionPath::None;
  float loss = 0;  // 0 perfect; above kVoiceCutLevel not heard
  float distance_nm = 0;
  std::uintptr_t user = 0;  // the caller's own value, carried through untouched
};

// ---- radio queries --------------------------------------------------------

// The slot's frequency text; "000.000" (no frequency) for an index outside 0..11.
station::FreqText GetFrequencyV2(const station::CVDATA& record, int radio, CLog* log);
// First slot whose text equals `freq`, else kNoRadio.
int FindRadioByFrequency(const station::CVDATA& record, const station::FreqText& freq);
// First slot tuned in 225..400 MHz (UHF) or 118..153 MHz (VHF), whatever its
// switch and status, else kNoRadio.
int GetUHFRadio(const station::CVDATA& record, CLog* log);
int GetVHFRadio(const station::CVDATA& record, CLog* log);
// The transmitting slot: the first one at or below 924.975 MHz, else the last
// one in the intercom band, else kNoRadio.
int GetFirstActiveRadio(const station::CVDATA& record, CLog* log);
// 98 'P', 97 'F', a slot's letter, else 'A'.
char GetModulation(const station::CVDATA& record, int radio, CLog* log);
// A slot's encrypted flag; 0 for any other index.
int GetEncrypted(const station::CVDATA& record, int radio, CLog* log);
// A slot's ear (-1 left, 0 centre, +1 right); 0 for any other index.
int GetEarOfARadio(const station::CVDATA& record, int radio, CLog* log);

struct ModulationCheck {
  bool same = false;
  char local = 'A';
};
// Each side's letter ('A' for an index that is not a slot); same when equal.
ModulationCheck CheckModulationV2(const station::CVDATA& local, int local_radio,
                                  const station::CVDATA& remote, int remote_radio);

// Why an encrypted link is or is not readable.
inline constexpr int kEncryptionReadable = 0;  // both ends encrypted, same code and coalition
inline constexpr int kEncryptionOneSide = 1;   // only one end encrypted
inline constexpr int kEncryptionBadKey = 2;    // both encrypted, code or coalition differs
struct EncryptionCheck {
  bool encrypted = false;
  int cause = kEncryptionReadable;
};
EncryptionCheck IsEncryptedByID(const station::CVDATA& local, int local_radio,
                                const station::CVDATA& remote, int remote_radio,
                                std::string_view local_coalition, std::string_view remote_coalition,
                                CLog* log);

// The IFF coalition of a remote transponder: "UN" (1) for a remote coalition
// "000", "FR" (2) for the own coalition, "EN" (3) for any other, "--" (3) when
// the remote mode is '-' (no reply).
struct CoalitionAnswer {
  int code = 3;
  std::string_view text = "--";
};
CoalitionAnswer GetCoalition(char remote_mode, std::string_view remote_coalition,
                             std::string_view local_coalition, CLog* log);

// ---- searches -------------------------------------------------------------

struct CommonFrequency {
  bool found = false;
  station::FreqText freq;  // the receiving local radio's text, or "925.000" / "950.000"
  // The pair last looked at: kept even when a digital-against-analogue pair
  // was refused and nothing else was found.
  int remote_radio = kNoRadio;
  int local_radio = kNoRadio;
  bool emergency = false;  // found by waking a guard receiver
  bool peer_line = false;
};
// The local radio that receives `talker` directly. `talker_peer_connected`:
// the talker's peer line is connected to a local one.
CommonFrequency DoesHaveCommonFrequencyV2(const Listener& listener, const station::CVDATA& talker,
                                          bool talker_peer_connected, CLog* log);

struct CouplingResult {
  bool found = false;
  float loss = 0;  // mean of the two legs
  int local_radio = kNoRadio;
  int remote_radio = kNoRadio;               // the talker's slot on the relayed frequency
  const station::CVDATA* coupler = nullptr;  // the local record or one of the remotes
};
// Whether `coupler` relays `talker`'s frequency `freq` onto a local radio,
// both legs below kVoiceCutLevel.
CouplingResult CheckCoupler(const Listener& listener, const station::CVDATA& coupler,
                            const station::CVDATA& talker, const station::FreqText& freq,
                            CLog* log);
// The first station that relays: the local one, then the remotes in list
// order, leaving out the talker and every station of the local aircraft.
CouplingResult CheckCoupling(const Listener& listener, const station::CVDATA& talker,
                             const station::FreqText& freq, CLog* log);
// Logs every activated coupler of the local and remote stations.
void ShowCouplingStatus(const Listener& listener, CLog& log);

// The whole reception of `talker`: direct, through a coupler, or not at all.
TransmissionData GetTransmittionData(const Listener& listener, const station::CVDATA& talker,
                                     bool talker_peer_connected, CLog* log,
                                     std::uintptr_t user = 0);

// Below 30 MHz a voice carries without range: the loss becomes the static
// loss. True when that applied.
bool IsHFRadio(TransmissionData& td, CLog* log);

}  // namespace cv::reception
