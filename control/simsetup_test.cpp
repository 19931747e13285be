/*
 * Tests the simulator-side setup: installing the export hook into the simulator's Export.lua along
 * with the suite's script and aircraft profiles, rewriting simulator files with a one-time backup,
 * finding each simulator variant's install folder, the eight-check auto-diagnostic, and counting
 * voice-client processes. Each test builds its own folder tree under a TempDir with WriteFile,
 * calls the code under test, and checks both the returned values and what is left on disk. The
 * hook tests install twice, so a repeated install is shown to change nothing. The diagnostic cases
 * start from a healthy tree that each case's lambda breaks in one place.
 */
#include "control/simsetup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/ini/ini.h"
#include "tests/support/test_support.h"

namespace cv::control {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Held as a std::string so the cases below can build file texts with operator+.
const std::string kHook = kHookLine;

// Counts overlapping occurrences, because each search restarts one character after the last match.
// For example, Count("aaa", "aa") is 2. The tests use it to prove that the hook line appears
// exactly once.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sorted because directory_iterator gives no order, so the listing can be compared with an
// expected vector.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each case lays out a Scripts folder, checks how ExportLua and ScanExport see it before
// installing, then installs twice and checks the resulting Export.lua, its backup and the folder
// listing.
TEST(ExportHook, EdgeCases) {
  // A case's file is written only when `file` is non-empty; otherwise the install must create
  // Export.lua itself.
  struct Case {
    const char* name;
    const char* scripts;   // the Scripts folder's name on disk
    const char* file;      // export.lua's name on disk; "" none
    std::string before;    // its text
    ExportStatus status;   // before installing
    std::string kept;      // a line that must stay
    bool profiles = true;  // the suite has its aircraft profiles to install
    const char* old_profiles = "";  // profiles already in the Scripts folder under this name; "" none
  } cases[] = {
      {"missing", "Scripts", "", "", ExportStatus::NotInstalled, ""},
      {"no profiles to install", "Scripts", "Export.lua", "local a\n", ExportStatus::NotInstalled, "local a", false},
      {"profiles replaced", "Scripts", "Export.lua", kHook + "\n", ExportStatus::Installed, "", true,
       "Quillmark_CV_DCSW_profiles.lua"},
      {"empty", "Scripts", "Export.lua", "", ExportStatus::NotInstalled, ""},
      {"other exports", "Scripts", "Export.lua", "local tacview = 1\ndofile(lfs.writedir()..[[Scripts\\Other.lua]])\n",
       ExportStatus::NotInstalled, "dofile(lfs.writedir()..[[Scripts\\Other.lua]])"},
      {"installed", "Scripts", "Export.lua", "-- mine\n" + kHook + "\n", ExportStatus::Installed, "-- mine"},
      {"installed CRLF", "Scripts", "Export.lua", "-- mine\r\n" + kHook + "\r\n", ExportStatus::Installed, "-- mine\r"},
      {"twice", "Scripts", "Export.lua", kHook + "\nlocal x = 1\n" + kHook + "\n", ExportStatus::Corrupted, "local x = 1"},
      {"comment without hook", "Scripts", "Export.lua", "-- Quillmark_CV_DCSW.lua was here\nlocal y\n",
       ExportStatus::NotInstalled, "local y"},
      {"comment with hook", "Scripts", "Export.lua", "-- Quillmark_CV_DCSW.lua was here\n" + kHook + "\n",
       ExportStatus::Corrupted, ""},
      {"other case", "scripts", "export.LUA", "local z\n", ExportStatus::NotInstalled, "local z", true,
       "quillmark_cv_dcsw_profiles.LUA"},
  };
  // Each case gets a fresh TempDir, so no file from one case is seen by the next.
  for (const Case& c : cases) {
    // Tags any failure inside the loop with the case's name.
    SCOPED_TRACE(c.name);
    TempDir tmp("ctl-hook");
    // The simulator user folder is tmp/DCS. Its scripts folder takes the case's spelling, which is
    // "scripts" in the lower-case case.
    const fs::path user = tmp.Path() / "DCS", scripts = user / c.scripts;
    fs::create_directories(scripts);
    // The suite's export script is the source that InstallHook copies into the Scripts folder
    // under kScriptName.
    WriteFile(tmp.Path() / "export.lua", "-- the suite's export script\n");
    const fs::path profiles = tmp.Path() / kProfilesName;
    if (c.profiles) WriteFile(profiles, "return { [\"F-16C_50\"] = {} }\n");
    if (*c.old_profiles) WriteFile(scripts / c.old_profiles, "return {}\n");
    // An empty `file` name means no Export.lua exists before the install.
    const bool existed = *c.file;
    if (existed) WriteFile(scripts / c.file, c.before);
    const fs::path export_lua = ExportLua(user);
    // ExportLua returns the file already there, whatever its case ("export.LUA" in the last case),
    // and falls back to Scripts/Export.lua when there is none.
    EXPECT_EQ(export_lua, existed ? scripts / c.file : scripts / "Export.lua");
    EXPECT_EQ(ScanExport(export_lua).status, c.status);

    CLog log;
    // The second pass proves the install is idempotent: every check below must hold after both
    // passes.
    for (int pass = 0; pass < 2; ++pass) {  // a second install changes nothing more
      const InstallResult r = InstallHook(user, tmp.Path() / "export.lua", profiles, log);
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(r.text, "Export for Cirrovox is installed");
      // Without profiles to install, the install still succeeds but carries a note naming the
      // missing profiles file.
      EXPECT_EQ(r.note, c.profiles ? "" : MissingProfilesText(profiles));
      const std::string after = ReadFile(export_lua);
      EXPECT_EQ(Count(after, kHook), 1);
      // kScriptMention must remain only in the hook line. In the "comment with hook" case, the
      // earlier comment naming the script has to be removed.
      EXPECT_EQ(Count(after, kScriptMention), 1) << "every other line naming the script goes";
      // The hook always ends up as the file's last line, followed by one blank line, even when the
      // original used CRLF.
      EXPECT_TRUE(after.ends_with("\n" + kHook + "\n\n"));
      // Matching `kept` plus "\n" checks that the line survives whole. For the CRLF case, kept is
      // "-- mine\r", so the "\r\n" ending is kept too.
      if (!c.kept.empty()) { EXPECT_EQ(Count(after, c.kept + "\n"), 1); }
      EXPECT_EQ(ScanExport(export_lua).status, ExportStatus::Installed);
      // The backup holds the file as it was before the first install; for a missing file there is
      // nothing to back up.
      if (pass == 0 && existed) { EXPECT_EQ(ReadFile(export_lua.string() + ".CVbackup"), c.before) << "backup of the previous file"; }
    }
    // One export.lua, the script under the name the hook loads, no temporary left.
    const std::string name = existed ? c.file : "Export.lua";
    // The profiles beside it, replacing the old ones whatever their case.
    const std::string profiles_name = *c.old_profiles ? c.old_profiles : kProfilesName;
    // The folder must hold exactly the export file, its one backup and the suite's script, plus
    // the profiles when the case has them. A leftover temporary file would make this listing fail.
    std::vector<std::string> want{name, name + ".CVbackup", kScriptName};
    if (c.profiles) want.push_back(profiles_name);
    std::sort(want.begin(), want.end());
    // Compared sorted, as Names returns.
    EXPECT_EQ(Names(scripts), want);
    EXPECT_EQ(ReadFile(scripts / kScriptName), "-- the suite's export script\n");
    if (c.profiles) { EXPECT_EQ(ReadFile(scripts / profiles_name), ReadFile(profiles)); }
    // InstalledProfiles reports nothing exactly when the case had no profiles to install.
    EXPECT_EQ(InstalledProfiles(user).empty(), !c.profiles);
  }
}

// Checks that a failing install writes nothing and returns the warning box text.
TEST(ExportHook, RefusedWholeWhenItCannotBeDone) {
  TempDir tmp("ctl-hook-bad");
  const fs::path user = tmp.Path() / "DCS", scripts = user / "Scripts";
  WriteFile(tmp.Path() / "script.lua", "--\n");
  WriteFile(tmp.Path() / kProfilesName, "return {}\n");
  CLog log;
  // A file bigger than any script, a missing export script: the warning, nothing written.
  WriteFile(scripts / "Export.lua", "");
  // One byte over kMaxSimFileBytes makes the existing Export.lua too big to read, so the install
  // must refuse.
  fs::resize_file(scripts / "Export.lua", kMaxSimFileBytes + 1);
  InstallResult r = InstallHook(user, tmp.Path() / "script.lua", tmp.Path() / kProfilesName, log);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.caption, "Install export");
  EXPECT_TRUE(r.text.starts_with("Can not install export for Cirrovox !\n\nCheck directory for : " + scripts.string() +
                                 "\n\nCheck EnableExportScript = true in Config.lua file"))
      << r.text;
  // The oversized file is left untouched, size included.
  EXPECT_EQ(fs::file_size(scripts / "Export.lua"), kMaxSimFileBytes + 1);
  // The size is reset to zero so that the next failure comes only from the absent export script.
  fs::resize_file(scripts / "Export.lua", 0);
  EXPECT_FALSE(InstallHook(user, tmp.Path() / "absent.lua", tmp.Path() / kProfilesName, log).ok);
  // After the refused installs, the only file in Scripts is the Export.lua written by the test.
  EXPECT_EQ(Names(scripts), std::vector<std::string>{"Export.lua"}) << "nothing half-written";
  // A user folder that does not exist is refused as well.
  EXPECT_FALSE(InstallHook(tmp.Path() / "absent", tmp.Path() / "script.lua", tmp.Path() / kProfilesName, log).ok);

