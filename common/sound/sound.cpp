// The audio layer over SDL2: one output device whose callback runs the Mixer,
// and one capture device per recording in progress whose callback writes into
// the Mixer's recording lane.
//
// Locks: `control_` serialises Init, Close and the recording devices (it is
// held while SDL opens or closes a device, which joins SDL's device thread);
// `mix_` guards the Mixer and is the only lock the audio callbacks take.
// Nothing holds `mix_` while a device is opened or closed, so closing a
// device never waits on its own callback.
#include "common/sound/sound.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <utility>

#include "common/audio/wav_io.h"
#include "common/sdl/sdl_subsystem.h"
#include "common/sound/mixer.h"

namespace cv::sound {
namespace {

// SDL's audio subsystem is process-wide: its start, stop and device list
// are not meant for several threads at once.
std::mutex& SdlLock() {
  // A function-local static, so the mutex exists before any caller reaches it whatever the order
  // of static initialisation, and every System in the process shares this one lock.
  static std::mutex lock;
  return lock;
}

bool AcquireSdlAudio() {
  std::lock_guard lock(SdlLock());
  // Success is a zero result from the subsystem start; each caller that gets true pairs it with
  // exactly one ReleaseSdlAudio, as Init/Close and DeviceNames do.
  return sdl::InitSubsystem(SDL_INIT_AUDIO) == 0;
}

void ReleaseSdlAudio() {
  std::lock_guard lock(SdlLock());
  sdl::QuitSubsystem(SDL_INIT_AUDIO);
}

// `capture` is SDL's iscapture flag: 0 lists output devices, 1 recording devices. Audio is started
// just for the listing and stopped after it, so this works without a System; when audio cannot
// start the list is empty, which is what a machine without any driver sees.
std::vector<std::string> DeviceNames(int capture) {
  std::vector<std::string> names;
  if (!AcquireSdlAudio()) return names;
  {
    // Taken apart from AcquireSdlAudio, which has already let the lock go; std::mutex is not
    // recursive, so one hold cannot cover both.
    std::lock_guard lock(SdlLock());
    const int n = SDL_GetNumAudioDevices(capture);
    for (int i = 0; i < n; ++i) {
      const char* name = SDL_GetAudioDeviceName(i, capture);
      // A null name becomes "", so position i in the list stays device number i for Init and
      // RecordStart.
      names.emplace_back(name ? name : "");
    }
  }
  ReleaseSdlAudio();
  return names;
}

// A sound file as the mixer keeps it: mono float at `rate`.
int LoadSound(const std::filesystem::path& file, int rate, std::vector<float>* out) {
  std::error_code ec;
  // The regular-file check comes first so a directory answers kErrFile rather than kErrFormat;
  // opening the stream then tests that the file can be read.
  if (!std::filesystem::is_regular_file(file, ec) || !std::ifstream(file, std::ios::binary)) return kErrFile;
  // The result is mono 16-bit samples at audio::kVoiceRate, which is the rate resampled from
  // below; no samples counts as an unreadable format.
  const std::optional<audio::MonoPcm> pcm = audio::ReadMono48k(file, nullptr);
  if (!pcm || pcm->samples.empty()) return kErrFormat;
  std::vector<float> samples(pcm->samples.size());
  // Dividing by 32768 maps -32768..32767 onto -1..just under 1; 16384 becomes exactly 0.5.
  std::transform(pcm->samples.begin(), pcm->samples.end(), samples.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  // Resampling happens only when the mixer's rate differs, and its result is checked for emptiness
  // on the next line.
  if (rate != audio::kVoiceRate) samples = audio::Resample(samples, audio::kVoiceRate, rate);
  if (samples.empty()) return kErrFormat;
  *out = std::move(samples);
  return kOk;
}

// What we ask of a device: 32-bit float at the mixer's rate and period.
SDL_AudioSpec Spec(const SystemOptions& options, Uint8 channels, SDL_AudioCallback callback, void* userdata) {
  // Value-initialised so the fields not set here start at zero. `buffer_frames` fits Uint16
  // because ValidOptions caps it at 8192.
  SDL_AudioSpec want{};
  want.freq = options.sample_rate;
  // Native-endian float, which is what both callbacks reinterpret the SDL byte buffer as.
  want.format = AUDIO_F32SYS;
  want.channels = channels;
  want.samples = static_cast<Uint16>(options.buffer_frames);
  want.callback = callback;
  want.userdata = userdata;
  return want;
}

// `device_index` -1 asks for the default device; any other value is range-checked later against
// the device count. A `sample_rate` of 0 fails here with kErrInvalidParam.
bool ValidOptions(const SystemOptions& o) {
  return o.max_channels >= 1 && o.max_channels <= Mixer::kMaxChannels && o.device_index >= -1 &&
         o.sample_rate >= 8000 && o.sample_rate <= 192000 && o.buffer_frames >= 16 && o.buffer_frames <= 8192;
}

}  // namespace

// Each branch returns a string literal, so the pointer is never null and stays valid; codes
// outside the enum get "unknown error".
const char* ErrorText(int code) {
  switch (code) {
    case kOk: return "no error";
    case kErrNoDevice: return "no sound device, or the device number is out of range";
    case kErrDeviceFailed: return "the sound device could not be opened";
    case kErrNotInitialized: return "the audio system is not initialized";
    case kErrFile: return "the file is missing or unreadable";
    case kErrFormat: return "the file is no sound we can read";
    case kErrInvalidHandle: return "the sound, channel or unit is not there";
    case kErrInvalidParam: return "a value is out of range";
    case kErrChannelStolen: return "the channel has ended";
    case kErrTooManyChannels: return "every channel is in use";
    default: return "unknown error";
  }
}

std::vector<std::string> OutputDevices() { return DeviceNames(0); }
std::vector<std::string> RecordDevices() { return DeviceNames(1); }

// Owns the mixer, the output device and one Capture per record lane; every System method forwards
// here.
class System::Impl {
 public:
  // Destroying a System that is still running closes its devices and releases SDL audio through
  // the same path as an explicit Close.
  ~Impl() { Close(); }

