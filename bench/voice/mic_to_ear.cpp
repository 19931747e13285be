// mic_to_ear: the delay of a voice block from its capture on the talker's
// station to its place in a listener's output, through cvchannel on
// loopback, with the real plugin loaded in both stations.
//
// It starts a cvchannel and two cvhost stations (the talker with a test
// tone as its microphone), lets the talker talk for a while, and reads both
// stations' --trace-voice files: the talker's records when each block was
// captured (handed to the plugin's captured edit, before Opus and the
// wire), the listener's when each block went into its output (the audio
// thread's tick that mixed it, after the jitter buffer and the plugin's
// playback edit). Both on std::chrono::steady_clock, the machine's
// monotonic clock, which every process shares. Blocks are matched by their
// sequence number.
//
// The delay is made of: encoding, two loopback TCP hops and the server,
// decoding, the wait for the listener's next 20 ms tick (0 to 20 ms, by the
// phase of the two stations' clocks) and the jitter buffer's start (one
// block, 20 ms). It measures and reports; it asserts nothing about time.
//
//   mic_to_ear [SECONDS [PLUGIN]]   (defaults: 10 s, libcvplugin.so beside cvhost)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/audio/wav_io.h"
#include "tests/support/child_process.h"
#include "tests/support/port_offsets.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kPatience = 10s;
constexpr double kGoalMs = 60;

std::string Bin(const std::string& name) {
  const char* dir = std::getenv("CIRROVOX_BIN_DIR");
  return std::string(dir ? dir : CV_BIN_DIR) + "/" + name;
}

struct Folder {
  Folder() {
    char name[] = "/tmp/cv-mic-to-ear-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("cannot make a temporary folder");
    path = name;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// sequence -> steady-clock nanoseconds, from the trace lines of one kind.
std::map<long, long long> ReadTrace(const fs::path& file, bool capture) {
  std::map<long, long long> times;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    long talker = 0, sequence = 0;
    long long ns = 0;
    words >> kind;
    if (capture && kind == "capture" && words >> sequence >> ns) times[sequence] = ns;
    if (!capture && kind == "play" && words >> talker >> sequence >> ns) times[sequence] = ns;
  }
  return times;
}

double Percentile(const std::vector<double>& sorted, double p) {
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

int Fail(const std::string& why, const cv::test::ChildProcess* process = nullptr) {
  std::fprintf(stderr, "mic_to_ear: %s\n", why.c_str());
  if (process)
    std::fprintf(stderr, "%s%s", process->Transcript().c_str(), process->Errors().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string plugin = argc > 2 ? argv[2] : Bin("libcvplugin.so");
  Folder folder;
  const fs::path mic = folder.path / "mic.wav";
  const fs::path talker_trace = folder.path / "talker.trace";
  const fs::path listener_trace = folder.path / "listener.trace";

  // A 1 kHz tone, longer than the talk: the talker never runs out of voice.
  std::vector<std::int16_t> tone(static_cast<std::size_t>(seconds + 2) * 48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(
        8000 * std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(i) / 48000));
  std::string error;
  if (!cv::audio::WriteWav(mic, 48000, 1, tone, &error)) return Fail(error);

  cv::test::ChildProcess server(
      {Bin("cvchannel"), "--port", "0", "--bind", "127.0.0.1", "--channel", "Lobby"});
  const std::string prefix = "cvchannel: listening on ";
  const auto ready = server.WaitForPrefix(prefix, kPatience);
  if (!ready) return Fail("cvchannel did not start", &server);
  const std::string address = "127.0.0.1:" + ready->substr(prefix.size());

  const auto station = [&](const std::string& name, int offset, std::vector<std::string> options) {
    fs::create_directories(folder.path / name);
    std::vector<std::string> args = {Bin("cvhost"), "--server", address, "--nickname",
                                     name,          "--plugin", plugin};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<cv::test::ChildProcess>(
        args,
        std::map<std::string, std::string>{{"CIRROVOX_USER_DIR", (folder.path / name).string()},
                                           {"CIRROVOX_INSTALL_DIR", (folder.path / name).string()},
                                           {"CIRROVOX_PORT_OFFSET", std::to_string(offset)}});
  };
  const int offset = cv::test::ReservePortOffsets(2);  // free of the tests that may run beside it
  auto talker = station("Talker", offset, {"--mic", mic, "--trace-voice", talker_trace});
  auto listener = station("Listener", offset + 100, {"--trace-voice", listener_trace});
  for (auto* s : {talker.get(), listener.get()})
    if (!s->WaitForPrefix("cvhost: connected as", kPatience))
      return Fail("a station did not join", s);

  talker->Send("talk on");
  if (!talker->WaitForExactLine("talk: on", kPatience)) return Fail("no talk", talker.get());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  talker->Send("talk off");
  if (!talker->WaitForExactLine("talk: off", kPatience)) return Fail("no talk off", talker.get());
  std::this_thread::sleep_for(200ms);  // the last blocks reach the listener's output
  for (auto* s : {talker.get(), listener.get()}) {
    s->Send("quit");
    if (s->WaitExit(kPatience) != 0) return Fail("a station did not quit cleanly", s);
  }
  server.Signal(SIGTERM);
  server.WaitExit(kPatience);

  const std::map<long, long long> captured = ReadTrace(talker_trace, true);
  const std::map<long, long long> played = ReadTrace(listener_trace, false);
  std::vector<double> delays_ms;
  for (const auto& [sequence, at] : captured) {
    const auto it = played.find(sequence);
    if (it != played.end()) delays_ms.push_back(static_cast<double>(it->second - at) / 1e6);
  }
  if (delays_ms.empty()) return Fail("no block was both captured and played");
  std::sort(delays_ms.begin(), delays_ms.end());
  const auto under =
      std::count_if(delays_ms.begin(), delays_ms.end(), [](double d) { return d < kGoalMs; });

  std::printf("mic_to_ear: %d s of talk, %zu blocks captured, %zu played, %zu matched\n", seconds,
              captured.size(), played.size(), delays_ms.size());
  std::printf(
      "delay from capture to the listener's output (ms): min %.1f  median %.1f  "
      "p95 %.1f  p99 %.1f  max %.1f\n",
      delays_ms.front(), Percentile(delays_ms, 0.5), Percentile(delays_ms, 0.95),
      Percentile(delays_ms, 0.99), delays_ms.back());
  std::printf("goal: under %.0f ms: %s (%ld of %zu blocks under it)\n", kGoalMs,
              delays_ms.back() < kGoalMs ? "met for every block" : "NOT met for every block",
              static_cast<long>(under), delays_ms.size());
  return 0;
}
