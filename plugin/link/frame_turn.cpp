/*
 * Each FrameTurn links itself in front of the calling thread's current turn and restores that one
 * when destroyed, so ReleaseCurrent always reaches the innermost turn.
 */
#include "plugin/link/frame_turn.h"

namespace cv::link {
namespace {
thread_local FrameTurn* t_current = nullptr;
}  // namespace

FrameTurn::FrameTurn(std::function<void()> release) : release_(std::move(release)), outer_(t_current) {
  t_current = this;
}

FrameTurn::~FrameTurn() { t_current = outer_; }

void FrameTurn::Release() {
  if (released_) return;
  released_ = true;
  if (release_) release_();
}

void FrameTurn::ReleaseCurrent() {
  if (t_current) t_current->Release();
}

}  // namespace cv::link
