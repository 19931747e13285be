/*
 * Finds where each simulator variant is installed, installs the one-line export hook into its
 * export.lua, and runs the auto-diagnostic, all by reading and writing files. DetectVariant takes
 * a variant's Saved Games folder from the finder's results and its install folder from the ini
 * cache, the finder's record or the user's answer, then caches the folder it found. InstallHook
 * reads and checks everything first, copies the script and profiles beside export.lua, and only
 * then rewrites export.lua. Every write goes through WriteAtomically, which writes a temporary
 * file, flushes it and renames it over the target. RunDiagnostic runs six private checks in a
 * fixed order and logs each result.
 */
#include "control/simsetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/ini/ini.h"

namespace cv::control {
namespace fs = std::filesystem;

namespace {

// The ini key under SYSTEM that caches the install folder; every variant other than Release uses
// the openbeta key.
const char* CacheKey(Variant v) { return v == Variant::Release ? "DCS_PATH" : "DCS_OB_PATH"; }
int Number(Variant v) { return static_cast<int>(v); }

bool IsDir(const fs::path& p) {
  std::error_code ec;
  // An empty path is refused before any filesystem call, and an error from is_directory stays in
  // ec and counts as no directory.
  return !p.empty() && fs::is_directory(p, ec);
}

// Must be called right after the failing call, before anything else can change errno.
std::string Errno() { return std::strerror(errno); }

// The lines of a file, each without its line feed; nothing when it cannot be
// read or is bigger than a simulator's file can be.
std::optional<std::vector<std::string>> ReadLines(const fs::path& p, std::string* error = nullptr) {
  std::error_code ec;
  // A missing file or a directory fails here, and that error message is what the caller gets.
  const auto size = fs::file_size(p, ec);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  // Size is checked before opening, so an oversized file is never read into memory.
  if (size > kMaxSimFileBytes) {
    if (error) *error = "the file is bigger than 16 MiB";
    return std::nullopt;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (error) *error = Errno();
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Loops because write may take fewer bytes than asked; EINTR retries, and any other error returns
// false with errno left for the caller's message.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `text` to a temporary file beside `path` with `mode`, flushed, and
// renames it over `path`.
bool WriteAtomically(const fs::path& path, std::string_view text, mode_t mode, std::string& error) {
  fs::path temp = path;
  // The temporary name is formed from the pid, e.g. Export.lua becomes Export.lua.cvtmp4242 for
  // pid 4242, and lies in the same folder, so the rename stays on one filesystem and replaces the
  // file in one step.
  temp += ".cvtmp" + std::to_string(::getpid());
  // Created 0600 so partial contents are private, with fchmod setting the requested mode
  // afterwards; O_TRUNC empties any temporary file left behind by the same pid.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + temp.string() + ": " + Errno();
    return false;
  }
  // Short-circuit order: a failed fchmod skips the write, and a failed write skips fsync; fsync
  // puts the data on disk before the rename, so a crash leaves either the old file or the whole
  // new one.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  if (!ok) error = "cannot write " + temp.string() + ": " + Errno();
  // A close error is reported only when nothing failed before, so the first error message is the
  // one kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = "cannot write " + temp.string() + ": " + Errno();
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = "cannot replace " + path.string() + ": " + Errno();
  }
  // On any failure the temporary file is removed, and the target is untouched because the rename
  // never happened or did not succeed.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Reads with no size limit; CopyFileAtomically checks the size before it calls this.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether this user may replace `path` (or create it, when it is missing).
bool Writable(const fs::path& path) {
  std::error_code ec;
  // An existing file must itself be writable, and in every case the folder needs write and search
  // permission, because the temporary file is created there and renamed.
  if (fs::exists(path, ec) && ::access(path.c_str(), W_OK) != 0) return false;
  return ::access(path.parent_path().c_str(), W_OK | X_OK) == 0;
}

// Only the first "%s" is replaced and nothing else in the format is interpreted; e.g. "Check : %s"
// with "/x" gives "Check : /x".
std::string Printf(const char* format, const std::string& a) {
  std::string out = format;
  const std::size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, a);
  return out;
}

}  // namespace

// Release gets its own wording, and every other variant gets the openbeta wording.
std::string FolderQuestionTitle(Variant v) {
  return v == Variant::Release
             ? "Selection the root directory of DCS's installation :\n(ex : C:\\Program Files\\Eagle Dynamics\\DCS-World)"
             : "Selection the root directory of DCS openbeta's installation :\n(ex : C:\\Program Files\\Eagle "
               "Dynamics\\DCS-World OpenBeta)";
}

std::string CachedInstallDir(const fs::path& ini, Variant v, CLog& log) {
  const std::string dir = ini::ReadString(ini, "SYSTEM", CacheKey(v), "none");
  log.Writef(5, "GetDCSPath", "Path install of %d (0:stable, 1=ob) version : %s", Number(v), dir.c_str());
  // A key that is missing reads as the default "none", and an empty stored value is mapped to
  // "none" too, so callers test one sentinel.
  return dir.empty() ? "none" : dir;
}

bool ForgetInstallDirs(const fs::path& ini, std::string& error) {
  // Both keys go in one write call with no value each, and `error` gets the reason when the write
  // fails.
  return ini::WriteStrings(ini, {{"SYSTEM", "DCS_OB_PATH", std::nullopt}, {"SYSTEM", "DCS_PATH", std::nullopt}}, &error);
}

SimVariant DetectVariant(Variant v, const std::vector<simfinder::Installation>& found, const fs::path& ini, CLog& log,
                         const FolderQuestion& ask) {
  constexpr const char* kSrc = "DoesDCSVersionExist";
  SimVariant out;
  log.Writef(3, kSrc, "Getting status from %d", Number(v));
  const simfinder::Installation* inst = nullptr;
  // If `found` holds several entries for the variant, the first one wins.
  for (const auto& i : found)
    if (i.variant == v) {
      inst = &i;
      break;
    }
  // Returns the default: installed false and no folders known.
  if (!inst) {
    log.Writef(3, kSrc, "Version %d of DCS doesn't seem installed. Exit", Number(v));
    return out;
  }
  log.Writef(3, kSrc, "Version %d of DCS is installed.", Number(v));
  out.user_dir = inst->user_dir;
  std::string dir = ini::ReadString(ini, "SYSTEM", CacheKey(v), "none");
  // A cached folder that no longer exists counts as uncached, so it is looked up again and its
  // cache entry is overwritten.
  if (dir.empty() || (dir != "none" && !IsDir(dir))) dir = "none";
  if (dir == "none") {
    log.Write(kSrc, "No entry in Cirrovox.ini !, first pass, try by Registry", 3);
    log.Writef(3, kSrc, "Try to open  HKEY_CURRENT_USER\\Software\\Eagle Dynamics\\%s", simfinder::VariantRegistryKey(v));
    // The finder's install folder is used before the user is asked, and the registry log line only
    // names the key.
    if (IsDir(inst->install_dir)) {
      dir = inst->install_dir.string();
    } else {
      log.Write(kSrc, "Does not Exist", 3);
      // With no `ask` callback the answer counts as empty, so the variant ends up not installed.
      const fs::path chosen = ask ? ask(v, FolderQuestionTitle(v)) : fs::path();
      log.Write(kSrc, "Try ready test file from manuel folder", 3);
      // Leaves installed false and install_dir empty, but user_dir set.
      if (!IsDir(chosen)) return out;  // user_dir stays known: the hook needs no more
      dir = chosen.string();
    }
    log.Write(kSrc, "Existing. Save directory to INI file. Exit", 3);
    std::string error;
    // A failed cache write is only logged at level 0, and the variant is still reported installed
    // with the folder found.
    if (!ini::WriteString(ini, "SYSTEM", CacheKey(v), dir, &error)) log.Writef(0, kSrc, "! %s", error.c_str());
  }
  // A valid cached folder reaches this point directly, with no lookup and no write.
  out.installed = true;
  out.install_dir = dir;
  return out;
}

// ---- the export hook ----------------------------------------------------------

fs::path ScriptsDir(const fs::path& user_dir) {
  fs::path p = simfinder::FindNoCase(user_dir, "Scripts");
  // When no entry exists the default spelling is returned, so a later create uses "Scripts".
  return p.empty() ? user_dir / "Scripts" : p;
}

fs::path ExportLua(const fs::path& user_dir) {
  const fs::path scripts = ScriptsDir(user_dir);
  fs::path p = simfinder::FindNoCase(scripts, "export.lua");
  return p.empty() ? scripts / "Export.lua" : p;
}

ExportScan ScanExport(const fs::path& export_lua) {
  ExportScan scan;
  const auto lines = ReadLines(export_lua);
  // A missing, unreadable or oversized file gives NotInstalled with no mentions.
  if (!lines) return scan;
  const std::string_view hook = kHookLine;
  for (std::string_view l : *lines) {
    // The '\r' of a CRLF line is dropped so the hook still matches exactly at the start.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // A prefix match, so a hook line with trailing text still counts as the hook.
    if (l.starts_with(hook)) scan.hook = true;
    if (l.find(kScriptMention) != std::string_view::npos) ++scan.mentions;
  }
  // The hook line contains the script mention, so the hook alone counts as one mention; hook only
  // gives Installed, hook plus another line naming the script gives 2 mentions and Corrupted, and
  // mentions without the hook give NotInstalled.
  scan.status = !scan.hook ? ExportStatus::NotInstalled : scan.mentions > 1 ? ExportStatus::Corrupted : ExportStatus::Installed;
  return scan;
}

const char* StatusText(ExportStatus s) {
  // NotInstalled falls through to the final return, which also covers any value outside the enum.
  switch (s) {
    case ExportStatus::Installed: return "Installed";
    case ExportStatus::Corrupted: return "Corrupted !  Click Install";
    case ExportStatus::NotInstalled: break;
  }
  return "Not Installed";
}

bool CopyFileAtomically(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(from, ec);
  // A missing source and one above kMaxSimFileBytes both refuse the copy before anything is read.
  if (ec || size > kMaxSimFileBytes) {
    error = "cannot read " + from.string() + (ec ? ": " + ec.message() : ": too big");
    return false;
  }
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    error = "cannot read " + from.string() + ": " + Errno();
    return false;
  }
  // The copy gets mode 0644 whatever the source's mode, and Slurp reads the file a second time.
  return WriteAtomically(to, Slurp(from), 0644, error);
}

