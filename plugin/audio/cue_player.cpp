/*
 * Plays short sound cues and a live sidetone through a sound system wrapper. CFMOD_NG keeps a list
 * of tracks, each loaded from a file under an int key and guarded by mutex_. Play and stop act on
 * the newest track with that key, and looping tracks pause and resume instead of restarting. The
 * sidetone runs on its own jthread with a separate sound system: it records input into a
 * one-second looping buffer and plays it back, while SidetoneDrift adjusts the playback frequency
 * to hold the play position a set latency behind recording. Initialize must succeed before
 * CreateSoundTrack can load a file. Terminate, also run by the destructor, stops the thread before
 * releasing tracks.
 */
#include "plugin/audio/cue_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cv::audio {
namespace {

constexpr const char* kSource = "CFMOD_NG";
constexpr const char* kSidetoneSource = "Thread_Playback";

}  // namespace

// Clamps to 0–100, adds 10 and squares over 12100 (110²), giving a rising curve. 100 gives 1.0, 50
// gives 3600/12100 ≈ 0.30, and 0 gives about 0.008, never silence.
float CueVolume(int percent) {
  const float v = static_cast<float>(std::clamp(percent, 0, 100)) + 10.0f;
  return v * v / 12100.0f;
}

// A positive ear silences the left side, a negative ear silences the right, and 0 leaves both at
// full level.
void EarLevels(int ear, float& left, float& right) {
  left = ear > 0 ? 0.0f : 1.0f;
  right = ear < 0 ? 0.0f : 1.0f;
}

// The first three characters of the setting are ignored, and the rest must equal a device name
// exactly. A setting of three characters or fewer, or no match, gives device 0.
int DeviceIndexFor(const std::string& setting, const std::vector<std::string>& devices) {
  if (setting.size() <= 3) return 0;
  const std::string name = setting.substr(3);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i] == name) return static_cast<int>(i);
  }
  return 0;
}

// ---- sidetone drift ---------------------------------------------------------------

SidetoneDrift::SidetoneDrift(int latency_ms, int rate)
    : rate_(rate),
      target_(static_cast<double>(latency_ms) * rate / 1000.0),
      window_(static_cast<double>(latency_ms) * rate / 2000.0),
      smoothed_(target_) {}

// Takes an exponential average of the record-to-play distance, with 3% weight on each new value.
// Below the window it plays 2% slow, so recording gets further ahead; above the window it plays 2%
// fast. For example, 100 ms at 48000 gives a target of 4800 and a window of 2400, so under 2400
// returns 47040 and over 7200 returns 48960. A larger record step raises the target and never
// lowers it.
float SidetoneDrift::Step(double distance, unsigned record_step) {
  // A device that records in larger steps than the latency allows needs at
  // least one step of room.
  if (record_step > target_) target_ = record_step;
  smoothed_ = 0.97 * smoothed_ + 0.03 * distance;
  if (smoothed_ < target_ - window_) return static_cast<float>(rate_ - rate_ / 50.0);
  if (smoothed_ > target_ + window_) return static_cast<float>(rate_ + rate_ / 50.0);
  return static_cast<float>(rate_);
}

// ---- cues -------------------------------------------------------------------------

CFMOD_NG::CFMOD_NG(CLog& log) : log_(log) {}

CFMOD_NG::~CFMOD_NG() { Terminate(); }

// Any code other than kOk is logged at level 0 with the call's label, and false is returned.
bool CFMOD_NG::Check(int rc, const char* call) const {
  if (rc == sound::kOk) return true;
  log_.Writef(0, kSource, "[%s] : FMOD error! (%d) %s", call, rc, sound::ErrorText(rc));
  return false;
}

bool CFMOD_NG::Initialize(int output_device) {
  log_.Write(kSource, "Initializing Audio system", 1);
  std::lock_guard lock(mutex_);
  sound::SystemOptions options;
  options.max_channels = 32;
  options.device_index = output_device;
  return Check(system_.Init(options), "system->setDriver");
}

bool CFMOD_NG::Usable() const {
  std::lock_guard lock(mutex_);
  return system_.Initialized();
}

// Each entry of kCueFiles becomes a track, whether or not its file loads.
void CFMOD_NG::LoadCues(const std::filesystem::path& folder) {
  for (const CueFile& cue : kCueFiles) CreateSoundTrack(cue.key, cue.name, cue.mode, folder / cue.file);
}

void CFMOD_NG::CreateSoundTrack(int key, const std::string& name, int mode,
                                const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  Track track;
  track.key = key;
  // Names are cut to 63 characters.
  track.name = name.substr(0, 63);
  track.mode = mode;
  track.file = file;
  if (system_.Initialized()) {
    const int rc = system_.CreateSound(file, mode == kTrackLoop ? sound::SoundMode::Loop : sound::SoundMode::Once,
                                       &track.sound);
    track.loaded = rc == sound::kOk;
    if (!track.loaded) Check(rc, "system->createSound");
  }
  if (track.loaded) {
    log_.Writef(3, kSource, "%s is initialized with file %s", track.name.c_str(), file.c_str());
  } else {
    log_.Writef(0, kSource, "! Can not initialize %s with file %s", track.name.c_str(), file.c_str());
  }
  // Failed tracks are kept too, so later play and stop calls find them and return early as not
  // loaded.
  tracks_.push_back(std::move(track));
}

