// A private X server for one test: Xvfb on a display number it picks itself.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/support/child_process.h"

namespace cv::test {

class PrivateXServer {
 public:
  // The Xvfb program on PATH, or empty when it is not installed.
  static std::string Program() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', at), dirs.size());
      const std::string candidate = dirs.substr(at, end - at) + "/Xvfb";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    return {};
  }
  explicit PrivateXServer(const std::string& program)
      : process_({program, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"}) {
    if (auto line = process_.ReadLine(std::chrono::seconds(10))) display_ = ":" + *line;
  }
  // ":N", or empty when the server did not start.
  const std::string& Name() const { return display_; }
  void Kill() {
    process_.Signal(SIGKILL);
    process_.WaitExit(std::chrono::seconds(5));
  }
  std::string Errors() const { return process_.Errors(); }

 private:
  ChildProcess process_;
  std::string display_;
};

}  // namespace cv::test
