/*
 * Prepares a bulletin WAV for playing and drives the looping players that play it. CWave reads a
 * canonical 44-byte-header WAV into memory. It then rewrites it as whole 10 ms blocks, garbled
 * when the modulation is wrong, through a temporary file. LoopPlayer starts a voice loop and a
 * white-noise loop together on the attached sound system, positioned from the simulator time, with
 * levels from LoopVolumes. Each public call takes the player's mutex_, and the Locked helpers
 * expect it held.
 */
#include "plugin/atis/atis_player.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>

#include "plugin/audio/cue_player.h"
#include "plugin/audio/dsp.h"

namespace cv::atis {
namespace {

constexpr std::size_t kBlockBytes = 960;  // 10 ms of 16-bit mono at 48 kHz

// Reads a little-endian 32-bit header field.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- CWave --------------------------------------------------------------------------

bool CWave::SetWaveData(const std::filesystem::path& file) {
  constexpr const char* kSource = "CWave::SetWaveData";
  // Cleared first, so a failed read leaves no samples and DataBytes() is 0.
  samples_.clear();
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!in || ec || size < header_.size() ||
      !in.read(reinterpret_cast<char*>(header_.data()), static_cast<std::streamsize>(header_.size())) ||
      std::memcmp(header_.data(), "RIFF", 4) != 0 || std::memcmp(header_.data() + 8, "WAVE", 4) != 0) {
    log_.Write(kSource, "! Can not open file", 0);
    return false;
  }
  // The header's data size, but never more than the file holds.
  const std::uint64_t claimed = Le32(header_.data() + 40);
  // Capped at what follows the header and rounded down to whole 16-bit samples: a claimed 100001
  // with 90001 bytes after the header gives 90000.
  const std::uint64_t bytes = std::min<std::uint64_t>(claimed, size - header_.size()) & ~std::uint64_t{1};
  samples_.resize(static_cast<std::size_t>(bytes / 2));
  in.read(reinterpret_cast<char*>(samples_.data()), static_cast<std::streamsize>(bytes));
  log_.Writef(5, kSource, "File %s : %d bytes", file.c_str(), static_cast<int>(bytes));
  return true;
}

double CWave::DurationSeconds() const {
  // Offset 28 of a canonical header is the byte rate: 960000 data bytes at 96000 bytes/s give 10
  // s. A zero rate gives 0 instead of dividing.
  const std::uint32_t byte_rate = Le32(header_.data() + 28);
  return byte_rate ? static_cast<double>(DataBytes()) / byte_rate : 0.0;
}

bool CWave::GenerateWaveFile(const std::filesystem::path& file, bool modulation_correct) {
  constexpr const char* kSource = "CWave::GenerateAttenuatedWaveFile";
  // For example, 100000 bytes give 104 blocks: 99840 bytes are written and the last 160 dropped.
  const std::size_t blocks = DataBytes() / kBlockBytes;
  if (blocks == 0) {  // not even 10 ms: nothing a player could loop
    log_.Write(kSource, "! Aborted", 0);
    return false;
  }
  const std::filesystem::path temporary = file.string() + ".part";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) {
    log_.Write(kSource, "! Aborted", 0);
    return false;
  }
  const auto data = static_cast<std::uint32_t>(blocks * kBlockBytes);
  // A copy of the source header in which only the RIFF size (data + 36, the rest of the 44-byte
  // header) and the data size are rewritten; the format fields are kept.
  std::array<std::uint8_t, 44> header = header_;
  PutLe32(header.data() + 4, data + 36);
  PutLe32(header.data() + 40, data);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  log_.Writef(5, kSource, "Generate %s (Modulation correct %d (0=no, 1=yes)) : %d tracks for %d bytes.",
              file.c_str(), modulation_correct ? 1 : 0, static_cast<int>(blocks), static_cast<int>(data));
  std::array<std::int16_t, kBlockBytes / 2> block{};
  for (std::size_t b = 0; b < blocks; ++b) {
    // Block b starts at sample b × 480, the sample count of one 960-byte block.
    std::memcpy(block.data(), samples_.data() + b * block.size(), kBlockBytes);
    if (!modulation_correct) audio::ModulationGarble(std::span<std::int16_t>(block));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kBlockBytes));
  }
  out.close();
  std::error_code ec;
  // rename runs inside the condition and its error code decides the outcome; on any write or
  // rename failure the partial file is removed.
  if (!out || (std::filesystem::rename(temporary, file, ec), ec)) {
    std::filesystem::remove(temporary, ec);
    log_.Write(kSource, "! Aborted", 0);
    return false;
  }
  return true;
}

