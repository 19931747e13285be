/*
 * Keeps one station record of radios, couplers, position, transponder and identity, and updates it
 * from text frames received over the link. Most Command methods split a frame's arguments into
 * blank-separated fields, drop a frame equal to the last one of its kind (some also pass a rate
 * gate first), validate and store the values, and queue side effects such as publishing, cues and
 * seam notifications. Where a command declares its own effect list, the lock is taken in an inner
 * block and RunEffects runs after that block ends, so seam calls happen outside the lock. The
 * *Locked helpers append to the caller's list, so composite commands reuse them. Queries return
 * copies taken under the lock.
 */
#include "plugin/station/cirrovox.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/ini/ini.h"
#include "plugin/station/frequency.h"

namespace cv::station {
namespace {

// Minimum spacing for accepted position frames, handed to link::CheckTime together with the
// clock's time-of-day code.
constexpr int kPositionInterval = 8;  // tenths of a second
constexpr int kVolumeInterval = 2;
constexpr int kTimeInterval = 20;

// Fields of an argument text, separated by blanks.
std::vector<std::string_view> Fields(std::string_view args) { return link::SplitFields(args); }

// Returns an empty view for a missing field, so every parser below sees "" rather than reading
// past the end of the vector.
std::string_view FieldOr(const std::vector<std::string_view>& f, std::size_t i) {
  return i < f.size() ? f[i] : std::string_view{};
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 600-byte buffer and cuts longer output: if vsnprintf reports 700
// characters, only the first 599 are kept. A negative return, meaning an encoding error, yields an
// empty string.
std::string Printf(const char* format, ...) {
  char text[600];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

std::string Str(std::string_view s) { return std::string(s); }

// Accepted modulation letters: A, D, F and S. CommandSetRadioChannel replaces any other letter
// with A.
bool IsValidModulation(char m) { return m == 'A' || m == 'D' || m == 'F' || m == 'S'; }

// The special frequencies decide the modulation and the intercom flag.
void ApplySpecialFrequency(Radio& r) {
  // The intercom frequency forces FM and sets the intercom flag. The conference frequency only
  // forces FM. Any other frequency keeps the modulation it already has.
  if (IsIntercomFrequency(r.freq.View())) {
    r.modulation = 'F';
    r.intercom = 1;
  } else if (IsConferenceFrequency(r.freq.Mhz())) {
    r.modulation = 'F';
  }
}

}  // namespace

// Uses a half-open band [low, high): with 225.0 to 400.0, a radio on exactly 400.000 is not
// counted. Returns the lowest index found, or -1.
int FirstRadioInBand(const CVDATA& r, double low_mhz, double high_mhz) {
  for (int i = 0; i < kRadioCount; ++i) {
    double f = r.radios[i].freq.Mhz();
    if (f >= low_mhz && f < high_mhz) return i;
  }
  return -1;
}

int FirstActiveRadio(const CVDATA& r, bool* intercom_or_conference) {
  int last_special = -1;
  for (int i = 0; i < kRadioCount; ++i) {
    const Radio& radio = r.radios[i];
    if (radio.status != RadioStatus::TR || radio.freq.IsOff()) continue;
    if (radio.freq.Mhz() <= 924.975) {
      if (intercom_or_conference) *intercom_or_conference = false;
      return i;
    }
    last_special = i;
  }
  if (intercom_or_conference) *intercom_or_conference = last_special >= 0;
  return last_special;
}

CCirrovox::CCirrovox(CLog& log, link::LinkModes& modes, const platform::IClock& clock,
                     IStationSeams& seams, link::IFrameOut& out, StationSettings settings)
    : log_(log),
      modes_(modes),
      clock_(clock),
      seams_(seams),
      out_(out),
      settings_(std::move(settings)),
      record_(DefaultRecord(settings_.default_volume)) {
  // The mode 4 key from settings is copied into the record here, and again in UpdateSettings and
  // Reset, so the record always carries the current key.
  record_.mode4_key.Assign(settings_.mode4_key);
}

CVDATA CCirrovox::Record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

LockedOnTarget CCirrovox::LockedOn() const {
  std::lock_guard lock(mutex_);
  return locked_on_;
}

DataLinkServer CCirrovox::DataLink() const {
  std::lock_guard lock(mutex_);
  return data_link_;
}

int CCirrovox::MissionTimeSeconds() const {
  std::lock_guard lock(mutex_);
  return mission_time_s_;
}

void CCirrovox::UpdateSettings(const StationSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  // Only the key is reapplied. Volumes already stored in radios keep their values even when
  // default_volume changes.
  record_.mode4_key.Assign(settings_.mode4_key);
}

void CCirrovox::ActionOnInput(const InputAction& input, const IPttBindings& bindings) {
  constexpr const char* kSource = "CCirrovox::ActionOnInput";
  WithEffects([&](Effects& fx) {
    log_.Writef(4, kSource, "Incoming Input (%d 100:kb,200:js) {key#%d}(%d 0:UP/1:DOWN). CV active : %s",
                input.source, input.key, input.pressed, StatusLetters(record_).c_str());
    // ApplyInput reports whether the record changed; when it did not, nothing is logged at level 1
    // and nothing is published.
    if (!ApplyInput(record_, input, bindings)) return;
    // The logged radio number is derived as key % 4 + 1, so key 6 is reported as radio 3.
    log_.Writef(1, kSource, "Radio #%d {key#%d}(%d 0:UP/1:DOWN) is modified [%d:%d]. CVS active : %s",
                input.key % 4 + 1, input.key, input.pressed, input.source, input.key,
                StatusLetters(record_).c_str());
    PublishLater(fx);
  });
}

void CCirrovox::RunEffects(Effects& effects) {
  for (auto& effect : effects) effect();
}

void CCirrovox::PublishLater(Effects& fx) {
  // Captures a copy of the record as it is at this call, so changes made after this point in the
  // same command are not part of the published copy.
  fx.push_back([this, copy = record_] { seams_.Publish(copy); });
}

// Compares the whole frame text with the last frame of the same kind. On a repeat it logs and
// returns true; otherwise it stores the frame and returns false. An empty frame matches the
// initial empty copy, so it counts as unchanged.
bool CCirrovox::Unchanged(std::string& copy, std::string_view frame, const char* source,
                          const char* message) {
  if (copy == frame) {
    log_.Write(source, message, 6);
    return true;
  }
  copy.assign(frame);
  return false;
}

// On a bad short format, logs the check mask and returns "000.000", which callers treat as "off"
// or "no radio".
std::string CCirrovox::CheckedShort(std::string_view text, const char* source) {
  ShortFormCheck check = CheckFrequencyFormat(text);
  if (check.ok) return Str(text);
  log_.Writef(0, source, "! Bad frequency format : %08X , {%s} ", check.mask, Str(text).c_str());
  return "000.000";
}

std::string CCirrovox::CheckedFull(std::string_view text, const char* source) {
  if (CheckFrequencyFullFormat(text)) return Str(text);
  log_.Writef(0, source, "! Bad frequency format : [%s](%d)", Str(text).c_str(),
              static_cast<int>(text.size()));
  return "000.000A";
}

// Also stores each radio's aero_class as a side effect. The result is 1 when every radio is
// aeronautical, 2 when at least one is radionavigation, and 0 when any is out of range; 0 wins
// over 2. Example: classes {1, 2, 0} give 2 at radio 2, then 0 at radio 3. Each faulty radio i
// sets bit i, so radio 3 alone gives mask 0x4.
int CCirrovox::IsARadioHasABadAeronauticalFrequency(int* first_faulty) {
  constexpr const char* kSource = "CCirrovox::IsARadioHasABadAeronauticalFrequency";
  int result = 1;
  unsigned faulty_bits = 0;
  if (first_faulty) *first_faulty = -1;
  for (int i = 0; i < kRadioCount; ++i) {
    Radio& radio = record_.radios[i];
    radio.aero_class = CheckAeroFrequency(radio.freq.View());
    if (radio.aero_class == 0) {
      log_.Writef(5, kSource, "Frequency is not in aeronautical range : %s , %6.6f",
                  radio.freq.CStr(), radio.freq.Mhz());
      faulty_bits |= 1u << i;
      if (first_faulty && *first_faulty < 0) *first_faulty = i;
      result = 0;
    } else if (radio.aero_class == 2 && result == 1) {
      result = 2;
    }
  }
  if (result == 1) log_.Write(kSource, "All radios are correct", 6);
  if (result == 2) log_.Write(kSource, "At least a radio has a radionavigation frequency", 6);
  if (result == 0) {
    log_.Writef(6, kSource, "At least a radio as a frequency is over aeronautical range : %x ",
                faulty_bits);
  }
  return result;
}

void CCirrovox::CueForBadFrequencies(int radio_index, int volume, Effects& fx) {
  // No cue is played for AWACS or when the changed radio is digital.
  if (record_.alt_type == kAltTypeAwacs || record_.radios[radio_index].modulation == 'D') return;
  int faulty = -1;
  if (IsARadioHasABadAeronauticalFrequency(&faulty) == 0) {
    // The cue uses the changed radio's volume but the balance of the first faulty radio, which may
    // be a different one.
    int balance = record_.radios[faulty].balance;
    fx.push_back([this, volume, balance] { seams_.PlayCue(kCueBadFrequency, volume, balance); });
  } else {
    fx.push_back([this] { seams_.StopCue(kCueBadFrequency); });
  }
}

// ---- radios ----------------------------------------------------------------

void CCirrovox::CommandSetRadio(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetRadio";
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    if (Unchanged(last_radio_, frame, kSource, "Radio setting is unchanged")) return;
    // Expected fields: three full frequencies for radios 1 to 3, then the secured short frequency,
    // then the encryption code.
    auto f = Fields(link::ArgumentsOf(frame));
    std::string freqs[3];
    for (int i = 0; i < 3; ++i) freqs[i] = CheckedFull(FieldOr(f, static_cast<std::size_t>(i)), kSource);
    std::string secured = CheckedShort(FieldOr(f, 3), kSource);
    int code = ToInt(FieldOr(f, 4));

    log_.Write(kSource, "Pushing to CommandSetRadioByIDV2 function", 6);
    for (int i = 0; i < 3; ++i) {
      // Each radio goes through the per-radio path as a synthetic SET_RADID frame, so each one is
      // also deduplicated against its own last frame.
      SetRadioByIdLocked(Printf("SET_RADID: %d %s", i + 1, freqs[i].c_str()), fx);
    }
    // A malformed secured field also turns into "000.000" through CheckedShort, so it clears
    // encryption just like an explicit "000.000".
    if (secured == "000.000") {
      log_.Write(kSource, "No radio is encrypted", 5);
      // A digital radio stays encrypted: its modulation carries the code.
      for (int i = 0; i < 3; ++i) {
        if (record_.radios[i].modulation != 'D') record_.radios[i].encrypted = 0;
      }
      PublishLater(fx);
    } else {
      // Only a tuned radio can be the secured one: "000.000" names no radio.
      for (int i = 0; i < kRadioCount; ++i) {
        // The first radio tuned to the secured frequency is encrypted through the same path as a
        // SET_SECID frame. When no radio matches, nothing is changed or published.
        if (record_.radios[i].freq == secured) {
          log_.Write(kSource, "Pushing to CommandSetSecuredRadioD function", 6);
          SetSecuredRadioIdLocked(Printf("SET_SECID: %d %d", i + 1, code), fx);
          break;
        }
      }
    }
  }
  RunEffects(fx);
}

void CCirrovox::CommandSetRadioByIDV2(std::string_view frame) {
  WithEffects([&](Effects& fx) { SetRadioByIdLocked(frame, fx); });
}

void CCirrovox::SetRadioByIdLocked(std::string_view frame, Effects& fx) {
  constexpr const char* kSource = "CCirrovox::CommandSetRadioByIDV2";
  auto f = Fields(link::ArgumentsOf(frame));
  int n = ToInt(FieldOr(f, 0));
  std::string_view freq_field = FieldOr(f, 1);
  if (n < 1 || n > kRadioCount) {
    log_.Writef(0, kSource, "! Bad radio ID. {%s} Expected Radio #%d , %s", Str(frame).c_str(), n,
                Str(freq_field).c_str());
    return;
  }
  const int index = n - 1;
  // Each radio has its own last-frame copy. The copy is stored before the frequency is validated,
  // so repeating a rejected frame is dropped.
  std::string& copy = last_radio_by_id_[index];
  if (copy == frame) {
    log_.Writef(6, kSource, "Radio #%d setting is unchanged", n);
    return;
  }
  copy.assign(frame);

  std::string full = CheckedFull(freq_field, kSource);
  Radio& radio = record_.radios[index];
  // CheckedFull returns either a valid full frequency or "000.000A": the 8th character is the
  // modulation and the first seven are the frequency.
  radio.modulation = full[7];
  radio.freq = *FreqText::Parse(std::string_view(full).substr(0, 7));
  radio.intercom = 0;
  radio.conference = 0;
  radio.on = 1;
  radio.freq_mhz = static_cast<float>(radio.freq.Mhz());
  // Frequencies of 0.1 MHz or less, including the 000.000 fallback, switch the radio off and clear
  // its frequency.
  if (!(radio.freq_mhz > 0.1f)) {
    radio.freq = FreqText();
    radio.on = 0;
    radio.freq_mhz = 0.0f;
  }
  // Called after the flags are cleared, so only intercom and conference frequencies set them
  // again.
  ApplySpecialFrequency(radio);
  log_.Writef(4, kSource, "Radio #%d : %s~%c", n, radio.freq.CStr(), radio.modulation);
  PublishLater(fx);
  CueForBadFrequencies(index, radio.volume, fx);
  // A digital radio is forced to encrypted with code 6. This happens after PublishLater, so the
  // queued copy does not contain it; the FrequencyChanged copy below does.
  if (radio.modulation == 'D') {
    radio.encrypted = 1;
    radio.code = 6;
  }
  fx.push_back([this, index, copy_radio = radio] { seams_.FrequencyChanged(index, copy_radio); });
}

void CCirrovox::CommandSetATCRadios(std::string_view frame, int line) {
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    auto f = Fields(link::ArgumentsOf(frame));
    for (int i = 0; i < 3; ++i) {
      std::string freq(FieldOr(f, static_cast<std::size_t>(i)));
      SetRadioByIdLocked(Printf("SET_RADID: %d %s", 3 * line + i + 1, freq.c_str()), fx);
    }
  }
  RunEffects(fx);
}

void CCirrovox::CommandSetActive(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetActive";
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    if (Unchanged(last_active_, frame, kSource, "Active radio setting is unchanged")) return;
    // One status letter per radio, in order. A radio with no letter is treated as a blank and
    // switched off.
    std::string_view letters = link::ArgumentsOf(frame);
    for (int i = 0; i < kRadioCount; ++i) {
      Radio& radio = record_.radios[i];
      const RadioStatus before = radio.status;
      const char letter = static_cast<std::size_t>(i) < letters.size() ? letters[i] : ' ';
      // on and ready are reset for every radio, then set again by its letter; default clears on.
      radio.on = 1;
      radio.ready = 0;
      switch (letter) {
        case 'I':
          radio.status = RadioStatus::TR;
          // Intercom puts the radio on 925.000 FM in TR status, whatever frequency it had before.
          radio.freq = *FreqText::Parse("925.000");
          radio.freq_mhz = 925.0f;
          radio.modulation = 'F';
          radio.intercom = 1;
          break;
        case 'P':
          radio.status = RadioStatus::RC;
          radio.ready = 1;
          break;
        case 'R': radio.status = RadioStatus::RC; break;
        case 'T':
        case 'X':
          radio.status = RadioStatus::TR;
          radio.transmitting = 1;
          break;
        default:
          radio.status = RadioStatus::Off;
          radio.on = 0;
          break;
      }
      const RadioStatus after = radio.status;
      if (after == before) continue;
      // Going from Off or CP to RC or TR asks for voice service. Any other status change is
      // reported as StatusChanged.
      const bool was_silent = before == RadioStatus::Off || before == RadioStatus::CP;
      const bool listens = after == RadioStatus::RC || after == RadioStatus::TR;
      if (was_silent && listens) {
        std::string full = Str(radio.freq.View()) + radio.modulation;
        // The voice service request is refused on 121.500 and 243.000 with AM, and skipped for a
        // radio on the off frequency.
        if (full == "121.500A" || full == "243.000A") {
          log_.Write(kSource, "VSS on emergency frequency not authorized", 0);
        } else if (full == "000.000A") {
          log_.Write(kSource, "Radio is off", 6);
        } else {
          fx.push_back([this, i, radio] { seams_.VoiceServiceRequest(i, radio); });
        }
      } else {
        fx.push_back([this, i, before, after] { seams_.StatusChanged(i, before, after); });
      }
    }
    PublishLater(fx);
  }
  RunEffects(fx);
}

