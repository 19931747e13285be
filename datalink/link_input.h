// The datalink's joystick reading: the first 32 buttons of each game
// controller as a mask, polled every 200 ms; the first newly pressed
// button of the first controller whose buttons changed is reported as
// (controller number 0..31, 1-based button). The keyboard side is the
// suite's CHotkey with two slots (CDataLink::Keys).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/input/input.h"
#include "common/log/log.h"
#include "datalink/rules.h"

namespace cv::datalink {

// The buttons of controller i (0-based) as bits 0..31; controllers past the
// backend's list or unreadable are 0.
ButtonMasks ReadMasks(input::IJoystickBackend& backend, int devices);

class JoystickPoller {
 public:
  JoystickPoller(CLog& log, std::unique_ptr<input::IJoystickBackend> backend);
  ~JoystickPoller() { Stop(); }
  void Start(std::function<void(ButtonPress)> on_press,
             std::chrono::milliseconds period = std::chrono::milliseconds(200));
  void Stop();
  // One poll (the thread's step): the press to report, if any.
  std::optional<ButtonPress> PollOnce();

 private:
  CLog& log_;
  std::unique_ptr<input::IJoystickBackend> backend_;
  int devices_ = 0;
  ButtonMasks last_{};
  std::jthread thread_;
};

}  // namespace cv::datalink