  // Root ignores the read-only mode set below, so the write would succeed and the test would not
  // hold.
  if (::geteuid() == 0) return;  // root writes read-only files
  WriteFile(scripts / "Export.lua", "local mine\n");
  // Export.lua is made owner-read-only, so replacing it fails and both its content and the folder
  // listing must stay as they were.
  fs::permissions(scripts / "Export.lua", fs::perms::owner_read);
  EXPECT_FALSE(InstallHook(user, tmp.Path() / "script.lua", tmp.Path() / kProfilesName, log).ok);
  EXPECT_EQ(ReadFile(scripts / "Export.lua"), "local mine\n");
  EXPECT_EQ(Names(scripts), std::vector<std::string>{"Export.lua"});
}

// A simulator file rewritten keeps the simulator's original beside it (the
// first time only: later backups would hold our own text) and is replaced
// in one step.
TEST(SimFiles, RewriteKeepsTheOriginalAndReplacesInOneStep) {
  // The file is named like a simulator radio file; the test checks replacement by inode, mode and
  // backup.
  TempDir tmp("ctl-rewrite");
  const fs::path file = tmp.Path() / "M2KC_VHF_Radio.lua";
  WriteFile(file, "original\n");
  // Mode 0640, checked after the rewrite to show the new file takes the old file's permissions.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The inode before the rewrite. A different inode afterwards shows the file was replaced by a
  // rename rather than truncated in place.
  const ino_t inode_before = [&] { struct stat st {}; ::stat(file.c_str(), &st); return st.st_ino; }();
  std::string error;
  ASSERT_TRUE(RewriteSimFile(file, "first\n", true, error)) << error;
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_NE(st.st_ino, inode_before) << "a new file renamed into place, not the old one truncated";
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  // A second rewrite must not refresh the backup: it still holds "original\n", not "first\n".
  ASSERT_TRUE(RewriteSimFile(file, "second\n", true, error)) << error;
  EXPECT_EQ(ReadFile(file), "second\n");
  EXPECT_EQ(ReadFile(file.string() + ".CVbackup"), "original\n");
  // Only the file and its single backup remain, with no temporary file beside them.
  EXPECT_EQ(Names(tmp.Path()), (std::vector<std::string>{"M2KC_VHF_Radio.lua", "M2KC_VHF_Radio.lua.CVbackup"}));

  // Rewriting a file that does not exist fails and does not create it.
  EXPECT_FALSE(RewriteSimFile(tmp.Path() / "absent.lua", "x", true, error));
  EXPECT_FALSE(fs::exists(tmp.Path() / "absent.lua"));
}

