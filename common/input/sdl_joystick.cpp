// The game controllers through SDL2's joystick API.
//
// The sound layer may use SDL's audio in the same process: this backend
// starts and stops SDL's joystick subsystem only (SDL counts the users of
// each subsystem), never SDL as a whole.
#include <SDL.h>

#include <algorithm>

#include "common/input/input.h"
#include "common/sdl/sdl_subsystem.h"

namespace cv::input {
namespace {

struct JoystickCloser {
  void operator()(SDL_Joystick* j) const { SDL_JoystickClose(j); }
};
using JoystickPtr = std::unique_ptr<SDL_Joystick, JoystickCloser>;

int HundredthsFromSdlHat(Uint8 hat) {
  switch (hat) {
    case SDL_HAT_UP: return 0;
    case SDL_HAT_RIGHTUP: return 4500;
    case SDL_HAT_RIGHT: return 9000;
    case SDL_HAT_RIGHTDOWN: return 13500;
    case SDL_HAT_DOWN: return 18000;
    case SDL_HAT_LEFTDOWN: return 22500;
    case SDL_HAT_LEFT: return 27000;
    case SDL_HAT_LEFTUP: return 31500;
    default: return -1;  // centred, or a contradiction such as up and down at once
  }
}

class SdlJoystickBackend final : public IJoystickBackend {
 public:
  explicit SdlJoystickBackend(CLog& log) : log_(log) {
    if (sdl::InitSubsystem(SDL_INIT_JOYSTICK) != 0) {
      log_.Writef(0, "CJoystickDX::Initialize", "! Can not initialize SDL joysticks: %s", SDL_GetError());
      return;
    }
    started_ = true;
    // Nobody drains SDL's event queue for us: the state is read by polling.
    SDL_JoystickEventState(SDL_IGNORE);
  }
  ~SdlJoystickBackend() override {
    joysticks_.clear();
    if (started_) sdl::QuitSubsystem(SDL_INIT_JOYSTICK);
  }
  SdlJoystickBackend(const SdlJoystickBackend&) = delete;
  SdlJoystickBackend& operator=(const SdlJoystickBackend&) = delete;

  std::vector<Device> Enumerate() override {
    std::vector<Device> devices;
    joysticks_.clear();
    if (!started_) return devices;
    SDL_JoystickUpdate();
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
      JoystickPtr j(SDL_JoystickOpen(i));
      if (!j) {
        log_.Writef(1, "CJoystickDX::AddJoystick", "! Can not open joystick %d: %s", i, SDL_GetError());
        continue;
      }
      const char* name = SDL_JoystickName(j.get());
      std::string text = name != nullptr && *name != '\0' ? name : "Joystick " + std::to_string(i + 1);
      devices.push_back(Device{text, text});
      joysticks_.push_back(std::move(j));
    }
    return devices;
  }

  std::optional<JoystickState> Read(int index) override {
    if (index < 0 || index >= static_cast<int>(joysticks_.size())) return std::nullopt;
    SDL_Joystick* j = joysticks_[static_cast<std::size_t>(index)].get();
    SDL_JoystickUpdate();
    if (SDL_JoystickGetAttached(j) != SDL_TRUE) return std::nullopt;
    JoystickState state;
    const int buttons = std::min(SDL_JoystickNumButtons(j), 128);
    for (int b = 0; b < buttons; ++b) {
      state.buttons[b] = SDL_JoystickGetButton(j, b) != 0 ? 0x80 : 0;
    }
    const int hats = std::min(SDL_JoystickNumHats(j), 4);
    for (int h = 0; h < hats; ++h) state.hats[h] = HundredthsFromSdlHat(SDL_JoystickGetHat(j, h));
    return state;
  }

 private:
  CLog& log_;
  bool started_ = false;
  std::vector<JoystickPtr> joysticks_;
};

}  // namespace

std::unique_ptr<IJoystickBackend> MakeSdlJoystickBackend(CLog& log) {
  return std::make_unique<SdlJoystickBackend>(log);
}

}  // namespace cv::input
