// cvhost on a desktop: the sound devices a person hears the station on and
// talks into, through SDL2 (the devices the suite's audio layer lists).
// The output device is fed the audio thread's stereo blocks through SDL's
// queue; the capture device fills the microphone's blocks from its queue.
// Neither uses a callback, so no thread of ours waits on SDL's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "voicehost/cvhost/opus_codec.h"
#include "voicehost/cvhost/voice_mixer.h"

namespace cv::voicehost {

// The device `wanted` names among `devices`: "default" is the system's
// default (an empty name); any other name must be one of the list.
// Otherwise false, with `error` naming the devices there are.
bool PickDevice(std::string_view wanted, const std::vector<std::string>& devices,
                std::string_view what, std::string& name, std::string& error);

// The lines --list-devices prints: the output devices, then the recording
// devices, one "  INDEX: NAME" line each.
std::string DeviceListing(const std::vector<std::string>& outputs,
                          const std::vector<std::string>& recorders);

// An output device playing 48 kHz stereo 16-bit blocks as they are queued.
class DeviceOutput {
 public:
  // At most this much waits in the device's queue; a block beyond is
  // dropped, so a slow device never lets the delay grow.
  static constexpr unsigned kMaxQueuedMs = 120;

  DeviceOutput() = default;
  ~DeviceOutput() { Close(); }
  DeviceOutput(const DeviceOutput&) = delete;
  DeviceOutput& operator=(const DeviceOutput&) = delete;

  // `name` empty: the default device.
  bool Open(const std::string& name, std::string& error);
  void Play(const StereoBlock& block);
  void Close();

 private:
  std::uint32_t device_ = 0;
  bool sdl_ = false;
};

// A capture device recording 48 kHz mono 16-bit.
class DeviceCapture {
 public:
  DeviceCapture() = default;
  ~DeviceCapture() { Close(); }
  DeviceCapture(const DeviceCapture&) = delete;
  DeviceCapture& operator=(const DeviceCapture&) = delete;

  bool Open(const std::string& name, std::string& error);
  // Drops what was recorded so far (at a talk's start).
  void Restart();
  // The next block; what the device has not delivered yet is silence.
  void Read(VoiceBlock& block);
  void Close();

 private:
  std::uint32_t device_ = 0;
  bool sdl_ = false;
};

}  // namespace cv::voicehost
