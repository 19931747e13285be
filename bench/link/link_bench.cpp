// link_bench: how fast the command link takes cockpit frames without losing one.
//
// The receiving side runs in this process: a PluginCore with the real station
// handlers on a free UDP port. A second process (this same program started with
// --send) paces a rotating mix of cockpit frames over loopback at a fixed rate
// for a fixed time. The driver steps the rate and reports, per step, what was
// sent, what the socket took, what was dispatched, the peak memory and whether
// every worker was reaped afterwards; at the end it stops the core and checks
// that every thread it started was joined.
//
// It measures and reports; it asserts nothing about time. Run it by hand or
// through bench/run.sh.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/cli/cli.h"
#include "common/log/log.h"
#include "common/platform/platform.h"
#include "plugin/config/settings.h"
#include "plugin/host/plugin_core.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- options -----------------------------------------------------------------

struct Options {
  std::vector<std::uint64_t> rates = {2000, 5000, 7500, 10000, 15000, 20000, 30000, 50000};
  double scan_seconds = 3;  // every step but the goal rate
  std::uint64_t goal_rate = 10000;
  double goal_seconds = 10;  // the step at the goal rate
  int pause_ms = 500;        // between steps, so the reaper and the allocator settle
  double drain_timeout_s = 30;
  int log_level = -1;  // -1: log inactive
  bool keep_temp = false;
};

void AddCommandLine(CLI::App& app, Options& opt, std::optional<std::tuple<unsigned, std::uint64_t, double>>& send) {
  cv::cli::Describe(app, "link_bench",
                    "Steps the frame rate sent to the command link over loopback and reports\n"
                    "loss, dispatch, memory and thread figures per step.");
  const auto seconds = cv::cli::Between(0.001, 3600);
  const auto rate = CLI::Range(std::uint64_t{1}, std::uint64_t{10'000'000});
  app.add_option("--rates", opt.rates,
                 "frames per second of each step, separated by commas (default 2000,5000,7500,10000,"
                 "15000,20000,30000,50000); the goal rate is added if missing")
      ->type_name("A,B,...")
      ->delimiter(',')
      ->check(rate);
  app.add_option("--seconds", opt.scan_seconds, "length of each step but the goal one")
      ->type_name("S")
      ->capture_default_str()
      ->check(seconds);
  app.add_option("--goal-rate", opt.goal_rate, "the rate to sustain")
      ->type_name("R")
      ->capture_default_str()
      ->check(rate);
  app.add_option("--goal-seconds", opt.goal_seconds, "length of the step at the goal rate")
      ->type_name("S")
      ->capture_default_str()
      ->check(seconds);
  app.add_option("--pause-ms", opt.pause_ms, "pause between steps")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(0, 3'600'000));
  app.add_option("--drain-timeout", opt.drain_timeout_s, "longest wait for the workers after a step")
      ->type_name("S")
      ->capture_default_str()
      ->check(seconds);
  app.add_option("--log-level", opt.log_level,
                 "run the plugin log at level N in the temporary folder (default: log inactive)")
      ->type_name("N")
      ->check(CLI::Range(0, 9));
  app.add_flag("--keep-temp", opt.keep_temp, "keep the temporary user folder");
  app.add_option("--send", send,
                 "sender mode (started by the driver): pace frames to 127.0.0.1:PORT and print what was sent")
      ->type_name("PORT RATE SECONDS");
  app.final_callback([&send] {
    if (!send) return;
    const auto& [port, rate_per_s, length_s] = *send;
    if (port < 1 || port > 65535 || rate_per_s < 1 || !(length_s > 0) || length_s > 3600) {
      throw CLI::ValidationError("--send", "PORT 1 to 65535, RATE above 0, SECONDS above 0 and at most 3600");
    }
  });
}

