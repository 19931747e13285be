// cvstation: the plugin's command link and local station, run on their own.
// Frames sent to its port change the station; after each frame it prints the
// frame and the station record, so a set-up can be watched and diagnosed
// without a voice host.
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/cli/cli.h"
#include "common/log/log.h"
#include "common/platform/platform.h"
#include "plugin/config/settings.h"
#include "plugin/host/plugin_core.h"

namespace {

// Serialises the frame callback's printing with main's first capture of the record, and guards
// last_status, which both of them touch.
std::mutex g_print;
std::atomic<bool> g_stop{false};  // lock-free, so a signal handler may set it

// Only sets the flag. The main loop polls it and does the shutdown outside the handler.
void OnSignal(int) { g_stop = true; }

// What the station asks of the rest of the plugin, noted on the frame's
// worker thread and printed after the frame itself.
thread_local std::string t_pending;

// The format attribute lets GCC and Clang check each call's arguments against its format string.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // vsnprintf truncates a note longer than 255 characters rather than overrunning text.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Each note becomes an indented, parenthesised line. The frame callback prints these lines below
  // the frame, on the same thread.
  t_pending += "  (";
  t_pending += text;
  t_pending += ")\n";
}

// Implements the station's seams by describing each request instead of carrying it out, so cues
// and reloads appear in the output.
class PrintingSeams final : public cv::station::IStationSeams {
 public:
  void PlayCue(int cue, int volume, int balance) override {
    // %+d always prints the sign of the balance, so left and right can be told apart.
    Note("cue %d plays at volume %d, ear %+d", cue, volume, balance);
  }
  void StopCue(int cue) override { Note("cue %d stops", cue); }
  void ModelChanged(std::string_view model) override {
    Note("aircraft settings reloaded for %.*s", static_cast<int>(model.size()), model.data());
  }
};

// The optionals tell an option not given from one that was given, so the ini file and the
// environment keep their defaults for whatever the user left out.
struct CommandLine {
  std::optional<std::uint16_t> port;
  std::optional<int> log_level;
  bool quiet = false;
};

void AddCommandLine(CLI::App& app, CommandLine& line) {
  cv::cli::Describe(app, "cvstation", "Runs the plugin's command link and local station without a voice host.");
  app.add_option("--port", line.port,
                 "UDP port to listen on (default 10602 + CIRROVOX_PORT_OFFSET; 0: any free port, which the "
                 "first line names)")
      ->type_name("P")
      ->check(CLI::Range(0, 65535));
  app.add_option("--log-level", line.log_level, "log level (default: LOGLEVEL of Cirrovox.ini)")
      ->type_name("N")
      ->check(CLI::Range(0, 9));
  app.add_flag("--quiet", line.quiet, "print only frames that changed nothing known");
  app.footer("Settings come from Cirrovox.ini in the user folder (CIRROVOX_USER_DIR).");
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  CLI::App app;
  AddCommandLine(app, line);
  int exit_code = 0;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  const bool quiet = line.quiet;

  try {
    auto paths = cv::config::PluginPaths::FromUserDir(cv::platform::UserDir());
    auto settings = cv::config::ReadSettings(cv::ini::IniFile::Load(paths.ini_file));
    // Only an explicit --log-level replaces the ini file's level.
    if (line.log_level) settings.log_level = *line.log_level;

    cv::CLog log;
    unsigned options = 0;
    // When LogOptionsFor yields no options, the log is never set up. When setup fails, the station
    // prints a warning and keeps running.
    if (cv::config::LogOptionsFor(settings.log_level, settings.log_mode, &options) &&
        !log.Initialize(paths.log_file, settings.log_level, options)) {
      std::fprintf(stderr, "cvstation: cannot create the log file %s; running without a log\n",
                   paths.log_file.c_str());
    }
    log.SetErrorFile(paths.error_file, cv::config::kPluginVersion);

    cv::link::LinkOptions link_options;
    link_options.ports = cv::link::LinkPorts::FromEnvironment();
    if (line.port) link_options.ports.listen = *line.port;

    // The callback can run before the core is built and after it stops. In those cases it reads
    // null and returns without printing.
    std::atomic<cv::host::PluginCore*> core_ptr{nullptr};
    std::string last_status;
    link_options.on_dispatched = [&](const cv::link::Frame& frame, const cv::link::Keyword* keyword) {
      cv::host::PluginCore* core = core_ptr.load();
      if (!core) return;
      cv::station::CVDATA record = core->Station().Record();
      std::string description = cv::station::DescribeRecord(record);
      std::lock_guard lock(g_print);
      bool changed = description != last_status;
      // Drains the notes before the quiet check, so the notes of a skipped frame never reach a
      // later one. The clear() is needed because a moved-from string is left in an unspecified
      // state.
      std::string notes = std::move(t_pending);
      t_pending.clear();
      // In quiet mode, a frame that changed the record prints nothing.
      if (quiet && changed) return;
      // A null keyword means the frame was not dispatched to a known, active command.
      std::printf("frame %.*s  [%s]\n", static_cast<int>(frame.text.size()), frame.text.data(),
                  keyword ? (changed ? "changed the station" : "station unchanged")
                          : "unknown or not active");
      std::fputs(notes.c_str(), stdout);
      if (changed && !quiet) std::fputs(description.c_str(), stdout);
      last_status = description;
      std::fflush(stdout);
    };

    PrintingSeams seams;
    cv::platform::SystemClock clock;
    cv::host::PluginCore core(log, settings, paths, seams, clock, std::move(link_options));
    {
      std::lock_guard lock(g_print);
      last_status = cv::station::DescribeRecord(core.Station().Record());
    }
    core_ptr = &core;
    if (!core.Start()) return 1;
    std::printf("cvstation: listening on UDP %u, user folder %s\n",
                static_cast<unsigned>(core.Link().BoundPort()), paths.user_dir.c_str());
    std::fflush(stdout);

    // The handlers are installed only after the core has started. A signal before then ends the
    // process the default way.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    while (!g_stop) {
      // Polls every 50 ms, so a signal is acted on within that time.
      struct timespec pause{0, 50'000'000};
      nanosleep(&pause, nullptr);
    }
    // Stops the core first, then clears the pointer and closes the log, which reverses the order
    // of setup.
    core.Stop();
    core_ptr = nullptr;
    log.Terminate();
    std::printf("cvstation: stopped\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cvstation: %s\n", e.what());
    return 1;
  }
}
