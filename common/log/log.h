// The suite's diagnostic log: one CLog per program, shared by all its threads.
//
// A message carries a source ("Class::Method") and a level from 0 (always
// written) to 9 (most detailed); it is written only when its level is at most
// the log's level. The log writes a text file directly, through a writer
// thread fed by a queue, through one short thread per line, or sends each line
// to a local syslog receiver. Beside the log, the plugin keeps an error file
// for faults caught by the fault guard.
//
// Sources and texts often carry what came from outside (frame fields,
// nicknames): every line is escaped where it is formatted (EscapeLogText), so
// no caller can write a control byte or a forged line into the log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cv {

// Option bits of CLog::Initialize.
namespace logopt {
inline constexpr unsigned kDirect = 1;          // open, append, close for every line
inline constexpr unsigned kQueue = 2;           // a writer thread fed by a queue
inline constexpr unsigned kStampIfVerbose = 4;  // timestamped file name when level > 0
inline constexpr unsigned kStampAlways = 8;     // timestamped file name always
inline constexpr unsigned kPerLine = 32;        // one short thread per line
inline constexpr unsigned kSyslog = 64;         // UDP datagrams to 127.0.0.1:514
}  // namespace logopt

enum class LogMode { Direct = 1, Queue = 2, PerLine = 32, Syslog = 64 };

// The queued mode holds at most this much text (with each entry's own
// overhead) waiting for its writer; a message that does not fit is dropped,
// and once the queue has drained the writer logs how many were.
inline constexpr std::size_t kLogQueueBytes = std::size_t{4} << 20;

// The code recorded in the error file for a C++ exception caught by the guard.
inline constexpr std::uint32_t kCppExceptionCode = 0xE06D7363;

class CLog {
 public:
  CLog();
  ~CLog();  // terminates the log if it is still active
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Starts logging to `base` (or to its timestamped name) with the given level
  // and option bits. Creates the file empty. Returns false, and stays
  // inactive, when the file cannot be created.
  bool Initialize(const std::filesystem::path& base, int level, unsigned options);

  // Writes one message; returns true when it passed the level test and the
  // log is active, false when it was filtered out (or, queued, dropped
  // because the queue was full). Texts are cut at 1023 characters, then
  // escaped.
  bool Write(std::string_view source, std::string_view text, int level);
  bool Writef(int level, std::string_view source, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // True when the log is active and its level is above 0; callers test this
  // before building detailed messages.
  bool Verbose() const;
  // True when a message of `level` would be written.
  bool Enabled(int level) const;

  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  bool Active() const { return active_.load(std::memory_order_acquire); }
  LogMode Mode() const { return mode_; }
  // Messages are dropped while suspended (set during shutdown).
  void Suspend(bool on) { suspended_.store(on, std::memory_order_relaxed); }
  // Messages that passed the level test so far.
  std::uint32_t Counter() const { return counter_.load(std::memory_order_relaxed); }
  const std::filesystem::path& FileName() const { return file_name_; }

  // Stops the writer threads (joining them), closes the file, writes the
  // closing line. Later messages are dropped.
  void Terminate();

  // Syslog destination port on 127.0.0.1 (514 unless a test changes it before Initialize).
  void SetSyslogPort(std::uint16_t port) { syslog_port_ = port; }

  // The error file: always appended to, whatever the level and mode.
  // `context`, when set, returns text appended after every entry (the plugin
  // lists its clients there while its client database is alive).
  void SetErrorFile(const std::filesystem::path& path, std::string version);
  void SetErrorContext(std::function<std::string()> context);
  void WriteError(std::string_view source, std::string_view text, std::uint32_t code);
  const std::filesystem::path& ErrorFileName() const { return error_file_; }

  struct Impl;

 private:
  std::atomic<bool> active_{false};
  std::atomic<bool> suspended_{false};
  std::atomic<int> level_{0};
  std::atomic<std::uint32_t> counter_{0};
  LogMode mode_ = LogMode::Direct;
  std::filesystem::path file_name_;
  std::uint16_t syslog_port_ = 514;
  std::filesystem::path error_file_;
  std::unique_ptr<Impl> impl_;
};

// `text` as the log writes it: control bytes (below 0x20, 0x7F, and the C1
// controls U+0080..U+009F) and bytes that are no part of valid UTF-8 become
// "\xNN" (two upper-case hex digits); everything else, valid UTF-8 included,
// is kept as it is. A line of the log is thus always one line of text.
std::string EscapeLogText(std::string_view text);

// The file a base name gives under the timestamped naming:
// "<base>-YYYYMMDDhhmmss.log" (the base keeps its own ".log").
std::filesystem::path TimestampedLogName(const std::filesystem::path& base, std::tm local_time);

// The fault guard around every entry point: runs `body`; a C++ exception
// escaping it is written to the error file as "Fatal Error !" under `source`,
// and `failure` is returned instead.
template <class R, class F>
R Guarded(CLog& log, std::string_view source, R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      log.WriteError(source, "Fatal Error !", kCppExceptionCode);
    } catch (...) {
    }
    return failure;
  }
}

template <class F>
void Guarded(CLog& log, std::string_view source, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    try {
      log.WriteError(source, "Fatal Error !", kCppExceptionCode);
    } catch (...) {
    }
  }
}

}  // namespace cv