bool RewriteSimFile(const fs::path& path, std::string_view text, bool keep_original, std::string& error) {
  struct stat st {};
  // stat must succeed, so this never creates the file, and its mode is reused for the new
  // contents.
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot open " + path.string() + ": " + Errno();
    return false;
  }
  if (!Writable(path)) {
    error = "cannot write " + path.string() + ": permission denied";
    return false;
  }
  fs::path backup = path;
  backup += ".CVbackup";
  std::error_code ec;
  // With keep_original an existing backup survives, so it keeps the oldest copy; without it the
  // backup is refreshed from the current file on every rewrite, which is how InstallHook calls it.
  if (!keep_original || !fs::exists(backup, ec)) {
    if (!CopyFileAtomically(path, backup, error)) return false;
  }
  // The 07777 mask keeps permission, setuid, setgid and sticky bits and drops the file-type bits
  // of st_mode.
  return WriteAtomically(path, text, st.st_mode & 07777, error);
}

fs::path InstalledProfiles(const fs::path& user_dir) {
  const fs::path p = simfinder::FindNoCase(ScriptsDir(user_dir), kProfilesName);
  std::error_code ec;
  // A directory with that name counts as no profiles file.
  return !p.empty() && fs::is_regular_file(p, ec) ? p : fs::path();
}

