/*
 * Answers the header's questions from environment variables and system calls, reading them again
 * on every call with no caching. The message-box handler lives in a function-local static, and one
 * mutex guards it. ShowMessageBox holds that lock while the handler runs, so boxes never overlap.
 * A handler must not call SetMessageBoxHandler or ShowMessageBox itself, because std::mutex is not
 * recursive.
 */
#include "common/platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace cv::platform {
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::mutex& BoxMutex() {
  static std::mutex m;
  return m;
}

MessageBoxHandler& BoxHandler() {
  static MessageBoxHandler handler;
  return handler;
}

}  // namespace

fs::path UserDataRoot() {
  // A variable that is set but empty counts as unset, so the next choice is tried.
  if (auto dir = Env("CIRROVOX_USER_DIR"); !dir.empty()) return dir;
  if (auto xdg = Env("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  if (auto home = Env("HOME"); !home.empty()) return fs::path(home) / ".local" / "share";
  return fs::temp_directory_path();
}

fs::path UserDir() { return UserDataRoot() / "Cirrovox"; }

fs::path InstallDir() {
  if (auto dir = Env("CIRROVOX_INSTALL_DIR"); !dir.empty()) return dir;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The /proc link exists only on Linux; when it cannot be read, the current working directory is
  // used.
  if (ec) return fs::current_path();
  fs::path dir = exe.parent_path();
  // For example, /opt/cv/bin/app gives /opt/cv, while /opt/cv/app gives /opt/cv.
  return dir.filename() == "bin" ? dir.parent_path() : dir;
}

int PortOffset() {
  auto text = Env("CIRROVOX_PORT_OFFSET");
  if (text.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // This rejects "", "12abc", "7 " and anything past ±65535. strtol skips leading whitespace, so "
  // 7" is accepted.
  if (end == text.c_str() || *end != '\0' || v < -65535 || v > 65535) {
    throw std::invalid_argument("CIRROVOX_PORT_OFFSET is not a whole number: \"" + text + "\"");
  }
  return static_cast<int>(v);
}

std::uint16_t Port(std::uint16_t base) {
  // The sum is taken in int, so 65530 with offset 10 becomes 65540 and is caught here instead of
  // wrapping.
  int port = base + PortOffset();
  if (port < 1 || port > 65535) {
    throw std::out_of_range("port " + std::to_string(base) + " with CIRROVOX_PORT_OFFSET gives " +
                            std::to_string(port) + ", outside 1..65535");
  }
  return static_cast<std::uint16_t>(port);
}

std::uint64_t TickMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int TimeOfDayCode() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The milliseconds within the current second are divided by 100. For 13:05:09.734 that gives
  // 1300000 + 5000 + 90 + 7 = 1305097.
  auto tenth = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000 / 100;
  return local.tm_hour * 100000 + local.tm_min * 1000 + local.tm_sec * 10 + static_cast<int>(tenth);
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard lock(BoxMutex());
  BoxHandler() = std::move(handler);
}

void ShowMessageBox(BoxKind kind, std::string_view caption, std::string_view text) {
  std::lock_guard lock(BoxMutex());
  if (BoxHandler()) {
    BoxHandler()(kind, caption, text);
    return;
  }
  // One line, so a host's output stays one message a line.
  std::string flat(text);
  // Both CR and LF become spaces, so "a\r\nb" prints as "a  b".
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // The %.*s form is used because a string_view need not be null-terminated.
  std::printf("box: %.*s: %s\n", static_cast<int>(caption.size()), caption.data(), flat.c_str());
  std::fflush(stdout);
}

}  // namespace cv::platform