// ---- players ------------------------------------------------------------------------

LoopLevels LoopVolumes(int volume, float gain) {
  // With volume 100 and gain 5: factor 110²/12100 = 1, voice 0.75, noise 0.625/20 = 0.03125. At
  // gain 20 the voice is 0.
  const float v = static_cast<float>(volume) + 10.0f;
  const float factor = v * v / 12100.0f;
  return {factor * std::fabs((20.0f - gain) / 20.0f), factor * std::fabs(gain * 0.125f) / 20.0f};
}

unsigned LoopOffsetMs(long long sim_time_ms, unsigned length_ms) {
  // A zero length or a negative time starts at 0; otherwise 125000 ms into a 40000 ms loop starts
  // at 5000 ms.
  if (length_ms == 0 || sim_time_ms < 0) return 0;
  return static_cast<unsigned>(sim_time_ms % length_ms);
}

LoopPlayer::LoopPlayer(CLog& log, std::string name)
    : log_(log), name_(std::move(name)), context_("CFMod::Play" + name_) {}

LoopPlayer::~LoopPlayer() { Terminate(); }

void LoopPlayer::Attach(sound::System* system) {
  std::lock_guard lock(mutex_);
  system_ = system;
}

void LoopPlayer::SetFiles(const std::filesystem::path& sound, const std::filesystem::path& white_noise) {
  std::lock_guard lock(mutex_);
  file_ = sound;
  white_noise_file_ = white_noise;
}

bool LoopPlayer::Check(int rc, const char* label) const {
  if (rc == sound::kOk) return true;
  log_.Writef(0, context_.c_str(), "[%s] : FMOD error! (%d) %s", label, rc, sound::ErrorText(rc));
  return false;
}

void LoopPlayer::ReleaseLocked() {
  // Without a sound system nothing is released and the ids are kept.
  if (!system_) return;
  if (channel_) system_->Stop(channel_);
  if (noise_channel_) system_->Stop(noise_channel_);
  if (sound_) system_->ReleaseSound(sound_);
  if (noise_) system_->ReleaseSound(noise_);
  if (highpass_) system_->ReleaseDsp(highpass_);
  // Ids go back to 0, so a second release, such as Terminate after a pause-1 Play, stops nothing
  // twice.
  channel_ = noise_channel_ = 0;
  sound_ = noise_ = 0;
  highpass_ = 0;
  initialised_ = false;
}

bool LoopPlayer::InitSoundLocked() {
  if (!system_ || !system_->Initialized()) return false;
  // Sounds left by a muted player are released first, so a restart creates fresh ones.
  if (sound_ || noise_) {
    log_.Writef(4, context_.c_str(), "? sound%s already initialized", name_.c_str());
    ReleaseLocked();
  }
  log_.Writef(4, context_.c_str(), "Initializing of %s", file_.c_str());
  const std::string label = "system->createSound " + name_;
  const bool voice = Check(system_->CreateSound(file_, sound::SoundMode::Loop, &sound_), label.c_str());
  const bool noise = Check(system_->CreateSound(white_noise_file_, sound::SoundMode::Loop, &noise_),
                           "system->createSound WN");
  // Both loops are needed; if either fails, whatever was created is released and the player stays
  // idle.
  initialised_ = voice && noise;
  if (initialised_) {
    log_.Writef(4, context_.c_str(), "%s is initialized", name_.c_str());
  } else {
    log_.Writef(0, context_.c_str(), "! Error during initialisation of %s", file_.c_str());
    ReleaseLocked();
  }
  return initialised_;
}

