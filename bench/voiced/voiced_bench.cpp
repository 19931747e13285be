// voiced_bench: cvvoiced's voice server and administration pages under load,
// over loopback, in one process with their clients.
//
//   - voice requests: `--voice-clients` clients (default 50) each connect,
//     send "GET_VOICE: 124.000A" for an ATIS and read the answer to its end;
//   - administration: `--page-clients` clients (default 20) each connect, ask
//     for the home page (a store of 20 services) and read it to its end.
//
// For each: requests per second, the median and 99th-percentile latency
// (connect to the server's close), the requests that failed, and the
// resident memory (RSS) before and after. It measures and reports; it
// asserts nothing about time. Run it by hand or through bench/run.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cli/cli.h"
#include "common/log/log.h"
#include "tests/support/test_support.h"
#include "voiced/admin_server.h"
#include "voiced/server.h"
#include "voiced/store.h"

namespace {
using Clock = std::chrono::steady_clock;
using cv::voiced::Kind;

// Reads the VmRSS line of /proc/self/status; std::stol skips the spaces after the label and stops
// at the unit, so the result is in KiB, or -1 when no such line is found.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// One request: connect, send, read to the server's close. False on a failure
// or an empty answer.
bool Ask(std::uint16_t port, const std::string& request, std::string& answer) {
  // Each request opens a fresh socket, so every latency includes the connect; the caller's answer
  // string is reused between requests and is cleared here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  answer.clear();
  // A short send counts as a failure and is not retried; MSG_NOSIGNAL turns a peer that already
  // closed into an error instead of SIGPIPE. When connect or send fails, the read loop is skipped
  // and the socket is closed.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A read error fails the request; zero bytes means the server closed, which ends the answer.
    if (n < 0) ok = false;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A clean close with nothing received still counts as a failure.
  return ok && !answer.empty();
}

// Results of one Load: latency_ms sorted ascending, with failed requests included, and memory in
// KiB as RssKiB gives it.
struct Figures {
  double seconds = 0;
  std::vector<double> latency_ms;
  int failed = 0;
  long rss_before = 0, rss_after = 0;
};

// Runs `total` requests spread over `clients` threads. Each thread claims a request by fetch_add
// on the shared counter, so the total is exact whatever the threads' speeds: with total 100000 and
// 50 clients, every thread stops at the first number it claims at or above 100000. Each thread
// writes only its own latency vector, so no lock is taken while timing. A request fails when Ask
// fails or the answer lacks `expect`.
Figures Load(std::uint16_t port, const std::string& request, std::string_view expect, int clients, int total) {
  Figures f;
  f.rss_before = RssKiB();
  std::vector<std::vector<double>> latency(static_cast<std::size_t>(clients));
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::string answer;
        std::vector<double>& mine = latency[static_cast<std::size_t>(c)];
        mine.reserve(static_cast<std::size_t>(total / clients + 1));
        while (next.fetch_add(1) < total) {
          const auto t0 = Clock::now();
          const bool ok = Ask(port, request, answer) && answer.find(expect) != std::string::npos;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (!ok) failed.fetch_add(1);
        }
      });
    }
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.rss_after = RssKiB();
  for (auto& v : latency) f.latency_ms.insert(f.latency_ms.end(), v.begin(), v.end());
  std::sort(f.latency_ms.begin(), f.latency_ms.end());
  f.failed = failed.load();
  return f;
}