void CCirrovox::CommandSetRadioChannel(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetRadioChannel";
  // Frames longer than 19 characters are ignored before the lock is taken.
  if (frame.size() > 19) return;
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    std::string_view args = link::ArgumentsOf(frame);
    // The first argument character is the radio number digit; a non-digit or empty text falls
    // outside 1 to 9 and is rejected.
    const int n = args.empty() ? 0 : args[0] - '0';
    if (n < 1 || n > 9) {
      log_.Writef(0, kSource, "! Bad radio ID %d", n);
      return;
    }
    const int index = n - 1;
    std::string& copy = last_channel_[index];
    if (copy == frame) {
      log_.Writef(6, kSource, "Radio #%d setting is unchanged", n);
      return;
    }
    copy.assign(frame);

    // Layout by position: args[2] is the section digit, args[3] the modulation, and the channel
    // number starts at args[5]. Example: "2 1A 07" gives radio 2, section 1, modulation A, channel
    // 7.
    const int section = args.size() > 2 ? args[2] - '0' : 0;
    char modulation = args.size() > 3 ? args[3] : 'A';
    if (!IsValidModulation(modulation)) {
      log_.Writef(0, kSource, "! Bad modulation '%c', forced to A", modulation);
      modulation = 'A';
    }
    const int channel = args.size() > 5 ? ToInt(args.substr(5)) : 0;

    std::string freq = "000.000";
    if (channel >= 1 && channel <= 20) {
      // Looks up key CHANNELnn in section RADIOs of the radios file; the default "000000" marks a
      // missing entry.
      std::string digits = ini::ReadString(settings_.radios_file, Printf("RADIO%d", section),
                                           Printf("CHANNEL%02d", channel), "000000");
      if (digits == "000000") {
        log_.Writef(0, kSource,
                    "Error ! Radio %d and Channel : %d has been not found ! Check Cirrovox.ini. "
                    "Radio is forced to off.",
                    n, channel);
      }
      // Six digits become ddd.ddd, so "251000" turns into "251.000". Shorter text is left as is,
      // and the CheckedShort call below replaces a bad format with "000.000".
      freq = digits.size() >= 6 ? digits.substr(0, 3) + "." + digits.substr(3, 3) : digits;
    } else if (channel == 99) {
      // Channel 99 selects 925.000; channels 0, 21 to 98 and anything else leave the radio on
      // 000.000, which switches it off.
      freq = "925.000";
    }
    log_.Writef(4, kSource, "Radio %d Section:%d(%c)  Channel : %d", n, section, modulation, channel);
    freq = CheckedShort(freq, kSource);

    Radio& radio = record_.radios[index];
    radio.freq = *FreqText::Parse(freq);
    radio.modulation = modulation;
    radio.freq_mhz = static_cast<float>(radio.freq.Mhz());
    radio.on = radio.freq_mhz > 0.1f ? 1 : 0;
    radio.intercom = 0;
    radio.conference = 0;
    ApplySpecialFrequency(radio);
    PublishLater(fx);
    fx.push_back([this, n, channel, freq = radio.freq, m = radio.modulation] {
      // The resolved channel is echoed back over the frame output with the frequency and
      // modulation stored in the record.
      link::FrameSender(out_).RadioChannel(n, channel, freq.View(), m);
    });
    fx.push_back([this, index, copy_radio = radio] { seams_.FrequencyChanged(index, copy_radio); });
    CueForBadFrequencies(index, radio.volume, fx);
  }
  RunEffects(fx);
}

