// A virtual joystick of SDL's own, for tests: any SDL joystick reader of
// this process sees it as it sees a real device.
#pragma once

#include <SDL.h>

#include <string>

namespace cv::test {

// A virtual joystick of SDL's own: the backend sees it as any other device.
class SdlStick {
 public:
  SdlStick(const char* name, int buttons, int hats) {
    started_ = SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0;
    if (!started_) return;
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.nbuttons = static_cast<Uint16>(buttons);
    desc.nhats = static_cast<Uint16>(hats);
    desc.name = name;
    index_ = SDL_JoystickAttachVirtualEx(&desc);
    if (index_ >= 0) joystick_ = SDL_JoystickOpen(index_);
  }
  ~SdlStick() {
    if (joystick_) SDL_JoystickClose(joystick_);
    Detach();
    if (started_) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }
  SdlStick(const SdlStick&) = delete;
  SdlStick& operator=(const SdlStick&) = delete;
  bool Ready() const { return joystick_ != nullptr; }
  std::string Error() const { return SDL_GetError(); }
  void Button(int b, bool on) { SDL_JoystickSetVirtualButton(joystick_, b, on ? 1 : 0); }
  void Hat(int h, Uint8 value) { SDL_JoystickSetVirtualHat(joystick_, h, value); }
  void Detach() {
    if (index_ < 0) return;
    SDL_JoystickDetachVirtual(index_);
    index_ = -1;
  }

 private:
  bool started_ = false;
  int index_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

}  // namespace cv::test
