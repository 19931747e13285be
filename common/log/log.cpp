#include "common/log/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace cv {

namespace {

constexpr std::size_t kMaxText = 1023;
constexpr std::size_t kMaxDatagram = 1500;
constexpr const char* kSelf = "CLog::Initialize";
constexpr const char* kSelfTerminate = "CLog::Terminate";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Owns one socket descriptor; closing it is the only clean-up a UDP sender needs.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string_view Cut(std::string_view s, std::size_t max) { return s.substr(0, std::min(s.size(), max)); }

// The length of the well-formed UTF-8 sequence at the start of `s` (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

void AppendHexEscape(std::string& out, unsigned char b) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.append("\\x");
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

// "[YYYY-MM-DD hh:mm:ss.mmm][Lnn] " in local time, taken when the message is logged
// (not when a writer thread gets round to it).
std::string Header(int level) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d.%03d][L%02d] ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), level);
  return buf;
}

// Source, then " : text" only when there is a text: an empty text must not leave a dangling separator.
void AppendBody(std::string& line, std::string_view source, std::string_view text) {
  line.append(source);
  if (!text.empty()) {
    line.append(" : ");
    line.append(text);
  }
}

bool AppendToFile(const std::filesystem::path& path, const std::string& data) {
  FilePtr f(std::fopen(path.c_str(), "a"));
  if (!f) return false;
  return std::fwrite(data.data(), 1, data.size(), f.get()) == data.size();
}

unsigned CurrentThreadId() { return static_cast<unsigned>(::gettid()); }

struct QueueEntry {
  std::string header;
  std::string source;
  std::string text;
  std::uint32_t number = 0;
  std::size_t cost = 0;  // what it counts against kLogQueueBytes
};

// One thread of the per-line mode; `done` lets later writes reap it without blocking.
struct LineThread {
  std::atomic<bool> done{false};
  std::jthread thread;
};

}  // namespace

struct CLog::Impl {
  // Initialize and Terminate run one at a time.
  std::mutex lifecycle;
  // Messages between their active test and their last touch of the mode's state.
  // Terminate clears the active flag, then waits for this to drain before tearing the
  // mode down. A reader-writer lock would do the same, but glibc's prefers readers and
  // a busy log could keep Terminate out for as long as it stays busy.
  std::atomic<std::uint32_t> inflight{0};

  // Serialises every append to the log file, whatever thread makes it.
  std::mutex file_mutex;
  FilePtr file;  // kept open in the thread modes

  // Queue mode.
  std::mutex queue_mutex;
  std::condition_variable_any queue_cv;
  std::deque<QueueEntry> queue;
  std::size_t queued_bytes = 0;           // the costs of the entries in `queue`
  std::uint64_t dropped = 0;              // messages refused since the queue last drained
  std::uint32_t last_dropped_number = 0;  // the message number of the latest of them
  std::uint32_t written = 0;  // lines the writer has written; only the writer touches it
  std::jthread writer;

  // Per-line mode.
  std::mutex lines_mutex;
  std::list<LineThread> lines;

  // Syslog mode.
  Socket syslog;
  sockaddr_in syslog_to{};

  // Error file. Recursive so that a context callback that itself reports an error
  // cannot deadlock the thread that is already inside WriteError.
  std::recursive_mutex error_mutex;
  std::string version;
  std::function<std::string()> context;

  void WriterLoop(std::stop_token stop);
  void WriteQueued(const QueueEntry& entry, std::size_t length, std::chrono::milliseconds paused);
  void WriteLocked(const std::string& line);
  void ReapLines(bool all);
  // Emit runs counted in `inflight`; TerminateLocked with `lifecycle` held.
  bool Emit(CLog& log, std::string_view source, std::string_view text, int level);
  void EmitPerLine(std::string header, std::string_view source, std::string_view text);
  void TerminateLocked(CLog& log);
  void SendSyslog(int level, std::uint32_t number, std::string_view source, std::string_view text);
};

void CLog::Impl::WriteLocked(const std::string& line) {
  std::lock_guard lk(file_mutex);
  if (!file) return;
  std::fwrite(line.data(), 1, line.size(), file.get());
  // Flushed line by line so that a crash leaves everything logged before it on disk.
  std::fflush(file.get());
}