void LoopPlayer::ApplyLocked(int ear) {
  levels_ = LoopVolumes(volume_, gain_);
  float left = 1.0f, right = 1.0f;
  audio::EarLevels(ear, left, right);
  for (sound::ChannelId c : {channel_, noise_channel_}) system_->SetMixLevelsOutput(c, left, right);
  system_->SetVolume(channel_, levels_.voice);
  system_->SetVolume(noise_channel_, levels_.noise);
  // The same factor as LoopVolumes, recomputed only for the log.
  const float factor = (static_cast<float>(volume_) + 10.0f) * (static_cast<float>(volume_) + 10.0f) / 12100.0f;
  log_.Writef(5, context_.c_str(), "Volume:%3.2f, factor : %3.2f (gain: %.3f , voice: %3.2f , noise: %3.2f)",
              static_cast<double>(volume_), static_cast<double>(factor), static_cast<double>(gain_),
              static_cast<double>(levels_.voice), static_cast<double>(levels_.noise));
}

void LoopPlayer::Play(int pause, int ear, int volume, float gain, long long sim_time_ms) {
  std::lock_guard lock(mutex_);
  volume_ = volume;
  if (gain >= 0) gain_ = gain;
  // Mute needs a created sound and yields only to pause 1. It pauses both channels but keeps the
  // sounds and drops state_ to 0. The next pause-0 call with a lower gain then goes through
  // InitSoundLocked and restarts the loop.
  if (system_ && gain_ >= 20.0f && sound_ && pause == 0) {
    log_.Write(context_.c_str(), "Gain exceeded. Force mute", 4);
    if (channel_) system_->SetPaused(channel_, true);
    if (noise_channel_) system_->SetPaused(noise_channel_, true);
    system_->Update();
    state_ = 0;
  } else if (pause == 1) {
    ReleaseLocked();
    if (system_) system_->Update();
    state_ = 0;
  } else if (state_ == 1) {
    ApplyLocked(ear);
  } else if (InitSoundLocked()) {
    // Both channels start paused, so position, DSP and levels are set before either is heard; they
    // are then unpaused together.
    Check(system_->PlaySound(sound_, true, &channel_), "system->playSound");
    Check(system_->PlaySound(noise_, true, &noise_channel_), "system->playSound WN");
    unsigned length = 0;
    system_->SoundLength(sound_, &length);
    // Only the voice loop is positioned from the simulator time; the noise loop starts at its
    // beginning.
    start_offset_ms_ = LoopOffsetMs(sim_time_ms, length);
    system_->SetPosition(channel_, start_offset_ms_);
    // The high-pass filter goes on the voice channel only; if it cannot be created, the voice
    // plays unfiltered.
    if (Check(system_->CreateHighPass(&highpass_), "system->createDSPByType")) {
      system_->SetParameterFloat(highpass_, 0, 1000.0f);
      system_->SetParameterFloat(highpass_, 1, 4.0f);
      system_->SetBypass(highpass_, false);
      system_->AddDsp(channel_, highpass_);
    }
    ApplyLocked(ear);
    system_->SetPaused(channel_, false);
    system_->SetPaused(noise_channel_, false);
    system_->Update();
    state_ = 1;
    log_.Writef(5, context_.c_str(), "Offset time :%u , DCS time : %lld , Track duration : %u", start_offset_ms_,
                sim_time_ms, length);
  }
  log_.Writef(5, context_.c_str(), "Pause : %d (0/1) , Ear %d , Gain %.3f", pause, ear, static_cast<double>(gain_));
}

void LoopPlayer::Volume(int volume, int ear) {
  std::lock_guard lock(mutex_);
  volume_ = volume;
  // A new volume reaches only a playing player; otherwise it is just stored, and the next Play
  // replaces it with its own.
  if (system_ && initialised_ && state_ == 1) {
    ApplyLocked(ear);
    system_->Update();
  }
}

void LoopPlayer::Terminate() {
  std::lock_guard lock(mutex_);
  ReleaseLocked();
  state_ = 0;
}

int LoopPlayer::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

LoopLevels LoopPlayer::Levels() const {
  std::lock_guard lock(mutex_);
  return levels_;
}

unsigned LoopPlayer::StartOffsetMs() const {
  std::lock_guard lock(mutex_);
  return start_offset_ms_;
}

}  // namespace cv::atis
