#include "voicehost/cvhost/event_thread.h"

#include <future>

namespace cv::voicehost {

void EventThread::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  accepting_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  id_ = thread_.get_id();
}

bool EventThread::Post(std::function<void()> event) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  queue_.push_back(std::move(event));
  wake_.notify_one();
  return true;
}

bool EventThread::RunAndWait(const std::function<void()>& task) {
  if (std::this_thread::get_id() == id_.load()) {
    task();
    return true;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  if (!Post([&] {
        try {
          task();
        } catch (...) {
          // Plugin calls do not throw; a failing host step has said why already.
        }
        done.set_value();
      }))
    return false;
  // Stop delivers every queued event, so this returns even while stopping.
  finished.wait();
  return true;
}

void EventThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void EventThread::Loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // stop requested, nothing left to deliver
    std::function<void()> event = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      event();
    } catch (...) {
      // As above: nothing may end the thread that the plugin relies on.
    }
    lock.lock();
  }
}

}  // namespace cv::voicehost
