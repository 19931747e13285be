/*
 * Turns a file descriptor into a streambuf that another thread or a signal handler can end.
 * underflow polls the input together with the read end of a self-pipe, and Interrupt writes one
 * byte into that pipe. A blocked read then wakes and returns end of file, and keeps returning it
 * from then on.
 */
#include "voicehost/cvhost/interruptible_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace cv::voicehost {

InterruptibleInput::InterruptibleInput(int fd) : fd_(fd) {
  int ends[2];
  // Non-blocking, so that Interrupt never blocks inside a signal handler.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    // If pipe2 fails, both ends stay -1: Interrupt then does nothing and underflow polls the input
    // alone.
    wake_read_ = ends[0];
    wake_write_ = ends[1];
  }
}

InterruptibleInput::~InterruptibleInput() {
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void InterruptibleInput::Interrupt() noexcept {
  if (wake_write_ < 0) return;
  const char byte = 'x';
  [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
}

InterruptibleInput::int_type InterruptibleInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (!ended_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(fds, wake_read_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      break;
    }
    // The pipe is checked before the input, so an interrupt wins even when input is ready at the
    // same time.
    if (fds[1].revents != 0 && wake_read_ >= 0) {
      ended_ = true;
      break;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }
  return traits_type::eof();
}

}  // namespace cv::voicehost