  // A second Init while running is refused with kErrInvalidParam and leaves the running state
  // untouched. On any failure after SDL audio started, it is released again so acquire and release
  // stay paired.
  int Init(const SystemOptions& options) {
    std::lock_guard control(control_);
    if (initialized_) return kErrInvalidParam;
    if (!ValidOptions(options)) return kErrInvalidParam;
    if (!AcquireSdlAudio()) return kErrNoDevice;
    const int result = OpenOutput(options);
    if (result != kOk) {
      ReleaseSdlAudio();
      return result;
    }
    options_ = options;
    initialized_ = true;
    // SDL opens devices paused; the callback starts only here, once the mixer exists and
    // `initialized_` is set.
    SDL_PauseAudioDevice(output_, 0);
    return kOk;
  }

  void Close() {
    std::lock_guard control(control_);
    if (!initialized_) return;
    // Cleared first so a RecordStart that gets `control_` after Close refuses at once.
    initialized_ = false;
    for (int lane = 0; lane < Mixer::kMaxRecordLanes; ++lane) CloseCapture(lane);
    {
      std::lock_guard sdl(SdlLock());
      // Captures are closed before the output, so once this returns no callback of this Impl can
      // still be running.
      SDL_CloseAudioDevice(output_);  // joins SDL's device thread
    }
    output_ = 0;
    std::unique_ptr<Mixer> gone;
    {
      std::lock_guard mix(mix_);
      gone = std::move(mixer_);
    }
    // Moving the mixer out under `mix_` and destroying it after the lock is let go keeps `mix_`
    // held only for a pointer swap; from here WithMixer answers kErrNotInitialized.
    gone.reset();
    ReleaseSdlAudio();
  }

  // `initialized_` is atomic, so this reads it without `control_`.
  bool Initialized() const { return initialized_; }

  // A result of 0 means no mixer; CreateSound and CreateEmptySound read it as not initialized.
  int SampleRate() const {
    std::lock_guard mix(mix_);
    return mixer_ ? mixer_->SampleRate() : 0;
  }

  // Runs `f` on the mixer under its lock.
  template <class F>
  int WithMixer(F&& f) const {
    std::lock_guard mix(mix_);
    if (!mixer_) return kErrNotInitialized;
    return f(*mixer_);
  }

  int CreateSound(const std::filesystem::path& file, SoundMode mode, SoundId* out) {
    if (!out) return kErrInvalidParam;
    const int rate = SampleRate();
    if (rate == 0) return kErrNotInitialized;
    std::vector<float> samples;
    // Decoding and resampling run before `mix_` is taken, so file work never stalls the audio
    // callback; only AddSound runs under the lock.
    if (const int r = LoadSound(file, rate, &samples); r != kOk) return r;
    return WithMixer([&](Mixer& m) { return m.AddSound(std::move(samples), mode, out); });
  }