template <class T>
bool ParseNumber(std::string_view text, T* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// ---- the frame mix -------------------------------------------------------------

// The keywords of the bench's unknown frames. They carry the send time (steady
// clock, nanoseconds), so the receiving side can time the way through the link.
constexpr std::string_view kProbeA = "SET_XBNCH";
constexpr std::string_view kProbeB = "GET_XPROB";

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// The frame of sequence number `n`: a rotating cockpit mix in which each
// frame differs from the last one of its keyword, so the handlers' "unchanged"
// tests do not turn the run into a no-op. Returns the length; sets `known`
// for frames that match a keyword.
std::size_t MakeFrame(std::uint64_t n, char* buf, std::size_t size, bool* known) {
  static constexpr std::array<std::string_view, 7> kActive = {"TRR",  "RTR", "RRT", "TRRP",
                                                              "RRRR", "XRR", "PRT"};
  const std::uint64_t k = n / 10;  // how many times the cycle came round
  int len = 0;
  *known = true;
  switch (n % 10) {
    case 0:
    case 5: {
      // Three radios in the UHF, VHF AM and VHF FM bands, stepping 25 kHz.
      const std::uint64_t m = 2 * k + (n % 10 == 5 ? 1 : 0);
      const unsigned uhf = static_cast<unsigned>(225000 + (m % 6800) * 25);
      const unsigned vhf = static_cast<unsigned>(118000 + (m % 2000) * 25);
      const unsigned fm = static_cast<unsigned>(30000 + (m % 2000) * 25);
      len = std::snprintf(buf, size, "SET_RADIO: %03u.%03uA %03u.%03uA %03u.%03uF 000.000 0",
                          uhf / 1000, uhf % 1000, vhf / 1000, vhf % 1000, fm / 1000, fm % 1000);
      break;
    }
    case 1:
    case 7: {
      const std::uint64_t m = 2 * k + (n % 10 == 7 ? 1 : 0);
      const std::string_view letters = kActive[m % kActive.size()];
      len = std::snprintf(buf, size, "SET_ACTIV: %.*s", static_cast<int>(letters.size()),
                          letters.data());
      break;
    }
    case 2:
    case 8: {
      const std::uint64_t m = 2 * k + (n % 10 == 8 ? 1 : 0);
      const unsigned lat = static_cast<unsigned>(m % 1000000);
      const unsigned lon = static_cast<unsigned>((m * 7) % 1000000);
      const unsigned alt = static_cast<unsigned>(1000 + m % 30000);
      len = std::snprintf(buf, size, "SET_DCS3D: 41.%06u 44.%06u %u 100", lat, lon, alt);
      break;
    }
    case 3:
      len = std::snprintf(buf, size, "SET_VOLUM: %u %u %u %u", static_cast<unsigned>(k % 101),
                          static_cast<unsigned>((k + 25) % 101),
                          static_cast<unsigned>((k + 50) % 101),
                          static_cast<unsigned>((k + 75) % 101));
      break;
    case 4:
      len = std::snprintf(buf, size, "SET_DCSID: %08X",
                          static_cast<unsigned>(0x01000000u + (k % 0x00FFFFFFu)));
      break;
    case 6:
    case 9:
      *known = false;
      len = std::snprintf(buf, size, "%s: %" PRIu64, (n % 10 == 6 ? kProbeA : kProbeB).data(),
                          NowNs());
      break;
  }
  return len > 0 ? std::min(static_cast<std::size_t>(len), size - 1) : 0;
}

// ---- sender mode -----------------------------------------------------------------

struct SenderReport {
  std::uint64_t sent = 0, known = 0, errors = 0, answers = 0;
  double elapsed_ms = 0, max_lag_ms = 0;
};

// Sends `rate` frames a second for `seconds` to 127.0.0.1:port. Every
// millisecond tick has an absolute deadline on the steady clock; at each tick
// the frames due by then go out as one small burst, so high rates need no
// sub-millisecond sleeps and a late tick is caught up rather than lost.
int RunSender(std::uint16_t port, std::uint64_t rate, double seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::fprintf(stderr, "link_bench --send: cannot create a UDP socket: %s\n",
                 std::strerror(errno));
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connected, so the link's answers ("SET_FIX3D" after each "SET_DCS3D") come back here.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "link_bench --send: cannot connect to 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(port), std::strerror(errno));
    ::close(fd);
    return 1;
  }

  SenderReport r;
  const auto ticks = static_cast<std::uint64_t>(seconds * 1000.0 + 0.5);
  char frame[128];
  char answer[600];
  const Clock::time_point start = Clock::now();
  for (std::uint64_t tick = 0; tick < ticks; ++tick) {
    const Clock::time_point deadline = start + std::chrono::milliseconds(tick);
    std::this_thread::sleep_until(deadline);
    const double lag = std::chrono::duration<double, std::milli>(Clock::now() - deadline).count();
    r.max_lag_ms = std::max(r.max_lag_ms, lag);
    const std::uint64_t due = rate * (tick + 1) / 1000;
    while (r.sent < due) {
      bool known = false;
      const std::size_t len = MakeFrame(r.sent, frame, sizeof frame, &known);
      if (::send(fd, frame, len, 0) == static_cast<ssize_t>(len)) {
        if (known) ++r.known;
      } else {
        ++r.errors;
      }
      ++r.sent;  // a failed send still counts: it is a frame the link never got
    }
    while (::recv(fd, answer, sizeof answer, MSG_DONTWAIT) > 0) ++r.answers;
  }
  r.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  std::printf("sent=%" PRIu64 " known=%" PRIu64 " errors=%" PRIu64 " answers=%" PRIu64
              " elapsed_ms=%.1f max_lag_ms=%.2f\n",
              r.sent, r.known, r.errors, r.answers, r.elapsed_ms, r.max_lag_ms);
  return 0;
}

