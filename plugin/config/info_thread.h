// The plugin's housekeeping thread ("Thread_UpdateInfoPlugin").
//
// Every 200 ms, while the plugin is switched on, one pass runs the periodic
// tasks that are due, in this order:
//
//   task                   switch              due when
//   republish              update_status       more than 2000 ms since the last republication
//   reload_settings        update_settings     10000 ms since the last reload
//   browse_voice_services  update_voice_svc    more than 7000 ms since the last browse
//   position_lost          (always)            more than 5500 ms without a position frame,
//                                              then again every 5500 ms while none come
//   peer_to_peer           update_peer_to_peer every 500 ms for an ATC station (type 500),
//                                              every pass for an AWACS (type 200), else never
//
// The first enabled pass runs every periodic task at once; the watchdog
// counts from that pass, so a plugin that has just started is not declared
// lost before the simulator had its 5500 ms. The time of a task is noted
// before it runs, so a task that throws is not retried on every pass.
//
// A pass runs under the fault guard: an exception in a task is written to
// the error file and the remaining tasks wait for the next pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log/log.h"
#include "common/platform/platform.h"

namespace cv::config {

// What a pass does and what it looks at. Every callback runs on the thread.
struct InfoTasks {
  std::function<void()> republish;              // publish the local record
  std::function<void()> reload_settings;        // per-aircraft settings, radios to the log
  std::function<void()> browse_voice_services;  // refresh remote records, find voice servers
  std::function<void()> position_lost;          // the simulator stopped sending positions
  std::function<void()> peer_to_peer;           // peer-to-peer line bookkeeping
  std::function<bool()> plugin_enabled;
  std::function<int()> altitude_type;           // of the local station
  std::function<std::uint64_t()> last_position_tick;  // tick of the last position frame
  std::function<bool()> position_received;      // a position frame came (last_position_tick is valid)
};

struct InfoSwitches {
  bool update_settings = true;
  bool update_datalink = true;  // read with the others; no task of this thread uses it
  bool update_voice_services = true;
  bool update_peer_to_peer = true;
  bool update_status = true;
};

class CInfoThread {
 public:
  static constexpr std::uint64_t kPassMs = 200;
  static constexpr std::uint64_t kRepublishMs = 2000;
  static constexpr std::uint64_t kSettingsMs = 10000;
  static constexpr std::uint64_t kVoiceServicesMs = 7000;
  static constexpr std::uint64_t kPositionLostMs = 5500;
  static constexpr std::uint64_t kPeerToPeerAtcMs = 500;

  // Missing callbacks are skipped; a missing plugin_enabled counts as on.
  CInfoThread(CLog& log, const platform::IClock& clock, InfoTasks tasks, InfoSwitches switches = {});
  ~CInfoThread();  // Stop()
  CInfoThread(const CInfoThread&) = delete;
  CInfoThread& operator=(const CInfoThread&) = delete;

  void Start();
  // Asks the thread to end and joins it; returns without waiting out a pause.
  void Stop();
  // True from the thread's start to its end.
  bool Running() const { return running_.load(); }

  // One pass, on the caller's thread (the thread itself calls nothing else).
  void RunPass();

  // May be changed while the thread runs; the next pass sees them.
  void SetSwitches(const InfoSwitches& switches);
  InfoSwitches Switches() const;

 private:
  void Loop(std::stop_token stop);
  void Pass();
  bool Elapsed(const std::optional<std::uint64_t>& stamp, std::uint64_t now, std::uint64_t period,
               bool strictly) const;

  CLog& log_;
  const platform::IClock& clock_;
  InfoTasks tasks_;

  std::atomic<bool> update_settings_;
  std::atomic<bool> update_datalink_;
  std::atomic<bool> update_voice_services_;
  std::atomic<bool> update_peer_to_peer_;
  std::atomic<bool> update_status_;
  std::atomic<bool> running_{false};

  // Time stamps; touched by passes only, which never overlap.
  std::mutex pass_mutex_;
  std::optional<std::uint64_t> status_stamp_;
  std::optional<std::uint64_t> settings_stamp_;
  std::optional<std::uint64_t> voice_services_stamp_;
  std::optional<std::uint64_t> watchdog_stamp_;
  std::optional<std::uint64_t> peer_to_peer_stamp_;

  std::mutex pause_mutex_;
  std::condition_variable_any pause_;
  std::jthread thread_;
};

}  // namespace cv::config