std::string MissingProfilesText(const fs::path& path) {
  return "No aircraft profiles " + path.string() +
         ": the export script runs without them, radios then come only from the radio panel.";
}

InstallResult InstallHook(const fs::path& user_dir, const fs::path& script, const fs::path& profiles, CLog& log) {
  constexpr const char* kSrc = "InstallExport";
  InstallResult r;
  r.caption = "Install export";
  const fs::path scripts = ScriptsDir(user_dir);
  const fs::path export_lua = ExportLua(user_dir);
  const std::string warning = Printf(
      "Can not install export for Cirrovox !\n\nCheck directory for : %s\n\nCheck EnableExportScript = true in "
      "Config.lua file",
      scripts.string());
  // Each failure logs at level 0 and returns r with ok false, the caption "Install export", and
  // the warning plus the reason in parentheses.
  auto fail = [&](const std::string& why) {
    log.Writef(0, kSrc, "! %s", why.c_str());
    r.text = warning + "\n\n(" + why + ")";
    return r;
  };
  std::error_code ec;
  if (!IsDir(user_dir)) return fail("no folder " + user_dir.string());
  if (!IsDir(scripts) && !fs::create_directories(scripts, ec)) return fail("cannot make " + scripts.string() + ": " + ec.message());
  if (!Writable(export_lua)) return fail("cannot write " + export_lua.string() + ": permission denied");

  // Everything is read and checked before anything is written.
  std::vector<std::string> lines;
  // An error while testing existence reads as not existing, so the file is then created new with
  // no backup.
  const bool existed = fs::exists(export_lua, ec);
  if (existed) {
    std::string error;
    auto read = ReadLines(export_lua, &error);
    if (!read) return fail("cannot read " + export_lua.string() + ": " + error);
    lines = std::move(*read);
  }
  // Checked after export.lua is read and before any write; profiles is optional and only decides
  // with_profiles.
  if (!fs::is_regular_file(script, ec)) return fail("the export script " + script.string() + " is missing");

  const bool with_profiles = fs::is_regular_file(profiles, ec);

  std::string error;
  auto installed = [&](const char* name) {
    fs::path p = simfinder::FindNoCase(scripts, name);
    return p.empty() ? scripts / name : p;
  };
  // The script is copied before export.lua is rewritten, so the hook never points at a missing
  // script; if the profiles copy fails, the script may already be copied but export.lua is
  // unchanged.
  if (!CopyFileAtomically(script, installed(kScriptName), error)) return fail(error);
  if (with_profiles && !CopyFileAtomically(profiles, installed(kProfilesName), error)) return fail(error);

  std::string text;
  for (const std::string& l : lines)
    if (l.find(kScriptMention) == std::string::npos) text += l + "\n";
  text += "\n";
  text += kHookLine;
  text += "\n\n";
  // An existing file goes through RewriteSimFile, which refreshes the backup and keeps the mode; a
  // new file is created 0644 with no backup.
  if (existed) {
    if (!RewriteSimFile(export_lua, text, false, error)) return fail(error);
  } else if (!WriteAtomically(export_lua, text, 0644, error)) {
    return fail(error);
  }
  log.Writef(1, kSrc, "Export for Cirrovox is installed in %s", export_lua.c_str());
  r.ok = true;
  r.caption = "Install Export";
  r.text = "Export for Cirrovox is installed";
  // Missing profiles do not stop success; the result carries a note that is also logged.
  if (!with_profiles) {
    r.note = MissingProfilesText(profiles);
    log.Writef(1, kSrc, "! %s", r.note.c_str());
  }
  return r;
}