std::optional<SenderReport> ParseSenderReport(const std::string& line) {
  SenderReport r;
  int fields = std::sscanf(line.c_str(),
                           "sent=%" SCNu64 " known=%" SCNu64 " errors=%" SCNu64 " answers=%" SCNu64
                           " elapsed_ms=%lf max_lag_ms=%lf",
                           &r.sent, &r.known, &r.errors, &r.answers, &r.elapsed_ms, &r.max_lag_ms);
  if (fields != 6) return std::nullopt;
  return r;
}

// ---- what /proc tells about this process -------------------------------------------

// A "Vm..." line of /proc/self/status, in kB; 0 when missing.
std::uint64_t StatusKb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Starts a new peak for VmHWM (writes "5" to /proc/self/clear_refs), so the
// peak of a step is exact rather than a 50 ms sample. False where the kernel
// does not offer it.
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// The kernel's view of the link's socket (the IPv4 UDP socket bound to any
// address on `port`): bytes waiting, datagrams dropped since it was opened,
// and its inode.
struct SocketView {
  bool found = false;
  std::uint64_t rx_queue_bytes = 0;
  std::uint64_t drops = 0;
  std::uint64_t inode = 0;
};

SocketView ReadSocketView(std::uint16_t port) {
  SocketView v;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref,
        pointer, drops;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode >> ref >> pointer >> drops)) {
      continue;
    }
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || local.substr(0, colon) != "00000000") continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    const std::size_t qcolon = queues.find(':');
    v.found = true;
    v.rx_queue_bytes =
        qcolon == std::string::npos ? 0 : std::strtoull(queues.c_str() + qcolon + 1, nullptr, 16);
    v.drops = std::strtoull(drops.c_str(), nullptr, 10);
    v.inode = std::strtoull(inode.c_str(), nullptr, 10);
    return v;
  }
  return v;
}

// The receive buffer size of the socket with this inode, read through this
// process's descriptor table (read only: the link decides its own buffer).
std::optional<int> ReceiveBufferOf(std::uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    fs::path target = fs::read_symlink(it->path(), lec);
    if (lec || target.string() != wanted) continue;
    int fd = 0;
    if (!ParseNumber(it->path().filename().string(), &fd)) continue;
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0) return size;
  }
  return std::nullopt;
}

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return "?";
  return line;
}

// Machine-wide CPU time from /proc/stat, in seconds: busy (all but idle
// and iowait) and stolen by the hypervisor. On a shared machine, busy time
// that is neither ours nor the sender's is someone else's load.
struct MachineCpu {
  double busy_s = 0, steal_s = 0;
};

MachineCpu ReadMachineCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                steal = 0;
  MachineCpu m;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) ||
      cpu != "cpu") {
    return m;
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  m.busy_s = static_cast<double>(user + nice + system + irq + softirq) / hz;
  m.steal_s = static_cast<double>(steal) / hz;
  return m;
}

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

// ---- the time a probe frame takes from send to the end of its dispatch ---------------

// 10 µs buckets up to 200 ms, one overflow bucket, and the maximum. Kept in
// static storage so the step itself allocates nothing for it.
class LatencyHistogram {
 public:
  static constexpr std::uint64_t kBucketUs = 10;
  static constexpr std::size_t kBuckets = 20000;