void CLog::Impl::WriterLoop(std::stop_token stop) {
  for (;;) {
    std::unique_lock lk(queue_mutex);
    const auto idle_from = std::chrono::steady_clock::now();
    queue_cv.wait(lk, stop, [this] { return !queue.empty(); });
    if (queue.empty()) return;  // stop requested and everything drained
    const auto paused =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - idle_from);
    const auto length = queue.size();
    QueueEntry entry = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= entry.cost;
    // The queue has drained after a flood: one line says what it cost.
    QueueEntry report;
    if (queue.empty() && dropped > 0) {
      char text[96];
      std::snprintf(text, sizeof text, "! Log queue full: %llu lines dropped",
                    static_cast<unsigned long long>(dropped));
      report = {Header(0), "CLog::Write", text, last_dropped_number, 0};
      dropped = 0;
    }
    lk.unlock();

    WriteQueued(entry, length, paused);
    if (!report.header.empty()) WriteQueued(report, 0, std::chrono::milliseconds(0));
  }
}

void CLog::Impl::WriteQueued(const QueueEntry& entry, std::size_t length, std::chrono::milliseconds paused) {
  ++written;
  char extra[96];
  std::snprintf(extra, sizeof extra, "(%03d-%d)(%08d)(%08d) ", static_cast<int>(std::min<std::size_t>(length, INT_MAX)),
                static_cast<int>(std::min<std::chrono::milliseconds::rep>(paused.count(), INT_MAX)),
                static_cast<int>(entry.number), static_cast<int>(written));
  std::string line = entry.header;
  line.append(extra);
  AppendBody(line, entry.source, entry.text);
  line.append("\r\n");
  WriteLocked(line);
}

void CLog::Impl::ReapLines(bool all) {
  std::list<LineThread> finished;
  {
    std::lock_guard lk(lines_mutex);
    for (auto it = lines.begin(); it != lines.end();) {
      auto next = std::next(it);
      if (all || it->done.load(std::memory_order_acquire)) finished.splice(finished.end(), lines, it);
      it = next;
    }
  }
  // Joined outside the lock: a slow thread must not hold up writers that only want to add theirs.
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

CLog::CLog() : impl_(std::make_unique<Impl>()) {}

CLog::~CLog() { Terminate(); }

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = Utf8Length(text);
    const auto b0 = static_cast<unsigned char>(text[0]);
    const bool control = b0 < 0x20 || b0 == 0x7F ||
                         (n == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F);
    if (n == 0) {
      AppendHexEscape(out, b0);
      text.remove_prefix(1);
      continue;
    }
    if (control) {
      for (std::size_t i = 0; i < n; ++i) AppendHexEscape(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::filesystem::path TimestampedLogName(const std::filesystem::path& base, std::tm local_time) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d%02d%02d%02d.log", local_time.tm_year + 1900, local_time.tm_mon + 1,
                local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  return std::filesystem::path(base.string() + stamp);
}

bool CLog::Initialize(const std::filesystem::path& base, int level, unsigned options) {
  std::lock_guard lifecycle(impl_->lifecycle);
  if (active_.load(std::memory_order_acquire)) impl_->TerminateLocked(*this);

  std::filesystem::path name = base;
  if ((options & logopt::kStampAlways) || ((options & logopt::kStampIfVerbose) && level > 0)) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    name = TimestampedLogName(base, tm);
  }

  // A user's log folder may not exist yet on a first run.
  std::error_code ec;
  if (name.has_parent_path()) std::filesystem::create_directories(name.parent_path(), ec);
  {
    FilePtr created(std::fopen(name.c_str(), "w"));
    if (!created) {
      file_name_.clear();
      return false;
    }
  }

  LogMode mode = LogMode::Direct;
  if (options & logopt::kQueue) {
    mode = LogMode::Queue;
  } else if (options & logopt::kPerLine) {
    mode = LogMode::PerLine;
  } else if (options & logopt::kSyslog) {
    mode = LogMode::Syslog;
  }

  bool syslog_failed = false;
  if (mode == LogMode::Syslog) {
    // Port 0 is no destination at all; treat it like a socket that cannot be made.
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.valid() && syslog_port_ != 0) {
      impl_->syslog = std::move(s);
      impl_->syslog_to = {};
      impl_->syslog_to.sin_family = AF_INET;
      impl_->syslog_to.sin_port = htons(syslog_port_);
      impl_->syslog_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      syslog_failed = true;
      mode = LogMode::Direct;
    }
  }

  if (mode == LogMode::Queue || mode == LogMode::PerLine) {
    FilePtr f(std::fopen(name.c_str(), "a"));
    if (!f) {
      file_name_.clear();
      return false;
    }
    std::lock_guard lk(impl_->file_mutex);
    impl_->file = std::move(f);
  }

  unsigned long long writer_id = 0;
  unsigned long long writer_handle = 0;
  if (mode == LogMode::Queue) {
    impl_->queue.clear();
    impl_->queued_bytes = 0;
    impl_->dropped = 0;
    impl_->written = 0;
    std::promise<unsigned> started;
    auto started_id = started.get_future();
    try {
      impl_->writer = std::jthread([this, started = std::move(started)](std::stop_token stop) mutable {
        started.set_value(CurrentThreadId());
        impl_->WriterLoop(std::move(stop));
      });
    } catch (const std::system_error&) {
      std::lock_guard lk(impl_->file_mutex);
      impl_->file.reset();
      file_name_.clear();
      return false;
    }
    writer_id = started_id.get();
    writer_handle = static_cast<unsigned long long>(impl_->writer.native_handle());
  }

  file_name_ = name;
  mode_ = mode;
  level_.store(level, std::memory_order_relaxed);
  counter_.store(0, std::memory_order_relaxed);
  suspended_.store(false, std::memory_order_relaxed);
  active_.store(true, std::memory_order_seq_cst);

  char msg[160];
  if (syslog_failed) {
    std::snprintf(msg, sizeof msg, "! Unable to configure SYSLOG sending");
  } else {
    switch (mode) {
      case LogMode::Direct:
        std::snprintf(msg, sizeof msg, "Initialize Log file with level %d. Direct writing ", level);
        break;
      case LogMode::Queue:
        std::snprintf(msg, sizeof msg, "Initialize Log file with level %d. Thread #%llu (%llx), Stack writing", level,
                      writer_id, writer_handle);
        break;
      case LogMode::PerLine:
        std::snprintf(msg, sizeof msg, "Initialize Log file with %d level. Direct writing via thread ", level);
        break;
      case LogMode::Syslog:
        std::snprintf(msg, sizeof msg, "Initialize Log via SYSLOG with level %d ", level);
        break;
    }
  }
  Write(kSelf, msg, 0);
  return true;
}

