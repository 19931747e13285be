/*
 * Finds running copies of a program by scanning a /proc-style folder, decides what a launch button
 * should do, and words the result for the user. RunningInstances produces the pid list that
 * PlanLaunch takes in, and a running copy wins over every other outcome. BringForward then tries
 * to focus that copy's window, and ForwardMessage turns the attempt into text that is empty when
 * the window came forward.
 */
#include "desk/desk_programs.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "panel/desktop_focus.h"

namespace cv::desk {

std::vector<int> RunningInstances(const std::filesystem::path& proc, std::string_view name, int self) {
  std::vector<int> pids;
  if (name.empty()) return pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // Only names of one to nine digits count as pids, which also keeps std::stoi inside int range;
    // "self", "net" or a ten-digit name are skipped.
    if (entry.empty() || entry.size() > 9 || entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(entry);
    if (pid == self) continue;
    std::error_code link_error;
    std::string program = std::filesystem::read_symlink(it->path() / "exe", link_error).filename().string();
    // An unreadable exe link (another user's process) falls back to the first NUL-separated word
    // of cmdline, cut down to its file name, so "/usr/bin/scanner -x" matches "scanner".
    if (link_error) {
      std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
      std::string first;
      std::getline(cmdline, first, '\0');
      program = std::filesystem::path(first).filename().string();
    } else if (program.ends_with(" (deleted)")) {
      program.resize(program.size() - 10);  // replaced on disk while running: still that program
    }
    if (program == name) pids.push_back(pid);
  }
  // Sorted so callers can rely on ascending order however the folder was listed.
  std::sort(pids.begin(), pids.end());
  return pids;
}

LaunchPlan PlanLaunch(std::string_view label, const std::string& path, bool executable, const std::vector<int>& running,
                      std::string_view setting) {
  // A running copy is checked before the path, so even an empty or missing path gives BringForward
  // with the first pid.
  if (!running.empty()) return {LaunchStep::BringForward, running.front(), {}};
  if (path.empty())
    return {LaunchStep::Refuse, 0, "Cannot start " + std::string(label) + ": no program is set" +
                                       (setting.empty() ? "" : " (" + std::string(setting) + ")")};
  if (!executable) {
    std::string m = "Cannot start " + std::string(label) + ": " + path + " is missing";
    if (!setting.empty()) m += " (" + std::string(setting) + ")";
    return {LaunchStep::Refuse, 0, m};
  }
  return {LaunchStep::Start, 0, {}};
}

Forward BringForward(panel::DesktopFocus& focus, std::string_view display, const std::string& wm_class) {
  if (display.empty()) return Forward::NoDesktop;
  return focus.Activate(wm_class) != 0 ? Forward::Activated : Forward::NoWindow;
}

std::string ForwardMessage(std::string_view label, int pid, Forward result) {
  const std::string running = std::string(label) + " is already running (process " + std::to_string(pid) + ")";
  switch (result) {
    case Forward::Activated: return {};
    case Forward::NoWindow: return running + ", but its window was not found on the desktop.";
    case Forward::NoDesktop: return running + ". Without an X11 desktop its window cannot be brought forward.";
  }
  return {};
}

}  // namespace cv::desk