// ---- encryption ----------------------------------------------------------------

void CCirrovox::CommandSetSecuredRadio(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetSecuredRadio";
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    if (Unchanged(last_secured_, frame, kSource, "Secured Radio setting is unchanged")) return;
    auto f = Fields(link::ArgumentsOf(frame));
    std::string freq(FieldOr(f, 0));
    int code = ToInt(FieldOr(f, 1));
    log_.Writef(4, kSource, "Secured Radio frequency: %s , code: %d ", freq.c_str(), code);
    // "000.000" names no radio, so nothing changes. The last-frame copy is already stored, so
    // repeating the frame is dropped.
    if (freq == "000.000") return;  // names no radio
    for (int i = 0; i < kRadioCount; ++i) {
      Radio& radio = record_.radios[i];
      // Only the first radio on that frequency is encrypted. The cue plays only when encryption is
      // turned on, not when only the code changes.
      if (!(radio.freq == freq)) continue;
      if (!radio.encrypted) {
        fx.push_back([this, v = radio.volume, b = radio.balance] {
          seams_.PlayCue(kCueEncryptionOn, v, b);
        });
      }
      radio.encrypted = 1;
      radio.code = code;
      PublishLater(fx);
      break;
    }
  }
  RunEffects(fx);
}

void CCirrovox::CommandSetSecuredRadioID(std::string_view frame) {
  WithEffects([&](Effects& fx) { SetSecuredRadioIdLocked(frame, fx); });
}

