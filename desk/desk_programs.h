// The programs the desk's buttons start (the voice-service server, the
// scanner): started without a shell, never twice. A copy already running
// (started by the desk or by anyone else on this machine) has its window
// brought forward on the X11 desktop instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace cv::panel {
class DesktopFocus;
}

namespace cv::desk {

// The processes under `proc` (a /proc folder) whose program is named
// `name`: the file its "exe" link names, or when that cannot be read
// (someone else's process) the first word of its "cmdline"; pids in
// ascending order, never `self`.
std::vector<int> RunningInstances(const std::filesystem::path& proc, std::string_view name, int self);

enum class LaunchStep { Start, BringForward, Refuse };
struct LaunchPlan {
  LaunchStep step = LaunchStep::Start;
  int pid = 0;          // BringForward: the running copy
  std::string message;  // Refuse: what the user is told
};
// What a button does: `running` holds the pids of copies found (the desk's
// own first); `executable` whether `path` names a program that can run.
LaunchPlan PlanLaunch(std::string_view label, const std::string& path, bool executable, const std::vector<int>& running,
                      std::string_view setting);

enum class Forward { Activated, NoWindow, NoDesktop };
// Asks the window manager to activate the window whose WM_CLASS is
// `wm_class`. `display` is the X display (empty: none, so nothing is tried).
Forward BringForward(panel::DesktopFocus& focus, std::string_view display, const std::string& wm_class);
// The message for a running copy that could not be brought forward; empty
// once it was.
std::string ForwardMessage(std::string_view label, int pid, Forward result);

}  // namespace cv::desk
