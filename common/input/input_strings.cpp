// Input strings, the modifier and hat numbering, and the host's binding
// sequence for one action.
#include <cstdio>

#include "common/input/input.h"

namespace cv::input {
namespace {

// Converts bindings to and from their stored text: three digits, a kind letter, then either three
// more digits for a key or a device name for a joystick button. ReadInput parses and range-checks
// that text, and the two writers emit it only for values ReadInput would accept. LoadInput puts
// the parsed binding into the key table or the joystick table and clears the id in the other.
constexpr std::size_t kMaxDevice = 511;
constexpr int kMaxKeyCode = 255;
constexpr int kMaxButton = 147;  // hat 3 left

// The number at the start of `field` as the C runtime's atoi reads it:
// leading blanks, an optional sign, then digits up to the first other
// character. `field` is at most three characters, so this cannot overflow.
int LeadingNumber(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  int sign = 1;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    if (field[i] == '-') sign = -1;
    ++i;
  }
  int value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10 + (field[i] - '0');
  return sign * value;
}

bool KeyCodeInRange(int code) { return code >= 0 && code <= kMaxKeyCode; }
bool ButtonInRange(int button) { return button >= 1 && button <= kMaxButton; }

}  // namespace

InputBinding ReadInput(std::string_view text) {
  // Everything from the first NUL on is dropped, so "160\0k084" is read as "160" and refused as
  // too short.
  text = text.substr(0, text.find('\0'));
  InputBinding none;
  if (text.size() < 4) return none;
  InputBinding b;
  // The first three characters always give first, and the letter at index 3 picks the kind, so
  // "160k08" yields 160 and 8.
  b.first = LeadingNumber(text.substr(0, 3));
  switch (text[3]) {
    case 'k':
      b.kind = InputKind::Keyboard;
      b.second = LeadingNumber(text.substr(4, 3));
      if (!KeyCodeInRange(b.first) || !KeyCodeInRange(b.second)) return none;
      return b;
    case 'j':
      b.kind = InputKind::Joystick;
      b.device = std::string(text.substr(4, kMaxDevice));
      if (!ButtonInRange(b.first) || b.device.empty()) return none;
      return b;
    default:
      return none;
  }
}

std::string KeyboardInput(int modifier, int key) {
  if (!KeyCodeInRange(modifier) || !KeyCodeInRange(key)) return kNoInput;
  char text[8];
  // Both values are 0..255 here, so each prints as exactly three digits, and the seven characters
  // plus NUL fill text.
  std::snprintf(text, sizeof text, "%03dk%03d", modifier, key);
  return text;
}

std::string JoystickInput(int button, std::string_view device) {
  device = device.substr(0, device.find('\0'));
  if (!ButtonInRange(button) || device.empty()) return kNoInput;
  char number[4];
  std::snprintf(number, sizeof number, "%03d", button);
  return std::string(number) + 'j' + std::string(device.substr(0, kMaxDevice));
}

bool IsModifierKey(int vk) { return vk == 91 || vk == 92 || (vk >= 160 && vk <= 165); }

int HatButton(int hat, int direction) {
  if (hat < 0 || hat > 3 || direction < 0 || direction > 3) return 0;
  // Each hat takes five numbers: hat 1, direction 2 is 129 + 5 + 2 = 136, and 133, 138 and 143 are
  // never produced.
  return 129 + 5 * hat + direction;
}

void LoadInput(CHotkey& keys, CJoystickDX& joysticks, int id, std::string_view action_name,
               std::string_view text) {
  const InputBinding b = ReadInput(text);
  // A key binding clears the joystick entry for the id and a joystick binding clears the key, so
  // LoadInput never leaves an id bound on both sides; text that fails to parse clears both.
  switch (b.kind) {
    case InputKind::Joystick:
      joysticks.AddButton(id, ButtonEntry{std::string(action_name), b.device, b.first});
      keys.UpdateKeyParam(id, "", 0, 0);
      break;
    case InputKind::Keyboard:
      keys.UpdateKeyParam(id, action_name, static_cast<std::uint16_t>(b.first),
                          static_cast<std::uint16_t>(b.second));
      joysticks.RemoveButton(id);
      break;
    case InputKind::None:
      keys.UpdateKeyParam(id, "", 0, 0);
      joysticks.RemoveButton(id);
      break;
  }
  joysticks.ShowButtons();
  keys.ShowKeys();
}

}  // namespace cv::input