// ---- detection ------------------------------------------------------------------

TEST(Detection, CacheFirstThenRegistryThenTheUser) {
  // The test runs detection three ways: with nothing cached, then with a cached folder, and then
  // after the cache is cleared with a user who gives no usable folder.
  TempDir tmp("ctl-detect");
  const fs::path ini = tmp.Path() / "Cirrovox.ini";
  const fs::path cached = tmp.Path() / "cached", registry = tmp.Path() / "registry", chosen = tmp.Path() / "chosen";
  for (const auto& d : {cached, registry, chosen}) fs::create_directories(d);
  // The release comes with an install folder from the registry. OpenBeta has an empty install
  // folder, so the user must be asked for it.
  std::vector<simfinder::Installation> found{{Variant::Release, tmp.Path(), registry, tmp.Path(), tmp.Path() / "DCS"},
                                             {Variant::OpenBeta, tmp.Path(), {}, tmp.Path(), tmp.Path() / "DCS.openbeta"}};
  std::vector<std::string> asked;
  // The lambda records each question's title. It answers `chosen` for OpenBeta and an empty path
  // for anything else, so an unexpected question for the release would show up in `asked`.
  FolderQuestion ask = [&](Variant v, const std::string& title) {
    asked.push_back(title);
    return v == Variant::OpenBeta ? chosen : fs::path();
  };
  CLog log;
  // Nothing cached: the registry's folder for the release, the user's answer for OpenBeta; both cached.
  SimVariant rel = DetectVariant(Variant::Release, found, ini, log, ask);
  SimVariant ob = DetectVariant(Variant::OpenBeta, found, ini, log, ask);
  EXPECT_TRUE(rel.installed);
  EXPECT_EQ(rel.install_dir, registry);
  EXPECT_TRUE(ob.installed);
  EXPECT_EQ(ob.install_dir, chosen);
  // Exactly one question was asked, which proves the release was never asked about.
  EXPECT_EQ(asked, std::vector<std::string>{FolderQuestionTitle(Variant::OpenBeta)});
  // The cache lives in the ini's SYSTEM section: DCS_PATH for the release and DCS_OB_PATH for
  // OpenBeta.
  EXPECT_EQ(ini::ReadString(ini, "SYSTEM", "DCS_PATH", ""), registry.string());
  EXPECT_EQ(ini::ReadString(ini, "SYSTEM", "DCS_OB_PATH", ""), chosen.string());

  // The cache comes first.
  ASSERT_TRUE(ini::WriteString(ini, "SYSTEM", "DCS_PATH", cached.string()));
  // A cached folder wins over the registry's folder.
  EXPECT_EQ(DetectVariant(Variant::Release, found, ini, log, ask).install_dir, cached);
  EXPECT_EQ(CachedInstallDir(ini, Variant::Release, log), cached.string());

  // Reset forgets both; a user who gives no folder leaves the variant undetected.
  std::string error;
  // ForgetInstallDirs clears both cached entries. CachedInstallDir then reports "none".
  ASSERT_TRUE(ForgetInstallDirs(ini, error)) << error;
  EXPECT_EQ(CachedInstallDir(ini, Variant::OpenBeta, log), "none");
  // The answer names a folder that does not exist, so the variant is not installed. Its user_dir
  // still comes from the found installation.
  SimVariant none = DetectVariant(Variant::OpenBeta, found, ini, log, [](Variant, const std::string&) { return fs::path("/nonexistent"); });
  EXPECT_FALSE(none.installed);
  EXPECT_EQ(none.user_dir, tmp.Path() / "DCS.openbeta");
  // With no installation found at all, no Saved Games folder is known and the release counts as
  // not installed.
  EXPECT_FALSE(DetectVariant(Variant::Release, {}, ini, log, ask).installed) << "no Saved Games folder: not installed";
}

