// What a received voice goes through before the listener hears it, and what
// happens to the microphone while an instructor keeps a frequency silent.
//
// ProcessPlaybackBlock runs on the host's audio (playback) thread, once per
// decoded block of a remote talker's voice; CapturedBlockDecision on the
// host's audio (capture) thread, for each block of the local microphone. Both are pure over their
// explicit inputs: the talker's VoiceParams (published by the talk-event and refresh threads
// through the TalkerTable), his TalkerDsp (owned by the audio thread) and the settings. They
// allocate nothing, take no lock and log nothing; the frames, the scanner datagram and the
// recording they call for are returned to the caller, which does them outside the sample loops.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "plugin/audio/dsp.h"
#include "plugin/reception/blocking.h"
#include "plugin/reception/common_frequency.h"
#include "plugin/reception/forced_quality.h"
#include "plugin/station/record.h"

namespace cv::audio {

// Everything the voice effects need to know about one talker as the
// listener receives him. Trivially copyable: the talker table copies it word
// by word between threads.
struct VoiceParams {
  bool heard = false;  // not heard: the block is left as it is
  float loss = 0.0f;   // 0 perfect .. 20 lost
  float freq_mhz = 0.0f;
  station::FreqText freq;        // the receiving radio's text (the scanner frame carries it)
  char local_modulation = 'A';   // the receiving radio's letter; 'P' the peer line
  char remote_modulation = 'A';  // the letter of the talker's transmitting radio
  int local_radio = reception::kNoRadio;  // 0..11, 97 spectator, 98 peer line
  // The receiving radio's volume in percent; the peer line's volume on the peer line.
  int volume = 100;
  bool peer_line = false;              // heard on the peer-to-peer line
  bool conference = false;             // receiving radio above 925.975 MHz or flagged conference
  bool intercom = false;               // receiving radio "925.000", flagged intercom, or radio 97
  bool digital = false;                // receiving radio letter 'D'
  bool encryption_switch = false;      // the receiving radio's own encryption switch
  bool unreadable_encryption = false;  // encrypted link the listener cannot read
  int transmitter_code = 0;            // the talker's encryption code, for the scrambler
  // Blocking by other talkers on the frequency (kBlocked* bits) and the gray gain.
  unsigned blocking_bits = 0;
  float gray_gain = 0.0f;
  // The instructor's entry for the frequency, if any.
  bool has_forced_quality = false;
  reception::ForcedQuality forced;
  // The talker's altitude type: chooses the receiving filter.
  int talker_alt_type = station::kAltTypePilot;
  // The local station is a ground station (AWACS or ATC): its scanner hears it.
  bool local_ground_station = false;
};
static_assert(std::is_trivially_copyable_v<VoiceParams>);

// What a VoiceParams is made from, as the talk-event and refresh threads
// have it at hand.
struct VoiceSources {
  const reception::TransmissionData& td;
  const station::CVDATA& local;
  const station::CVDATA& talker;
  reception::EncryptionCheck encryption;  // IsEncryptedByID for the pair of radios
  reception::Blocking blocking;           // IsBlockedRemote for the frequency
  std::optional<reception::ForcedQuality> forced;
  int peer_line_volume = 100;
};
VoiceParams MakeVoiceParams(const VoiceSources& s);

// Settings the voice effects read.
struct EffectSettings {
  bool effects_on = true;     // plugin active, connected and sound effects on
  bool filter_stage = true;   // the receiving filter of ordinary radios
  double filter_level = 3.0;  // above 0.1 the biquad runs
  bool recording = false;
  bool scanner_reporting = false;  // ground stations tell their scanner who they hear
};

// The largest block processed in one pass; longer blocks are cut into
// passes of this size (a multiple of 3, so the digital hold groups are kept).
inline constexpr std::size_t kMaxBlockSamples = 4800;

// A talker's state on the audio thread: his filter, the noise generators and
// a scratch block (the digital radio's held signal, which is recorded before
// the volume applies). Allocated once with the talker table's slots
// (TalkerDspBank), reset when a slot changes hands or its talker starts a new
// transmission. Each modulation garble starts its own count at 0, so no
// garble counter lives here.
struct TalkerDsp {
  explicit TalkerDsp(std::uint32_t seed = 1);
  // A new transmission: the filter is preset (and cleared) again at the next
  // block, the noise starts from a new seed.
  void Reset(std::uint32_t seed);

