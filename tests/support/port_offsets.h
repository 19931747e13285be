// Port offsets for tests that run beside each other.
//
// Every program adds CIRROVOX_PORT_OFFSET to its ports, all of which lie in
// 10600..10699, so a station at offset N owns the block of 100 ports from
// 10600 + N. ctest runs each test in a process of its own, many at once: a
// test claims its blocks with an exclusive lock on a file named after each,
// held until its process ends, so two tests never get the same block; and a
// block some other program holds a port of is passed over.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace cv::test {

namespace port_offsets_detail {

inline bool CanBind(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The ports the programs open at this offset: UDP 10600..10610, TCP 10601
// and 10680..10682.
inline bool PortsFree(int offset) {
  for (int p = 10600; p <= 10610; ++p) {
    if (!CanBind(SOCK_DGRAM, p + offset)) return false;
  }
  for (int p : {10601, 10680, 10681, 10682}) {
    if (!CanBind(SOCK_STREAM, p + offset)) return false;
  }
  return true;
}

}  // namespace port_offsets_detail

// The offset of `blocks` adjacent free blocks of 100 ports, claimed for the
// rest of this process. Offsets are multiples of 100 from 100 to 21800, so
// every port stays below the ephemeral ones (32768 on) the system hands out.
inline int ReservePortOffsets(int blocks = 1) {
  static std::mutex mutex;
  static std::vector<int> held;  // lock files, open until the process ends
  const std::lock_guard lock(mutex);

  constexpr int kFirst = 1, kLast = 218;
  const int choices = kLast - kFirst + 2 - blocks;
  if (blocks < 1 || choices < 1) throw std::invalid_argument("no such number of port blocks");
  const auto dir = std::filesystem::temp_directory_path() / "cirrovox-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);

  const int start = static_cast<int>(::getpid() % choices);  // spread the processes out
  for (int i = 0; i < choices; ++i) {
    const int first = kFirst + (start + i) % choices;
    std::vector<int> taken;
    bool ok = true;
    for (int b = first; ok && b < first + blocks; ++b) {
      const auto path = dir / (std::to_string(b * 100) + ".lock");
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        ok = false;
      } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        ok = false;
      } else {
        taken.push_back(fd);
        ok = port_offsets_detail::PortsFree(b * 100);
      }
    }
    if (ok) {
      held.insert(held.end(), taken.begin(), taken.end());
      return first * 100;
    }
    for (int fd : taken) ::close(fd);
  }
  throw std::runtime_error("no free block of ports between offsets 100 and 21800");
}

}  // namespace cv::test