  int CreateEmptySound(unsigned length_ms, SoundMode mode, SoundId* out) {
    if (!out) return kErrInvalidParam;
    const int rate = SampleRate();
    if (rate == 0) return kErrNotInitialized;
    // An hour at most, as for sound files.
    if (length_ms == 0 || length_ms > audio::kMaxReadSeconds * 1000u) return kErrInvalidParam;
    // Length in samples is ms × rate / 1000, rounded down: 1000 ms at 48000 Hz gives 48000
    // samples, 500 ms gives 24000.
    std::vector<float> samples(static_cast<std::size_t>(length_ms) * static_cast<std::size_t>(rate) / 1000);
    if (samples.empty()) return kErrInvalidParam;
    return WithMixer([&](Mixer& m) { return m.AddSound(std::move(samples), mode, out); });
  }

  int ReleaseSound(SoundId sound) {
    std::vector<float> storage;  // freed after the lock is let go
    return WithMixer([&](Mixer& m) { return m.ReleaseSound(sound, &storage); });
  }

  int RecordStart(int device, SoundId into, bool loop) {
    std::lock_guard control(control_);
    if (!initialized_) return kErrNotInitialized;
    // The device number doubles as the mixer's record lane, so it must be below both the SDL
    // capture count and kMaxRecordLanes.
    if (device < 0 || device >= std::min(RecordDeviceCount(), Mixer::kMaxRecordLanes)) return kErrNoDevice;
    unsigned length = 0;
    // Checking the sound first makes a released handle answer kErrInvalidHandle before any device
    // is opened.
    if (const int r = WithMixer([&](Mixer& m) { return m.SoundLength(into, &length); }); r != kOk) return r;
    Capture& capture = captures_[static_cast<std::size_t>(device)];
    // An open device whose lane is no longer recording belongs to a recording that ended by
    // itself; it is closed and the lane reused. A lane still recording is refused.
    if (capture.id != 0) {
      if (WithMixer([&](Mixer& m) { return m.Recording(device) ? kErrInvalidParam : kOk; }) != kOk)
        return kErrInvalidParam;  // already recording
      CloseCapture(device);       // a recording that filled its sound
    }
    capture.impl = this;
    capture.lane = device;
    // `&capture` is the callback's userdata; it stays valid because `captures_` is a fixed array
    // inside this Impl.
    const SDL_AudioSpec want = Spec(options_, 1, &Impl::CaptureCallback, &capture);
    SDL_AudioSpec have{};
    {
      std::lock_guard sdl(SdlLock());
      const char* name = SDL_GetAudioDeviceName(device, 1);
      capture.id = SDL_OpenAudioDevice(name, 1, &want, &have, 0);
    }
    // On failure `impl` and `lane` stay filled in, but `id` 0 marks the lane as having no device.
    if (capture.id == 0) return kErrDeviceFailed;
    // The device is still paused here, so no input reaches the lane before BeginRecord. If
    // BeginRecord fails, the device just opened is closed again.
    if (const int r = WithMixer([&](Mixer& m) { return m.BeginRecord(device, into, loop); }); r != kOk) {
      CloseCapture(device);
      return r;
    }
    SDL_PauseAudioDevice(capture.id, 0);
    return kOk;
  }

  // The range is checked against kMaxRecordLanes only, not the device count, so queries and
  // RecordStop on a lane that never had a device answer kOk.
  int RecordCheck(int device) const {
    if (!initialized_) return kErrNotInitialized;
    return device < 0 || device >= Mixer::kMaxRecordLanes ? kErrNoDevice : kOk;
  }

  int IsRecording(int device, bool* recording) const {
    if (!recording) return kErrInvalidParam;
    std::lock_guard control(control_);
    if (const int r = RecordCheck(device); r != kOk) return r;
    // Both conditions must hold: a recording that ended by itself keeps its device open, but its
    // lane reports false.
    const bool open = captures_[static_cast<std::size_t>(device)].id != 0;
    return WithMixer([&](Mixer& m) {
      *recording = open && m.Recording(device);
      return kOk;
    });
  }

  int GetRecordPosition(int device, unsigned* position) const {
    std::lock_guard control(control_);
    if (const int r = RecordCheck(device); r != kOk) return r;
    return WithMixer([&](Mixer& m) { return m.RecordPosition(device, position); });
  }

  // Stopping a lane with nothing open still answers kOk.
  int RecordStop(int device) {
    std::lock_guard control(control_);
    if (const int r = RecordCheck(device); r != kOk) return r;
    CloseCapture(device);
    return kOk;
  }

