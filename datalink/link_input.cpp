/*
 * Turns each controller's first 32 buttons into one bitmask per controller and reports a button
 * only when its bit newly appears between two polls. The constructor counts devices once and
 * snapshots the masks, so buttons held at startup are never reported. PollOnce diffs against last_
 * through FirstNewPress and then replaces it. Start runs PollOnce on a jthread until Stop or the
 * destructor asks it to stop.
 */
#include "datalink/link_input.h"

namespace cv::datalink {

ButtonMasks ReadMasks(input::IJoystickBackend& backend, int devices) {
  ButtonMasks masks{};
  for (int i = 0; i < devices && i < kJoysticks; ++i) {
    if (auto state = backend.Read(i)) {
      for (int b = 0; b < 32; ++b) {
        // A button counts as pressed when bit 0x80 of its byte is set, e.g. only button 3 held
        // gives mask 0x8.
        if (state->buttons[b] & 0x80) masks[i] |= 1u << b;
      }
    }
  }
  return masks;
}

JoystickPoller::JoystickPoller(CLog& log, std::unique_ptr<input::IJoystickBackend> backend)
    : log_(log), backend_(std::move(backend)) {
  if (backend_) devices_ = static_cast<int>(backend_->Enumerate().size());
  log_.Writef(1, "CJoystick::Initialize", "Number of devices found : %d", devices_);
  if (backend_) last_ = ReadMasks(*backend_, devices_);
}

std::optional<ButtonPress> JoystickPoller::PollOnce() {
  if (!backend_) return std::nullopt;
  const ButtonMasks now = ReadMasks(*backend_, devices_);
  const std::optional<ButtonPress> press = FirstNewPress(last_, now);
  last_ = now;
  return press;
}

void JoystickPoller::Start(std::function<void(ButtonPress)> on_press, std::chrono::milliseconds period) {
  // Without a backend or any device no thread starts, so Stop finds nothing joinable.
  if (!backend_ || devices_ == 0) return;
  thread_ = std::jthread([this, on_press = std::move(on_press), period](std::stop_token stop) {
    log_.Write("Thread_ScanJoystick", "Joystick scanner thread is running", 3);
    while (!stop.stop_requested()) {
      if (auto press = PollOnce()) on_press(*press);
      // Sleeping in 10 ms steps lets a stop request end the wait within about 10 ms instead of a
      // whole period (200 ms is up to 20 steps).
      for (auto slept = std::chrono::milliseconds(0); slept < period && !stop.stop_requested();
           slept += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    log_.Write("Thread_ScanJoystick", "Is terminated", 3);
  });
}

void JoystickPoller::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace cv::datalink
