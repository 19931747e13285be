// What the desk's tests share: a desk core started against a fake plugin on
// loopback, the frames that plugin received, and a key listener the test
// presses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/input/input.h"
#include "common/log/log.h"
#include "desk/desk_core.h"
#include "tests/support/test_support.h"

namespace cv::desk::test_support {

// Every frame the fake plugin receives until it has been quiet for `quiet`.
inline std::vector<std::string> Drain(test::UdpPeer& plugin,
                                      std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
  std::vector<std::string> frames;
  while (auto f = plugin.Receive(quiet)) frames.push_back(*f);
  return frames;
}

// A key listener whose keys the test sends through `on_key`.
class FakeListener final : public input::IKeyListener {
 public:
  bool Start(std::function<void(bool, std::uint16_t)> f) override {
    *on_key = std::move(f);
    return true;
  }
  void Stop() override { *on_key = nullptr; }
  std::shared_ptr<std::function<void(bool, std::uint16_t)>> on_key =
      std::make_shared<std::function<void(bool, std::uint16_t)>>();
};

// A desk core reading the settings file `ini`, at no airfield, linked to a
// fake plugin on loopback. A test takes its parts apart:
//   auto& [airfields, log, clock, plugin, core] = desk;
struct StartedDesk {
  explicit StartedDesk(const std::filesystem::path& ini)
      : airfields(ini.parent_path() / "none.dat"), core(log, clock, ini) {}

  ::testing::AssertionResult Start() {
    core.Load(airfields);
    std::string error;
    if (!core.Start(0, plugin.Port(), &error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
  }

  std::filesystem::path airfields;  // a database that is not there
  CLog log;
  test::FakeClock clock;
  test::UdpPeer plugin;
  DeskCore core;
};

}  // namespace cv::desk::test_support