 private:
  // `impl` and `lane` let the static capture callback find the mixer and its lane; `id` 0 means no
  // device is open.
  struct Capture {
    Impl* impl = nullptr;
    int lane = 0;
    SDL_AudioDeviceID id = 0;
  };

  // Called on SDL's output device thread.
  static void SDLCALL OutputCallback(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<Impl*>(userdata);
    // `len` is in bytes of interleaved stereo float: with 480 frames, 480 × 2 × 4 = 3840 bytes, or
    // 960 floats.
    std::span<float> out(reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
    std::lock_guard mix(self->mix_);
    // Without a mixer the buffer is zero-filled, so the device plays silence rather than whatever
    // the buffer held.
    if (self->mixer_)
      self->mixer_->Mix(out);
    else
      std::fill(out.begin(), out.end(), 0.0f);
  }

  // Called on SDL's capture device thread: mono float at the mixer's rate.
  static void SDLCALL CaptureCallback(void* userdata, Uint8* stream, int len) {
    auto* capture = static_cast<Capture*>(userdata);
    // The spec asked for one channel, so each float is one mono sample; input is dropped while
    // there is no mixer.
    std::span<const float> in(reinterpret_cast<const float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
    std::lock_guard mix(capture->impl->mix_);
    if (capture->impl->mixer_) capture->impl->mixer_->Record(capture->lane, in);
  }

  // Called with `control_` held, which gives the order `control_` before the SDL lock.
  int RecordDeviceCount() const {
    std::lock_guard sdl(SdlLock());
    return SDL_GetNumAudioDevices(1);
  }

  // With `control_` held and SDL's audio started.
  int OpenOutput(const SystemOptions& options) {
    std::lock_guard sdl(SdlLock());
    const int count = SDL_GetNumAudioDevices(0);
    if (options.device_index >= 0 && options.device_index >= count) return kErrNoDevice;
    // A null name makes SDL open its default device.
    const char* name = options.device_index >= 0 ? SDL_GetAudioDeviceName(options.device_index, 0) : nullptr;
    {
      // The mixer exists before the device opens, and `mix_` is taken inside the SDL lock, keeping
      // the order SDL lock before `mix_`.
      std::lock_guard mix(mix_);
      mixer_ = std::make_unique<Mixer>(options.sample_rate, options.max_channels);
    }
    const SDL_AudioSpec want = Spec(options, 2, &Impl::OutputCallback, this);
    SDL_AudioSpec have{};
    // SDL converts rate, format, channels and period to the device's own.
    // No changes allowed: with a changed period SDL 2.26's dummy driver calls
    // back with its own period's length into a buffer sized for ours.
    output_ = SDL_OpenAudioDevice(name, 0, &want, &have, 0);
    if (output_ == 0) {
      std::lock_guard mix(mix_);
      mixer_.reset();
      // A device list that was empty is reported as no device; otherwise the device existed but
      // failed to open.
      return count == 0 ? kErrNoDevice : kErrDeviceFailed;
    }
    return kOk;
  }

  // With `control_` held, never `mix_`: closing joins the capture thread,
  // whose callback takes `mix_`.
  void CloseCapture(int lane) {
    Capture& capture = captures_[static_cast<std::size_t>(lane)];
    // The device is closed first, which stops its callback, before EndRecord runs. EndRecord is
    // still called when no device was open.
    if (capture.id != 0) {
      std::lock_guard sdl(SdlLock());
      SDL_CloseAudioDevice(capture.id);
    }
    capture.id = 0;
    std::lock_guard mix(mix_);
    if (mixer_) mixer_->EndRecord(lane);
  }

  // Mutable so the const queries can lock.
  mutable std::mutex control_;
  mutable std::mutex mix_;
  std::unique_ptr<Mixer> mixer_;  // guarded by mix_
  std::atomic<bool> initialized_{false};
  // Kept for Spec when capture devices open later.
  SystemOptions options_;
  SDL_AudioDeviceID output_ = 0;
  // Indexed by record lane.
  std::array<Capture, Mixer::kMaxRecordLanes> captures_{};
};

System::System() : impl_(std::make_unique<Impl>()) {}
System::~System() = default;

int System::Init(const SystemOptions& options) { return impl_->Init(options); }
void System::Close() { impl_->Close(); }
bool System::Initialized() const { return impl_->Initialized(); }
int System::SampleRate() const { return impl_->SampleRate(); }
// A static that ignores any instance and returns the header's constant.
unsigned System::Version() { return kVersion; }

int System::CreateSound(const std::filesystem::path& file, SoundMode mode, SoundId* out) {
  return impl_->CreateSound(file, mode, out);
}
int System::CreateEmptySound(unsigned length_ms, SoundMode mode, SoundId* out) {
  return impl_->CreateEmptySound(length_ms, mode, out);
}
int System::SoundLength(SoundId sound, unsigned* length_ms) const {
  return impl_->WithMixer([&](Mixer& m) { return m.SoundLength(sound, length_ms); });
}
int System::ReleaseSound(SoundId sound) { return impl_->ReleaseSound(sound); }

int System::PlaySound(SoundId sound, bool paused, ChannelId* out) {
  return impl_->WithMixer([&](Mixer& m) { return m.Play(sound, paused, out); });
}
int System::SetPaused(ChannelId channel, bool paused) {
  return impl_->WithMixer([&](Mixer& m) { return m.SetPaused(channel, paused); });
}
int System::GetPaused(ChannelId channel, bool* paused) const {
  return impl_->WithMixer([&](Mixer& m) { return m.GetPaused(channel, paused); });
}
int System::IsPlaying(ChannelId channel, bool* playing) const {
  // Set to false first, so a caller sees false even when WithMixer returns kErrNotInitialized
  // without calling the mixer.
  if (playing) *playing = false;
  return impl_->WithMixer([&](Mixer& m) { return m.IsPlaying(channel, playing); });
}
int System::Stop(ChannelId channel) {
  return impl_->WithMixer([&](Mixer& m) { return m.Stop(channel); });
}
int System::SetPosition(ChannelId channel, unsigned position_ms) {
  return impl_->WithMixer([&](Mixer& m) { return m.SetPosition(channel, position_ms); });
}
int System::GetPosition(ChannelId channel, unsigned* position_ms) const {
  return impl_->WithMixer([&](Mixer& m) { return m.GetPosition(channel, position_ms); });
}
int System::SetFrequency(ChannelId channel, float hz) {
  return impl_->WithMixer([&](Mixer& m) { return m.SetFrequency(channel, hz); });
}
int System::GetFrequency(ChannelId channel, float* hz) const {
  return impl_->WithMixer([&](Mixer& m) { return m.GetFrequency(channel, hz); });
}
int System::SetVolume(ChannelId channel, float volume) {
  return impl_->WithMixer([&](Mixer& m) { return m.SetVolume(channel, volume); });
}
int System::SetPan(ChannelId channel, float pan) {
  return impl_->WithMixer([&](Mixer& m) { return m.SetPan(channel, pan); });
}
int System::SetMixLevelsOutput(ChannelId channel, float left, float right) {
  return impl_->WithMixer([&](Mixer& m) { return m.SetMixLevelsOutput(channel, left, right); });
}

int System::CreateHighPass(DspId* out) {
  return impl_->WithMixer([&](Mixer& m) { return m.CreateHighPass(out); });
}
int System::SetParameterFloat(DspId dsp, int index, float value) {
  return impl_->WithMixer([&](Mixer& m) { return m.SetParameterFloat(dsp, index, value); });
}
int System::SetBypass(DspId dsp, bool bypass) {
  return impl_->WithMixer([&](Mixer& m) { return m.SetBypass(dsp, bypass); });
}
int System::AddDsp(ChannelId channel, DspId dsp) {
  return impl_->WithMixer([&](Mixer& m) { return m.AddDsp(channel, dsp); });
}
int System::RemoveDsp(ChannelId channel, DspId dsp) {
  return impl_->WithMixer([&](Mixer& m) { return m.RemoveDsp(channel, dsp); });
}
int System::ReleaseDsp(DspId dsp) {
  return impl_->WithMixer([&](Mixer& m) { return m.ReleaseDsp(dsp); });
}

int System::RecordStart(int record_device, SoundId into, bool loop) {
  return impl_->RecordStart(record_device, into, loop);
}
int System::GetRecordPosition(int record_device, unsigned* position) const {
  return impl_->GetRecordPosition(record_device, position);
}
int System::IsRecording(int record_device, bool* recording) const {
  return impl_->IsRecording(record_device, recording);
}
int System::RecordStop(int record_device) { return impl_->RecordStop(record_device); }

// Nothing is pending, so this answers kOk when initialized and kErrNotInitialized otherwise.
int System::Update() { return impl_->WithMixer([](Mixer&) { return kOk; }); }

}  // namespace cv::sound
