#include "plugin/config/info_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/station/record.h"
#include "tests/support/test_support.h"

namespace cv::config {
namespace {

// Stands in for the plugin: records which tasks ran, and plays the
// simulator's position frames and the station's role.
class Plugin {
 public:
  InfoTasks Tasks() {
    InfoTasks t;
    t.republish = Recorder("republish");
    t.reload_settings = Recorder("settings");
    t.browse_voice_services = Recorder("voices");
    t.position_lost = Recorder("lost");
    t.peer_to_peer = Recorder("p2p");
    t.plugin_enabled = [this] { return enabled.load(); };
    t.altitude_type = [this] { return altitude_type.load(); };
    t.last_position_tick = [this] { return last_position.load(); };
    t.position_received = [this] { return position_received.load(); };
    return t;
  }

  // The tasks run since the last call, in order, separated by blanks.
  std::string Take() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& name : ran_) out += (out.empty() ? "" : " ") + name;
    ran_.clear();
    return out;
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return counts_[name];
  }
  void Frame(std::uint64_t tick) {  // a position frame arrives
    last_position = tick;
    position_received = true;
  }

  std::atomic<bool> enabled{true};
  std::atomic<int> altitude_type{station::kAltTypePilot};
  std::atomic<std::uint64_t> last_position{0};
  std::atomic<bool> position_received{false};
  std::string throw_in;  // a task that throws once

 private:
  std::function<void()> Recorder(std::string name) {
    return [this, name] {
      {
        std::lock_guard lock(mutex_);
        ran_.push_back(name);
        ++counts_[name];
      }
      if (throw_in == name) {
        throw_in.clear();
        throw std::runtime_error("task failed");
      }
    };
  }
  std::mutex mutex_;
  std::vector<std::string> ran_;
  std::map<std::string, int> counts_;
};

class InfoThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.Initialize(dir_.Path() / "Cirrovox.log", 3, logopt::kDirect));
    log_.SetErrorFile(dir_.Path() / "CV_Error.log", "0.2.3.0-QB");
  }

  struct Step {
    std::uint64_t tick;
    const char* ran;  // the tasks the pass at that tick runs
  };
  void Run(CInfoThread& info, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      clock_.SetTick(step.tick);
      info.RunPass();
      EXPECT_EQ(plugin_.Take(), step.ran) << "at tick " << step.tick;
    }
  }
  // Runs passes every 200 ms over [from, to] and returns the ticks at which `task` ran.
  std::vector<std::uint64_t> TicksOf(CInfoThread& info, const std::string& task, std::uint64_t from,
                                     std::uint64_t to, const std::function<void(std::uint64_t)>& before = {}) {
    std::vector<std::uint64_t> ticks;
    for (std::uint64_t t = from; t <= to; t += CInfoThread::kPassMs) {
      if (before) before(t);
      clock_.SetTick(t);
      int was = plugin_.Count(task);
      info.RunPass();
      if (plugin_.Count(task) != was) ticks.push_back(t);
    }
    plugin_.Take();
    return ticks;
  }

  test::TempDir dir_{"info-thread"};
  CLog log_;
  test::FakeClock clock_;
  Plugin plugin_;
};

TEST_F(InfoThreadTest, ScheduleOfAPilotWithoutPositions) {
  CInfoThread info(log_, clock_, plugin_.Tasks());
  Run(info, {
      {1000, "republish settings voices"},  // the first pass runs every periodic task
      {1200, ""},
      {3000, ""},                           // 2000 ms: not yet more than 2000
      {3001, "republish"},
      {6500, "republish"},                  // 5500 ms since the first pass: not yet lost
      {6600, "lost"},
      {8001, "voices"},                     // more than 7000 ms since the last browse
      {8600, "republish"},
      {11000, "republish settings"},        // 10000 ms since the last reload
      {12101, "lost"},                      // 5501 ms after the last alarm
      {15002, "republish voices"},
  });
}

TEST_F(InfoThreadTest, WatchdogFiresAfter5500MsWithoutPositionsAndEvery5500MsAfter) {
  CInfoThread info(log_, clock_, plugin_.Tasks());
  // Frames every pass until 3000, none from then on, again from 20000.
  auto frames = [&](std::uint64_t t) {
    if (t <= 3000 || t >= 20000) plugin_.Frame(t);
  };
  EXPECT_EQ(TicksOf(info, "lost", 0, 26000, frames), (std::vector<std::uint64_t>{8600, 14200, 19800}));
}

TEST_F(InfoThreadTest, WatchdogLooksAtTheLastPositionOnlyOnceOneWasReceived) {
  CInfoThread info(log_, clock_, plugin_.Tasks());
  plugin_.last_position = 4000;  // a stale stamp, with no frame since
  plugin_.position_received = false;
  EXPECT_EQ(TicksOf(info, "lost", 0, 6000), (std::vector<std::uint64_t>{5600}));
}

