#include "plugin/link/command_registry.h"

#include <chrono>
#include <new>
#include <system_error>

#include "plugin/link/frame_grammar.h"

namespace cv::link {

void WorkerThread::Start(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  const int rc = pthread_create(&handle_, &attr, &WorkerThread::Run, owned.get());
  pthread_attr_destroy(&attr);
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

CIncomingCommandsProcessing::CIncomingCommandsProcessing(CLog& log, std::size_t max_in_work)
    : log_(log), max_in_work_(max_in_work) {}

CIncomingCommandsProcessing::~CIncomingCommandsProcessing() { Terminate(); }

std::int32_t CIncomingCommandsProcessing::AddItem(std::string_view frame, net::Ipv4Address sender,
                                                  const Worker& worker) {
  std::lock_guard lock(mutex_);
  if (terminated_) return 0;
  if (items_.size() >= max_in_work_) {
    // A flood of frames must not turn into a flood of threads: drop until the
    // workers in hand are done.
    if (!over_limit_reported_) {
      log_.Writef(0, "CIncomingCommandsProcessing::AddItem",
                  "! %zu frames are in work; dropping frames until some are done", items_.size());
      over_limit_reported_ = true;
    }
    return 0;
  }
  over_limit_reported_ = false;
  try {
    auto item = std::make_unique<CommandItem>();
    item->id = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    item->frame.assign(frame.substr(0, kMaxItemFrameLength));
    item->sender = sender;
    item->turn_before = last_turn_;
    item->turn = std::make_shared<TurnFlag>();
    CommandItem& ref = *item;
    items_.push_back(std::move(item));
    try {
      ref.worker.Start([&ref, worker, before = ref.turn_before, own = ref.turn] {
        FrameTurn turn(before, own);
        turn.WaitForTurn();
        worker(ref);
      });
      last_turn_ = ref.turn;
    } catch (const std::system_error& e) {
      items_.pop_back();
      log_.Writef(0, "CIncomingCommandsProcessing::AddItem", "! Cannot start a worker: %s",
                  e.what());
      return 0;
    }
    return ref.id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void CIncomingCommandsProcessing::DeleteItem(std::list<std::unique_ptr<CommandItem>>::iterator it) {
  CommandItem& item = **it;
  const unsigned long handle = item.worker.Handle();
  item.worker.Join();
  if (log_.Enabled(8)) {
    log_.Writef(8, "CIncomingCommandsProcessing::DeleteItemByID ", "{ID: %d , HANDLE %08lx} deleted",
                item.id, handle);
  }
  items_.erase(it);
}

std::size_t CIncomingCommandsProcessing::ReapFinished() {
  // Finished items leave the list under the lock; their threads are joined
  // after it, so a new frame never waits behind a join.
  std::list<std::unique_ptr<CommandItem>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
      auto next = std::next(it);
      const CommandItem& item = **it;
      if (item.started.load(std::memory_order_acquire) &&
          item.finished.load(std::memory_order_acquire)) {
        done.splice(done.end(), items_, it);
      }
      it = next;
    }
  }
  const std::size_t freed = done.size();
  for (auto& item : done) {
    const unsigned long handle = item->worker.Handle();
    item->worker.Join();
    if (log_.Enabled(8)) {
      log_.Writef(8, "CIncomingCommandsProcessing::DeleteItemByID ", "{ID: %d , HANDLE %08lx} deleted",
                  item->id, handle);
    }
  }
  return freed;
}

void CIncomingCommandsProcessing::StartReaper() {
  if (reaper_.joinable()) return;
  reaper_ = std::jthread([this](std::stop_token stop) {
    log_.Write("Thread_IncomingCommandsOrchestrator",
               "Thread Incoming Commands Orchestrator is running", 0);
    while (!stop.stop_requested()) {
      Guarded(log_, "Thread_IncomingCommandsOrchestrator", [&] { ReapFinished(); });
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
  StopReaper();
  std::lock_guard lock(mutex_);
  if (terminated_) return;
  terminated_ = true;
  // Every worker is joined before its item goes: none may still read it.
  while (!items_.empty()) DeleteItem(items_.begin());
  log_.Write("CIncomingCommandsProcessing::Terminate ", "Terminated", 5);
}

std::size_t CIncomingCommandsProcessing::InWork() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace cv::link