// ---- auto-diagnostic ------------------------------------------------------------

struct DiagCase {
  // The name becomes the test name through the INSTANTIATE_TEST_SUITE_P lambda and PrintTo.
  const char* name;
  std::size_t check;  // index of the check
  // Breaks the healthy tree or the inputs in one way, before the diagnostic runs.
  std::function<void(const fs::path& root, DiagnosticInputs& in)> make;
  std::string text;  // expected text; "{root}" stands for the temporary folder
  Colour colour;
};

// A healthy installation: every check green.
DiagnosticInputs Healthy(const fs::path& root) {
  DiagnosticInputs in;
  in.selected = Variant::Release;
  in.release = {true, root / "DCS", root / "DCS World"};
  in.suite_dir = root / "Cirrovox";
  WriteFile(root / "DCS/Scripts/Export.lua", kHook + "\n");
  WriteFile(root / "DCS/Scripts" / kScriptName, "--\n");
  WriteFile(root / "DCS/Scripts" / kProfilesName, "return {}\n");
  WriteFile(root / "DCS/Logs/dcs.log", "INFO EDCORE: started\n");
  WriteFile(root / "ts/plugins/libcvplugin.so", "");
  WriteFile(root / "all/plugins/libcvplugin.so", "");
  in.user_plugin_dirs = {root / "ts/plugins"};
  in.all_plugin_dirs = {root / "all/plugins"};
  WriteFile(root / "Cirrovox/Log/Cirrovox.log", "CPlugin::Init started\n");
  WriteFile(root / "Cirrovox/Cirrovox.ini", "[! Default !]\nINPUT_RADIO1=000k084\n");
  return in;
}

