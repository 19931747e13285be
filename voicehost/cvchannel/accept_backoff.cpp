/*
 * Paces a listener whose accept calls fail. Failed is given the error and the caller's clock
 * reading. Only out-of-resource errors raise a wait, which starts at kFirstWait and doubles up to
 * kLongestWait; every failure is counted. Logging is throttled: the first failure after a success
 * logs at once, and later ones log at most once per kLogInterval, reporting how many failures went
 * unlogged. Succeeded clears all of this and returns an all-clear line only if a wait had been in
 * force.
 */
#include "voicehost/cvchannel/accept_backoff.h"

#include <algorithm>
#include <cerrno>

namespace cv::voicehost {
namespace {

std::string Milliseconds(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

bool AcceptBackoff::OutOfResources(const std::error_code& error) {
  // Asio reports accept's errno in a category of its own that does not map
  // to the generic conditions: the number is what counts.
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

AcceptBackoff::Step AcceptBackoff::Failed(const std::error_code& error, Clock::time_point now) {
  Step step;
  const bool out_of_resources = OutOfResources(error);
  if (out_of_resources) {
    // The wait starts at kFirstWait and doubles on each out-of-resource failure, e.g. 2x, 4x, up
    // to kLongestWait; other errors keep the wait it had.
    wait_ = wait_.count() == 0 ? kFirstWait : std::min(wait_ * 2, kLongestWait);
    step.wait = wait_;
  }
  ++failures_;
  ++unlogged_;
  // No log since the last success, so this failure is always logged.
  if (!logged_at_) {
    step.log = "cannot accept a connection: " + error.message();
    if (out_of_resources)
      step.log += "; trying again in " + Milliseconds(step.wait) + ", then less often, up to every " +
                  Milliseconds(kLongestWait);
  } else if (now - *logged_at_ >= kLogInterval) {
    step.log = "cannot accept a connection: " + error.message() + " (" +
               std::to_string(unlogged_) + " failures in the last " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - *logged_at_)
                                  .count()) +
               " s)";
  }
  // A logged line restarts the interval and the unlogged count.
  if (!step.log.empty()) {
    logged_at_ = now;
    unlogged_ = 0;
  }
  return step;
}

// Resets every counter and the log time, so the next failure is treated as the first one.
std::string AcceptBackoff::Succeeded() {
  std::string line;
  // A lone failure of one connection needs no all-clear.
  if (wait_.count() > 0)
    line = "accepting connections again after " + std::to_string(failures_) + " failure" +
           (failures_ == 1 ? "" : "s");
  wait_ = std::chrono::milliseconds{0};
  failures_ = 0;
  unlogged_ = 0;
  logged_at_.reset();
  return line;
}

}  // namespace cv::voicehost
