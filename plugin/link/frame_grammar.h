// The text frames of the command link: character classes, the keyword table,
// the per-keyword debug filter and the rate limits. Pure logic: nothing here
// touches a socket, a clock or a log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv::link {

// The shortest and longest datagram that is a frame; the receive buffer size.
inline constexpr std::size_t kMinFrameLength = 11;
inline constexpr std::size_t kMaxFrameLength = 511;
inline constexpr std::size_t kReceiveBufferSize = 576;
// The longest frame text an item keeps, and the "frame <= 512" guard.
inline constexpr std::size_t kMaxItemFrameLength = 512;
inline constexpr std::size_t kKeywordLength = 9;
inline constexpr std::size_t kArgumentOffset = 11;
inline constexpr std::size_t kFrameIdCount = 60;

enum class CharClass { None, Numeric, Text, Radio, Active, Query, Hex, Time };

// The characters each class allows, exactly as the frames use them.
constexpr std::string_view CharsOf(CharClass c) {
  switch (c) {
    case CharClass::Numeric: return "0123456789 .-";
    case CharClass::Text:
      return "0123456789 .-AFS_X abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ/$+=";
    case CharClass::Radio: return "0123456789 .AFWSD-";
    case CharClass::Active: return "TXxIRPC_12345 ";
    case CharClass::Query: return "0123456789 .-FRENUABCD";
    case CharClass::Hex: return "0123456789ABCDEF";
    case CharClass::Time: return "01234567890: ";
    case CharClass::None: break;
  }
  return {};
}

// True when `args` is at most `max_length` long and every character is in the class.
bool CheckFrameIntegrity(std::string_view args, std::size_t max_length, CharClass cls);

// When a keyword is tried at all (a keyword whose condition is false does not match).
enum class Condition {
  Always,
  Meta2Enabled,
  AircraftNotDesk,   // not AtcDeskMode and SourceMode = Aircraft
  Aircraft,          // SourceMode = Aircraft
  Atc,               // SourceMode = Atc
  NotDeskNotLocked,  // not AtcDeskMode and not EmergencyLocationLock
  Frame19,           // the whole frame is exactly 19 characters
  SenderKnown,       // the sender's address is not zero
};

enum class Action {
  SetMeta2, SetRadio, SetRadioAtcDesk, SetLatLongAlt, SetDcsId, SetLockedOn, SetDcs3D,
  SetActive, SetActiveAtcDesk, SetVolume, SetTransponder, GetSquawk, GetSquawkById, GetQuery,
  SetModel, SetTimes, SetAtisServer, SetAtisData, SetRadioChannel, SetFix3D, SetUnfix3D,
  SetRadioById, SetSecured, SetRadioDcsPreset, SetRadioCvFrequency, SetRadioCvChannel, SetAtcId,
  CheckIffForId, SetDataLinkServer, SetEmergencyLatLongAlt, SetEmergencyVolume,
  SetEmergencyRadio, SetEmergencyActive, SetAtcRadios, SetAtcVolumes, SetListeningAtc,
  SetSecuredById, SetInter, SetCoupling, SetEffect, P2PSetLocal, P2PPickUp, P2PCall, P2PFree,
  P2PVolume, P2PListening, SetLotAtcTime, P2PCanTalk, P2PReset,
};

struct Keyword {
  int id;                     // frame identifier, the position in "IgnoreFrames"
  std::string_view keyword;   // nine characters
  Condition condition;
  std::size_t max_length;     // of the argument text; 0 with CharClass::None: not checked
  CharClass cls;
  Action action;
  int line;                   // ATC line 0..3 for the per-line keywords, else 0
  bool frame_le_512;          // skipped when the whole frame is longer than 512
  std::string_view message;   // reception message; empty: none
  int message_level;
};

