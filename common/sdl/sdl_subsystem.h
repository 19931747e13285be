// SDL is shared by whoever is in the process (the sound layer, the joystick
// reader, perhaps another plugin of the voice client): each starts and stops
// only its own subsystem, and the last one out frees SDL's own state, so a
// library unloaded afterwards leaves nothing of SDL behind.
#pragma once

#include <SDL.h>

namespace cv::sdl {

// Starts one subsystem. SDL is told to leave SIGINT and SIGTERM alone: the
// programs (and the voice client around the plugin) handle their own
// signals, and SDL's handlers would turn them into events nobody reads, so
// a window or a server asked to end would go on.
inline int InitSubsystem(Uint32 flags) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  return SDL_InitSubSystem(flags);
}

inline void QuitSubsystem(Uint32 flags) {
  SDL_QuitSubSystem(flags);
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

}  // namespace cv::sdl
