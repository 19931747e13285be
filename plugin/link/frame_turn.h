// Frames take effect in the order they arrived. The export script sends a
// radio's state only when it changes, so a "SET_RADIO" handled after the one
// that followed it would leave the station on the older state until the
// next change.
//
// The registry gives the turn to one worker at a time, which carries the
// frames in arrival order. A handler about to wait on slow work (a
// download, a decoder busy with another bulletin) lets go of its turn first
// with FrameTurn::ReleaseCurrent(): a new worker carries the frames behind
// it while it waits.
#pragma once

#include <functional>

namespace cv::link {

// The calling worker's hold on the turn, for the time of one frame.
class FrameTurn {
 public:
  // `release` hands the turn over; it runs at most once.
  explicit FrameTurn(std::function<void()> release);
  ~FrameTurn();
  FrameTurn(const FrameTurn&) = delete;
  FrameTurn& operator=(const FrameTurn&) = delete;

  void Release();
  bool Released() const { return released_; }

  // Releases the calling worker's turn, if it holds one.
  static void ReleaseCurrent();

 private:
  std::function<void()> release_;
  bool released_ = false;
  FrameTurn* outer_;
};

}  // namespace cv::link
