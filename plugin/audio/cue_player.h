// The plugin's own sounds: the radio cues (squelch tail, key click, secure
// tones, bad-frequency tone, blocked alarm, telephone ring), played in the
// ear of the radio concerned, and the sidetone: while the user transmits,
// the microphone comes back in the headset through the radio's filter.
//
// Threads: cue calls come from the host's event thread and from frame
// workers (one lock keeps the track table whole); the sidetone runs on a
// thread of its own with its own sound system, stopped by a flag it polls
// every 10 ms, and is joined at Terminate.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/sound/sound.h"
#include "plugin/station/cues.h"

namespace cv::audio {

inline constexpr int kTrackOnce = 0;
inline constexpr int kTrackLoop = 2;

struct CueFile {
  int key;
  const char* name;
  const char* file;
  int mode;
};
// The cue table: the files lie in the plugin's data folder.
inline constexpr CueFile kCueFiles[] = {
    {station::kCuePostPtt, "postPTT", "postPTT.wav", kTrackOnce},
    {station::kCueEncryptedRx, "ENCRX", "ENCRX.wav", kTrackOnce},
    {station::kCueEncryptedTx, "ENCTX", "ENCTX.wav", kTrackOnce},
    {station::kCueEncryptionOn, "ENCON", "ENCON.wav", kTrackOnce},
    {station::kCueBadFrequency, "BADFQ", "BADFQ.wav", kTrackLoop},
    {station::kCuePrePtt, "prePTT", "prePTT.wav", kTrackOnce},
    {station::kCueBlocked, "BLOCKED", "BLOCKED.wav", kTrackLoop},
    {station::kCuePeerCall, "PEER_CALL", "PEER_CALL.wav", kTrackOnce},
};

// The channel volume of a cue at `percent` (0..100): (v + 10)^2 / 12100.
float CueVolume(int percent);
// Left and right output levels for an ear: -1 left only, +1 right only, else both.
void EarLevels(int ear, float& left, float& right);
// The output device an "OUTPUT_AUDIODEVICE" value names ("NN:Name": the
// name after the first three characters), among `devices`; 0 when none.
int DeviceIndexFor(const std::string& setting, const std::vector<std::string>& devices);

struct SidetoneSettings {
  int latency_ms = 47;
  double filter_level = 3.0;  // the high-pass resonance is this + 0.5
  int output_device = -1;
  int max_ms = 15000;         // a sidetone ends by itself after this
};

// The sidetone's drift control, one step every 10 ms: the smoothed distance
// between what was recorded and what plays keeps the playback rate within
// 2 % of nominal. Pure: the thread feeds it positions.
class SidetoneDrift {
 public:
  SidetoneDrift(int latency_ms, int rate);
  // `distance` in samples between the record and the play position;
  // `record_step` the samples recorded since the last step. Returns the
  // playback rate to use.
  float Step(double distance, unsigned record_step);
  double Target() const { return target_; }
  double Smoothed() const { return smoothed_; }

 private:
  double rate_;
  double target_;  // L
  double window_;  // W
  double smoothed_;
};

class CFMOD_NG {
 public:
  explicit CFMOD_NG(CLog& log);
  ~CFMOD_NG();  // Terminate()
  CFMOD_NG(const CFMOD_NG&) = delete;
  CFMOD_NG& operator=(const CFMOD_NG&) = delete;

  // Opens the output device; false (logged) when there is none or it fails:
  // the plugin then goes on without its own sounds.
  bool Initialize(int output_device);
  bool Usable() const;
  // The sound system the cues play through; the bulletin players share it.
  sound::System& System() { return system_; }
  // Loads every cue of the table from `folder`; a missing file leaves its
  // track unusable and is logged.
  void LoadCues(const std::filesystem::path& folder);
  void CreateSoundTrack(int key, const std::string& name, int mode, const std::filesystem::path& file);
  void PlaySoundTrack(int key, int ear, int volume);
  void StopSoundTrack(int key);

  void StartPlayback(int ear, int volume, const SidetoneSettings& settings);
  void StopPlayback();
  bool PlaybackRunning() const { return sidetone_running_.load(); }

  // Stops the sidetone (joined), the cues and the device.
  void Terminate();

  // For tests: whether a track's channel plays now, and is paused.
  bool TrackPlaying(int key) const;
  bool TrackPaused(int key) const;

 private:
  struct Track {
    int key = 0;
    std::string name;
    int mode = kTrackOnce;
    std::filesystem::path file;
    sound::SoundId sound = 0;
    sound::ChannelId channel = 0;
    float volume = 100.0f;
    bool loaded = false;
  };
  Track* Find(int key);
  const Track* Find(int key) const;
  bool Check(int rc, const char* call) const;
  void SidetoneThread(std::stop_token stop, int ear, int volume, SidetoneSettings settings);

  CLog& log_;
  mutable std::mutex mutex_;
  sound::System system_;
  std::vector<Track> tracks_;
  std::jthread sidetone_;
  std::atomic<bool> sidetone_running_{false};
  std::mutex sidetone_mutex_;  // StartPlayback and StopPlayback take turns
};

}  // namespace cv::audio
