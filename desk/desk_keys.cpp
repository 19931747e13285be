/*
 * Turns each radio's push-to-talk text into an input binding and starts the readers that need one.
 * ParseRadioKey reads "device,button" first and hands any other text to input::ReadInput. Start
 * registers each of the first `count` radios with hotkeys_ and joysticks_ as RADIO_nn. It then
 * runs the key listener only when some radio got a keyboard key, and the joystick scanner only
 * when one got a button. Both readers share one handler that drops negative ids. Stop shuts the
 * listener down before terminating the two input objects.
 */
#include "desk/desk_keys.h"

#include <cstdio>

namespace cv::desk {
namespace {
constexpr const char* kSource = "Thread_get_keys";

// "d,b": two whole numbers and a comma, nothing else.
bool ReadPair(std::string_view text, int& device, int& button) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const auto number = [](std::string_view t, int& out) {
    // Up to four plain digits: "-1,5", "1, 5" and "99999999,1" fail here, and std::stoi cannot
    // overflow.
    if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
    out = std::stoi(std::string(t));
    return true;
  };
  return number(text.substr(0, comma), device) && number(text.substr(comma + 1), button);
}
}  // namespace

input::InputBinding ParseRadioKey(std::string_view text, const std::vector<input::IJoystickBackend::Device>& devices) {
  int device = 0, button = 0;
  // Text that is not a pair, such as "160k084", is left to the other programs' format.
  if (!ReadPair(text, device, button)) return input::ReadInput(text);
  // "0,0" ends here with an empty binding, as does a device not found or a button outside 1..147.
  if (device < 1 || device > static_cast<int>(devices.size()) || button < 1 || button > 147) return {};
  // The device is a 1-based index into `devices`. The binding is built as input text and read
  // back, so it takes the same path as a stored string.
  return input::ReadInput(input::JoystickInput(button, devices[static_cast<std::size_t>(device - 1)].instance));
}

RadioKeys::RadioKeys(CLog& log) : log_(log), hotkeys_(log), joysticks_(log) {}

RadioKeys::~RadioKeys() { Stop(); }

int RadioKeys::Start(const std::array<std::string, kMaxRadios>& keys, int count,
                     std::unique_ptr<input::IKeyListener> listener, std::unique_ptr<input::IJoystickBackend> joysticks,
                     Handler on_key) {
  // The source argument is ignored; only non-negative radio ids reach `on_key`.
  auto handler = [on_key](int pressed, int id, int /*source*/) {
    if (id >= 0) on_key(pressed != 0, id);
  };
  hotkeys_.Initialize(kMaxRadios, handler);
  const bool sticks = joysticks && joysticks_.Initialize(std::move(joysticks), handler);
  // Without a working backend the list is empty, so every "d,b" text is refused.
  const auto devices = sticks ? joysticks_.Devices() : std::vector<input::IJoystickBackend::Device>{};
  int bound = 0;
  bool keyboard = false, buttons = false;
  for (int i = 0; i < count && i < kMaxRadios; ++i) {
    const std::string& text = keys[static_cast<std::size_t>(i)];
    const input::InputBinding b = ParseRadioKey(text, devices);
    char name[16];
    std::snprintf(name, sizeof name, "RADIO_%02d", i + 1);
    input::LoadInput(hotkeys_, joysticks_, i, name,
                     b.kind == input::InputKind::Keyboard   ? input::KeyboardInput(b.first, b.second)
                     : b.kind == input::InputKind::Joystick ? input::JoystickInput(b.first, b.device)
                                                            : std::string(input::kNoInput));
    // Only text that was meant as a key is logged; "0,0" and empty text are quiet.
    if (b.kind == input::InputKind::None && text != "0,0" && !text.empty())
      log_.Writef(1, kSource, "! Radio #%d: no such key [%s]", i + 1, text.c_str());
    keyboard |= b.kind == input::InputKind::Keyboard;
    buttons |= b.kind == input::InputKind::Joystick;
    bound += b.kind != input::InputKind::None;
  }
  hotkeys_.ShowKeys();
  joysticks_.ShowButtons();
  // The listener is kept only when it started. Otherwise it is released when `listener` leaves
  // scope.
  if (keyboard && listener && listener->Start([this](bool down, std::uint16_t vk) { hotkeys_.OnKeyEvent(down, vk); }))
    listener_ = std::move(listener);
  if (buttons) joysticks_.StartScanner();
  log_.Writef(1, kSource, "Push-to-talk keys of %d radios, keyboard %s, joysticks %s", bound,
              listener_ ? "read" : "not read", buttons ? "read" : "not read");
  return bound;
}

void RadioKeys::Stop() {
  // The listener stops first, so no key event reaches hotkeys_ while it terminates.
  if (listener_) listener_->Stop();
  listener_.reset();
  joysticks_.Terminate();
  hotkeys_.Terminate();
}

}  // namespace cv::desk
