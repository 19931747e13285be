// Tests of the panel: a port offset whose datalink, plugin and panel ports
// (10601, 10602, 10604 + offset) are all free now.
#pragma once

#include <unistd.h>

#include <ctime>
#include <random>

#include "tests/support/test_support.h"

namespace cv::panel::test {

inline int FreePanelOffset() {
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
  for (int i = 0; i < 100; ++i) {
    const int offset = 3000 + static_cast<int>(rng() % 180) * 100;  // ports stay below 32768
    try {
      cv::test::UdpPeer datalink(static_cast<std::uint16_t>(10601 + offset));
      cv::test::UdpPeer plugin(static_cast<std::uint16_t>(10602 + offset));
      cv::test::UdpPeer panel(static_cast<std::uint16_t>(10604 + offset));
      return offset;
    } catch (const std::exception&) {
    }
  }
  return 3000;
}

}  // namespace cv::panel::test
