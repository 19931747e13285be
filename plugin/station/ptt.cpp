/*
 * Turns one selector or push-to-talk input into changes of the radios' ready, transmitting and
 * status fields. Only radios below the intercom band are ever keyed or released, and only keyboard
 * and joystick inputs consult the bindings.
 */
#include "plugin/station/ptt.h"

namespace cv::station {
namespace {

// The intercom and conference frequencies lie above this: no key changes them.
constexpr float kKeyableBelowMhz = 924.975f;

bool Keyable(const Radio& r) { return r.freq_mhz < kKeyableBelowMhz; }

void Release(Radio& r) {
  if (Keyable(r) && r.status != RadioStatus::Off) {
    r.transmitting = 0;
    r.status = RadioStatus::RC;
  }
}

void Key(Radio& r) {
  if (r.ready && Keyable(r)) {
    r.transmitting = 1;
    r.status = RadioStatus::TR;
  }
}

bool KnownSource(int source) {
  return source == kInputSourceKeyboard || source == kInputSourceJoystick;
}

}  // namespace

bool ApplyInput(CVDATA& record, const InputAction& input, const IPttBindings& b) {
  const int k = input.key;
  // Keys 0..3 index radios directly and 4..7 index radio key-4, so any other key would reach past
  // the four selectable radios.
  if (k < 0 || k > 7) return false;
  const int source = input.source;
  if (!input.pressed) {
    if (k < 4) {
      // A radio without a push-to-talk of its own stays selected.
      if (KnownSource(source) && !b.IsPttNone(k, source)) Release(record.radios[k]);
    } else {
      for (int i = 0; i < 4; ++i) {
        // Releasing a push-to-talk input releases each radio whose own push-to-talk is bound to
        // that same input; an unknown source releases nothing.
        if (KnownSource(source) && b.SameInput(i + 4, k, source)) Release(record.radios[i]);
      }
    }
    return true;
  }
  if (k < 4) {
    Radio& selected = record.radios[k];
    selected.ready = 1;
    const bool own_ptt = KnownSource(source) && !b.IsPttNone(k, source);
    // Transmits at once when the radio has no push-to-talk of its own, or when its selector and
    // push-to-talk share one key; otherwise it only becomes ready.
    if (Keyable(selected) && (!own_ptt || b.SameInput(k, k + 4, source))) {
      selected.transmitting = 1;
      selected.status = RadioStatus::TR;
    }
    for (int j = 0; j < 4; ++j) {
      Radio& other = record.radios[j];
      // Intercom and conference radios keep their state when another radio is selected.
      if (j == k || other.intercom || other.conference) continue;
      other.status = other.on ? RadioStatus::RC : RadioStatus::Off;
      other.transmitting = 0;
      other.ready = 0;
    }
    return true;
  }
  // With one shared push-to-talk every ready radio is keyed, otherwise only radio key-4, and only
  // if it is ready.
  if (KnownSource(source) && b.IsUniquePtt(source)) {
    for (Radio& r : record.radios) Key(r);
  } else {
    Key(record.radios[k - 4]);
  }
  return true;
}

std::string StatusLetters(const CVDATA& record) {
  std::string letters;
  for (const Radio& r : record.radios) letters += StatusLetter(r.status);
  return letters;
}

}  // namespace cv::station