void CCirrovox::SetSecuredRadioIdLocked(std::string_view frame, Effects& fx) {
  constexpr const char* kSource = "CCirrovox::CommandSetSecuredRadioID";
  // The repeat check comes before the ID check, so even a rejected frame is recorded and its
  // repeat is dropped.
  if (Unchanged(last_secured_id_, frame, kSource, "Secured Radio setting is unchanged")) return;
  auto f = Fields(link::ArgumentsOf(frame));
  int n = ToInt(FieldOr(f, 0));
  int code = ToInt(FieldOr(f, 1));
  if (n < 1 || n > kRadioCount) {
    log_.Write(kSource, "! Bad radio ID", 0);
    return;
  }
  Radio& radio = record_.radios[n - 1];
  // A code below 1, including a missing field, clears encryption; codes above 6 are clamped, so 9
  // becomes 6.
  if (code < 1) {
    radio.encrypted = 0;
    log_.Writef(4, kSource, "Radio ID #%d is clear (not encrypted)", n);
  } else {
    if (code > 6) {
      log_.Writef(0, kSource, "Bad encryption code (%d) for Radio ID #%d. Forced to 6.", code, n);
      code = 6;
    }
    if (!radio.encrypted) {
      fx.push_back([this, v = radio.volume, b = radio.balance] {
        seams_.PlayCue(kCueEncryptionOn, v, b);
      });
    }
    radio.encrypted = 1;
    radio.code = code;
    log_.Writef(4, kSource, "Radio ID #%d is now encrypted (frequency: %s , code: %d) ", n,
                radio.freq.CStr(), code);
  }
  // Publishes in both the clear and encrypted cases, but not when the radio ID is bad.
  PublishLater(fx);
}