// Tried in this order; the first keyword that passes the filter, matches and
// whose condition holds runs.
inline constexpr std::array<Keyword, 58> kKeywords = {{
    {0, "SET_META2", Condition::Meta2Enabled, 0, CharClass::None, Action::SetMeta2, 0, false, "Received SETMETA2 Command", 9},
    {1, "SET_RADIO", Condition::AircraftNotDesk, 38, CharClass::Radio, Action::SetRadio, 0, true, "Received SETRADIO Command", 4},
    {2, "SET_RDATC", Condition::Always, 38, CharClass::Radio, Action::SetRadioAtcDesk, 0, true, "Received SETRADIOATCDESK Command", 4},
    {3, "SET_LLALT", Condition::Always, 32, CharClass::Numeric, Action::SetLatLongAlt, 0, false, "Received SETLATLONGALT Command", 4},
    {4, "SET_DCSID", Condition::Always, 8, CharClass::Hex, Action::SetDcsId, 0, true, "Received DCSID Command", 4},
    {5, "SET_LCKON", Condition::Always, 45, CharClass::Query, Action::SetLockedOn, 0, true, "Received Locked On Command", 4},
    {6, "SET_DCS3D", Condition::Aircraft, 32, CharClass::Numeric, Action::SetDcs3D, 0, false, "Received DCS3D Command", 4},
    {7, "SET_ACTIV", Condition::NotDeskNotLocked, 16, CharClass::Active, Action::SetActive, 0, false, "Received SETACTIVE Command", 4},
    {8, "SET_ARATC", Condition::Always, 16, CharClass::Active, Action::SetActiveAtcDesk, 0, false, "Received SETACTIVEATCDESK Command", 4},
    {9, "SET_VOLUM", Condition::Always, 15, CharClass::Numeric, Action::SetVolume, 0, false, "Received SETVOLUME Command", 4},
    {10, "SET_TRNSP", Condition::Frame19, 9, CharClass::Text, Action::SetTransponder, 0, false, "Received SETTRANSPONDER Command", 4},
    {11, "GET_SQAWK", Condition::Always, 7, CharClass::Numeric, Action::GetSquawk, 0, false, "Received GETSQUAWK Command", 4},
    {12, "GET_SQKID", Condition::Always, 7, CharClass::Numeric, Action::GetSquawkById, 0, false, "Received GETSQUAWKBYID Command", 4},
    {13, "GET_QUERY", Condition::SenderKnown, 0, CharClass::None, Action::GetQuery, 0, false, "Received GETQUERY Command", 4},
    {14, "SET_MODEL", Condition::Always, 15, CharClass::Text, Action::SetModel, 0, true, "Received SETMODEL Command", 4},
    {15, "SET_TIMES", Condition::Always, 5, CharClass::Numeric, Action::SetTimes, 0, false, "Received SETTIME Command", 4},
    {16, "SET_ATISS", Condition::Always, 16, CharClass::Numeric, Action::SetAtisServer, 0, true, "Received SETATISSERVER Command", 4},
    {17, "SET_ATISD", Condition::Always, 128, CharClass::Text, Action::SetAtisData, 0, true, "Received SETATISDATA Command", 4},
    {18, "SET_RADIC", Condition::Aircraft, 8, CharClass::Radio, Action::SetRadioChannel, 0, false, "Received SETRADIOCHANNEL Command", 4},
    {19, "SET_FIX3D", Condition::Always, 0, CharClass::None, Action::SetFix3D, 0, false, "Received SETFIX3DPOSITION Command", 4},
    {20, "SET_UFX3D", Condition::Always, 0, CharClass::None, Action::SetUnfix3D, 0, false, "Received SETUNFIX3DPOSITION Command", 4},
    {21, "SET_RADID", Condition::Aircraft, 12, CharClass::Radio, Action::SetRadioById, 0, true, "Received SETRADIOBYID Command", 4},
    {22, "SET_SECUR", Condition::Always, 10, CharClass::Radio, Action::SetSecured, 0, true, "Received SETSECUREDRADIO Command", 4},
    {23, "SET_RADDF", Condition::Aircraft, 12, CharClass::Radio, Action::SetRadioDcsPreset, 0, false, "Received SETRADIODCSPRESET Command", 4},
    {24, "SET_RADUF", Condition::Aircraft, 12, CharClass::Radio, Action::SetRadioCvFrequency, 0, false, "Received SETRADIOCVFREQUENCY Command", 4},
    {25, "SET_RADUC", Condition::Aircraft, 8, CharClass::Radio, Action::SetRadioCvChannel, 0, false, "Received SETRADIOCVCHANNEL Command", 4},
    {26, "SET_ATCID", Condition::Atc, 8, CharClass::Hex, Action::SetAtcId, 0, true, "Received SETDCSIDFORATC Command", 4},
    {27, "GET_CKIFC", Condition::Atc, 8, CharClass::Hex, Action::CheckIffForId, 0, true, "Received CHECKDCSIDFORATC Command", 4},
    {29, "SET_DALIS", Condition::Aircraft, 18, CharClass::Numeric, Action::SetDataLinkServer, 0, true, "Received COMMANDSETDATALINKSERVER Command", 4},
    {31, "SET_EMLLA", Condition::Aircraft, 32, CharClass::Numeric, Action::SetEmergencyLatLongAlt, 0, false, "Received COMMANDEMERGENCYRADIOLATLONGALT Command", 4},
    {32, "SET_EMVOL", Condition::Always, 15, CharClass::Numeric, Action::SetEmergencyVolume, 0, false, "Received SETEMERGENCYVOLUME Command", 4},
    {33, "SET_EMRAD", Condition::Always, 38, CharClass::Radio, Action::SetEmergencyRadio, 0, true, "Received SETEMERGENCYRADIO Command", 4},
    {34, "SET_EMACT", Condition::Always, 16, CharClass::Active, Action::SetEmergencyActive, 0, true, "Received SETACTIVE Command", 4},
    {39, "SET_RATC1", Condition::Always, 0, CharClass::None, Action::SetAtcRadios, 0, false, "Received RADIOATC123 Command", 4},
    {40, "SET_RATC2", Condition::Always, 0, CharClass::None, Action::SetAtcRadios, 1, false, "Received RADIOATC456 Command", 4},
    {41, "SET_RATC3", Condition::Always, 0, CharClass::None, Action::SetAtcRadios, 2, false, "Received RADIOATC789 Command", 4},
    {42, "SET_RATC4", Condition::Always, 0, CharClass::None, Action::SetAtcRadios, 3, false, "Received RADIOATC101112 Command", 4},
    {35, "SET_VOL13", Condition::Always, 11, CharClass::Numeric, Action::SetAtcVolumes, 0, false, "Received RADIOATCVOLUME123 Command", 4},
    {36, "SET_VOL46", Condition::Always, 11, CharClass::Numeric, Action::SetAtcVolumes, 1, false, "Received RADIOATCVOLUME456 Command", 4},
    {37, "SET_VOL79", Condition::Always, 11, CharClass::Numeric, Action::SetAtcVolumes, 2, false, "Received RADIOATCVOLUME789 Command", 4},
    {38, "SET_VOL02", Condition::Always, 11, CharClass::Numeric, Action::SetAtcVolumes, 3, false, "Received RADIOATCVOLUME012 Command", 4},
    {43, "SET_LST13", Condition::Always, 11, CharClass::Numeric, Action::SetListeningAtc, 0, false, "Received RADIOATCLISTENING123 Command", 4},
    {44, "SET_LST46", Condition::Always, 11, CharClass::Numeric, Action::SetListeningAtc, 1, false, "Received RADIOATCLISTENING456 Command", 4},
    {45, "SET_LST79", Condition::Always, 11, CharClass::Numeric, Action::SetListeningAtc, 2, false, "Received RADIOATCLISTENING789 Command", 4},
    {46, "SET_LST02", Condition::Always, 11, CharClass::Numeric, Action::SetListeningAtc, 3, false, "Received RADIOATCLISTENING012 Command", 4},
    {47, "SET_SECID", Condition::Always, 10, CharClass::Radio, Action::SetSecuredById, 0, true, "Received SET_SECID Command", 4},
    {48, "SET_INTER", Condition::Always, 0, CharClass::None, Action::SetInter, 0, false, "", 4},
    {49, "SET_COUPL", Condition::Always, 32, CharClass::Radio, Action::SetCoupling, 0, false, "Received SET_COUPL Command", 4},
    {50, "SET_EFFEC", Condition::Always, 18, CharClass::Radio, Action::SetEffect, 0, false, "Received SET_EFFEC Command", 4},
    {53, "SET_P2PID", Condition::Always, 5, CharClass::Radio, Action::P2PSetLocal, 0, false, "Received SET_P2PID Command", 4},
    {51, "SET_P2PHD", Condition::Always, 5, CharClass::Radio, Action::P2PPickUp, 0, false, "Received SET_P2PHD Command", 4},
    {54, "SET_P2PCL", Condition::Always, 5, CharClass::Radio, Action::P2PCall, 0, false, "Received SET_P2PCL Command", 4},
    {52, "SET_P2PFR", Condition::Always, 5, CharClass::Radio, Action::P2PFree, 0, false, "Received SET_P2PFREEING Command", 4},
    {55, "SET_PRVOL", Condition::Always, 4, CharClass::Numeric, Action::P2PVolume, 0, false, "Received SET_PEERVOLUME Command", 4},
    {56, "SET_PRLST", Condition::Always, 4, CharClass::Numeric, Action::P2PListening, 0, false, "Received SET_PEERLISTENING Command", 4},
    {57, "SET_LOTIM", Condition::Always, 10, CharClass::Time, Action::SetLotAtcTime, 0, false, "Received SET_LOTATCTIME Command", 4},
    {58, "SET_P2PON", Condition::Always, 4, CharClass::Numeric, Action::P2PCanTalk, 0, false, "Received SET_P2PON Command", 4},
    {59, "SET_P2PRS", Condition::Always, 4, CharClass::Numeric, Action::P2PReset, 0, false, "Received SET_P2PRESET Command", 4},
}};

