/*
 * Opens SDL audio devices in queue mode for a desktop station, and picks and lists them by name.
 * OpenDevice and CloseDevice carry the state both device classes share: each object keeps its own
 * device handle and a flag telling whether it holds an initialisation of SDL's audio subsystem,
 * taken on its first open and given back on close. DeviceOutput pushes stereo blocks into SDL's
 * playback queue, capped in depth; DeviceCapture pulls mono blocks out of the recording queue and
 * pads a short block with silence. PickDevice and DeviceListing work only on the name lists passed
 * to them.
 */
#include "voicehost/cvhost/sound_devices.h"

#include <SDL.h>

#include <algorithm>

#include "common/sdl/sdl_subsystem.h"

namespace cv::voicehost {
namespace {

// Both devices run at this rate; it also sets the byte rate that Play's queue cap is measured in.
constexpr int kRate = 48000;

// Opens one SDL device of 16-bit samples at 48 kHz (SDL converts).
bool OpenDevice(const std::string& name, bool capture, int channels, std::uint32_t& device,
                bool& sdl, std::string& error) {
  // A set flag means this object already holds an audio subsystem initialisation, so reopening
  // does not take a second one.
  if (!sdl) {
    if (sdl::InitSubsystem(SDL_INIT_AUDIO) != 0) {
      error = std::string("no sound: ") + SDL_GetError();
      return false;
    }
    sdl = true;
  }
  SDL_AudioSpec want{};
  want.freq = kRate;
  want.format = AUDIO_S16SYS;
  want.channels = static_cast<Uint8>(channels);
  // One block per SDL buffer is asked for; with no allowed changes SDL converts between this
  // format and the hardware's itself.
  want.samples = static_cast<Uint16>(kBlockSamples);
  SDL_AudioSpec have{};
  // An empty name becomes nullptr, which SDL takes as the system default device; SDL returns 0
  // when the open fails.
  device = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), capture ? 1 : 0, &want,
                               &have, 0);
  if (device == 0) {
    error = "cannot open the " + std::string(capture ? "recording" : "output") + " device '" +
            (name.empty() ? "default" : name) + "': " + SDL_GetError();
    return false;
  }
  // SDL opens a device paused; unpausing at once starts playback of the queue or recording into
  // it.
  SDL_PauseAudioDevice(device, 0);
  return true;
}

// Repeat calls do nothing more, as both fields are reset; the destructor after an explicit Close
// relies on this.
void CloseDevice(std::uint32_t& device, bool& sdl) {
  if (device != 0) SDL_CloseAudioDevice(device);
  device = 0;
  if (sdl) cv::sdl::QuitSubsystem(SDL_INIT_AUDIO);
  sdl = false;
}

}  // namespace

bool PickDevice(std::string_view wanted, const std::vector<std::string>& devices,
                std::string_view what, std::string& name, std::string& error) {
  // "default" is tested before the list, so a device literally named default can only be reached
  // as the system default.
  if (wanted == "default") {
    name.clear();
    return true;
  }
  if (std::find(devices.begin(), devices.end(), wanted) != devices.end()) {
    name = wanted;
    return true;
  }
  // For wanted "usb", devices {"A", "B"} and what "output" the error reads "no output device named
  // 'usb'; there are: 'A' 'B' (or 'default')".
  error = "no " + std::string(what) + " device named '" + std::string(wanted) + "'; ";
  if (devices.empty()) {
    error += "there is none (or give 'default')";
  } else {
    error += "there are:";
    for (const std::string& d : devices) error += " '" + d + "'";
    error += " (or 'default')";
  }
  return false;
}

std::string DeviceListing(const std::vector<std::string>& outputs,
                          const std::vector<std::string>& recorders) {
  // Indices count from 0 in list order, so two outputs give "  0: first" and "  1: second".
  const auto list = [](const char* head, const std::vector<std::string>& devices) {
    std::string text = head;
    if (devices.empty()) text += "  (none)\n";
    for (std::size_t i = 0; i < devices.size(); ++i)
      text += "  " + std::to_string(i) + ": " + devices[i] + "\n";
    return text;
  };
  return list("output devices (--out-device):\n", outputs) +
         list("recording devices (--mic-device):\n", recorders);
}

bool DeviceOutput::Open(const std::string& name, std::string& error) {
  return OpenDevice(name, false, 2, device_, sdl_, error);
}

void DeviceOutput::Play(const StereoBlock& block) {
  // Without an open device each block is dropped silently.
  if (device_ == 0) return;
  // 48000 / 1000 = 48 frames per ms, times 2 channels times 2 bytes gives 192 bytes per ms; with
  // kMaxQueuedMs at 120 the cap is 23040 bytes, past which each new block is dropped.
  constexpr std::uint32_t kBytesPerMs = kRate / 1000 * 2 * sizeof(std::int16_t);
  if (SDL_GetQueuedAudioSize(device_) > kMaxQueuedMs * kBytesPerMs) return;
  SDL_QueueAudio(device_, block.data(), static_cast<Uint32>(sizeof(block)));
}

void DeviceOutput::Close() { CloseDevice(device_, sdl_); }

bool DeviceCapture::Open(const std::string& name, std::string& error) {
  return OpenDevice(name, true, 1, device_, sdl_, error);
}

void DeviceCapture::Restart() {
  // Clearing drops what was recorded while nobody read, so a talk starts with fresh sound rather
  // than old audio.
  if (device_ != 0) SDL_ClearQueuedAudio(device_);
}

void DeviceCapture::Read(VoiceBlock& block) {
  std::uint32_t got = 0;
  // The device delivers its periods on its own beat: a block's rest is
  // waited for a little, so blocks are not cut into sound and silence.
  auto* bytes = reinterpret_cast<std::uint8_t*>(block.data());
  // Each pass dequeues whatever is there; after a short pass it sleeps 2 ms, and at waited 20 it
  // stops right after dequeuing, so a block waits about 20 ms at most over ten sleeps and eleven
  // reads.
  for (int waited = 0; device_ != 0 && got < sizeof(block); waited += 2) {
    got += SDL_DequeueAudio(device_, bytes + got, static_cast<Uint32>(sizeof(block) - got));
    if (got >= sizeof(block) || waited >= 20) break;
    SDL_Delay(2);
  }
  // Only whole samples count; from there to the end the block is zeroed, so with no device open
  // the whole block is silence.
  const std::size_t samples = got / sizeof(std::int16_t);
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(samples), block.end(), std::int16_t{0});
}

void DeviceCapture::Close() { CloseDevice(device_, sdl_); }

}  // namespace cv::voicehost
