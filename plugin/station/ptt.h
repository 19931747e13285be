// Push-to-talk and radio selection by the keys and buttons bound in the
// plugin: four selectors (actions 0..3) pick the transmitting radio, four
// push-to-talk inputs (actions 4..7) key it. The voice itself is sent by the
// voice client's own push-to-talk; the radios' status tells the other users
// which radio carries it.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/station/record.h"

namespace cv::station {

inline constexpr int kInputSourceKeyboard = 100;
inline constexpr int kInputSourceJoystick = 200;

// What push-to-talk asks of the bindings of one input source.
class IPttBindings {
 public:
  virtual ~IPttBindings() = default;
  // Radio r (0..3) has no push-to-talk input of its own on `source`.
  virtual bool IsPttNone(int radio, int source) const = 0;
  // Every push-to-talk input that is bound on `source` is the same one.
  virtual bool IsUniquePtt(int source) const = 0;
  // Actions a and b are bound to the same key or button on `source`.
  virtual bool SameInput(int a, int b, int source) const = 0;
};

struct InputAction {
  int pressed = 0;  // 1 pressed, 0 released
  int key = 0;      // 0..3 selectors, 4..7 push-to-talk
  int source = 0;   // kInputSourceKeyboard, kInputSourceJoystick, anything else
};

// The radios' status, ready and transmitting flags after one input.
// Returns false (changing nothing) for a key outside 0..7.
bool ApplyInput(CVDATA& record, const InputAction& input, const IPttBindings& bindings);

// The twelve status letters of the radios, for the log ("TRRO..").
std::string StatusLetters(const CVDATA& record);

}  // namespace cv::station
