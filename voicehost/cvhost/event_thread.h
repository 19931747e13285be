// The thread on which cvhost calls into the plugin: its events, its menu
// and its information text, one call at a time, in the order they were
// queued, as a voice client's own thread would.
//
// Stop delivers what is already queued, refuses anything new and joins, so
// an event queued before a shutdown (a lost connection's status 0) still
// reaches the plugin before ts3plugin_shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace cv::voicehost {

class EventThread {
 public:
  EventThread() = default;
  ~EventThread() { Stop(); }
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  void Start();
  // Queues `event`; false (and dropped) once Stop has begun or before Start.
  bool Post(std::function<void()> event);
  // Runs `task` on the event thread after what is queued and waits for it;
  // on the event thread itself it runs at once. False when it cannot run.
  bool RunAndWait(const std::function<void()>& task);
  // Returns once everything queued so far has been delivered.
  void Barrier() {
    RunAndWait([] {});
  }
  void Stop();

 private:
  void Loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  bool accepting_ = false;
  std::atomic<std::thread::id> id_{};
  std::jthread thread_;
};

}  // namespace cv::voicehost