void CCirrovox::CommandSetCoupling(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetCoupling";
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    if (Unchanged(last_coupling_, frame, kSource, "Coupling setting is unchanged")) return;
    log_.Write(kSource, "Incoming new coupler data", 4);
    auto f = Fields(link::ArgumentsOf(frame));
    for (int c = 0; c < kCouplerCount; ++c) {
      Coupler& coupler = record_.couplers[c];
      // Coupler c reads fields 2c and 2c+1; a malformed field becomes 000.000 through
      // CheckedShort.
      coupler.a = *FreqText::Parse(CheckedShort(FieldOr(f, static_cast<std::size_t>(2 * c)), kSource));
      coupler.b = *FreqText::Parse(CheckedShort(FieldOr(f, static_cast<std::size_t>(2 * c + 1)), kSource));
      // A coupler is enabled only when both ends are set; "251.000 000.000" disables it.
      coupler.enabled = !coupler.a.IsOff() && !coupler.b.IsOff();
      log_.Writef(4, kSource, coupler.enabled ? "Coupler #%d is enabled" : "Coupler #%d is disabled",
                  c + 1);
    }
    fx.push_back([this, copy = record_] { seams_.CouplingChanged(copy); });
    PublishLater(fx);
  }
  RunEffects(fx);
}

// ---- position, volumes ----------------------------------------------------------