bool CLog::Write(std::string_view source, std::string_view text, int level) {
  struct InFlight {
    std::atomic<std::uint32_t>& n;
    explicit InFlight(std::atomic<std::uint32_t>& count) : n(count) { n.fetch_add(1, std::memory_order_seq_cst); }
    ~InFlight() {
      if (n.fetch_sub(1, std::memory_order_seq_cst) == 1) n.notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } in_flight(impl_->inflight);
  return impl_->Emit(*this, source, text, level);
}

bool CLog::Writef(int level, std::string_view source, const char* format, ...) {
  if (!Enabled(level)) return false;
  // One byte more than the longest text kept: anything beyond is cut by Write anyway.
  char buf[kMaxText + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) buf[0] = '\0';
  return Write(source, buf, level);
}

bool CLog::Verbose() const { return Active() && Level() > 0; }

bool CLog::Enabled(int level) const {
  return Active() && !suspended_.load(std::memory_order_relaxed) && level <= Level();
}

bool CLog::Impl::Emit(CLog& log, std::string_view source, std::string_view text, int level) {
  // Sequentially consistent against Terminate's store: either Terminate sees this message
  // in flight and waits for it, or the message sees the log inactive.
  if (!log.active_.load(std::memory_order_seq_cst)) return false;
  if (!log.Enabled(level)) return false;
  const std::uint32_t number = log.counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Cut first, so that an escaped text never ends in half an escape.
  const std::string safe_source = EscapeLogText(Cut(source, kMaxText));
  const std::string safe_text = EscapeLogText(Cut(text, kMaxText));
  source = safe_source;
  text = safe_text;

  switch (log.mode_) {
    case LogMode::Direct: {
      std::string line = Header(level);
      AppendBody(line, source, text);
      line.append("\n");
      std::lock_guard lk(file_mutex);
      AppendToFile(log.file_name_, line);  // a file that cannot be opened drops the line
      break;
    }
    case LogMode::Queue: {
      QueueEntry entry{Header(level), std::string(source), std::string(text), number, 0};
      entry.cost = sizeof(QueueEntry) + entry.header.size() + entry.source.size() + entry.text.size();
      {
        std::lock_guard lk(queue_mutex);
        if (queued_bytes + entry.cost > kLogQueueBytes) {
          // A flood the writer cannot keep up with: memory stays bounded, and
          // the writer reports the loss once the queue has drained.
          ++dropped;
          last_dropped_number = number;
          return false;
        }
        queued_bytes += entry.cost;
        queue.push_back(std::move(entry));
      }
      queue_cv.notify_one();
      break;
    }
    case LogMode::PerLine:
      EmitPerLine(Header(level), source, text);
      break;
    case LogMode::Syslog:
      SendSyslog(level, number, source, text);
      break;
  }
  return true;
}

void CLog::Impl::SendSyslog(int level, std::uint32_t number, std::string_view source, std::string_view text) {
  char counter[16];
  std::snprintf(counter, sizeof counter, "(%08d)", static_cast<int>(number));
  std::string datagram = Header(level);
  datagram.append(counter).append(" : ").append(source).append(" : ").append(text);
  if (datagram.size() > kMaxDatagram) datagram.resize(kMaxDatagram);
  // Nobody listening is normal for syslog: send errors are not worth a word.
  (void)::sendto(syslog.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&syslog_to),
                 sizeof syslog_to);
}