// Index floor(p·n), clamped to the last element: for 100000 sorted latencies, p 0.99 picks element
// 99000 and p 0.5 picks element 50000; an empty list gives 0.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// Throughput is the request count over the whole run's wall time, thread start-up included; the
// RSS change is printed with its sign.
void Report(const char* what, int clients, const Figures& f, const char* goal) {
  const double n = static_cast<double>(f.latency_ms.size());
  std::printf("%s: %zu requests, %d clients, %.2f s\n", what, f.latency_ms.size(), clients, f.seconds);
  std::printf("  %.0f requests/s   median %.3f ms   p99 %.3f ms   failed %d   (goal: %s)\n", n / f.seconds,
              Percentile(f.latency_ms, 0.5), Percentile(f.latency_ms, 0.99), f.failed, goal);
  std::printf("  RSS %ld KiB before, %ld KiB after: %+ld KiB (goal: under 5 MB)\n", f.rss_before, f.rss_after,
              f.rss_after - f.rss_before);
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app;
  cv::cli::Describe(app, "voiced_bench", "cvvoiced's voice requests and administration pages under load");
  int voice_clients = 50, page_clients = 20, requests = 100000, workers = 4;
  app.add_option("--voice-clients", voice_clients, "concurrent voice clients")->check(CLI::Range(1, 400));
  app.add_option("--page-clients", page_clients, "concurrent page clients")->check(CLI::Range(1, 400));
  app.add_option("--requests", requests, "requests of each kind")->check(CLI::Range(1, 10000000));
  app.add_option("--workers", workers, "voice server threads")->check(CLI::Range(1, 64));
  int exit_code = 0;
  // When Parse returns false, main leaves with the exit code that Parse set.
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;

  cv::test::TempDir scratch("voiced-bench");
  cv::CLog log;
  log.Initialize(scratch.Path() / "voiced.log", 0, cv::logopt::kDirect);
  cv::voiced::ServiceStore store(log, scratch.Path() / "VoiceService.dat", scratch.Path() / "Voices", {"UGKO"});
  cv::voiced::ServiceItem atis;
  atis.kind = Kind::Atis;
  atis.frequency = "124.000";
  atis.metar = "UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013";
  atis.letter = 'K';
  atis.metar_version = 2;
  // The ATIS on 124.000 is the service the voice requests ask for; with the 19 URL services below,
  // the store holds the 20 services the home page shows.
  store.UpdateItem(atis, false);
  for (int i = 1; i < 20; ++i) {
    cv::voiced::ServiceItem url;
    url.kind = Kind::Url;
    char frequency[8];
    // Frequencies 101.000 to 119.000; seven characters and the terminator fill the 8-byte buffer.
    std::snprintf(frequency, sizeof frequency, "%03d.000", 100 + i);
    url.frequency = frequency;
    url.path = "https://example.org/voice" + std::to_string(i) + ".mp3";
    store.UpdateItem(url, false);
  }

  cv::voiced::ServerOptions voice_options;
  voice_options.bind_address = "127.0.0.1";
  // Port 0 here and for the page server; the ports the servers actually use are read back through
  // TcpPort() and Port() for the clients.
  voice_options.port = 0;
  voice_options.workers = workers;
  cv::voiced::VoiceServer voice(store, log, voice_options);
  cv::voiced::AdminOptions admin_options;
  admin_options.port = 0;
  admin_options.version = cv::cli::kVersion;
  cv::voiced::AdminServer admin(store, log, {}, admin_options);
  std::string error;
  if (!voice.Start(&error) || !admin.Start(&error)) {
    std::fprintf(stderr, "voiced_bench: %s\n", error.c_str());
    return 1;
  }

  // The voice answer must contain this text, and the page must contain the link text below, or the
  // request counts as failed even when an answer arrived.
  const Figures v = Load(voice.TcpPort(), "GET_VOICE: 124.000A", "SET_ATISD: 124.000A $KUGKO", voice_clients, requests);
  Report("voice requests (GET_VOICE for an ATIS)", voice_clients, v, "5,000/s, p99 under 5 ms");
  const Figures p = Load(admin.Port(), "GET / HTTP/1.1\r\nHost: bench\r\n\r\n", "Refresh</a>]", page_clients, requests);
  Report("administration home pages", page_clients, p, "2,000/s");
  admin.Stop();
  voice.Stop();
  // The exit code reflects only failed requests; the times never decide it.
  return v.failed + p.failed > 0 ? 1 : 0;
}