void CCirrovox::CommandSetLLAltType(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetLLAltType";
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    // The rate gate is checked before the repeat check, so a frame the gate rejects does not
    // update last_position_.
    if (link::CheckTime(gate_position_, clock_.TimeOfDayCode(), kPositionInterval) !=
        link::RateVerdict::Accepted) {
      return;
    }
    if (Unchanged(last_position_, frame, kSource, "Coordinates setting is unchanged")) return;
    auto f = Fields(link::ArgumentsOf(frame));
    std::string lat = CheckCoordinate(FieldOr(f, 0));
    std::string lon = CheckCoordinate(FieldOr(f, 1));
    std::string alt = CheckAltitude(FieldOr(f, 2));
    int type = CheckAltitudeType(ToInt(FieldOr(f, 3)));
    // Check* normalise each value; if any normalised text differs from the received field, the
    // substitution is logged and the normalised values are stored.
    if (lat != FieldOr(f, 0) || lon != FieldOr(f, 1) || alt != FieldOr(f, 2)) {
      log_.Writef(0, kSource, "! Bad position {%s}, now %s %s %s", Str(link::ArgumentsOf(frame)).c_str(),
                  lat.c_str(), lon.c_str(), alt.c_str());
    }
    record_.lat_text.Assign(lat);
    record_.lon_text.Assign(lon);
    record_.alt_text.Assign(alt);
    record_.lat_deg = static_cast<float>(ToDouble(lat));
    record_.lon_deg = static_cast<float>(ToDouble(lon));
    record_.alt_type = type;

    const float ground = seams_.GroundHeightFt(record_.lat_deg, record_.lon_deg);
    float altitude = static_cast<float>(ToDouble(alt));
    // JTAC and ejected positions sit 10 ft above the ground and ground units 15 ft. Every other
    // type is kept at least 15 ft above the ground: with ground 500 and a reported 400, the stored
    // altitude is 515.
    switch (type) {
      case kAltTypeJtac:
      case kAltTypeEjected: altitude = ground + 10.0f; break;
      case kAltTypeGround: altitude = ground + 15.0f; break;
      default:
        if (altitude < ground + 15.0f) altitude = ground + 15.0f;
        break;
    }
    record_.alt_ft = altitude;
    if (type == kAltTypeJtac || type == kAltTypeEjected || type == kAltTypeGround) {
      // For ground-bound types the altitude text is replaced by the computed whole feet, so text
      // and number agree.
      record_.alt_text.Assign(std::to_string(static_cast<long>(altitude)));
    }
    PublishLater(fx);
    fx.push_back([this, copy = record_] { seams_.PositionChanged(copy); });
  }
  RunEffects(fx);
}

void CCirrovox::CommandSetVolume(std::string_view frame, bool emergency) {
  constexpr const char* kSource = "CCirrovox::CommandSetVolume";
  // In emergency lock only callers passing emergency = true may change volumes; this check happens
  // before the lock is taken.
  if (!emergency && modes_.emergency_lock.load()) {
    log_.Write(kSource, "Aborting. Ejected pilote mode", 4);
    return;
  }
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    if (link::CheckTime(gate_volume_, clock_.TimeOfDayCode(), kVolumeInterval) !=
        link::RateVerdict::Accepted) {
      return;
    }
    if (Unchanged(last_volume_, frame, kSource, "Volume setting is unchanged")) return;
    auto f = Fields(link::ArgumentsOf(frame));
    for (int i = 0; i < 4; ++i) {
      std::string_view field = FieldOr(f, static_cast<std::size_t>(i));
      int v = ToInt(field);
      // A missing field or a value outside 0 to 100 falls back to the default volume: "80 120"
      // gives 80, then the default for radios 2 to 4.
      if (field.empty() || v < 0 || v > 100) v = settings_.default_volume;
      record_.radios[i].volume = v;
    }
    // Volumes trigger only VolumesChanged; no PublishLater is queued.
    fx.push_back([this, copy = record_] { seams_.VolumesChanged(copy); });
  }
  RunEffects(fx);
}

void CCirrovox::CommandSetATCVolumes(std::string_view frame, int line) {
  constexpr const char* kSource = "CCirrovox::CommandSetATCVolumes";
  if (line < 0 || line > 3) return;
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    // Each ATC line has its own rate gate, but all four lines share one last-frame copy.
    if (link::CheckTime(gate_atc_volumes_[line], clock_.TimeOfDayCode(), kVolumeInterval) !=
        link::RateVerdict::Accepted) {
      return;
    }
    if (Unchanged(last_atc_volumes_, frame, kSource, "Volume setting is unchanged")) return;
    auto f = Fields(link::ArgumentsOf(frame));
    for (int i = 0; i < 3; ++i) {
      std::string_view field = FieldOr(f, static_cast<std::size_t>(i));
      int v = ToInt(field);
      if (field.empty() || v < 0 || v > 100) v = settings_.default_volume;
      const int index = 3 * line + i;
      record_.radios[index].volume = v;
      log_.Writef(5, kSource, "Radio ATC : Line %d , radio ID : %d : Volume %d%%", line, index + 1, v);
    }
    fx.push_back([this, copy = record_] { seams_.VolumesChanged(copy); });
  }
  RunEffects(fx);
}

void CCirrovox::CommandSetListeningATC(std::string_view frame, int line) {
  constexpr const char* kSource = "CCirrovox::CommandSetListeningATC";
  // Balances are stored without publishing and without any seam call.
  if (line < 0 || line > 3) return;
  std::lock_guard lock(mutex_);
  if (link::CheckTime(gate_listening_[line], clock_.TimeOfDayCode(), kVolumeInterval) !=
      link::RateVerdict::Accepted) {
    return;
  }
  if (Unchanged(last_listening_, frame, kSource, "Volume setting is unchanged")) return;
  log_.Writef(5, kSource, "Line #%d, command :%s", line, Str(frame).c_str());
  auto f = Fields(link::ArgumentsOf(frame));
  for (int i = 0; i < 3; ++i) {
    int ear = ToInt(FieldOr(f, static_cast<std::size_t>(i)));
    // Ear values outside -1 to 1 become 0.
    if (ear < -1 || ear > 1) ear = 0;
    const int index = 3 * line + i;
    record_.radios[index].balance = ear;
    log_.Writef(5, kSource, "Radio ATC : Line %d , radio ID : %d , Ear : %d", line, index + 1, ear);
  }
}