void CLog::Impl::EmitPerLine(std::string header, std::string_view source, std::string_view text) {
  ReapLines(false);
  auto write = [this, header = std::move(header), source = std::string(source), text = std::string(text)] {
    char id[16];
    std::snprintf(id, sizeof id, "{%08X} ", CurrentThreadId());
    std::string line = header;
    line.append(id);
    AppendBody(line, source, text);
    line.append("\r\n");
    WriteLocked(line);
  };

  std::lock_guard lk(lines_mutex);
  auto& slot = lines.emplace_back();
  try {
    slot.thread = std::jthread([&slot, write] {
      write();
      slot.done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // Out of threads: the line matters more than the mode, so it is written here.
    lines.pop_back();
    write();
  }
}

void CLog::Terminate() {
  std::lock_guard lifecycle(impl_->lifecycle);
  impl_->TerminateLocked(*this);
}

void CLog::Impl::TerminateLocked(CLog& log) {
  if (!log.active_.load(std::memory_order_acquire)) return;
  log.active_.store(false, std::memory_order_seq_cst);
  for (auto n = inflight.load(std::memory_order_seq_cst); n != 0; n = inflight.load(std::memory_order_seq_cst)) {
    inflight.wait(n, std::memory_order_seq_cst);
  }

  const char* closing = "Close default log file.";
  switch (log.mode_) {
    case LogMode::Queue:
      // The writer drains what is queued before it ends: every accepted message reaches the file.
      writer.request_stop();
      if (writer.joinable()) writer.join();
      queue.clear();
      closing = "Close threaded log file.";
      break;
    case LogMode::PerLine:
      ReapLines(true);
      closing = "Close threaded without stack log file.";
      break;
    case LogMode::Direct:
    case LogMode::Syslog:
      break;
  }
  std::lock_guard lk(file_mutex);
  file.reset();

  // The closing line bypasses level, suspension and counter: it marks the end of the log
  // for whoever reads it, and nothing is written after it.
  if (log.mode_ == LogMode::Syslog) {
    // Syslog mode writes no file; its last word goes where the others went.
    SendSyslog(0, log.counter_.load(std::memory_order_relaxed), kSelfTerminate, closing);
    syslog.Reset();
  } else {
    std::string line = Header(0);
    AppendBody(line, kSelfTerminate, closing);
    line.append("\n");
    AppendToFile(log.file_name_, line);
  }
}

void CLog::SetErrorFile(const std::filesystem::path& path, std::string version) {
  std::lock_guard lk(impl_->error_mutex);
  error_file_ = path;
  impl_->version = std::move(version);
}

void CLog::SetErrorContext(std::function<std::string()> context) {
  // Taken under the lock so that once this returns, the old context is no longer being called:
  // its owner may be destroyed right after clearing it.
  std::lock_guard lk(impl_->error_mutex);
  impl_->context = std::move(context);
}

void CLog::WriteError(std::string_view source, std::string_view text, std::uint32_t code) {
  std::lock_guard lk(impl_->error_mutex);
  if (error_file_.empty()) return;

  char tail[32];
  std::snprintf(tail, sizeof tail, " >>> Error 0x%08X {", static_cast<unsigned>(code));
  std::string entry = Header(0);
  AppendBody(entry, EscapeLogText(Cut(source, kMaxText)), EscapeLogText(Cut(text, kMaxText)));
  entry.append(tail).append(impl_->version).append("}\n");
  if (impl_->context) {
    try {
      entry.append(impl_->context());
    } catch (...) {
      // A broken context must not cost us the error entry itself.
    }
  }

  std::error_code ec;
  if (error_file_.has_parent_path()) std::filesystem::create_directories(error_file_.parent_path(), ec);
  AppendToFile(error_file_, entry);
}

}  // namespace cv