  void Reset() {
    for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
    overflow_.store(0, std::memory_order_relaxed);
    max_us_.store(0, std::memory_order_relaxed);
  }
  void Add(std::uint64_t us) {
    const std::size_t i = static_cast<std::size_t>(us / kBucketUs);
    if (i < kBuckets) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
    } else {
      overflow_.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t seen = max_us_.load(std::memory_order_relaxed);
    while (us > seen && !max_us_.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t Count() const {
    std::uint64_t n = overflow_.load(std::memory_order_relaxed);
    for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
    return n;
  }
  // The upper edge of the bucket holding quantile q, in ms.
  double QuantileMs(double q) const {
    const std::uint64_t total = Count();
    if (total == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += buckets_[i].load(std::memory_order_relaxed);
      if (seen >= rank) return static_cast<double>((i + 1) * kBucketUs) / 1000.0;
    }
    return MaxMs();
  }
  double MaxMs() const { return static_cast<double>(max_us_.load()) / 1000.0; }

 private:
  std::array<std::atomic<std::uint32_t>, kBuckets> buckets_{};
  std::atomic<std::uint32_t> overflow_{0};
  std::atomic<std::uint64_t> max_us_{0};
};

LatencyHistogram g_latency;

// Called on each frame's worker once it is dispatched.
void OnDispatched(const cv::link::Frame& frame, const cv::link::Keyword* keyword) {
  if (keyword != nullptr || frame.text.size() <= cv::link::kArgumentOffset) return;
  const std::string_view word = frame.Keyword();
  if (word != kProbeA && word != kProbeB) return;
  std::uint64_t sent_ns = 0;
  if (!ParseNumber(frame.Arguments(), &sent_ns)) return;
  const std::uint64_t now = NowNs();
  g_latency.Add(now > sent_ns ? (now - sent_ns) / 1000 : 0);
}

// ---- sampling during a step ----------------------------------------------------------

struct Peaks {
  std::atomic<std::uint64_t> rss_kb{0};
  std::atomic<std::uint64_t> threads{0};
  std::atomic<std::uint64_t> in_work{0};
  std::atomic<std::uint64_t> rx_queue_bytes{0};
};

void RaiseTo(std::atomic<std::uint64_t>& peak, std::uint64_t v) {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (v > seen && !peak.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

// Samples resident memory, thread count, items in work and the socket's
// queue every 50 ms until stopped.
std::jthread StartSampler(Peaks& peaks, cv::link::CommandLink& link, std::uint16_t port) {
  return std::jthread([&peaks, &link, port](std::stop_token stop) {
    while (!stop.stop_requested()) {
      RaiseTo(peaks.rss_kb, StatusKb("VmRSS"));
      RaiseTo(peaks.threads, ThreadCount());
      RaiseTo(peaks.in_work, link.InWork());
      RaiseTo(peaks.rx_queue_bytes, ReadSocketView(port).rx_queue_bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

// ---- starting the sender -------------------------------------------------------------

struct SenderRun {
  std::optional<SenderReport> report;
  std::string raw;  // what it printed, for the error message
  int exit_status = -1;
  double cpu_s = 0;
};

SenderRun RunSenderProcess(std::uint16_t port, std::uint64_t rate, double seconds) {
  SenderRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.raw = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::string port_text = std::to_string(port), rate_text = std::to_string(rate);
  char seconds_text[32];
  std::snprintf(seconds_text, sizeof seconds_text, "%.3f", seconds);
  std::string self = "/proc/self/exe";
  std::string flag = "--send";
  std::vector<char*> argv = {self.data(),      flag.data(),  port_text.data(),
                             rate_text.data(), seconds_text, nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    run.raw = std::string("posix_spawn: ") + std::strerror(rc);
    return run;
  }
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) run.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.cpu_s = CpuSeconds(usage);
  run.report = ParseSenderReport(run.raw);
  return run;
}

// ---- the driver ----------------------------------------------------------------------

class NullSeams final : public cv::station::IStationSeams {};

struct StepResult {
  std::uint64_t rate = 0;
  double seconds = 0;
  SenderReport sent;
  std::uint64_t received = 0, accepted = 0, dispatched = 0, processed = 0, link_dropped = 0;
  std::uint64_t kernel_drops = 0;
  bool kernel_view = false;
  std::uint64_t lost = 0;
  bool reaped = false;
  double drain_ms = 0;
  std::size_t threads_after = 0;
  std::uint64_t peak_rss_kb = 0, rss_after_kb = 0;
  std::uint64_t peak_threads = 0, peak_in_work = 0, peak_rx_queue = 0;
  double lat_p50 = 0, lat_p99 = 0, lat_max = 0;
  std::uint64_t probes = 0;
  double rx_cpu = 0, tx_cpu = 0, other_cpu = 0, steal = 0;
  bool zero_loss = false;
};

double Mb(std::uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

std::uint64_t Delta(std::uint64_t after, std::uint64_t before) {
  return after >= before ? after - before : 0;
}

int RunDriver(const Options& opt) {
  // A user folder of our own, so no ini, radios file or log of a real station is touched.
  char pattern[] = "/tmp/link_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::fprintf(stderr, "link_bench: cannot create a temporary folder: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const fs::path temp = pattern;
  // The folder goes on every way out, unless asked to keep it.
  struct TempFolder {
    fs::path path;
    bool keep;
    ~TempFolder() {
      std::error_code remove_ec;
      if (!keep) fs::remove_all(path, remove_ec);
    }
  } temp_folder{temp, opt.keep_temp};
  const auto paths = cv::config::PluginPaths::FromUserDir(temp / "Cirrovox");
  std::error_code ec;
  fs::create_directories(paths.log_dir, ec);

  cv::config::PluginSettings settings;  // defaults: no ini is read
  cv::CLog log;
  if (opt.log_level >= 0) {
    settings.log_level = opt.log_level;
    unsigned log_options = 0;
    if (!cv::config::LogOptionsFor(settings.log_level, settings.log_mode, &log_options) ||
        !log.Initialize(paths.log_file, settings.log_level, log_options)) {
      std::fprintf(stderr, "link_bench: cannot start the log in %s; running without it\n",
                   paths.log_dir.c_str());
    }
  }
  log.SetErrorFile(paths.error_file, cv::config::kPluginVersion);

  std::vector<std::uint64_t> rates = opt.rates;
  if (std::find(rates.begin(), rates.end(), opt.goal_rate) == rates.end()) {
    rates.push_back(opt.goal_rate);
  }
  std::sort(rates.begin(), rates.end());

  const std::size_t threads_before = ThreadCount();
  g_latency.Reset();

  NullSeams seams;
  cv::platform::SystemClock clock;
  cv::link::LinkOptions link_options;
  link_options.ports.listen = 0;
  link_options.on_dispatched = OnDispatched;
  auto core = std::make_unique<cv::host::PluginCore>(log, settings, paths, seams, clock,
                                                     std::move(link_options));
  if (!core->Start()) {
    std::fprintf(stderr, "link_bench: the command link did not start\n");
    return 1;
  }
  cv::link::CommandLink& link = core->Link();
  const std::uint16_t port = link.BoundPort();
  const std::size_t threads_started = ThreadCount();
  const SocketView socket_at_start = ReadSocketView(port);
  const std::optional<int> rcvbuf =
      socket_at_start.found ? ReceiveBufferOf(socket_at_start.inode) : std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t baseline_kb = StatusKb("VmRSS");

  std::printf("link_bench: command link on UDP %u, %u cores, log %s\n", static_cast<unsigned>(port),
              std::thread::hardware_concurrency(), log.Active() ? "active" : "inactive");
  std::printf("  socket receive buffer (SO_RCVBUF): %s; net.core.rmem_default %s, rmem_max %s\n",
              rcvbuf ? (std::to_string(*rcvbuf) + " bytes").c_str() : "unknown",
              FirstLine("/proc/sys/net/core/rmem_default").c_str(),
              FirstLine("/proc/sys/net/core/rmem_max").c_str());
  std::printf("  threads: %zu before Start(), %zu after Start()\n", threads_before,
              threads_started);
  std::printf("  resident memory baseline: %.1f MB (VmRSS after Start())\n\n", Mb(baseline_kb));
  std::printf(
      "%7s %5s %8s %8s %7s %6s %8s %7s %4s %8s %6s %7s %7s %6s %6s %6s %19s %5s %5s %5s %5s  %s\n",
      "rate/s", "secs", "sent", "sock rx", "k.drop", "l.drop", "dispatch", "lost", "ok?",
      "drain ms", "reaped", "peak MB", "grow MB", "inwork", "thr pk", "rxq KB",
      "latency p50/p99/max", "rx%", "tx%", "oth%", "stl%", "sender");
  std::fflush(stdout);

  std::vector<StepResult> results;
  for (std::uint64_t rate : rates) {
    StepResult s;
    s.rate = rate;
    s.seconds = rate == opt.goal_rate ? opt.goal_seconds : opt.scan_seconds;

    const cv::link::LinkStats before = link.Stats();
    const SocketView socket_before = ReadSocketView(port);
    const double cpu_before = SelfCpuSeconds();
    const MachineCpu machine_before = ReadMachineCpu();
    g_latency.Reset();
    Peaks peaks;
    auto sampler = StartSampler(peaks, link, port);

    const bool hwm_reset = ResetPeakRss();
    const Clock::time_point step_start = Clock::now();
    SenderRun sender = RunSenderProcess(port, rate, s.seconds);
    if (!sender.report || sender.exit_status != 0) {
      sampler.request_stop();
      sampler.join();
      std::fprintf(stderr, "link_bench: the sender failed (status %d): %s\n", sender.exit_status,
                   sender.raw.c_str());
      core->Stop();
      return 1;
    }
    s.sent = *sender.report;
    s.tx_cpu = sender.cpu_s;

    // Wait until every datagram is accounted for (taken by the link or
    // dropped by the kernel) and every worker is done and freed.
    const Clock::time_point sender_done = Clock::now();
    const auto timeout = std::chrono::duration<double>(opt.drain_timeout_s);
    // Without the kernel's drop count, a socket quiet for 200 ms stands in for "all in".
    cv::link::LinkStats after{};
    SocketView socket_after{};
    std::uint64_t last_rx = 0;
    Clock::time_point rx_changed = sender_done;
    for (;;) {
      after = link.Stats();
      socket_after = ReadSocketView(port);
      const std::uint64_t rx = Delta(after.received, before.received);
      const std::uint64_t kd = Delta(socket_after.drops, socket_before.drops);
      if (rx != last_rx) {
        last_rx = rx;
        rx_changed = Clock::now();
      }
      const bool quiet =
          !socket_after.found && Clock::now() - rx_changed > std::chrono::milliseconds(200);
      const bool all_in = rx + kd >= s.sent.sent - s.sent.errors || quiet;
      const bool all_handed =
          rx == Delta(after.accepted, before.accepted) + Delta(after.dropped, before.dropped);
      const bool all_done = after.accepted == after.dispatched && link.InWork() == 0;
      if (all_in && all_handed && all_done) {
        s.reaped = true;
        break;
      }
      if (Clock::now() - sender_done > timeout) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s.drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - sender_done).count();
    const double wall_s = std::chrono::duration<double>(Clock::now() - step_start).count();
    sampler.request_stop();
    sampler.join();

    s.received = Delta(after.received, before.received);
    s.accepted = Delta(after.accepted, before.accepted);
    s.dispatched = Delta(after.dispatched, before.dispatched);
    s.processed = Delta(after.processed, before.processed);
    s.link_dropped = Delta(after.dropped, before.dropped);
    s.kernel_view = socket_after.found && socket_before.found;
    s.kernel_drops = Delta(socket_after.drops, socket_before.drops);
    s.lost = Delta(s.sent.sent, s.dispatched);
    s.threads_after = ThreadCount();
    s.peak_rss_kb = std::max(peaks.rss_kb.load(), StatusKb("VmRSS"));
    if (hwm_reset) s.peak_rss_kb = std::max(s.peak_rss_kb, StatusKb("VmHWM"));
    s.rss_after_kb = StatusKb("VmRSS");
    s.peak_threads = peaks.threads.load();
    s.peak_in_work = peaks.in_work.load();
    s.peak_rx_queue = peaks.rx_queue_bytes.load();
    s.probes = g_latency.Count();
    s.lat_p50 = g_latency.QuantileMs(0.50);
    s.lat_p99 = g_latency.QuantileMs(0.99);
    s.lat_max = g_latency.MaxMs();
    const double rx_cpu_s = SelfCpuSeconds() - cpu_before;
    const MachineCpu machine_after = ReadMachineCpu();
    s.rx_cpu = 100.0 * rx_cpu_s / wall_s;
    s.other_cpu = std::max(
        0.0,
        100.0 * (machine_after.busy_s - machine_before.busy_s - rx_cpu_s - sender.cpu_s) / wall_s);
    s.steal = 100.0 * (machine_after.steal_s - machine_before.steal_s) / wall_s;
    s.tx_cpu = 100.0 * s.tx_cpu / std::max(wall_s, 1e-3);
    s.zero_loss = s.sent.errors == 0 && s.lost == 0 && s.link_dropped == 0 && s.kernel_drops == 0 &&
                  s.reaped && s.dispatched == s.sent.sent && s.processed == s.sent.known;
    results.push_back(s);

    char latency[40];
    std::snprintf(latency, sizeof latency, "%.2f/%.2f/%.1f", s.lat_p50, s.lat_p99, s.lat_max);
    char kdrop[24];
    if (s.kernel_view) {
      std::snprintf(kdrop, sizeof kdrop, "%" PRIu64, s.kernel_drops);
    } else {
      std::snprintf(kdrop, sizeof kdrop, "?");
    }
    std::printf("%7" PRIu64 " %5.1f %8" PRIu64 " %8" PRIu64 " %7s %6" PRIu64 " %8" PRIu64
                " %7" PRIu64 " %4s %8.0f %6s %7.1f %7.1f %6" PRIu64 " %6" PRIu64
                " %6.0f %19s %5.0f %5.0f %5.0f %5.0f  "
                "%.0f/s over %.0f ms, lag max %.1f ms, %" PRIu64 " answers\n",
                s.rate, s.seconds, s.sent.sent, s.received, kdrop, s.link_dropped, s.dispatched,
                s.lost, s.zero_loss ? "yes" : "NO", s.drain_ms, s.reaped ? "yes" : "NO",
                Mb(s.peak_rss_kb), Mb(s.peak_rss_kb) - Mb(baseline_kb), s.peak_in_work,
                s.peak_threads, static_cast<double>(s.peak_rx_queue) / 1024.0, latency, s.rx_cpu,
                s.tx_cpu, s.other_cpu, s.steal,
                1000.0 * static_cast<double>(s.sent.sent) / std::max(s.sent.elapsed_ms, 1.0),
                s.sent.elapsed_ms, s.sent.max_lag_ms, s.sent.answers);
    if (s.processed != s.sent.known && s.lost == 0) {
      std::printf("        note: %" PRIu64 " frames matched a keyword, %" PRIu64
                  " known frames were sent\n",
                  s.processed, s.sent.known);
    }
    if (!s.reaped) {
      std::printf("        note: after %.0f ms, %zu items still in work, %" PRIu64
                  " accepted, %" PRIu64 " dispatched\n",
                  s.drain_ms, link.InWork(), s.accepted, s.dispatched);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(opt.pause_ms));
  }

  // Shutdown: every thread the core started must be joined by Stop().
  // With the per-step resets, this is the peak since the last step began.
  const std::uint64_t hwm_kb = StatusKb("VmHWM");
  const std::uint64_t rss_end_kb = StatusKb("VmRSS");
  const std::size_t threads_before_stop = ThreadCount();
  const Clock::time_point stop_start = Clock::now();
  core->Stop();
  const double stop_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count();
  const std::size_t threads_after_stop = ThreadCount();
  const std::size_t in_work_after_stop = link.InWork();
  core.reset();
  log.Terminate();
  const std::size_t threads_at_end = ThreadCount();

  std::uint64_t peak_kb = baseline_kb;
  std::uint64_t highest_zero_loss = 0;
  bool all_below_ok = true;
  std::uint64_t highest_contiguous = 0;
  const StepResult* goal = nullptr;
  for (const StepResult& s : results) {
    peak_kb = std::max(peak_kb, s.peak_rss_kb);
    if (s.zero_loss) highest_zero_loss = std::max(highest_zero_loss, s.rate);
    all_below_ok = all_below_ok && s.zero_loss;
    if (all_below_ok) highest_contiguous = s.rate;
    if (s.rate == opt.goal_rate) goal = &s;
  }
  const double growth_mb = Mb(peak_kb) - Mb(baseline_kb);
  double other_max = 0, steal_max = 0;
  for (const StepResult& s : results) {
    other_max = std::max(other_max, s.other_cpu);
    steal_max = std::max(steal_max, s.steal);
  }

  std::printf(
      "\ncolumns: sock rx = datagrams the link took off its socket; k.drop = datagrams the\n"
      "kernel dropped on the socket (/proc/net/udp); l.drop = frames the link refused;\n"
      "lost = sent - dispatched; ok? = nothing lost or refused and every known frame\n"
      "matched its keyword; reaped = items in work back to 0 and every worker done;\n"
      "peak MB = VmRSS peak of the step (VmHWM, reset per step); grow MB = over the baseline;\n"
      "inwork/thr pk/rxq = peaks of items in work, threads and socket queue (50 ms samples);\n"
      "latency = ms from send to end of dispatch of the unknown-keyword probe frames;\n"
      "rx%%/tx%% = CPU of this process / of the sender over the step, in %% of one core;\n"
      "oth%% = CPU used by everything else on the machine, stl%% = CPU stolen by the\n"
      "hypervisor (both from /proc/stat; high values mean the figures are disturbed).\n\n");
  std::printf("summary\n");
  std::printf("  highest rate with zero loss: %" PRIu64 " frames/s", highest_zero_loss);
  if (highest_contiguous != highest_zero_loss) {
    std::printf(" (every step up to %" PRIu64 " frames/s was loss-free)", highest_contiguous);
  }
  std::printf("\n");
  if (goal) {
    // The goal is a sustained rate: a step shorter than 10 s cannot show it.
    const char* verdict = !goal->zero_loss        ? "NOT met"
                          : goal->seconds >= 10.0 ? "met"
                                                  : "loss-free, but the step is shorter than 10 s";
    std::printf("  goal, %" PRIu64 " frames/s for %.1f s with no loss: %s (%" PRIu64
                " sent, %" PRIu64 " dispatched, %" PRIu64 " dropped by the kernel, %" PRIu64
                " by the link)\n",
                goal->rate, goal->seconds, verdict, goal->sent.sent, goal->dispatched,
                goal->kernel_drops, goal->link_dropped);
  }
  std::printf(
      "  resident memory: baseline %.1f MB, peak %.1f MB over all steps, growth %.1f MB: "
      "goal under 10 MB %s\n",
      Mb(baseline_kb), Mb(peak_kb), growth_mb, growth_mb < 10.0 ? "met" : "NOT met");
  std::printf(
      "  resident memory after the last step: %.1f MB (VmRSS), VmHWM since that step began %.1f "
      "MB\n",
      Mb(rss_end_kb), Mb(hwm_kb));
  std::printf(
      "  other load on the machine during the steps: up to %.0f%% of a core, steal up to "
      "%.0f%%%s\n",
      other_max, steal_max,
      other_max > 20 || steal_max > 10 ? " (disturbed: rerun on a quiet machine)" : "");
  std::printf("  Stop() returned after %.1f ms; items in work after Stop(): %zu\n", stop_ms,
              in_work_after_stop);
  std::printf(
      "  threads: %zu before Start(), %zu while running idle, %zu after Stop(), %zu at the end: "
      "%s\n",
      threads_before, threads_before_stop, threads_after_stop, threads_at_end,
      threads_after_stop == threads_before ? "all joined" : "NOT all joined");

  std::error_code size_ec;
  const auto error_size = fs::file_size(paths.error_file, size_ec);
  if (!size_ec && error_size > 0) {
    std::printf("  faults caught by the guard were written to %s (%ju bytes)\n",
                paths.error_file.c_str(), static_cast<std::uintmax_t>(error_size));
  } else {
    std::printf("  no fault was caught by the guard\n");
  }
  if (opt.keep_temp) std::printf("  temporary folder kept: %s\n", temp.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::optional<std::tuple<unsigned, std::uint64_t, double>> send;
  CLI::App app;
  AddCommandLine(app, opt, send);
  int exit_code = 0;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  if (send) {
    const auto& [port, rate, seconds] = *send;
    return RunSender(static_cast<std::uint16_t>(port), rate, seconds);
  }
  try {
    return RunDriver(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "link_bench: %s\n", e.what());
    return 1;
  }
}