// ---- identity ----------------------------------------------------------------

void CCirrovox::CommandSetDCSID(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetDCSID";
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    std::string hex(link::ArgumentsOf(frame));
    // The argument is read as hexadecimal; text with no hex digits yields 0, which is rejected.
    auto id = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    if (id == 0) {
      log_.Write(kSource, "! Bad DCS ID : 00000000", 0);
      return;
    }
    if (id == record_.dcs_id) {
      log_.Writef(6, kSource, "Same IDs : %08X = %08X", id, record_.dcs_id);
      return;
    }
    record_.dcs_id = id;
    log_.Writef(4, kSource, "New ID of own DCS Object: %08X", id);
    PublishLater(fx);
  }
  RunEffects(fx);
}

std::string CCirrovox::CommandSetModel(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetModel";
  Effects fx;
  // The model name is cut to 15 characters and returned whether or not it changed.
  std::string model(link::ArgumentsOf(frame).substr(0, 15));
  {
    std::lock_guard lock(mutex_);
    if (record_.model == model) {
      log_.Write(kSource, "Same module", 6);
    } else {
      record_.model.Assign(model);
      log_.Writef(4, kSource, "New module : %s", model.c_str());
      fx.push_back([this, model] { seams_.ModelChanged(model); });
    }
  }
  RunEffects(fx);
  return model;
}

void CCirrovox::CommandSetTransponder(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetTransponder";
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    std::string code(link::ArgumentsOf(frame));
    log_.Writef(4, kSource, "Transponder : %s", code.c_str());
    if (code.size() < 8) return;  // the keyword's condition guarantees eight
    // The first seven characters are kept; an 8th character of '1' appends the mode 4 key,
    // anything else appends "000". Example: "12345671" becomes "1234567" followed by the key.
    std::string text = code.substr(0, 7) + (code[7] == '1' ? settings_.mode4_key : "000");
    record_.transponder.Assign(text);
    PublishLater(fx);
  }
  RunEffects(fx);
}

void CCirrovox::CommandSetLockedOn(std::string_view frame) {
  constexpr const char* kSource = "CCirrovox::CommandSetLockedOn";
  std::lock_guard lock(mutex_);
  auto f = Fields(link::ArgumentsOf(frame));
  // The locked-on target is stored apart from the record and is not published; LockedOn() returns
  // a copy of it.
  LockedOnTarget t;
  t.lat_text = CheckCoordinate(FieldOr(f, 0));
  t.lon_text = CheckCoordinate(FieldOr(f, 1));
  t.alt_text = CheckAltitude(FieldOr(f, 2));
  t.lat_deg = static_cast<float>(ToDouble(t.lat_text));
  t.lon_deg = static_cast<float>(ToDouble(t.lon_text));
  t.alt_ft = static_cast<float>(ToDouble(t.alt_text));
  t.dcs_id = static_cast<std::uint32_t>(std::strtoul(Str(FieldOr(f, 3)).c_str(), nullptr, 16));
  t.country = CheckCountry(FieldOr(f, 4));
  t.squawk = CheckSquawk(FieldOr(f, 5));
  locked_on_ = t;
  log_.Writef(4, kSource, "Object  locked on %3.6f %3.6f %5.0f (DCSID:%08X) [%s,%s]",
              static_cast<double>(t.lat_deg), static_cast<double>(t.lon_deg),
              static_cast<double>(t.alt_ft), t.dcs_id, t.country.c_str(), t.squawk.c_str());
}

void CCirrovox::CommandSetTimeSecond(std::string_view frame) {
  std::lock_guard lock(mutex_);
  if (link::CheckTime(gate_time_, clock_.TimeOfDayCode(), kTimeInterval) !=
      link::RateVerdict::Accepted) {
    return;
  }
  // Only frames the time gate accepts update the mission time.
  mission_time_s_ = ToInt(link::ArgumentsOf(frame));
}

void CCirrovox::CommandSetDataLinkServer(std::string_view frame) {
  std::lock_guard lock(mutex_);
  auto f = Fields(link::ArgumentsOf(frame));
  int channel = ToInt(FieldOr(f, 0));
  // The channel must be 0 to 3 and a second field (the server) must be present.
  if (channel < 0 || channel > 3 || f.size() < 2) {
    log_.Writef(0, "CCirrovox::CommandSetDataLinkServer", "! Bad datalink server {%s}",
                Str(link::ArgumentsOf(frame)).c_str());
    return;
  }
  data_link_ = {channel, Str(f[1])};
}

// ---- queries ----------------------------------------------------------------

