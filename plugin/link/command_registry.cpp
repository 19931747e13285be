/*
 * Runs each accepted frame on a small-stack pthread worker and frees it after it is done. AddItem
 * links an item into items_ and either queues it behind the worker holding the turn or starts a
 * worker for it. RunWorker runs items one after another, and HandOver, given to the FrameTurn
 * around each item, lets the running handler pass the rest of the queue to a fresh worker. The
 * reaper calls ReapFinished about every millisecond, and Terminate joins every worker before it
 * frees the items. items_, queue_, turn_held_, workers_ and each Runner's holds_turn are guarded
 * by mutex_.
 */
#include "plugin/link/command_registry.h"

#include <chrono>
#include <new>
#include <system_error>

#include "plugin/link/frame_grammar.h"

namespace cv::link {

void WorkerThread::Start(std::function<void()> body) {
  // The body lives on the heap so one raw pointer can cross pthread_create; until release() it is
  // still owned here, so a failed create frees it as the exception unwinds.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  const int rc = pthread_create(&handle_, &attr, &WorkerThread::Run, owned.get());
  pthread_attr_destroy(&attr);
  // joinable_ stays false on failure, so the destructor's Join does nothing.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  owned.release();  // the thread owns it now
  joinable_ = true;
}

void* WorkerThread::Run(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

void WorkerThread::Join() {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

struct CIncomingCommandsProcessing::Runner {
  WorkerThread thread;
  std::atomic<bool> ended{false};  // its very last step
  bool holds_turn = true;          // under the registry's lock
};

CIncomingCommandsProcessing::CIncomingCommandsProcessing(CLog& log, std::size_t max_in_work)
    : log_(log), max_in_work_(max_in_work) {}

CIncomingCommandsProcessing::~CIncomingCommandsProcessing() { Terminate(); }

bool CIncomingCommandsProcessing::StartWorkerLocked(CommandItem* first) {
  // The Runner is linked before its thread starts; list nodes never move, so the lambda's
  // reference stays valid. pop_back undoes it on failure.
  workers_.push_back(std::make_unique<Runner>());
  Runner& w = *workers_.back();
  try {
    w.thread.Start([this, &w, first] { RunWorker(w, first); });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    log_.Writef(0, "CIncomingCommandsProcessing::AddItem", "! Cannot start a worker: %s", e.what());
    return false;
  }
  turn_held_ = true;
  return true;
}

// Example: A runs while B and C arrive and are queued; this worker runs A, B and C, then clears
// turn_held_ so the next frame starts a new worker.
void CIncomingCommandsProcessing::RunWorker(Runner& w, CommandItem* item) {
  const auto handle = static_cast<unsigned long>(::pthread_self());
  for (;;) {
    {
      // The turn lives only while the item runs; HandOver locks mutex_, so it must not be reached
      // while this worker holds the lock below.
      FrameTurn turn([this, &w] { HandOver(w); });
      item->handle = handle;
      item->work(*item);  // its last step marks the item finished: it is not touched again
    }
    std::lock_guard lock(mutex_);
    if (!w.holds_turn) break;  // handed over: another worker carries the queue
    // Clearing both flags under the lock means an AddItem after this starts a worker, and one
    // before it was queued and is taken here.
    if (queue_.empty()) {
      w.holds_turn = false;
      turn_held_ = false;
      break;
    }
    item = queue_.front();
    queue_.pop_front();
  }
  // Set last with release ordering; the reaper reads it with acquire before it joins this thread.
  w.ended.store(true, std::memory_order_release);
}

void CIncomingCommandsProcessing::HandOver(Runner& w) {
  std::lock_guard lock(mutex_);
  // A second call for the same turn does nothing.
  if (!w.holds_turn) return;
  w.holds_turn = false;
  if (queue_.empty()) {
    turn_held_ = false;
    return;
  }
  CommandItem* next = queue_.front();
  queue_.pop_front();
  if (!StartWorkerLocked(next)) {
    // No thread to hand over to: the frames behind wait for this one after all.
    queue_.push_front(next);
    w.holds_turn = true;
  }
}

std::int32_t CIncomingCommandsProcessing::AddItem(std::string_view frame, net::Ipv4Address sender,
                                                  const Worker& worker) {
  std::lock_guard lock(mutex_);
  if (terminated_) return 0;
  // Items that have finished but are not yet reaped still count. With max_in_work 512, a 513th
  // item is refused.
  if (items_.size() >= max_in_work_) {
    // A flood of frames must not turn into a flood of work: drop until the
    // frames in hand are done.
    if (!over_limit_reported_) {
      log_.Writef(0, "CIncomingCommandsProcessing::AddItem",
                  "! %zu frames are in work; dropping frames until some are done", items_.size());
      over_limit_reported_ = true;
    }
    return 0;
  }
  // The first accepted frame re-arms the one-time overload message.
  over_limit_reported_ = false;
  try {
    auto item = std::make_unique<CommandItem>();
    // Identifiers start at 1, so 0 stays free to mean a dropped frame.
    item->id = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    item->frame.assign(frame.substr(0, kMaxItemFrameLength));
    item->sender = sender;
    item->work = worker;
    CommandItem& ref = *item;
    items_.push_back(std::move(item));
    if (turn_held_) {
      queue_.push_back(&ref);
    } else if (!StartWorkerLocked(&ref)) {
      items_.pop_back();
      return 0;
    }
    return ref.id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void CIncomingCommandsProcessing::LogDeleted(const CommandItem& item) {
  if (log_.Enabled(8)) {
    log_.Writef(8, "CIncomingCommandsProcessing::DeleteItemByID ", "{ID: %d , HANDLE %08lx} deleted", item.id,
                item.handle);
  }
}

std::size_t CIncomingCommandsProcessing::ReapFinished() {
  // Finished items and ended workers leave their lists under the lock; the
  // threads are joined after it, so a new frame never waits behind a join.
  std::list<std::unique_ptr<CommandItem>> done;
  std::list<std::unique_ptr<Runner>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
      auto next = std::next(it);
      const CommandItem& item = **it;
      // An item leaves only when both flags are set.
      if (item.started.load(std::memory_order_acquire) && item.finished.load(std::memory_order_acquire)) {
        // next was taken before the splice, since afterwards `it` walks the done list.
        done.splice(done.end(), items_, it);
      }
      it = next;
    }
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if ((*it)->ended.load(std::memory_order_acquire)) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : ended) w->thread.Join();
  for (const auto& item : done) LogDeleted(*item);
  return done.size();
}

void CIncomingCommandsProcessing::StartReaper() {
  if (reaper_.joinable()) return;
  reaper_ = std::jthread([this](std::stop_token stop) {
    log_.Write("Thread_IncomingCommandsOrchestrator",
               "Thread Incoming Commands Orchestrator is running", 0);
    while (!stop.stop_requested()) {
      Guarded(log_, "Thread_IncomingCommandsOrchestrator", [&] { ReapFinished(); });
      // This pause bounds how long a finished item waits to be freed.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void CIncomingCommandsProcessing::StopReaper() {
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
}

void CIncomingCommandsProcessing::Terminate() {
  // The reaper goes first, so from here on only this thread takes workers and items away.
  StopReaper();
  {
    std::lock_guard lock(mutex_);
    if (terminated_) return;
    // AddItem now refuses frames, so the queue can only shrink while workers are joined.
    terminated_ = true;
  }
  // The worker holding the turn carries the queue to its end; one that
  // handed over may have started another: join until none is left.
  for (;;) {
    std::list<std::unique_ptr<Runner>> workers;
    {
      std::lock_guard lock(mutex_);
      // Workers started by HandOver during a join land in workers_ and are picked up in the next
      // round.
      workers.splice(workers.end(), workers_);
    }
    if (workers.empty()) break;
    for (auto& w : workers) w->thread.Join();
  }
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) LogDeleted(*item);
  items_.clear();
  queue_.clear();
  log_.Write("CIncomingCommandsProcessing::Terminate ", "Terminated", 5);
}

std::size_t CIncomingCommandsProcessing::InWork() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace cv::link
