// Standard input as a stream that another thread, or a signal handler, can
// end: the reader then sees the end of its input. cvhost's front reads its
// commands through it, so a lost server or a SIGTERM wakes a blocked read.
#pragma once

#include <array>
#include <streambuf>

namespace cv::voicehost {

class InterruptibleInput : public std::streambuf {
 public:
  // Reads `fd`, which stays open and owned by the caller. With -1 there is
  // no input: the stream ends only when interrupted.
  explicit InterruptibleInput(int fd);
  ~InterruptibleInput() override;
  InterruptibleInput(const InterruptibleInput&) = delete;
  InterruptibleInput& operator=(const InterruptibleInput&) = delete;

  // From now on the stream ends. Async-signal-safe.
  void Interrupt() noexcept;

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  bool ended_ = false;
  std::array<char, 4096> buffer_{};
};

}  // namespace cv::voicehost