// ---- auto-diagnostic -----------------------------------------------------------

std::uint32_t Rgb(Colour c) {
  switch (c) {
    case Colour::Red: return 0xFF0000;
    case Colour::Orange: return 0xFF7F00;
    case Colour::Green: return 0x00C000;
    case Colour::Blue: return 0x0000FF;
    case Colour::Black: break;
  }
  // Black and any value outside the enum give 0.
  return 0x000000;
}

namespace {

CheckResult CheckDCSVersion(const DiagnosticInputs& in, CLog& log) {
  CheckResult r{"Current DCS version : ", "", Colour::Green};
  std::string versions;
  if (in.release.installed) versions = "DCS stable";
  if (in.openbeta.installed) versions += " / DCS openbeta";
  // With neither variant installed, the check only logs this and the result stays green with an
  // empty version list.
  if (!in.release.installed && !in.openbeta.installed) log.Write("CErrorAnalyse::CheckDCSVersion", "STEAM installation supposed", 1);
  const std::string selected = in.selected ? simfinder::VariantFolder(*in.selected) : "";
  r.text = "[" + selected + "] " + versions;
  return r;
}

const SimVariant* Selected(const DiagnosticInputs& in) {
  if (!in.selected) return nullptr;
  // Any selected variant other than Release maps to the openbeta entry.
  return *in.selected == Variant::Release ? &in.release : &in.openbeta;
}

CheckResult CheckExportLUA(const DiagnosticInputs& in) {
  CheckResult r{"Checking CV Export : ", "No DCS version selected yet.", Colour::Black};
  const SimVariant* v = Selected(in);
  // The result stays black with the "no version" text when nothing is selected or its Saved Games
  // folder is unknown.
  if (!v || v->user_dir.empty()) return r;
  const fs::path scripts = ScriptsDir(v->user_dir);
  const fs::path script = simfinder::FindNoCase(scripts, kScriptName);
  std::error_code ec;
  // A missing script gives red before export.lua is even scanned.
  if (script.empty() || !fs::is_regular_file(script, ec)) {
    r.text = Printf("Cirrovox script not found %s! Please re-install Cirrovox", (scripts / kScriptName).string());
    r.colour = Colour::Red;
    return r;
  }
  const fs::path export_lua = ExportLua(v->user_dir);
  const ExportScan scan = ScanExport(export_lua);
  // The healthy case (hook and exactly one mention) gives orange when the installed profiles are
  // missing and green otherwise; a hook with more mentions gives orange, and no hook gives red,
  // even when the script is mentioned.
  if (scan.hook && scan.mentions == 1 && InstalledProfiles(v->user_dir).empty()) {
    r.text = "Cirrovox export script call found. " + MissingProfilesText(scripts / kProfilesName) + " Click Install to add them.";
    r.colour = Colour::Orange;
  } else if (scan.hook && scan.mentions == 1) {
    r.text = "Passed. Cirrovox export script call found.";
    r.colour = Colour::Green;
  } else if (scan.hook) {
    r.text = Printf("Too many Cirrovox export script calls found. Please clean the file : %s", export_lua.string());
    r.colour = Colour::Orange;
  } else {
    r.text = Printf("DCS export script not found %s ! Please, re-install Cirrovox.", export_lua.string());
    r.colour = Colour::Red;
  }
  return r;
}

CheckResult CheckDCSExport(const DiagnosticInputs& in, CLog& log) {
  CheckResult r{"Checking DCS Export execution : ", "No DCS version selected yet.", Colour::Black};
  const SimVariant* v = Selected(in);
  if (!v || v->user_dir.empty()) return r;
  fs::path logs = simfinder::FindNoCase(v->user_dir, "Logs");
  // Both the Logs folder and DCS.log are found whatever their case, and the message shows the
  // expected spelling when they are missing.
  fs::path dcs_log = logs.empty() ? fs::path() : simfinder::FindNoCase(logs, "DCS.log");
  std::error_code ec;
  if (dcs_log.empty() || !fs::exists(dcs_log, ec)) {
    r.text = Printf("Can not open DCS.log file ! File doesn't exist. Check DCS path : %s",
                    (logs.empty() ? v->user_dir / "Logs" / "DCS.log" : logs / "DCS.log").string());
    r.colour = Colour::Red;
    return r;
  }
  const auto lines = ReadLines(dcs_log);
  // Every read failure, including an oversized log, is reported as the log being busy.
  if (!lines) {
    r.text = "DCS.log file is busy. DCS is running. Please, Quit DCS, then do a new autodiagnostic.";
    r.colour = Colour::Orange;
    return r;
  }
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if ((*lines)[i].find("Export.lua") == std::string::npos) continue;
    log.Write("CErrorAnalyse::CheckDCSExport", (*lines)[i], 1);
    r.text = "Error at the line " + std::to_string(i + 1) + ". Please fix the file " + ExportLua(v->user_dir).string() +
             " or delete it and re-install CV.";
    r.colour = Colour::Red;
    return r;
  }
  r.text = "Passed. No error found.";
  r.colour = Colour::Green;
  return r;
}

