// How cvchannel paces its accepting when accepting fails.
//
// Out of file descriptors (or of kernel memory), the waiting connection
// stays in the listen backlog, so an accept tried again at once fails again
// at once: a busy loop with a log line per turn. So on those failures the
// next accept waits, 100 ms at first, twice as long after each failure in a
// row, at most 1.6 s, and the first accept that succeeds ends the waiting.
// Any other failure concerns the one connection that was being accepted
// and the next is tried at once.
//
// Either way the log hears of the first failure, then at most one line
// every 5 s with the number of failures since, and one line when accepting
// works again.
//
// Pure logic: the caller hands in the failure and the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

namespace cv::voicehost {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstWait{100};
  static constexpr std::chrono::milliseconds kLongestWait{1600};
  static constexpr std::chrono::seconds kLogInterval{5};

  struct Step {
    std::chrono::milliseconds wait{0};  // before the next accept; 0: at once
    std::string log;                    // the line to log; empty: none
  };

  // After an accept that failed with `error` at `now`.
  Step Failed(const std::error_code& error, Clock::time_point now);
  // After an accept that worked: the line to log (empty: none).
  std::string Succeeded();

  // True for the failures that say nothing about the connection, only that
  // the process or the system has no room for one more.
  static bool OutOfResources(const std::error_code& error);

 private:
  std::chrono::milliseconds wait_{0};
  std::size_t failures_ = 0;    // in a row, since the last accept that worked
  std::size_t unlogged_ = 0;    // since the last line
  std::optional<Clock::time_point> logged_at_;
};

}  // namespace cv::voicehost