// Searches from the back, so when a key is added twice, the later track wins.
CFMOD_NG::Track* CFMOD_NG::Find(int key) {
  for (auto it = tracks_.rbegin(); it != tracks_.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

const CFMOD_NG::Track* CFMOD_NG::Find(int key) const {
  // Reuses the non-const search, which only reads the list.
  return const_cast<CFMOD_NG*>(this)->Find(key);
}

void CFMOD_NG::PlaySoundTrack(int key, int ear, int volume) {
  std::lock_guard lock(mutex_);
  Track* t = Find(key);
  if (!t || !t->loaded) return;
  bool playing = false;
  // A channel still playing is left alone, except that a paused loop is resumed from where it
  // stopped.
  if (t->channel != 0 && system_.IsPlaying(t->channel, &playing) == sound::kOk && playing) {
    bool paused = false;
    if (t->mode == kTrackLoop && system_.GetPaused(t->channel, &paused) == sound::kOk && paused) {
      Check(system_.SetPaused(t->channel, false), "channel->setPaused");
      log_.Writef(5, kSource, "%s ID #%d is unpaused", t->name.c_str(), key);
      return;
    }
    log_.Writef(5, kSource, "%s ID #%d is already playing. Can not continue", t->name.c_str(), key);
    return;
  }
  // A channel that has finished or stopped is stopped and forgotten before a new one is started.
  if (t->channel != 0) {
    log_.Writef(5, kSource, "%s ID #%d is already initialized. Reinitialize it", t->name.c_str(), key);
    system_.Stop(t->channel);
    t->channel = 0;
  }
  sound::ChannelId channel = 0;
  // Starts paused so ear levels and volume are set before anything is heard.
  if (!Check(system_.PlaySound(t->sound, true, &channel), "system->playSound")) return;
  float left = 1.0f, right = 1.0f;
  EarLevels(ear, left, right);
  const float v = CueVolume(volume);
  system_.SetMixLevelsOutput(channel, left, right);
  system_.SetVolume(channel, v);
  // If unpausing fails, the new channel is stopped and the track keeps channel 0.
  if (!Check(system_.SetPaused(channel, false), "channel->setPaused")) {
    system_.Stop(channel);
    return;
  }
  t->channel = channel;
  // Keeps the percent setting, not the curve value passed to the channel.
  t->volume = static_cast<float>(volume);
  log_.Writef(5, kSource, "%s ID #%d -> Ear %d , Volume %3.6f", t->name.c_str(), key, ear,
              static_cast<double>(v));
}

void CFMOD_NG::StopSoundTrack(int key) {
  std::lock_guard lock(mutex_);
  Track* t = Find(key);
  if (!t || !t->loaded) return;
  bool playing = false;
  // has_channel is true only when the channel answers and reports that it is playing.
  const bool has_channel = t->channel != 0 && system_.IsPlaying(t->channel, &playing) == sound::kOk && playing;
  if (t->mode == kTrackLoop) {
    // A looping cue only pauses: the next play resumes it where it was.
    if (has_channel && Check(system_.SetPaused(t->channel, true), "channel->setPaused")) {
      log_.Writef(5, kSource, "%s ID #%d has been paused", t->name.c_str(), key);
    } else {
      log_.Writef(5, kSource, "%s ID #%d didn't play.", t->name.c_str(), key);
    }
    return;
  }
  if (t->channel != 0) {
    // "Stopped" is logged when the stop succeeds, or when nothing was playing anyway. The channel
    // is forgotten in both cases.
    if (Check(system_.Stop(t->channel), "channel->stop") || !has_channel) {
      log_.Writef(5, kSource, "%s ID #%d has been stopped", t->name.c_str(), key);
    }
    t->channel = 0;
    log_.Writef(5, kSource, "%s ID #%d has been released", t->name.c_str(), key);
  }
}

bool CFMOD_NG::TrackPlaying(int key) const {
  std::lock_guard lock(mutex_);
  const Track* t = Find(key);
  bool playing = false;
  return t && t->channel != 0 && system_.IsPlaying(t->channel, &playing) == sound::kOk && playing;
}

bool CFMOD_NG::TrackPaused(int key) const {
  std::lock_guard lock(mutex_);
  const Track* t = Find(key);
  bool paused = false;
  return t && t->channel != 0 && system_.GetPaused(t->channel, &paused) == sound::kOk && paused;
}

// ---- sidetone ---------------------------------------------------------------------

void CFMOD_NG::StartPlayback(int ear, int volume, const SidetoneSettings& settings) {
  // sidetone_mutex_ keeps start, stop and Terminate from acting on the thread at the same time.
  std::lock_guard turn(sidetone_mutex_);
  // A running thread is asked to stop and given 30 ms. If it is still running, this start is
  // abandoned.
  if (sidetone_running_.load()) {
    sidetone_.request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (sidetone_running_.load()) {
      log_.Write(kSource, "! Playback is already playing. Waiting watchdog.", 0);
      return;
    }
  }
  // Joins the previous thread before replacing it.
  if (sidetone_.joinable()) sidetone_.join();
  // Set before the thread starts, so a second quick start already sees it as running.
  sidetone_running_ = true;
  // Settings are captured by value, so the thread keeps its own copy. The running flag clears when
  // the thread body returns.
  sidetone_ = std::jthread([this, ear, volume, settings](std::stop_token stop) {
    SidetoneThread(stop, ear, volume, settings);
    sidetone_running_ = false;
  });
  log_.Write(kSource, "SoundTrackPlayback initialized.", 4);
}

void CFMOD_NG::StopPlayback() {
  std::lock_guard turn(sidetone_mutex_);
  sidetone_.request_stop();
}

void CFMOD_NG::SidetoneThread(std::stop_token stop, int ear, int volume, SidetoneSettings settings) {
  // A separate sound system on this thread leaves the cue system and mutex_ untouched.
  sound::System system;
  sound::SystemOptions options;
  options.max_channels = 8;
  options.device_index = settings.output_device;
  auto fail = [&](int rc, const char* call) {
    log_.Writef(0, kSidetoneSource, "[%s] : FMOD error! (%d) %s", call, rc, sound::ErrorText(rc));
  };
  if (int rc = system.Init(options); rc != sound::kOk) return fail(rc, "system->setDriver");
  if (sound::RecordDevices().empty()) {
    log_.Write(kSidetoneSource, "No recording devices found/plugged in!  Aborting.", 0);
    return;
  }
  const int rate = system.SampleRate();
  sound::SoundId buffer = 0;
  if (int rc = system.CreateEmptySound(1000, sound::SoundMode::Loop, &buffer); rc != sound::kOk) {
    return fail(rc, "system->createSound");
  }
  if (int rc = system.RecordStart(0, buffer, true); rc != sound::kOk) return fail(rc, "system->recordStart");
  const unsigned length = static_cast<unsigned>(rate);  // one second of samples
  SidetoneDrift drift(settings.latency_ms, rate);

  auto recorded = [&] {
    unsigned position = 0;
    system.GetRecordPosition(0, &position);
    return position;
  };
  // Wait until the latency's worth is recorded.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // Waits until the latency's worth of samples is recorded, a stop is requested, or max_ms has
  // passed since start.
  while (!stop.stop_requested() && recorded() < drift.Target() && elapsed_ms() < settings.max_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sound::ChannelId channel = 0;
  sound::DspId highpass = 0;
  if (!stop.stop_requested() && system.PlaySound(buffer, true, &channel) == sound::kOk) {
    float left = 1.0f, right = 1.0f;
    EarLevels(ear, left, right);
    system.SetMixLevelsOutput(channel, left, right);
    if (system.CreateHighPass(&highpass) == sound::kOk) {
      system.SetParameterFloat(highpass, 0, 1000.0f);
      system.SetParameterFloat(highpass, 1, static_cast<float>(settings.filter_level + 0.5));
      system.AddDsp(channel, highpass);
    }
    const float v = CueVolume(volume);
    system.SetVolume(channel, v);
    system.SetPaused(channel, false);
    log_.Writef(4, kSidetoneSource, "Playback launched with Ear %d , Volume %3.6f", ear, static_cast<double>(v));

    unsigned last_record = recorded();
    // max_ms bounds the whole run, including the initial wait.
    while (!stop.stop_requested() && elapsed_ms() < settings.max_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      system.Update();
      const unsigned record = recorded();
      unsigned play_ms = 0;
      system.GetPosition(channel, &play_ms);
      // The play position in milliseconds is converted to samples and wrapped to the one-second
      // buffer.
      const unsigned play = static_cast<unsigned>(static_cast<unsigned long long>(play_ms) * rate / 1000) % length;
      // Adding length before the modulo keeps the distance positive across the wrap. At 48000 Hz,
      // record 1000 and play 47000 give (1000 + 48000 − 47000) % 48000 = 2000.
      const double distance = static_cast<double>((record + length - play) % length);
      const unsigned step = (record + length - last_record) % length;
      last_record = record;
      system.SetFrequency(channel, drift.Step(distance, step));
    }
    system.Stop(channel);
  }
  // Cleanup also runs when playback never started: recording stops, then the filter, buffer and
  // system are released.
  system.RecordStop(0);
  if (highpass) system.ReleaseDsp(highpass);
  system.ReleaseSound(buffer);
  system.Close();
  log_.Write(kSidetoneSource, "Playback stopped", 4);
}

// Joins the sidetone thread first, then stops and releases every track under mutex_ and closes the
// cue system.
void CFMOD_NG::Terminate() {
  {
    std::lock_guard turn(sidetone_mutex_);
    sidetone_.request_stop();
    if (sidetone_.joinable()) sidetone_.join();
  }
  std::lock_guard lock(mutex_);
  for (Track& t : tracks_) {
    if (t.channel) system_.Stop(t.channel);
    if (t.loaded) system_.ReleaseSound(t.sound);
  }
  tracks_.clear();
  system_.Close();
}

}  // namespace cv::audio