CheckResult CheckPlugin(const DiagnosticInputs& in) {
  CheckResult r{"Checking Cirrovox plugin DLL file:", "", Colour::Green};
  // True when any plugin file name exists in any of the folders; a filesystem error counts as
  // absent.
  auto any = [](const std::vector<fs::path>& dirs) {
    std::error_code ec;
    for (const char* name : kPluginFiles)
      for (const fs::path& d : dirs)
        if (fs::is_regular_file(d / name, ec)) return true;
    return false;
  };
  // Per-user folders are checked first, so a plugin present in both places reports 'Current user'.
  if (any(in.user_plugin_dirs)) r.text = "Passed. DLL file found in 'Current user' mode.";
  else if (any(in.all_plugin_dirs)) r.text = "Passed. DLL file found in 'All users' mode.";
  else {
    r.text = "No Cirrovox plugin file found ! Please, re-install Cirrovox.";
    r.colour = Colour::Red;
  }
  return r;
}

CheckResult CheckCVError(const DiagnosticInputs& in, CLog& log) {
  // Red is the default, so every early return except the single-client case stays red.
  CheckResult r{"Checking Cirrovox plugin execution : ", "", Colour::Red};
  // The plugin log is only read when no voice client runs: one client gives orange, and several
  // give red.
  if (in.voice_clients == 1) {
    r.text = "Cirrovox log file in busy. TeamSpeak client is running. Please Quit TeamSpeak Client then do a new autodiagnostic.";
    r.colour = Colour::Orange;
    return r;
  }
  if (in.voice_clients > 1) {
    r.text = "Too many TeamSpeak clients exit. Terminate them or restart user session.";
    return r;
  }
  log.Write("CErrorAnalyse::CheckCVError", "No TS client is running", 3);
  const fs::path plugin_log = in.suite_dir / "Log" / "Cirrovox.log";
  std::error_code ec;
  if (!fs::exists(plugin_log, ec)) {
    r.text = Printf("Can not open Cirrovox log file ! CV plugin is not activated (TS menu options/add-ons). Cirrovox log file : %s",
                    plugin_log.string());
    return r;
  }
  const auto lines = ReadLines(plugin_log);
  if (!lines) {
    r.text = "Cirrovox log file doesn't exist. Launch TeamSpeak client, then do a new autodiagnostic.";
    r.colour = Colour::Orange;
    return r;
  }
  for (const std::string& l : *lines) {
    // Any line containing "bind" anywhere counts as the failure, and only the first such line is
    // logged.
    if (l.find("bind") == std::string::npos) continue;
    log.Write("CErrorAnalyse::CheckCVError", l, 1);
    r.text = "Severals processes of TeamSpeak Client seem launched or udp/10602 is not allowed by your firewall. "
             "Check/disable firewall and restart your PC";
    return r;
  }
  r.text = "Passed. No error found.";
  r.colour = Colour::Green;
  return r;
}

