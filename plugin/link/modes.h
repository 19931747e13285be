// The mode flags the dispatcher reads. Set by frames, by the menu and by the
// configuration; read by every worker, so each is an atomic of its own.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "plugin/link/frame_grammar.h"

namespace cv::link {

enum class SourceMode { Aircraft, Atc };

struct LinkModes {
  std::atomic<bool> plugin_enabled{true};
  std::atomic<bool> ignore_incoming{false};
  std::atomic<bool> ignore_output{false};
  std::atomic<SourceMode> source_mode{SourceMode::Aircraft};
  std::atomic<bool> atc_desk{false};
  std::atomic<bool> emergency_lock{false};
  std::atomic<bool> cv_preset{true};
  std::atomic<bool> fix_3d{false};
  std::atomic<bool> meta2{false};

  void SetIgnoreFrames(std::string_view text) {
    std::lock_guard lock(filter_mutex_);
    filter_ = IgnoreFrames(text);
  }
  IgnoreFrames Filter() const {
    std::lock_guard lock(filter_mutex_);
    return filter_;
  }

  // The reset menu item: back to an aircraft station.
  void ResetStationModes() {
    source_mode = SourceMode::Aircraft;
    atc_desk = false;
    emergency_lock = false;
  }

 private:
  mutable std::mutex filter_mutex_;
  IgnoreFrames filter_;
};

}  // namespace cv::link