// Makes gtest print only the case name for a failing parameter, since the std::function member has
// no readable form.
void PrintTo(const DiagCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticTest : public ::testing::TestWithParam<DiagCase> {};

// Runs the whole diagnostic on the broken tree and checks just the result at the case's index.
TEST_P(DiagnosticTest, ResultAndColour) {
  TempDir tmp("ctl-diag");
  DiagnosticInputs in = Healthy(tmp.Path());
  GetParam().make(tmp.Path(), in);
  CLog log;
  const auto results = RunDiagnostic(in, log);
  // The diagnostic always gives eight results, so any case's `check` index is in range.
  ASSERT_EQ(results.size(), 8u);
  std::string want = GetParam().text;
  // Replaces each "{root}" (6 characters) with the temporary folder's path, repeating until none
  // is left.
  for (std::size_t at; (at = want.find("{root}")) != std::string::npos;) want.replace(at, 6, tmp.Path().string());
  EXPECT_EQ(results[GetParam().check].text, want);
  EXPECT_EQ(results[GetParam().check].colour, GetParam().colour);
}

// Each check index has one case per outcome the test covers, from green through orange and red to
// black.
const DiagCase kDiagCases[] = {
    {"VersionReleaseOnly", 0, [](const fs::path&, DiagnosticInputs&) {}, "[DCS] DCS stable", Colour::Green},
    {"VersionBoth", 0, [](const fs::path& r, DiagnosticInputs& in) { in.openbeta = {true, r / "DCS.openbeta", {}}; },
     "[DCS] DCS stable / DCS openbeta", Colour::Green},
    {"VersionOpenBetaOnly", 0,
     [](const fs::path& r, DiagnosticInputs& in) {
       // Clearing the release and selecting OpenBeta gives an empty release part before the " / ".
       in.release = {};
       in.openbeta = {true, r / "DCS.openbeta", {}};
       in.selected = Variant::OpenBeta;
     },
     "[DCS.openbeta]  / DCS openbeta", Colour::Green},
    {"ExportNotSelected", 1, [](const fs::path&, DiagnosticInputs& in) { in.selected.reset(); }, "No DCS version selected yet.",
     Colour::Black},
    {"ExportPassed", 1, [](const fs::path&, DiagnosticInputs&) {}, "Passed. Cirrovox export script call found.", Colour::Green},
    {"ExportTooMany", 1,
     [](const fs::path& r, DiagnosticInputs&) { WriteFile(r / "DCS/Scripts/Export.lua", kHook + "\n-- Quillmark_CV_DCSW.lua\n"); },
     "Too many Cirrovox export script calls found. Please clean the file : {root}/DCS/Scripts/Export.lua", Colour::Orange},
    {"ExportNoHook", 1, [](const fs::path& r, DiagnosticInputs&) { WriteFile(r / "DCS/Scripts/Export.lua", "local a\n"); },
     "DCS export script not found {root}/DCS/Scripts/Export.lua ! Please, re-install Cirrovox.", Colour::Red},
    {"ExportNoProfiles", 1, [](const fs::path& r, DiagnosticInputs&) { fs::remove(r / "DCS/Scripts" / kProfilesName); },
     "Cirrovox export script call found. No aircraft profiles {root}/DCS/Scripts/Quillmark_CV_DCSW_profiles.lua: the export "
     "script runs without them, radios then come only from the radio panel. Click Install to add them.",
     Colour::Orange},
    {"ExportNoScript", 1, [](const fs::path& r, DiagnosticInputs&) { fs::remove(r / "DCS/Scripts" / kScriptName); },
     "Cirrovox script not found {root}/DCS/Scripts/Quillmark_CV_DCSW.luac! Please re-install Cirrovox", Colour::Red},
    {"SimLogPassed", 2, [](const fs::path&, DiagnosticInputs&) {}, "Passed. No error found.", Colour::Green},
    {"SimLogMissing", 2, [](const fs::path& r, DiagnosticInputs&) { fs::remove(r / "DCS/Logs/dcs.log"); },
     "Can not open DCS.log file ! File doesn't exist. Check DCS path : {root}/DCS/Logs/DCS.log", Colour::Red},
    {"SimLogBusy", 2, [](const fs::path& r, DiagnosticInputs&) {
       // There but not to be read (a folder in its place: unreadable even to root).
       fs::remove(r / "DCS/Logs/dcs.log");
       // A folder takes the log's place, so the log exists but cannot be read, even by root.
       fs::create_directories(r / "DCS/Logs/dcs.log");
     },
     "DCS.log file is busy. DCS is running. Please, Quit DCS, then do a new autodiagnostic.", Colour::Orange},
    {"SimLogExportError", 2,
     [](const fs::path& r, DiagnosticInputs&) {
       // An "ERROR LUA" line naming Export.lua with line number 3 yields the line-3 message that
       // points at the export file.
       WriteFile(r / "DCS/Logs/dcs.log", "INFO start\nINFO more\nERROR LUA: [string \"Export.lua\"]:3: syntax\n");
     },
     "Error at the line 3. Please fix the file {root}/DCS/Scripts/Export.lua or delete it and re-install CV.", Colour::Red},
    {"PluginCurrentUser", 3, [](const fs::path&, DiagnosticInputs&) {}, "Passed. DLL file found in 'Current user' mode.",
     Colour::Green},
    {"PluginAllUsers", 3, [](const fs::path&, DiagnosticInputs& in) { in.user_plugin_dirs.clear(); },
     "Passed. DLL file found in 'All users' mode.", Colour::Green},
    {"PluginMissing", 3,
     [](const fs::path&, DiagnosticInputs& in) {
       // With no plugin folder in either mode, the plugin check is red.
       in.user_plugin_dirs.clear();
       in.all_plugin_dirs.clear();
     },
     "No Cirrovox plugin file found ! Please, re-install Cirrovox.", Colour::Red},
    {"PluginLogPassed", 4, [](const fs::path&, DiagnosticInputs&) {}, "Passed. No error found.", Colour::Green},
    {"PluginLogClientRunning", 4, [](const fs::path&, DiagnosticInputs& in) { in.voice_clients = 1; },
     "Cirrovox log file in busy. TeamSpeak client is running. Please Quit TeamSpeak Client then do a new autodiagnostic.",
     Colour::Orange},
    {"PluginLogTwoClients", 4, [](const fs::path&, DiagnosticInputs& in) { in.voice_clients = 2; },
     "Too many TeamSpeak clients exit. Terminate them or restart user session.", Colour::Red},
    {"PluginLogMissing", 4, [](const fs::path& r, DiagnosticInputs&) { fs::remove(r / "Cirrovox/Log/Cirrovox.log"); },
     "Can not open Cirrovox log file ! CV plugin is not activated (TS menu options/add-ons). Cirrovox log file : "
     "{root}/Cirrovox/Log/Cirrovox.log",
     Colour::Red},
    {"PluginLogBind", 4,
     [](const fs::path& r, DiagnosticInputs&) { WriteFile(r / "Cirrovox/Log/Cirrovox.log", "! cannot bind UDP 10602\n"); },
     "Severals processes of TeamSpeak Client seem launched or udp/10602 is not allowed by your firewall. Check/disable "
     "firewall and restart your PC",
     Colour::Red},
    {"PluginLogUnreadable", 4,
     [](const fs::path& r, DiagnosticInputs&) {
       // As for the simulator log, a folder in the log's place makes it unreadable.
       fs::remove(r / "Cirrovox/Log/Cirrovox.log");
       fs::create_directories(r / "Cirrovox/Log/Cirrovox.log");
     },
     "Cirrovox log file doesn't exist. Launch TeamSpeak client, then do a new autodiagnostic.", Colour::Orange},
    {"InputsSet", 5, [](const fs::path&, DiagnosticInputs&) {},
     "Default inputs setting seems set. Please, check Cirrovox selector inputs for other A/C if needed.", Colour::Green},
    {"InputsUnset", 5, [](const fs::path& r, DiagnosticInputs&) { fs::remove(r / "Cirrovox/Cirrovox.ini"); },
     "Default inputs setting doesn't seem set. Please, check Cirrovox selector inputs for other A/C if needed.",
     Colour::Orange},
};

// The lambda names each generated test after its case, as in
// Checks/DiagnosticTest.ResultAndColour/ExportNoHook.
INSTANTIATE_TEST_SUITE_P(Checks, DiagnosticTest, ::testing::ValuesIn(kDiagCases), [](const auto& p) {
  return std::string(p.param.name);
});

// Builds a fake /proc tree and counts processes whose executable link or first command-line
// argument ends in the client's name.
TEST(Diagnostic, CountsVoiceClientsByProgramName) {
  TempDir tmp("ctl-proc");
  const fs::path proc = tmp.Path();
  // Two clients (one seen by its executable, one by its first argument), another program, no process.
  fs::create_directories(proc / "100");
  // Process 100 is matched by its exe symlink, which need not point to a real file.
  fs::create_symlink("/opt/teamspeak3-client/ts3client_linux_amd64", proc / "100/exe");
  // The explicit length keeps the embedded NUL separators; the C-string constructor would stop at
  // the first one.
  WriteFile(proc / "200/cmdline", std::string("/opt/ts/ts3client_linux_amd64\0-nosingleinstance\0", 47));
  WriteFile(proc / "300/cmdline", std::string("/usr/bin/bash\0", 14));
  // "self" also names the client, but the expected total of 2 comes from processes 100 and 200
  // only.
  WriteFile(proc / "self/cmdline", std::string("ts3client_linux_amd64\0", 22));
  EXPECT_EQ(CountProcesses("ts3client_linux_amd64", proc), 2);
  // A proc folder that does not exist gives zero processes.
  EXPECT_EQ(CountProcesses("ts3client_linux_amd64", proc / "absent"), 0);
}

}  // namespace
}  // namespace cv::control