CheckResult CheckInputs(const DiagnosticInputs& in) {
  CheckResult r{"Checking Cirrovox inputs : ", "", Colour::Green};
  // A missing key or file reads as the sentinel default and gives orange; any other value gives
  // green without being parsed.
  const std::string input = ini::ReadString(in.suite_dir / "Cirrovox.ini", "! Default !", "INPUT_RADIO1", "999n999");
  if (input == "999n999") {
    r.text = "Default inputs setting doesn't seem set. Please, check Cirrovox selector inputs for other A/C if needed.";
    r.colour = Colour::Orange;
  } else {
    r.text = "Default inputs setting seems set. Please, check Cirrovox selector inputs for other A/C if needed.";
  }
  return r;
}

}  // namespace

std::vector<CheckResult> RunDiagnostic(const DiagnosticInputs& in, CLog& log) {
  std::vector<CheckResult> out;
  // The checks run while the array is built, in the listed order, since braced initializers are
  // evaluated left to right; logging comes after all of them have run.
  const std::pair<const char*, CheckResult> checks[] = {
      {"CErrorAnalyse::CheckDCSVersion", CheckDCSVersion(in, log)}, {"CErrorAnalyse::CheckExportLUA", CheckExportLUA(in)},
      {"CErrorAnalyse::CheckDCSExport", CheckDCSExport(in, log)},   {"CErrorAnalyse::CheckPlugin", CheckPlugin(in)},
      {"CErrorAnalyse::CheckCVError", CheckCVError(in, log)},       {"CErrorAnalyse::CheckInputs", CheckInputs(in)}};
  for (const auto& [source, result] : checks) {
    log.Write(source, result.text, 1);
    out.push_back(result);
  }
  // These two lines are appended every time: a fixed green reminder, then a blue line with an
  // empty heading naming the log file.
  out.push_back({"Checking TeamSpeak inputs : ", "Check Push-to-Talk hotkeys from TeamSpeak menu Tools/Options/Hotkeys", Colour::Green});
  out.push_back({"", "Results in log file : " + in.log_file.string(), Colour::Blue});
  return out;
}

int CountProcesses(std::string_view name, const fs::path& proc) {
  int count = 0;
  std::error_code ec;
  // A failure to open or advance the folder ends the scan with the count so far; a missing `proc`
  // gives 0.
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only all-digit entries are processes; the others, like "self", are skipped.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code lec;
    // When the exe link cannot be read, as is common for other users' processes, the first
    // argument from cmdline is compared instead.
    const fs::path exe = fs::read_symlink(it->path() / "exe", lec);
    bool match = !lec && exe.filename() == name;
    if (!match) {
      const std::string cmdline = Slurp(it->path() / "cmdline");
      // cmdline holds NUL-separated arguments, so the first one ends at the first NUL and is empty
      // for kernel threads; only its file name is compared, e.g. "/opt/x/client" matches "client".
      const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      match = !argv0.empty() && fs::path(argv0).filename() == name;
    }
    if (match) ++count;
  }
  return count;
}

}  // namespace cv::control
