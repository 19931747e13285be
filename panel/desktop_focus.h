// Gives the keyboard focus back to the simulator's window after the panel
// came on top: on X11, the window whose WM_CLASS (instance or class name)
// equals the configured FOCUS value is activated through the window manager
// (an EWMH _NET_ACTIVE_WINDOW request to the root window). Without an X
// display there is nothing to activate: one log line, then silence.
//
// One thread: the window's.
#pragma once

#include <memory>
#include <string>

#include "common/log/log.h"

namespace cv::panel {

class DesktopFocus {
 public:
  // `display`: the X display to use ($DISPLAY when empty).
  explicit DesktopFocus(CLog& log, std::string display = {});
  ~DesktopFocus();
  DesktopFocus(const DesktopFocus&) = delete;
  DesktopFocus& operator=(const DesktopFocus&) = delete;

  // Asks for `window_class`'s window to be activated; returns its window id,
  // 0 when there is no such window or no X display.
  unsigned long Activate(const std::string& window_class);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::panel