// The debug filter: one character per frame identifier; 'B' blocks it.
class IgnoreFrames {
 public:
  IgnoreFrames() { codes_.fill('P'); }
  // Takes up to 60 characters; positions beyond the text pass.
  explicit IgnoreFrames(std::string_view text) : IgnoreFrames() {
    for (std::size_t i = 0; i < text.size() && i < codes_.size(); ++i) codes_[i] = text[i];
  }
  char CodeOf(int id) const {
    return id >= 0 && static_cast<std::size_t>(id) < codes_.size() ? codes_[id] : 'P';
  }
  bool Passes(int id) const { return CodeOf(id) != 'B'; }
  std::string Text() const { return std::string(codes_.data(), codes_.size()); }

 private:
  std::array<char, kFrameIdCount> codes_{};
};

// The state the keyword conditions read, taken once per frame.
struct ConditionState {
  bool meta2_enabled = false;
  bool atc_desk = false;
  bool atc_source = false;  // SourceMode = Atc
  bool emergency_lock = false;
  bool sender_known = false;
  std::size_t frame_length = 0;
};

bool ConditionHolds(Condition c, const ConditionState& s);

// The keyword the frame runs, or nullptr for an unknown (or blocked) one.
// `on_filter` is told of every identifier the filter looks at, for the log.
template <class OnFilter>
const Keyword* MatchKeyword(std::string_view frame, const IgnoreFrames& filter,
                            const ConditionState& state, OnFilter&& on_filter) {
  if (frame.size() < kKeywordLength) return nullptr;
  std::string_view word = frame.substr(0, kKeywordLength);
  for (const Keyword& k : kKeywords) {
    bool passes = filter.Passes(k.id);
    on_filter(k.id, filter.CodeOf(k.id), passes);
    if (!passes) continue;
    if (word != k.keyword) continue;
    if (!ConditionHolds(k.condition, state)) continue;
    return &k;
  }
  return nullptr;
}

inline const Keyword* MatchKeyword(std::string_view frame, const IgnoreFrames& filter,
                                   const ConditionState& state) {
  return MatchKeyword(frame, filter, state, [](int, char, bool) {});
}

// The fields of an argument text, separated by blanks (runs of blanks count as one).
std::vector<std::string_view> SplitFields(std::string_view args);

// The argument text: from offset 11 on; empty for an 11-character frame.
inline std::string_view ArgumentsOf(std::string_view frame) {
  return frame.size() > kArgumentOffset ? frame.substr(kArgumentOffset) : std::string_view{};
}

// Rate limit of one handler. Time codes are hour*100000 + minute*1000 +
// second*10 + tenth. A frame passes when the code now exceeds the stored code
// plus the interval; a code that went backwards (midnight) passes too, so a
// handler never stays shut until the next day.
struct RateGate {
  int stored = 0;
};
enum class RateVerdict { Accepted, TooSoon };
RateVerdict CheckTime(RateGate& gate, int now_code, int interval_tenths);

}  // namespace cv::link