TEST_F(InfoThreadTest, SwitchedOffTasksNeverRun) {
  struct Case {
    const char* task;
    void (*off)(InfoSwitches&);
  };
  const Case cases[] = {
      {"republish", [](InfoSwitches& s) { s.update_status = false; }},
      {"settings", [](InfoSwitches& s) { s.update_settings = false; }},
      {"voices", [](InfoSwitches& s) { s.update_voice_services = false; }},
      {"p2p", [](InfoSwitches& s) { s.update_peer_to_peer = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    Plugin plugin;
    plugin.altitude_type = station::kAltTypeAwacs;
    InfoSwitches switches;
    c.off(switches);
    CInfoThread info(log_, clock_, plugin.Tasks(), switches);
    for (std::uint64_t t = 0; t <= 30000; t += CInfoThread::kPassMs) {
      clock_.SetTick(t);
      info.RunPass();
    }
    EXPECT_EQ(plugin.Count(c.task), 0);
    for (const char* other : {"republish", "settings", "voices", "p2p"}) {
      if (std::string(other) != c.task) {
        EXPECT_GT(plugin.Count(other), 0) << other;
      }
    }
  }
}

TEST_F(InfoThreadTest, SwitchesChangedBetweenPassesApplyToTheNext) {
  InfoSwitches off;
  off.update_voice_services = false;
  CInfoThread info(log_, clock_, plugin_.Tasks(), off);
  Run(info, {{1000, "republish settings"}, {5000, "republish"}});
  InfoSwitches on;
  info.SetSwitches(on);
  EXPECT_TRUE(info.Switches().update_voice_services);
  Run(info, {
      {5200, "voices"},  // never browsed yet: due at once
      {12000, "republish settings lost"},
      {12201, "voices"},
  });
}

TEST_F(InfoThreadTest, PeerToPeerCadenceFollowsTheStationRole) {
  struct Case {
    int altitude_type;
    std::vector<std::uint64_t> ticks;
  };
  const Case cases[] = {
      {station::kAltTypeAtc, {1000, 1600, 2200, 2800}},  // 500 ms, on 200 ms passes
      {station::kAltTypeAwacs, {1000, 1200, 1400, 1600, 1800, 2000, 2200, 2400, 2600, 2800}},
      {station::kAltTypePilot, {}},
      {station::kAltTypeEjected, {}},
      {station::kAltTypeJtac, {}},
      {station::kAltTypeGround, {}},
  };
  for (const Case& c : cases) {
    Plugin plugin;
    plugin.altitude_type = c.altitude_type;
    CInfoThread info(log_, clock_, plugin.Tasks());
    std::vector<std::uint64_t> ticks;
    for (std::uint64_t t = 1000; t <= 2800; t += CInfoThread::kPassMs) {
      clock_.SetTick(t);
      int was = plugin.Count("p2p");
      info.RunPass();
      if (plugin.Count("p2p") != was) ticks.push_back(t);
    }
    EXPECT_EQ(ticks, c.ticks) << "altitude type " << c.altitude_type;
  }
}

TEST_F(InfoThreadTest, NothingRunsWhileThePluginIsOff) {
  plugin_.altitude_type = station::kAltTypeAwacs;
  plugin_.enabled = false;
  CInfoThread info(log_, clock_, plugin_.Tasks());
  Run(info, {{1000, ""}, {8000, ""}, {20000, ""}});
  plugin_.enabled = true;
  // Switched on again: the periodic tasks at once; the watchdog counts from here.
  Run(info, {{20200, "republish settings voices p2p"}, {25800, "republish lost p2p"}});
}

TEST_F(InfoThreadTest, FaultInATaskIsRecordedAndThePassesGoOn) {
  plugin_.throw_in = "republish";
  CInfoThread info(log_, clock_, plugin_.Tasks());
  Run(info, {
      {1000, "republish"},         // throws: the rest of this pass is abandoned
      {1200, "settings voices"},   // the next pass goes on; republish is not due again
      {3100, "republish"},
  });
  EXPECT_NE(test::ReadFile(dir_.Path() / "CV_Error.log").find("Thread_UpdateInfoPlugin : Fatal Error !"),
            std::string::npos);
}

TEST_F(InfoThreadTest, ThreadRunsPassesAndStopsWhenAsked) {
  InfoSwitches quiet;
  quiet.update_status = false;
  CInfoThread info(log_, clock_, plugin_.Tasks(), quiet);
  info.Start();
  EXPECT_TRUE(info.Running());
  ASSERT_TRUE(test::WaitFor([&] { return plugin_.Count("settings") == 1; }));
  EXPECT_EQ(plugin_.Count("republish"), 0);
  // A switch set from another thread reaches the running passes.
  InfoSwitches all;
  info.SetSwitches(all);
  ASSERT_TRUE(test::WaitFor([&] { return plugin_.Count("republish") == 1; }));
  info.Stop();
  EXPECT_FALSE(info.Running());
  std::string log = test::ReadFile(log_.FileName());
  std::size_t running = log.find("[L03] Thread_UpdateInfoPlugin : Is running");
  std::size_t terminated = log.find("[L03] Thread_UpdateInfoPlugin : Is terminated");
  ASSERT_NE(running, std::string::npos);
  ASSERT_NE(terminated, std::string::npos);
  EXPECT_LT(running, terminated);
  info.Stop();  // twice is harmless
}

}  // namespace
}  // namespace cv::config
