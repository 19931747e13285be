// Playing a looping bulletin as a radio reception: the bulletin's WAV made
// ready for the radio (CWave), and the two looping players (CFMod: one for
// the ATIS, one for the voice service), each with a white-noise companion
// that grows with the loss, through the plugin's sound system.
//
// Threads: the players are driven from frame workers, the info thread and
// the host's event thread; each player keeps its state under a lock of its
// own, the sound system serialises the rest.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/sound/sound.h"

namespace cv::atis {

// A bulletin WAV made ready for the radio that plays it.
class CWave {
 public:
  explicit CWave(CLog& log) : log_(log) {}
  // Reads a canonical 44-byte-header WAV: its data size from the header, but
  // never more than the file holds. False ("! Can not open file") when the
  // file cannot be read or is no such WAV.
  bool SetWaveData(const std::filesystem::path& file);
  double DurationSeconds() const;
  std::size_t DataBytes() const { return samples_.size() * 2; }
  // Writes the whole 10 ms blocks (a shorter tail is dropped), each garbled
  // as a receiver on the wrong modulation hears it when `modulation_correct`
  // is false; to a temporary name renamed into place, so a player never
  // reads half a file. False ("! Aborted") when there is nothing to write or
  // the file cannot be written.
  bool GenerateWaveFile(const std::filesystem::path& file, bool modulation_correct);

 private:
  CLog& log_;
  std::array<std::uint8_t, 44> header_{};
  std::vector<std::int16_t> samples_;
};

// Voice and noise levels of a looping player: factor = (volume + 10)^2 / 12100,
// voice = factor x |(20 - gain) / 20|, noise = factor x |gain x 0.125| / 20.
struct LoopLevels {
  float voice = 0.0f;
  float noise = 0.0f;
};
LoopLevels LoopVolumes(int volume, float gain);
// Where in the loop playing starts: the simulator time modulo the bulletin's
// length, so every listener hears the same point of the loop.
unsigned LoopOffsetMs(long long sim_time_ms, unsigned length_ms);

// One looping player and its white-noise companion.
class LoopPlayer {
 public:
  // `name` "ATIS" or "VS": in the log lines and labels.
  LoopPlayer(CLog& log, std::string name);
  ~LoopPlayer();  // Terminate()
  LoopPlayer(const LoopPlayer&) = delete;
  LoopPlayer& operator=(const LoopPlayer&) = delete;

  // The sound system the player plays through (null: not ready).
  void Attach(sound::System* system);
  void SetFiles(const std::filesystem::path& sound, const std::filesystem::path& white_noise);
  // pause 1 stops and releases; pause 0 starts from idle (or changes only
  // the volume while playing). A gain of 20 or more mutes; a negative gain
  // keeps the stored one.
  void Play(int pause, int ear, int volume, float gain, long long sim_time_ms);
  void Volume(int volume, int ear);
  void Terminate();

  int State() const;            // 0 idle, 1 playing
  LoopLevels Levels() const;    // the levels last set
  unsigned StartOffsetMs() const;

 private:
  bool InitSoundLocked();
  void ReleaseLocked();
  void ApplyLocked(int ear);
  bool Check(int rc, const char* label) const;

  CLog& log_;
  const std::string name_;
  const std::string context_;
  mutable std::mutex mutex_;
  sound::System* system_ = nullptr;
  std::filesystem::path file_, white_noise_file_;
  sound::SoundId sound_ = 0, noise_ = 0;
  sound::ChannelId channel_ = 0, noise_channel_ = 0;
  sound::DspId highpass_ = 0;
  bool initialised_ = false;
  int state_ = 0;
  float gain_ = 21.0f;
  int volume_ = 0;
  LoopLevels levels_;
  unsigned start_offset_ms_ = 0;
};

// The plugin's two looping players and the simulator time they run on.
class CFMod {
 public:
  explicit CFMod(CLog& log) : atis(log, "ATIS"), vs(log, "VS") {}
  void Attach(sound::System* system) {
    atis.Attach(system);
    vs.Attach(system);
  }
  // Where the simulator's time comes from (the seconds of "SET_TIMES").
  void SetSimTime(std::function<long long()> sim_time_ms) {
    std::lock_guard lock(time_mutex_);
    sim_time_ms_ = std::move(sim_time_ms);
  }
  long long SimTimeMs() const {
    std::lock_guard lock(time_mutex_);
    return sim_time_ms_ ? sim_time_ms_() : 0;
  }
  void PlayATIS(int pause, int ear, int volume, float gain) { atis.Play(pause, ear, volume, gain, SimTimeMs()); }
  void PlayVS(int pause, int ear, int volume, float gain) { vs.Play(pause, ear, volume, gain, SimTimeMs()); }
  void Terminate() {
    atis.Terminate();
    vs.Terminate();
  }

  LoopPlayer atis;
  LoopPlayer vs;

 private:
  mutable std::mutex time_mutex_;
  std::function<long long()> sim_time_ms_;
};

}  // namespace cv::atis
