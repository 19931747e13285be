/*
 * Finds where the simulator draws the chosen MFCD and turns a grab of that area into the datalink
 * picture. DiscoverCaptureArea writes the Lua text from GenerateScript into the temp folder, runs
 * the interpreter there with a time limit through Run, and then puts back the [IP] channel table
 * that the script's rewrite of CVDL.ini drops. ReadCaptureRect reads the rectangle from that file,
 * VisiblePart clips it to the screen, and StretchToPicture samples the grab into the picture's
 * pixel buffer.
 */
#include "datalink/capture_area.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/ini/ini.h"
#include "datalink/rules.h"

// posix_spawn needs the current environment passed explicitly; the child inherits it unchanged.
extern char** environ;

namespace cv::datalink {
namespace fs = std::filesystem;
namespace {

// The source name on every log line written here.
constexpr const char* kSource = "CDataLink::Initialize";

// Output longer than 511 characters is cut short by snprintf, which always NUL-terminates.
std::string Format(const char* format, auto... values) {
  char line[512];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

// Runs `argv` in `cwd`; its exit code, or nothing (with `why`) when it
// could not start or was still running after `limit` (it is then killed).
std::optional<int> Run(const std::vector<std::string>& argv, const fs::path& cwd, std::chrono::milliseconds limit,
                       std::string* why) {
  // The file actions run in the child before exec: change to `cwd`, then open stdin from /dev/null
  // so the interpreter never waits for input.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // posix_spawn takes char* const[] and does not modify the strings, so the cast only adapts the
  // type. The list must end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // A bare program name is searched on PATH with posix_spawnp; a name containing a slash is used
  // as given.
  const int rc = argv[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                     : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The actions are needed only during the spawn call itself.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *why = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return std::nullopt;
  }
  // The deadline is measured on the steady clock, so changes to the wall clock do not shorten or
  // stretch the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // WNOHANG returns 0 while the child runs, so the loop polls every 5 ms until it exits or the
    // deadline passes.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A wait interrupted by a signal is simply retried on the next pass.
    if (done < 0 && errno != EINTR) {
      *why = "lost " + argv[0];
      return std::nullopt;
    }
    // On timeout the child is killed and then reaped with a blocking wait, so no zombie is left
    // behind.
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      *why = argv[0] + " was still running after " + std::to_string(limit.count()) + " ms";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A normal exit returns its code. A child killed by a signal returns 128 plus the signal number,
  // e.g. SIGKILL (9) gives 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

// Escapes backslash, double quote, CR, LF and NUL. For example, C:\a"b becomes C:\\a\"b, which a
// Lua double-quoted literal reads back unchanged.
std::string LuaQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out;
}

std::string GenerateScript(const ScriptInput& in) {
  const std::string config = in.saved_games.string() + "/" + VariantFolder(in.variant) + "/Config/";
  // Only mfd 1 selects the left MFCD; 0 or any other value selects the right.
  const char* mfcd = in.mfd == 1 ? "LEFT_MFCD" : "RIGHT_MFCD";
  // A zero or negative height gives an aspect of 0 rather than a division by zero. For example,
  // 1920 x 1080 gives 1.777778.
  const double aspect = in.screen_height > 0 ? static_cast<double>(in.screen_width) / in.screen_height : 0.0;
  std::string s;
  s += "-- generate.lua: written by cvlink, finds where the simulator draws the MFCD\n";
  s += "pathMMS = \"" + LuaQuoted(config + "MonitorSetup/") + "\"\n";
  s += "pathCV  = \"" + LuaQuoted(in.temp_dir.string()) + "\"\n";
  s += "screen = {\n";
  s += Format("    width  = %d;\n", in.screen_width);
  s += Format("    height = %d;\n", in.screen_height);
  s += Format("    aspect = %3.6f;\n", aspect);
  s += "}\n\n";
  s += "pathDCS  = \"" + LuaQuoted(config + "options.lua") + "\"\n";
  // The simulator's own files are read where they lie; its translation
  // function is the identity here.
  s += "_ = _ or function ( text ) return text end\n";
  s += "dofile ( pathDCS )\n";
  s += "MMSfile = string.format ( \"%s.lua\" , options.graphics.multiMonitorSetup )\n";
  s += "dofile ( pathMMS .. MMSfile )\n";
  // The name is relative: Run starts the interpreter in temp_dir, so the file is written there as
  // CVDL.ini.
  s += "windowfile = io.open ( \"CVDL.ini\" , \"w\" )\n";
  s += std::string("windowfile:write ( \"[") + mfcd + "]\\r\\n\" )\n";
  // Each pair maps a key in CVDL.ini to the Lua table field it reads.
  const std::pair<const char*, const char*> keys[] = {{"x", "x"}, {"y", "y"}, {"w", "width"}, {"h", "height"}};
  for (const auto& [key, field] : keys) {
    // For the right MFCD's width this produces: windowfile:write ( string.format ( "w=%d\r\n" ,
    // RIGHT_MFCD.width ) ).
    s += std::string("windowfile:write ( string.format ( \"") + key + "=%d\\r\\n\" , " + mfcd + "." + field + " ) )\n";
  }
  s += "windowfile:close ()\n";
  return s;
}

bool DiscoverCaptureArea(const Discovery& d, CLog& log) {
  const fs::path script = d.script.temp_dir / "generate.lua";
  const fs::path capture = d.script.temp_dir / "CVDL.ini";
  log.Writef(0, kSource, "Version of DCS : %d (Saved Games folder : %s )", d.script.variant,
             d.script.saved_games.string().c_str());
  std::error_code ec;
  // A failure here is not checked separately; it shows up as a failure to write the script below.
  fs::create_directories(d.script.temp_dir, ec);
  const std::string text = GenerateScript(d.script);
  std::string error;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!WriteFileAtomically(script, bytes, &error)) {
    log.Writef(0, kSource, "! can not create the file : %s ", script.string().c_str());
    return false;
  }
  // The script rewrites the whole capture file: the channel table stays.
  const ini::IniFile before = ini::IniFile::Load(capture);
  std::vector<std::pair<std::string, std::string>> channels;
  // Channels 0 to 3 are read before the script runs, and only the keys actually present are kept.
  for (int c = 0; c < 4; ++c) {
    if (before.HasKey("IP", ChannelKey(c))) channels.emplace_back(ChannelKey(c), before.GetString("IP", ChannelKey(c), ""));
  }
  std::string why;
  const std::optional<int> code = Run({d.interpreter, script.string()}, d.script.temp_dir, d.limit, &why);
  // Only an exit code of 0 counts as success. A nonzero code, a failed start or a timeout all lead
  // to the capture error.
  if (code && *code == 0) {
    log.Write(kSource, "Command has been launched correctly", 1);
    if (!channels.empty()) {
      // The file is read up to 1 MiB. If it cannot be read, the table is written on its own.
      Bytes file = ReadWholeFile(capture, 1 << 20).value_or(Bytes{});
      std::string table = "[IP]\r\n";
      for (const auto& [key, value] : channels) table += key + "=" + value + "\r\n";
      file.insert(file.end(), table.begin(), table.end());
      std::string ignored;
      // Putting the channels back is best effort: a failed write is ignored and the discovery
      // still succeeds.
      WriteFileAtomically(capture, file, &ignored);
    }
    return true;
  }
  // Logs either the exit code or Run's reason, followed by the same "can not create" line in both
  // cases.
  if (code) log.Writef(0, kSource, "Command terminated with %d exit code ", *code);
  else log.Writef(0, kSource, "! %s", why.c_str());
  log.Writef(0, kSource, "! can not create the file : %s ", capture.string().c_str());
  return false;
}

Rect ReadCaptureRect(const fs::path& capture_file, int mfd) {
  const ini::IniFile ini = ini::IniFile::Load(capture_file);
  // Only 1 selects LEFT_MFCD, matching the section GenerateScript writes for the same mfd.
  const char* section = mfd == 1 ? "LEFT_MFCD" : "RIGHT_MFCD";
  return {ini::ToInt(ini.GetString(section, "x", "0")), ini::ToInt(ini.GetString(section, "y", "0")),
          ini::ToInt(ini.GetString(section, "w", "0")), ini::ToInt(ini.GetString(section, "h", "0"))};
}

// Computes in long so that x + width cannot overflow int. Example: {-10, 20, 100, 50} on 1920 x
// 1080 clips to {0, 20, 90, 50}.
std::optional<Rect> VisiblePart(const Rect& r, int width, int height) {
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  const long left = std::max<long>(r.x, 0), top = std::max<long>(r.y, 0);
  const long right = std::min<long>(static_cast<long>(r.x) + r.width, width);
  const long bottom = std::min<long>(static_cast<long>(r.y) + r.height, height);
  if (right <= left || bottom <= top) return std::nullopt;
  return Rect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
              static_cast<int>(bottom - top)};
}

std::optional<Bytes> StretchToPicture(std::span<const std::uint8_t> source, int width, int height) {
  // The source must hold exactly width x height pixels of four bytes, or nothing is returned.
  if (width <= 0 || height <= 0 ||
      source.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return std::nullopt;
  }
  Bytes out(kImageBytes);
  for (int y = 0; y < kSide; ++y) {
    // Nearest-neighbour sampling as though onto kStretchSide rows: output row y reads source row y
    // * height / 300. Stopping at kSide rows keeps only the upper part.
    const std::size_t sy = static_cast<std::size_t>(y) * static_cast<std::size_t>(height) / kStretchSide;
    for (int x = 0; x < kSide; ++x) {
      // The same sampling for columns: for a grab 150 wide, x = 199 reads source column 199 * 150
      // / 300 = 99.
      const std::size_t sx = static_cast<std::size_t>(x) * static_cast<std::size_t>(width) / kStretchSide;
      const std::uint8_t* from = source.data() + (sy * static_cast<std::size_t>(width) + sx) * 4;
      std::uint8_t* to = out.data() + (static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)) * 4;
      std::copy(from, from + 4, to);
    }
  }
  return out;
}

}  // namespace cv::datalink