  Biquad filter;
  // The preset the filter holds: re-made when the talker's type, frequency,
  // modulation or the level changes.
  bool filter_preset = false;
  int preset_alt_type = 0;
  float preset_freq_mhz = 0.0f;
  char preset_modulation = 0;
  double preset_level = 0.0;

  PinkNoise noise_a;
  PinkNoise noise_b;
  FastRandom random;  // the instructor's quality 1
  std::array<std::int16_t, kMaxBlockSamples> scratch{};
};

// Which branch of the chain a block took.
enum class VoicePath : std::uint8_t {
  Unchanged,  // not heard, or effects off
  PeerLine,
  Cut,  // the instructor cuts reception: silence
  Conference,
  Digital,
  Intercom,
  Radio,      // ordinary radio, heard
  RadioLost,  // ordinary radio, loss at 20 or blocked by the local talk: silence
};

// What the caller does once the block is edited.
struct PlaybackResult {
  VoicePath path = VoicePath::Unchanged;
  // Record these samples (the edited block, or for a digital radio the
  // signal before the volume; valid until this talker's next block).
  bool record = false;
  std::span<const std::int16_t> record_samples;
  station::FreqText record_freq;  // the frequency the recording is filed under
  bool heading_frame = false;      // tell the panels where the voice comes from
  bool talking_off_frame = false;  // ordinary radio: the talking indication ends
  // Ground station with scanner reporting: send the scanner its datagram
  // with this strength (20 - loss, in 0..20).
  bool scanner_frame = false;
  int scanner_strength = 0;
};

// Edits one block of the talker's voice in place, in this order:
//   peer line:   filter stage (mode 2), volume gain, record;
//   cut by the instructor: silence;
//   conference:  clamped volume gain, heading frame;
//   digital:     filter stage (mode 3), every group of 3 samples holds the
//                group's first value with its low 4 bits cleared, record,
//                heading frame, clamped volume gain;
//   intercom:    filter stage (mode 4), volume gain, record, heading frame;
//   ordinary radio: scanner report; HF (below 30 MHz) loss 5, 'S' loss 0;
//                forced quality; blocking; scrambler or filter stage (mode 3)
//                and garble; garble again when the letters differ; the voice
//                scaled by (20 - loss) / 20 plus noise A (encryption switch)
//                and noise B (gray gain); volume gain; frames; record.
// `tick_ms` is the system tick that sways the static's level.
PlaybackResult ProcessPlaybackBlock(const VoiceParams& params, TalkerDsp& dsp,
                                    std::span<std::int16_t> samples, const EffectSettings& settings,
                                    std::uint64_t tick_ms);

// The microphone side.
struct CaptureParams {
  bool connected = false;          // plugin connected to the simulator
  bool has_local_entry = false;    // the local client has its entry
  float freq_mhz = 0.0f;           // the local entry's frequency
  bool transmitting_cut = false;   // the instructor cuts transmission on it
  bool local_peer_linked = false;  // a local peer line is linked
  bool local_talking = false;      // the local entry is talking
  bool recording = false;          // recording on
};

// The edited-flags bit the host reads as "the block was changed".
inline constexpr unsigned kEditedChanged = 0x01;

struct CapturedDecision {
  bool silence = false;  // zero the block, set kEditedChanged, log "mute"
  bool record = false;   // record the block (after silencing, if any)
};
CapturedDecision CapturedBlockDecision(const CaptureParams& p);
// Zeroes the block and marks it changed when the decision silences it.
void ApplyCapturedDecision(const CapturedDecision& d, std::span<std::int16_t> samples,
                           unsigned& edited_flags);

}  // namespace cv::audio
