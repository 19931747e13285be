/*
 * Runs a background thread that makes periodic passes, calling tasks the owner supplies in
 * InfoTasks. Loop runs one pass, then waits kPassMs until the stop token ends it. Each pass
 * compares the switches and a per-task timestamp to decide which callbacks are due, so tasks keep
 * their own periods at a single loop rate.
 */
#include "plugin/config/info_thread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "plugin/station/record.h"

namespace cv::config {
namespace {

constexpr const char* kSource = "Thread_UpdateInfoPlugin";

// Tasks left empty in InfoTasks are skipped.
void Call(const std::function<void()>& task) {
  if (task) task();
}

}  // namespace

CInfoThread::CInfoThread(CLog& log, const platform::IClock& clock, InfoTasks tasks,
                         InfoSwitches switches)
    : log_(log),
      clock_(clock),
      tasks_(std::move(tasks)),
      update_settings_(switches.update_settings),
      update_datalink_(switches.update_datalink),
      update_voice_services_(switches.update_voice_services),
      update_peer_to_peer_(switches.update_peer_to_peer),
      update_status_(switches.update_status) {}

CInfoThread::~CInfoThread() { Stop(); }

void CInfoThread::SetSwitches(const InfoSwitches& switches) {
  update_settings_ = switches.update_settings;
  update_datalink_ = switches.update_datalink;
  update_voice_services_ = switches.update_voice_services;
  update_peer_to_peer_ = switches.update_peer_to_peer;
  update_status_ = switches.update_status;
}

InfoSwitches CInfoThread::Switches() const {
  InfoSwitches s;
  s.update_settings = update_settings_;
  s.update_datalink = update_datalink_;
  s.update_voice_services = update_voice_services_;
  s.update_peer_to_peer = update_peer_to_peer_;
  s.update_status = update_status_;
  return s;
}

void CInfoThread::Start() {
  if (thread_.joinable()) return;
  running_ = true;  // already while Start returns, so a caller never sees a gap
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void CInfoThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // wakes the pause through the stop token
  thread_.join();
  // Resetting to an empty thread lets Start launch again and makes the destructor's Stop a no-op.
  thread_ = std::jthread();
}

void CInfoThread::Loop(std::stop_token stop) {
  log_.Write(kSource, "Is running", 3);
  while (!stop.stop_requested()) {
    RunPass();
    std::unique_lock lock(pause_mutex_);
    // The predicate is always false, so only the timeout or a stop request ends the wait; spurious
    // wakeups keep waiting.
    pause_.wait_for(lock, stop, std::chrono::milliseconds(kPassMs), [] { return false; });
  }
  log_.Write(kSource, "Is terminated", 3);
  running_ = false;
}

void CInfoThread::RunPass() {
  std::lock_guard lock(pass_mutex_);
  Guarded(log_, kSource, [this] { Pass(); });
}

// A task never run is due at once, and a clock reading before the stamp is not due, which avoids
// unsigned wraparound. With stamp 5000 and period 1000, 6000 is due when not strict, but when
// strict only 6001 is.
bool CInfoThread::Elapsed(const std::optional<std::uint64_t>& stamp, std::uint64_t now,
                          std::uint64_t period, bool strictly) const {
  if (!stamp) return true;
  if (now < *stamp) return false;
  std::uint64_t gone = now - *stamp;
  return strictly ? gone > period : gone >= period;
}

void CInfoThread::Pass() {
  // With the plugin disabled the whole pass, watchdog included, is skipped and no stamp moves.
  if (tasks_.plugin_enabled && !tasks_.plugin_enabled()) return;
  const std::uint64_t now = clock_.TickMs();

  if (update_status_ && Elapsed(status_stamp_, now, kRepublishMs, true)) {
    status_stamp_ = now;
    Call(tasks_.republish);
  }
  if (update_settings_ && Elapsed(settings_stamp_, now, kSettingsMs, false)) {
    settings_stamp_ = now;
    Call(tasks_.reload_settings);
  }
  if (update_voice_services_ && Elapsed(voice_services_stamp_, now, kVoiceServicesMs, true)) {
    voice_services_stamp_ = now;
    Call(tasks_.browse_voice_services);
  }

  // The watchdog counts from the later of its own last word (or the first
  // pass) and the last position frame.
  if (!watchdog_stamp_) watchdog_stamp_ = now;
  // Example: watchdog stamp 1000 and last position 4000 give since 4000, so position_lost fires
  // past 4000 plus kPositionLostMs, then waits another full period.
  std::uint64_t since = *watchdog_stamp_;
  if (tasks_.position_received && tasks_.position_received() && tasks_.last_position_tick) {
    since = std::max(since, tasks_.last_position_tick());
  }
  if (now > since && now - since > kPositionLostMs) {
    watchdog_stamp_ = now;
    Call(tasks_.position_lost);
  }

  if (update_peer_to_peer_ && tasks_.altitude_type) {
    int type = tasks_.altitude_type();
    // AWACS runs peer_to_peer every pass, ATC at most once per kPeerToPeerAtcMs, any other type
    // never.
    bool due = type == station::kAltTypeAwacs ||
               (type == station::kAltTypeAtc && Elapsed(peer_to_peer_stamp_, now, kPeerToPeerAtcMs, false));
    if (due) {
      peer_to_peer_stamp_ = now;
      Call(tasks_.peer_to_peer);
    }
  }
}

}  // namespace cv::config
