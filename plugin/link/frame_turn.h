// Frames take effect in the order they arrived, though each runs on a worker
// of its own: a worker waits until the frame before it has let go of its
// turn. The export script sends a radio's state only when it changes, so a
// "SET_RADIO" handled after the one that followed it would leave the station
// on the older state until the next change.
//
// A handler about to wait on slow work (a download, a decoder busy with
// another bulletin) lets go of its turn first, with FrameTurn::ReleaseCurrent(),
// so the frames behind it go on.
#pragma once

#include <atomic>
#include <memory>

namespace cv::link {

// One frame's turn: released once, waited on by the frame after it.
class TurnFlag {
 public:
  void Release() {
    released_.store(true, std::memory_order_release);
    released_.notify_all();
  }
  void Wait() const { released_.wait(false, std::memory_order_acquire); }
  bool Released() const { return released_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> released_{false};
};

// A worker's hold on its frame's turn, from the wait for the frame before it
// until Release() or the end of the scope. While it lives it is the calling
// thread's current turn.
class FrameTurn {
 public:
  FrameTurn(std::shared_ptr<TurnFlag> before, std::shared_ptr<TurnFlag> own);
  ~FrameTurn();
  FrameTurn(const FrameTurn&) = delete;
  FrameTurn& operator=(const FrameTurn&) = delete;

  // Blocks until the frame before this one has let go.
  void WaitForTurn();
  // Lets the frame after this one go on; a second call does nothing.
  void Release();

  // Releases the calling worker's turn, if it holds one.
  static void ReleaseCurrent();

 private:
  std::shared_ptr<TurnFlag> before_;
  std::shared_ptr<TurnFlag> own_;
  FrameTurn* outer_;
};

}  // namespace cv::link