int CCirrovox::GetUHFRadio() const {
  // Record() takes the lock and returns a copy, so the search runs on a snapshot without holding
  // the lock.
  int i = FirstRadioInBand(Record(), 225.0, 400.0);
  if (i >= 0) log_.Writef(6, "CCirrovox::GetUHFRadio", "First UHF radio found : Radio #%d", i + 1);
  else log_.Write("CCirrovox::GetUHFRadio", "No UHF radio.", 6);
  return i;
}

int CCirrovox::GetVHFRadio() const {
  int i = FirstRadioInBand(Record(), 118.0, 153.0);
  if (i >= 0) log_.Writef(6, "CCirrovox::GetVHFRadio", "First VHF radio found : Radio #%d", i + 1);
  else log_.Write("CCirrovox::GetVHFRadio", "No UHF radio.", 6);
  return i;
}

int CCirrovox::GetFirstActiveRadio() const {
  constexpr const char* kSource = "CCirrovox::GetFirstActiveRadio";
  bool special = false;
  int i = FirstActiveRadio(Record(), &special);
  if (i < 0) log_.Write(kSource, "No radio is transmitting now", 6);
  else if (special) log_.Writef(6, kSource, "First transmitting radio found (Intercom or Conference): Radio #%d", i + 1);
  else log_.Writef(6, kSource, "First transmitting radio found : Radio #%d", i + 1);
  return i;
}

int CCirrovox::GetRadioVolume(int radio) const {
  constexpr const char* kSource = "CCirrovox::GetRadioVolume";
  // 100 is returned for the ATIS sound and for unknown IDs; those unknown IDs are also logged as
  // bad.
  int volume = 100;
  if (radio >= 0 && radio < kRadioCount) {
    std::lock_guard lock(mutex_);
    volume = record_.radios[radio].volume;
  } else if (radio == kRadioPeerLine) {
    std::lock_guard lock(mutex_);
    volume = p2p_volume_;
  } else if (radio != kRadioAtisSound) {
    log_.Write(kSource, "! Bad radio ID", 5);
  }
  if (log_.Enabled(6)) log_.Writef(6, kSource, "Radio ID #%d, Volume : %d%%", radio, volume);
  return volume;
}

void CCirrovox::SetP2PVolume(int volume) {
  std::lock_guard lock(mutex_);
  p2p_volume_ = volume;
}

void CCirrovox::SetIdentity(std::string_view name, std::uint16_t client_id) {
  std::lock_guard lock(mutex_);
  if (!name.empty()) record_.name.Assign(name);
  record_.client_id = client_id;
}

void CCirrovox::SetPeerFields(const std::function<void(PeerFields&)>& change) {
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    PeerFields f{record_.p2p_local_line, record_.p2p_remote_line, record_.p2p_busy, record_.p2p_can_talk};
    // The callback edits a copy while the lock is held; the record changes only if the clamped
    // values differ.
    change(f);
    // Line numbers outside 0 to 12 become 0, so 15 is stored as 0.
    auto line = [](int n) { return n >= 0 && n <= 12 ? n : 0; };
    PeerFields now{line(f.local_line), line(f.remote_line), f.busy ? 1 : 0, f.can_talk ? 1 : 0};
    if (now.local_line == record_.p2p_local_line && now.remote_line == record_.p2p_remote_line &&
        now.busy == record_.p2p_busy && now.can_talk == record_.p2p_can_talk) {
      return;
    }
    record_.p2p_local_line = now.local_line;
    record_.p2p_remote_line = now.remote_line;
    record_.p2p_busy = now.busy;
    record_.p2p_can_talk = now.can_talk;
    PublishLater(fx);
  }
  RunEffects(fx);
}

void CCirrovox::SetBalances(const std::array<int, 4>& ears) {
  std::lock_guard lock(mutex_);
  // Each balance is clamped to -1..1.
  for (int i = 0; i < 4; ++i) record_.radios[i].balance = std::clamp(ears[i], -1, 1);
}

void CCirrovox::Reset() {
  std::lock_guard lock(mutex_);
  // The name and client ID survive the reset. The locked-on target and every last-frame copy are
  // cleared, so the first frames after a reset are applied even if they repeat earlier ones. Rate
  // gates and the peer volume are left as they are.
  const CVDATA identity = record_;
  record_ = DefaultRecord(settings_.default_volume);
  record_.mode4_key.Assign(settings_.mode4_key);
  record_.name = identity.name;
  record_.client_id = identity.client_id;
  record_.alt_type = kAltTypePilot;
  locked_on_ = {};
  for (std::string* s : {&last_radio_, &last_active_, &last_position_, &last_volume_,
                         &last_coupling_, &last_secured_, &last_secured_id_, &last_atc_volumes_,
                         &last_listening_}) {
    s->clear();
  }
  for (auto& s : last_radio_by_id_) s.clear();
  for (auto& s : last_channel_) s.clear();
  modes_.ResetStationModes();
}

void CCirrovox::SwitchedOff() {
  Effects fx;
  {
    std::lock_guard lock(mutex_);
    // The published copy carries latitude 089.0000 until the next position frame replaces it.
    record_.lat_text.Assign("089.0000");
    record_.lat_deg = 89.0f;
    // The next position frame must never count as unchanged.
    last_position_ = "LLALT over time";
    PublishLater(fx);
  }
  RunEffects(fx);
}

}  // namespace cv::station
