// The registry of frames in work: one item per accepted frame, run in
// arrival order by the worker that holds the turn, freed by the reaper once
// done. A worker carries the frames queued behind its own; when a handler
// lets go of its turn, a new worker takes the queue over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  std::function<void(CommandItem&)> work;
  unsigned long handle = 0;               // the worker thread that ran it
  std::atomic<std::int32_t> started{0};   // the worker has copied what it needs
  std::atomic<std::int32_t> finished{0};  // the worker's very last step with this item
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

  // Makes an item for the frame (cut to 512 characters) and queues it
  // behind the frames in work; with no worker holding the turn, it starts
  // one. Returns the item's identifier, or 0 when the frame is dropped (no
  // memory, no thread, or too many frames already in work). The item is
  // linked before its worker can finish, so the reaper never misses it.
  std::int32_t AddItem(std::string_view frame, net::Ipv4Address sender, const Worker& worker);

  // Frees every finished item and joins every worker that has ended.
  // Returns how many items.
  std::size_t ReapFinished();

  // The reaper thread: a pass every millisecond until StopReaper().
  void StartReaper();
  void StopReaper();

  // Shutdown: stops the reaper, waits for every worker, frees every item.
  void Terminate();

  std::size_t InWork() const;
  std::int32_t Added() const { return counter_.load(std::memory_order_relaxed); }

 private:
  struct Runner;  // a worker thread and its hold on the turn
  // Starts a worker holding the turn, with `first` its first frame. Requires
  // the lock. False when no thread could be made.
  bool StartWorkerLocked(CommandItem* first);
  void RunWorker(Runner& runner, CommandItem* item);
  // A handler of `runner` lets go of its turn.
  void HandOver(Runner& runner);
  void LogDeleted(const CommandItem& item);

  CLog& log_;
  const std::size_t max_in_work_;
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<CommandItem>> items_;
  std::deque<CommandItem*> queue_;  // waiting for the turn, in arrival order
  bool turn_held_ = false;          // a worker carries the queue
  std::list<std::unique_ptr<Runner>> workers_;
  std::atomic<std::int32_t> counter_{0};
  std::jthread reaper_;
  bool over_limit_reported_ = false;
  bool terminated_ = false;
};

}  // namespace cv::link
