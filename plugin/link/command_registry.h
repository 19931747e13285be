// The registry of frames in work: one item per accepted frame, each run by a
// worker thread of its own, freed by the reaper once the worker is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <pthread.h>
#include <thread>

#include "common/log/log.h"
#include "common/net/address.h"
#include "plugin/link/frame_turn.h"

namespace cv::link {

// A joinable thread with a small stack. A frame's handler runs shallow; small
// stacks let the C library keep many of them cached, which makes starting a
// worker per frame cheap.
class WorkerThread {
 public:
  static constexpr std::size_t kStackBytes = 256 * 1024;
  WorkerThread() = default;
  ~WorkerThread() { Join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Throws std::system_error when no thread can be made.
  void Start(std::function<void()> body);
  void Join();
  unsigned long Handle() const { return static_cast<unsigned long>(handle_); }

 private:
  static void* Run(void* arg);
  pthread_t handle_{};
  bool joinable_ = false;
};

struct CommandItem {
  std::int32_t id = 0;
  std::string frame;  // at most 512 characters
  net::Ipv4Address sender;
  WorkerThread worker;
  std::atomic<std::int32_t> started{0};   // the worker has copied what it needs
  std::atomic<std::int32_t> finished{0};  // the worker's very last step
  // The frame before this one lets go of this, and this frame of `turn`.
  std::shared_ptr<TurnFlag> turn_before;
  std::shared_ptr<TurnFlag> turn;
};

class CIncomingCommandsProcessing {
 public:
  // The worker runs with its item; it must set `started` after copying the
  // frame and `finished` as its last action.
  using Worker = std::function<void(CommandItem&)>;

  CIncomingCommandsProcessing(CLog& log, std::size_t max_in_work);
  ~CIncomingCommandsProcessing();  // Terminate()
  CIncomingCommandsProcessing(const CIncomingCommandsProcessing&) = delete;
  CIncomingCommandsProcessing& operator=(const CIncomingCommandsProcessing&) = delete;

  // Makes an item for the frame (cut to 512 characters) and starts its
  // worker, which runs once the frame before it has let go of its turn
  // (frames take effect in the order they were added; see FrameTurn). Returns the item's identifier, or 0 when the frame is dropped
  // (no memory, no thread, or too many frames already in work). The item is
  // linked before its worker can finish, so the reaper never misses it.
  std::int32_t AddItem(std::string_view frame, net::Ipv4Address sender, const Worker& worker);

  // Joins and frees every item whose worker has finished. Returns how many.
  std::size_t ReapFinished();

  // The reaper thread: a pass every millisecond until StopReaper().
  void StartReaper();
  void StopReaper();

  // Shutdown: stops the reaper, waits for every worker, frees every item.
  void Terminate();

  std::size_t InWork() const;
  std::int32_t Added() const { return counter_.load(std::memory_order_relaxed); }

 private:
  void DeleteItem(std::list<std::unique_ptr<CommandItem>>::iterator it);

  CLog& log_;
  const std::size_t max_in_work_;
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<CommandItem>> items_;
  std::atomic<std::int32_t> counter_{0};
  std::jthread reaper_;
  std::shared_ptr<TurnFlag> last_turn_;  // the turn of the frame added last
  bool over_limit_reported_ = false;
  bool terminated_ = false;
};

}  // namespace cv::link
