// The desk's push-to-talk keys: one per radio, read by the suite's input
// layer. A joystick button is polled every 20 ms by the joystick scanner;
// a keyboard key comes from the desktop's key listener. Both threads hand
// (pressed, radio index) to the owner's handler, which must pass it on to
// the thread that owns the desk (the window's), never act on its own.
//
// Key text (ATC_RADIO_KEYS RADIO_nn):
//   "device,button"  the 1-based game controller in the order the system
//                    lists them and its 1-based button (hats 129..147);
//                    "0,0" (the default) is no key
//   "160k084", "005jSaitek X52"  an input string as the other programs keep
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/input/input.h"
#include "common/log/log.h"
#include "desk/desk_model.h"

namespace cv::desk {

// The binding of one radio's key text, given the devices found; no binding
// for "0,0", a device or button out of range, or anything unreadable.
input::InputBinding ParseRadioKey(std::string_view text, const std::vector<input::IJoystickBackend::Device>& devices);

class RadioKeys {
 public:
  using Handler = std::function<void(bool pressed, int radio)>;
  explicit RadioKeys(CLog& log);
  ~RadioKeys();  // Stop()
  RadioKeys(const RadioKeys&) = delete;
  RadioKeys& operator=(const RadioKeys&) = delete;

  // Binds the keys of the first `count` radios and starts reading them:
  // the key listener when a radio has a keyboard key, the joystick scanner
  // when one has a button. Either may be null (no such input here).
  // Returns the number of radios with a key.
  int Start(const std::array<std::string, kMaxRadios>& keys, int count, std::unique_ptr<input::IKeyListener> listener,
            std::unique_ptr<input::IJoystickBackend> joysticks, Handler on_key);
  // Stops and joins both threads; no call of the handler follows.
  void Stop();

 private:
  CLog& log_;
  input::CHotkey hotkeys_;
  input::CJoystickDX joysticks_;
  std::unique_ptr<input::IKeyListener> listener_;
};

}  // namespace cv::desk
