#include "plugin/audio/voice_effects.h"

#include <algorithm>
#include <cmath>

namespace cv::audio {
namespace {

constexpr float kLossLimit = 20.0f;   // the voice is lost at this loss
constexpr float kHfLimitMhz = 30.0f;  // below it a voice carries without range
constexpr float kHfLoss = 5.0f;       // ... with this static
constexpr double kConferenceAboveMhz = 925.975;
constexpr double kCaptureBandMhz = 924.975;  // intercom, conference and peer line above it
constexpr double kGrayGainFloor = 0.1;
constexpr double kGrayNoiseScale = 0.177;

// Blocking bits seen by the voice effects. Another talker in 'F' captures the
// receiver and the local client's own transmission (kBlockedMute) covers the
// voice: the talker's voice goes, the noise of the others stays. When the
// local client is among the talkers the alarm bit is set with it and the
// whole block goes silent. Our playback rules name these bits by value ("2 or
// 4 silences the voice, 8 the block") and the blocking rules by position
// ("bit 1 or bit 2 ..., bit 3 ..."): both mean 0x02 kBlockedNoisyFm and 0x04
// kBlockedMute for the voice, 0x08 kBlockedAlarm for the block. An 'A'
// talker (0x01) only brings the gray noise.
constexpr unsigned kVoiceSilencingBits = reception::kBlockedNoisyFm | reception::kBlockedMute;
constexpr unsigned kBlockSilencingBits = reception::kBlockedAlarm;

bool IsSlot(int radio) { return radio >= 0 && radio < station::kRadioCount; }

void Silence(std::span<std::int16_t> samples) { std::fill(samples.begin(), samples.end(), 0); }

void EnsurePreset(TalkerDsp& dsp, const VoiceParams& p, double level) {
  if (dsp.filter_preset && dsp.preset_alt_type == p.talker_alt_type &&
      dsp.preset_freq_mhz == p.freq_mhz && dsp.preset_modulation == p.local_modulation &&
      dsp.preset_level == level) {
    return;
  }
  PresetFilterByCVtype(dsp.filter, p.talker_alt_type, p.freq_mhz, p.local_modulation, level);
  dsp.filter_preset = true;
  dsp.preset_alt_type = p.talker_alt_type;
  dsp.preset_freq_mhz = p.freq_mhz;
  dsp.preset_modulation = p.local_modulation;
  dsp.preset_level = level;
}

struct Mix {
  double stage_gain = 0;    // level x 2 + 3, when the biquad runs
  int garbles = 0;          // garble passes to apply
  double voice = 1.0;       // (20 - loss) / 20
  double static_scale = 0;  // noise A: loss / 20 x fade
  double gray_scale = 0;    // noise B: gray gain / 20 x 0.177
  double gain = 1.0;        // the radio's volume
};

// The receiver of an ordinary radio from the voice to the ear, one sample at
// a time: the filter stage (kBiquad), the garbles, the voice at its level
// with the static (kStatic) and the gray noise (kGray), the limit, the
// volume. One pass, so the work of each sample overlaps the filter's wait on
// the previous one. Each garble pass would start its counter at 0 over the
// same samples, so n passes shift by n x i. The mix is truncated to a sample
// before the volume applies, as if written back to a copy.
template <bool kBiquad, bool kStatic, bool kGray>
void RadioKernel(std::span<const std::int16_t> in, std::span<std::int16_t> out, const Mix& m,
                 TalkerDsp& dsp) {
  constexpr double kLimit = kStageLimit;
  // Working copies the compiler can keep in registers.
  Biquad filter = dsp.filter;
  PinkNoise noise_a = dsp.noise_a;
  PinkNoise noise_b = dsp.noise_b;
  int count = 0;  // the garble counter
  for (std::size_t k = 0; k < in.size(); ++k) {
    int s = in[k];
    if constexpr (kBiquad) {
      s = static_cast<int>(std::clamp(filter.Process(s) * m.stage_gain, -kLimit, kLimit));
    }
    if (m.garbles > 0) {
      if (++count > 8) {
        s = 0;
        count = 0;
      } else {
        s = GarbleSample(s, count, m.garbles);
      }
    }
    double v = m.voice * s;
    if constexpr (kStatic) v += noise_a.Next() * m.static_scale;
    if constexpr (kGray) v += noise_b.Next() * m.gray_scale;
    v = std::clamp(v, -kLimit, kLimit);
    out[k] = GainSample(static_cast<int>(v), m.gain);
  }
  if constexpr (kBiquad) dsp.filter = filter;
  if constexpr (kStatic) dsp.noise_a = noise_a;
  if constexpr (kGray) dsp.noise_b = noise_b;
}

template <bool kBiquad>
void RadioKernelFor(bool static_on, bool gray_on, std::span<const std::int16_t> in,
                    std::span<std::int16_t> out, const Mix& m, TalkerDsp& dsp) {
  if (static_on && gray_on) {
    RadioKernel<kBiquad, true, true>(in, out, m, dsp);
  } else if (static_on) {
    RadioKernel<kBiquad, true, false>(in, out, m, dsp);
  } else if (gray_on) {
    RadioKernel<kBiquad, false, true>(in, out, m, dsp);
  } else {
    RadioKernel<kBiquad, false, false>(in, out, m, dsp);
  }
}

// The ordinary radio: loss, forced quality, blocking, scrambler or filter,
// garble, static and gray noise, volume.
PlaybackResult OrdinaryRadio(const VoiceParams& p, TalkerDsp& dsp, std::span<std::int16_t> block,
                             const EffectSettings& settings, std::uint64_t tick_ms) {
  PlaybackResult r;
  r.path = VoicePath::Radio;
  if (p.local_ground_station && settings.scanner_reporting) {
    r.scanner_frame = true;
    r.scanner_strength = static_cast<int>(std::clamp(kLossLimit - p.loss, 0.0f, kLossLimit));
  }

  float loss = p.loss;
  if (p.freq_mhz < kHfLimitMhz) loss = kHfLoss;
  if (p.local_modulation == 'S') loss = 0.0f;

  if (p.has_forced_quality) ForceQuality(block, p.forced.volume, p.forced.quality, dsp.random);

  if (loss >= kLossLimit || (p.blocking_bits & kBlockSilencingBits)) {
    Silence(block);
    r.path = VoicePath::RadioLost;
    return r;
  }
  const bool voice_silenced = (p.blocking_bits & kVoiceSilencingBits) != 0;
  const bool garble = p.local_modulation != p.remote_modulation;

  // The static swells and fades slowly with the clock.
  const double fade = (std::sin(static_cast<double>(tick_ms) / 1000.0) * 0.2 + 0.6) * 1.414;
  Mix mix;
  mix.voice = std::fabs(kLossLimit - loss) / kLossLimit;
  mix.static_scale = loss / kLossLimit * fade;
  mix.gray_scale = p.gray_gain / kLossLimit * kGrayNoiseScale;
  mix.gain = VolumeGain(p.volume);
  const bool static_on = p.encryption_switch;
  const bool gray_on = p.gray_gain > kGrayGainFloor;
  if (static_on) dsp.noise_a.Restart();
  if (gray_on) dsp.noise_b.Restart();

  // The receiver works on the block in place: every step reads a sample
  // before it writes it, so no copy is needed.
  bool biquad = false;
  if (voice_silenced) {
    Silence(block);  // the others' noise still comes through
  } else if (p.unreadable_encryption) {
    EncryptionScrambler(block, p.transmitter_code);
    mix.garbles = garble ? 1 : 0;
  } else if (settings.filter_stage) {
    // The filtered voice is garbled here and again by the receiver.
    mix.garbles = garble ? 2 : 0;
    if (settings.filter_level > 0.1) {
      biquad = true;
      mix.stage_gain = settings.filter_level * 2.0 + kStageRadio;
    } else {
      FilterStage(block, dsp.filter, settings.filter_level, kStageRadio);  // the limit alone
    }
  } else {
    mix.garbles = garble ? 1 : 0;
  }
  if (biquad) {
    RadioKernelFor<true>(static_on, gray_on, block, block, mix, dsp);
  } else {
    RadioKernelFor<false>(static_on, gray_on, block, block, mix, dsp);
  }
  r.talking_off_frame = true;
  r.heading_frame = true;
  r.record = settings.recording;
  r.record_samples = block;
  return r;
}

PlaybackResult OnePass(const VoiceParams& p, TalkerDsp& dsp, std::span<std::int16_t> block,
                       const EffectSettings& settings, std::uint64_t tick_ms) {
  PlaybackResult r;
  const double level = settings.filter_level;

  if (p.peer_line) {
    r.path = VoicePath::PeerLine;
    FilterStage(block, dsp.filter, level, kStagePeerLine);
    VolumeGainBlock(block, p.volume);
    r.record = settings.recording;
    r.record_samples = block;
    return r;
  }
  if (p.has_forced_quality && p.forced.receiving_cut) {
    r.path = VoicePath::Cut;
    Silence(block);
    return r;
  }
  if (p.conference) {
    r.path = VoicePath::Conference;
    ClampedVolumeGainBlock(block, p.volume);
    r.heading_frame = true;
    return r;
  }
  if (p.digital) {
    r.path = VoicePath::Digital;
    const std::span<std::int16_t> copy(dsp.scratch.data(), block.size());
    std::copy(block.begin(), block.end(), copy.begin());
    FilterStage(copy, dsp.filter, level, kStageRadio);
    // A coarse vocoder: each group of three holds its first value, with the
    // low four bits gone. The last group may be cut by the block's end.
    for (std::size_t k = 0; k < copy.size(); k += 3) {
      const auto held = static_cast<std::int16_t>(copy[k] & ~0xF);
      const std::size_t end = std::min(k + 3, copy.size());
      for (std::size_t i = k; i < end; ++i) copy[i] = held;
    }
    // Recorded as held, before the radio's volume.
    r.record = settings.recording;
    r.record_samples = copy;
    r.heading_frame = true;
    ApplyGain(copy, block, ClampedVolumeGain(p.volume));
    return r;
  }
  if (p.intercom) {
    r.path = VoicePath::Intercom;
    FilterStage(block, dsp.filter, level, kStageIntercom);
    VolumeGainBlock(block, p.volume);
    r.record = settings.recording;
    r.record_samples = block;
    r.heading_frame = true;
    return r;
  }
  return OrdinaryRadio(p, dsp, block, settings, tick_ms);
}

}  // namespace

VoiceParams MakeVoiceParams(const VoiceSources& s) {
  const reception::TransmissionData& td = s.td;
  VoiceParams p;
  p.heard = td.heard;
  p.loss = td.loss;
  p.freq_mhz = td.freq_mhz;
  p.freq = td.freq;
  p.local_modulation = td.modulation;
  p.local_radio = td.local_radio;
  p.remote_modulation = IsSlot(td.remote_radio) ? s.talker.radios[td.remote_radio].modulation : 'A';
  p.peer_line = td.modulation == 'P' || td.local_radio == reception::kRadioPeerLine;
  p.digital = td.modulation == 'D';
  if (p.peer_line) {
    p.volume = s.peer_line_volume;
  } else if (IsSlot(td.local_radio)) {
    const station::Radio& rx = s.local.radios[td.local_radio];
    p.volume = rx.volume;
    p.conference = td.freq_mhz > kConferenceAboveMhz || rx.conference != 0;
    p.intercom = td.freq == "925.000" || rx.intercom != 0;
    p.encryption_switch = rx.encrypted != 0;
  } else {
    // The spectator's listening (97) has no radio of its own: it plays at
    // full volume, as intercom.
    p.volume = 100;
    p.conference = td.freq_mhz > kConferenceAboveMhz;
    p.intercom = td.local_radio == reception::kRadioSpectator || td.freq == "925.000";
  }
  p.unreadable_encryption =
      s.encryption.encrypted && s.encryption.cause != reception::kEncryptionReadable;
  if (IsSlot(td.remote_radio)) p.transmitter_code = s.talker.radios[td.remote_radio].code;
  p.blocking_bits = s.blocking.bits;
  p.gray_gain = s.blocking.gray_gain;
  if (s.forced) {
    p.has_forced_quality = true;
    p.forced = *s.forced;
  }
  p.talker_alt_type = s.talker.alt_type;
  p.local_ground_station =
      s.local.alt_type == station::kAltTypeAwacs || s.local.alt_type == station::kAltTypeAtc;
  return p;
}

TalkerDsp::TalkerDsp(std::uint32_t seed)
    : noise_a(PinkNoise::kRangeA, seed * 2654435761u + 1u),
      noise_b(PinkNoise::kRangeB, seed * 2246822519u + 3u),
      random(seed * 3266489917u + 5u) {}

void TalkerDsp::Reset(std::uint32_t seed) {
  filter = Biquad{};
  filter_preset = false;
  noise_a = PinkNoise(PinkNoise::kRangeA, seed * 2654435761u + 1u);
  noise_b = PinkNoise(PinkNoise::kRangeB, seed * 2246822519u + 3u);
  random = FastRandom(seed * 3266489917u + 5u);
}

PlaybackResult ProcessPlaybackBlock(const VoiceParams& params, TalkerDsp& dsp,
                                    std::span<std::int16_t> samples, const EffectSettings& settings,
                                    std::uint64_t tick_ms) {
  if (!settings.effects_on || !params.heard || samples.empty()) return {};
  EnsurePreset(dsp, params, settings.filter_level);
  if (samples.size() <= kMaxBlockSamples) {
    PlaybackResult r = OnePass(params, dsp, samples, settings, tick_ms);
    r.record_freq = params.freq;
    return r;
  }
  // Longer than any block the host sends at 48 kHz: in passes, each with its
  // own static run and scrambler amplitude. The recording then takes the
  // finished block.
  PlaybackResult r;
  for (std::size_t at = 0; at < samples.size(); at += kMaxBlockSamples) {
    const std::size_t n = std::min(kMaxBlockSamples, samples.size() - at);
    r = OnePass(params, dsp, samples.subspan(at, n), settings, tick_ms);
  }
  if (r.record) r.record_samples = samples;
  r.record_freq = params.freq;
  return r;
}

CapturedDecision CapturedBlockDecision(const CaptureParams& p) {
  CapturedDecision d;
  if (!p.connected || !p.has_local_entry) return d;
  d.silence = p.transmitting_cut && !p.local_peer_linked && p.freq_mhz <= kCaptureBandMhz;
  d.record = p.local_talking && p.freq_mhz > 1.0f && p.recording;
  return d;
}

void ApplyCapturedDecision(const CapturedDecision& d, std::span<std::int16_t> samples,
                           unsigned& edited_flags) {
  if (!d.silence) return;
  Silence(samples);
  edited_flags |= kEditedChanged;
}

}  // namespace cv::audio
