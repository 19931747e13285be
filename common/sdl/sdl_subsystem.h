// SDL is shared by whoever is in the process (the sound layer, the joystick
// reader, perhaps another plugin of the voice client): each starts and stops
// only its own subsystem, and the last one out frees SDL's own state, so a
// library unloaded afterwards leaves nothing of SDL behind.
#pragma once

#include <SDL.h>

namespace cv::sdl {

inline void QuitSubsystem(Uint32 flags) {
  SDL_QuitSubSystem(flags);
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

}  // namespace cv::sdl
