// The control panel's link to the simulator and the voice client: which
// variants are installed and where (through the simulator finder, after the
// folders cached in the ini file), the one-line export hook, and the six
// checks of the auto-diagnostic. Files only; no UI and no clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "common/simfinder/simfinder.h"

namespace cv::control {

using simfinder::Variant;

// The hook line the simulator's export.lua gets, and the script it loads.
inline constexpr const char* kHookLine = "dofile ( lfs.writedir()..'Scripts\\\\Quillmark_CV_DCSW.luac' )";
inline constexpr const char* kScriptName = "Quillmark_CV_DCSW.luac";
inline constexpr const char* kScriptMention = "Quillmark_CV_DCSW.lua";
// The aircraft profiles the script reads from beside itself. Without them the
// script still runs, and radios come only from the radio panel.
inline constexpr const char* kProfilesName = "Quillmark_CV_DCSW_profiles.lua";
// A simulator file this big is no script of the simulator: refused.
inline constexpr std::uintmax_t kMaxSimFileBytes = 16u << 20;

// One variant as the control panel knows it.
struct SimVariant {
  bool installed = false;
  std::filesystem::path user_dir;     // its Saved Games folder ("DCS" / "DCS.openbeta")
  std::filesystem::path install_dir;  // empty when unknown
};

// Asks the user for the install folder (title as the dialog shows it);
// empty when he gives none.
using FolderQuestion = std::function<std::filesystem::path(Variant, const std::string& title)>;
std::string FolderQuestionTitle(Variant v);

// Detects one variant: its Saved Games folder from `found` (the finder's
// answer), its install folder from the ini cache (DCS_PATH / DCS_OB_PATH),
// else the prefix's registry, else `ask`; a folder found is cached.
SimVariant DetectVariant(Variant v, const std::vector<simfinder::Installation>& found,
                         const std::filesystem::path& ini, CLog& log, const FolderQuestion& ask);
// The cached install folder ("none" when unknown).
std::string CachedInstallDir(const std::filesystem::path& ini, Variant v, CLog& log);
// "Reset": forgets both cached folders.
bool ForgetInstallDirs(const std::filesystem::path& ini, std::string& error);

// ---- the export hook ----------------------------------------------------------

// The Scripts folder and export.lua of a variant's Saved Games folder, as the
// disk spells them; a name that does not exist yet comes as "Scripts" /
// "Export.lua".
std::filesystem::path ScriptsDir(const std::filesystem::path& user_dir);
std::filesystem::path ExportLua(const std::filesystem::path& user_dir);

enum class ExportStatus { NotInstalled = 0, Installed = 1, Corrupted = 2 };
struct ExportScan {
  ExportStatus status = ExportStatus::NotInstalled;
  bool hook = false;   // a line begins with the hook line
  int mentions = 0;    // lines that name the script
};
ExportScan ScanExport(const std::filesystem::path& export_lua);
// "Installed", "Corrupted !  Click Install", "Not Installed".
const char* StatusText(ExportStatus s);

struct InstallResult {
  bool ok = false;
  std::string caption;  // the message box to show
  std::string text;
  std::string note;  // what the user should know although it worked; empty when nothing
};
// Installs the hook into the variant's export.lua (a backup of the previous
// file beside it as "<name>.CVbackup", every line naming the script dropped,
// the hook appended, written under a temporary name and renamed) and copies
// `script` beside it as Quillmark_CV_DCSW.luac and `profiles` as
// Quillmark_CV_DCSW_profiles.lua (each under a temporary name, renamed).
// Refused whole, with nothing written, when export.lua or its folder cannot
// be written or is too big, or the script is missing. A missing `profiles`
// is no refusal: the rest is installed and the text says what it means.
InstallResult InstallHook(const std::filesystem::path& user_dir, const std::filesystem::path& script,
                          const std::filesystem::path& profiles, CLog& log);
// The profiles file installed beside the script (found whatever its case);
// empty when there is none.
std::filesystem::path InstalledProfiles(const std::filesystem::path& user_dir);
// The line that says the profiles file `path` is missing and what that means.
std::string MissingProfilesText(const std::filesystem::path& path);

// ---- writing simulator files ---------------------------------------------------

// Replaces `path` with `text`: the first time, the simulator's original is
// kept beside it as "<name>.CVbackup"; then the text is written under a
// temporary name, flushed and renamed over the file, so a crash leaves the
// old or the new file whole. False with `error` when anything fails (the
// file is then as it was).
bool RewriteSimFile(const std::filesystem::path& path, std::string_view text, bool keep_original, std::string& error);
// Copies `from` to `to` the same way (no backup).
bool CopyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);

// ---- auto-diagnostic -----------------------------------------------------------

enum class Colour { Black, Red, Orange, Green, Blue };
// RGB of a colour, 0xRRGGBB: red 255,0,0; orange 255,127,0; green 0,192,0; blue 0,0,255.
std::uint32_t Rgb(Colour c);

struct CheckResult {
  std::string heading;
  std::string text;
  Colour colour = Colour::Black;
};

struct DiagnosticInputs {
  std::optional<Variant> selected;  // the variant chosen in the main window
  SimVariant release, openbeta;
  std::filesystem::path suite_dir;  // the suite's folder: Cirrovox.ini, Log/Cirrovox.log
  std::filesystem::path script_source;  // unused by the checks; for the caller
  std::vector<std::filesystem::path> user_plugin_dirs;  // the voice client's plugins folders, this user's
  std::vector<std::filesystem::path> all_plugin_dirs;   // ... for every user
  int voice_clients = 0;           // voice-client processes running
  std::filesystem::path log_file;  // the control panel's own log, named in the last line
};

// The plugin file names looked for, in order.
inline constexpr const char* kPluginFiles[] = {"libcvplugin.so"};

// The six checks in their order (version, export hook, simulator log, plugin
// file, plugin log, inputs), then the fixed voice-client line and the log
// line; every result is logged under its check's name.
std::vector<CheckResult> RunDiagnostic(const DiagnosticInputs& in, CLog& log);

// Running processes whose program is named `name` (its executable's file
// name or its first argument's), read from `proc` (/proc).
int CountProcesses(std::string_view name, const std::filesystem::path& proc = "/proc");

}  // namespace cv::control
