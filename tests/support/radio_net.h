// Whole stations for end-to-end tests: the channel server and stations made
// of the stand-in voice host with the real plugin, each with its own user
// folder and port offset, fed with cockpit frames over UDP.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/port_offsets.h"
#include "tests/support/test_support.h"

namespace cv::test {

inline constexpr std::chrono::seconds kPatience{10};

// A program of build/bin (CIRROVOX_BIN_DIR in tests).
inline std::string Bin(const std::string& name) {
  const char* dir = std::getenv("CIRROVOX_BIN_DIR");
  return std::string(dir ? dir : "build/bin") + "/" + name;
}

struct Server {
  // `channels`: "NAME=DESCRIPTION", the first one the default.
  explicit Server(const std::vector<std::string>& channels) : process(Args(channels)) {
    const std::string prefix = "cvchannel: listening on ";
    if (auto line = process.WaitForPrefix(prefix, kPatience)) address = "127.0.0.1:" + line->substr(prefix.size());
  }
  ChildProcess process;
  std::string address;  // empty when it did not start

 private:
  static std::vector<std::string> Args(const std::vector<std::string>& channels) {
    std::vector<std::string> args = {Bin("cvchannel"), "--port", "0", "--bind", "127.0.0.1"};
    for (const auto& c : channels) {
      args.push_back("--channel");
      args.push_back(c);
    }
    return args;
  }
};

struct Station {
  // `setup` runs on the station's folder (its user and install folder)
  // before the station starts; `env` adds to its environment.
  Station(const std::string& server, const std::string& name, int offset, const std::string& ini,
          const std::vector<std::string>& host_options = {},
          const std::function<void(const std::filesystem::path&)>& setup = {},
          const std::map<std::string, std::string>& env = {})
      : nickname(name), port_offset(offset), dir(name.substr(0, name.find(' '))) {
    WriteFile(dir.Path() / "Cirrovox" / "Cirrovox.ini", ini);
    if (setup) setup(dir.Path());
    std::vector<std::string> argv = {Bin("cvhost"), "--server", server, "--nickname", name, "--plugin",
                                     Bin("libcvplugin.so")};
    argv.insert(argv.end(), host_options.begin(), host_options.end());
    std::map<std::string, std::string> environment = {{"CIRROVOX_USER_DIR", dir.Path().string()},
                                                      {"CIRROVOX_PORT_OFFSET", std::to_string(offset)},
                                                      {"CIRROVOX_INSTALL_DIR", dir.Path().string()}};
    for (const auto& [k, v] : env) environment[k] = v;
    process = std::make_unique<ChildProcess>(argv, environment);
  }
  std::uint16_t Link() const { return static_cast<std::uint16_t>(10602 + port_offset); }
  // Sends cockpit frames to this station's plugin.
  void Frames(std::initializer_list<std::string_view> frames) {
    for (auto f : frames) {
      cockpit.SendTo(Link(), f);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  bool Says(const std::string& line) { return process->WaitForExactLine(line, kPatience); }
  // The plugin's log, whatever its timestamped name.
  std::string Log() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path() / "Cirrovox" / "Log", ec)) {
      if (e.path().filename().string().rfind("Cirrovox.log", 0) == 0) text += ReadFile(e.path());
    }
    return text;
  }
  // What to print when something goes wrong.
  std::string Story() const {
    return "--- " + nickname + " said:\n" + process->Transcript() + process->Errors() + "--- its log:\n" + Log();
  }

  std::string nickname;
  int port_offset;
  TempDir dir;
  UdpPeer cockpit;
  std::unique_ptr<ChildProcess> process;
};

// Keeps the positions coming, as the simulator would: the plugin drops a
// station whose simulator has stopped sending.
class PositionFeed {
 public:
  void Add(Station& s, std::string frame) { feeds_.push_back({&s, std::move(frame)}); }
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (auto& [s, f] : feeds_) s->cockpit.SendTo(s->Link(), f);
        for (int i = 0; i < 10 && !stop.stop_requested(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }

 private:
  std::vector<std::pair<Station*, std::string>> feeds_;
  std::jthread thread_;
};

// The next frame a panel receives that starts with `prefix`, skipping others
// (position frames keep bringing "SET_FIX3D" to a panel).
inline std::optional<std::string> NextFrame(UdpPeer& panel, std::string_view prefix) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    auto f = panel.Receive(std::chrono::milliseconds(500));
    if (f && f->rfind(prefix, 0) == 0) return f;
  }
  return std::nullopt;
}

// Whether `viewer`, reading `nickname`'s record from the metadata again and
// again for some seconds, finds a line holding `want` (for example
// "radio  1  251.000 A  TR").
inline bool SeesInRecord(Station& viewer, const std::string& nickname, const std::string& want) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    viewer.process->Send("meta " + nickname);
    bool seen = false;
    while (auto line = viewer.process->WaitForLine([](const std::string&) { return true; }, std::chrono::seconds(1))) {
      if (line->find(want) != std::string::npos) seen = true;
      if (*line == "end") break;
    }
    if (seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The information text one station's plugin gives about another client:
// the lines between "info NAME:" and "end".
inline std::string Info(Station& asker, const std::string& about) {
  asker.process->Send("info " + about);
  if (!asker.process->WaitForExactLine("info " + about + ":", kPatience)) return "(no answer)";
  std::string text;
  while (auto line = asker.process->ReadLine(kPatience)) {
    if (*line == "end") break;
    text += *line + "\n";
  }
  return text;
}

}  // namespace cv::test
