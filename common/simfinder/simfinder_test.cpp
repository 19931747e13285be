/*
 * Tests the simulator-installation finder against fake home folders built in a temporary
 * directory. Each `FinderCase` lays out Wine prefixes, Steam library lists, Lutris configs and
 * registry files under the home folder, and may set environment variables. `FindInstallations`
 * then runs on that home, and its results are compared in order with the expected entries, whose
 * paths are given relative to home. Two table tests check the helpers directly:
 * `ReadRegistryValue` against one hand-written registry file, and `WindowsToLinux` against a bare
 * prefix.
 */
#include "common/simfinder/simfinder.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_support.h"

namespace cv::simfinder {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

// A Wine registry file holding `body` below its header.
std::string WineReg(const std::string& body) {
  // The source's doubled backslashes put `\\` into the file, which is how Wine's text format
  // escapes a single backslash in key names and values.
  return "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n#arch=win64\n\n" + body;
}
// Builds one key section that holds a "Path" value. `escaped_path` must already be in the file's
// escaping: the literal "C:\\\\DCS World" writes `C:\\DCS World`, which the reader turns back into
// `C:\DCS World`.
std::string DcsKey(const std::string& variant_key, const std::string& escaped_path) {
  return "[Software\\\\Eagle Dynamics\\\\" + variant_key + "] 1700000000\n#time=1d9\n\"Path\"=\"" + escaped_path + "\"\n\n";
}

// A prefix with a user profile, the variants' Saved Games folders and a registry file.
void MakePrefix(const fs::path& prefix, const std::string& user, const std::vector<std::string>& variants,
                const std::string& reg_body) {
  // Gives the folder the drive_c/windows layout that a Wine prefix has, even when no registry body
  // or user folder is wanted.
  fs::create_directories(prefix / "drive_c/windows");
  // Makes one Saved Games subfolder per variant. With an empty list no user folder is made at all,
  // as in NothingInstalled.
  for (const std::string& v : variants) fs::create_directories(prefix / "drive_c/users" / user / "Saved Games" / v);
  fs::create_directories(prefix / "dosdevices");
  // A relative link, so drive C: follows the prefix wherever it lies. BothVariantsInOnePrefix
  // replaces this link to send C: elsewhere.
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
  WriteFile(prefix / "user.reg", WineReg(reg_body));
}

// One expected result. Its paths are relative to home, so the table does not depend on where the
// temporary directory is.
struct Found {
  Variant variant;
  std::string prefix;   // relative to the home folder
  std::string install;  // relative to the home folder; "" unknown
  // Relative to the home folder, like `prefix`.
  std::string user_dir;
};

// `make` fills the empty home folder and may add variables to `env` before the search runs. `want`
// lists the results in the order the finder must return them.
struct FinderCase {
  const char* name;
  std::function<void(const fs::path& home, Environment& env)> make;
  std::vector<Found> want;
};

// gtest calls this overload to print a parameter, so a failure shows the case name instead of a
// byte dump of the struct.
void PrintTo(const FinderCase& c, std::ostream* os) { *os << c.name; }

class FinderTest : public ::testing::TestWithParam<FinderCase> {};

TEST_P(FinderTest, FindsWhatIsInstalled) {
  TempDir tmp("simfinder");
  const fs::path home = tmp.Path() / "home";
  fs::create_directories(home);
  Environment env;
  // The case builds its files before the search, and the search sees only this home and this
  // environment.
  GetParam().make(home, env);
  const auto found = FindInstallations(home, env);
  // ASSERT stops the test here, so the loop below never indexes past `want`.
  ASSERT_EQ(found.size(), GetParam().want.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& w = GetParam().want[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].variant, w.variant);
    // fs::relative resolves links through weakly_canonical before taking the difference.
    EXPECT_EQ(fs::relative(found[i].prefix, home), fs::path(w.prefix));
    // An empty expected install means the finder must report no install folder, not merely some
    // folder.
    if (w.install.empty()) EXPECT_TRUE(found[i].install_dir.empty()) << found[i].install_dir;
    else EXPECT_TRUE(fs::equivalent(found[i].install_dir, home / w.install)) << found[i].install_dir;
    EXPECT_EQ(fs::relative(found[i].user_dir, home), fs::path(w.user_dir));
  }
}

const FinderCase kFinderCases[] = {
    {"NothingInstalled",
     [](const fs::path& home, Environment&) {
       // A prefix without the simulator's Saved Games folder, a Steam
       // library without its Proton prefix.
       MakePrefix(home / ".wine", "me", {}, "");
       // A Steam folder with no compatdata prefix must not count as an installation.
       fs::create_directories(home / ".steam/steam/steamapps/common");
     },
     {}},
    {"ProtonPrefixInSecondSteamLibrary",
     [](const fs::path& home, Environment&) {
       // A second library outside the Steam folder. It is known only from the library list below.
       const fs::path lib = home / "disk2/SteamLibrary";
       // Library "0" lists another app id. Library "1" lists 223750, whose compatdata holds the
       // prefix, so the finder has to read the list rather than look only in the default library.
       WriteFile(home / ".local/share/Steam/steamapps/libraryfolders.vdf",
                 "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (home / ".local/share/Steam").string() +
                     "\"\n\t\t\"apps\" { \"228980\" \"1\" }\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + lib.string() +
                     "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"223750\"\t\t\"1\"\n\t\t}\n\t}\n}\n");
       // The registry body is empty, so the install folder can only come from the library's
       // steamapps/common.
       MakePrefix(lib / "steamapps/compatdata/223750/pfx", "steamuser", {"DCS"}, "");
       fs::create_directories(lib / "steamapps/common/DCSWorld/Mods/aircraft");
     },
     {{Variant::Release, "disk2/SteamLibrary/steamapps/compatdata/223750/pfx", "disk2/SteamLibrary/steamapps/common/DCSWorld",
       "disk2/SteamLibrary/steamapps/compatdata/223750/pfx/drive_c/users/steamuser/Saved Games/DCS"}}},
    {"PlainWinePrefixWithRegistryPaths",
     [](const fs::path& home, Environment&) {
       // Windows spells the folders in any case; the disk holds another.
       MakePrefix(home / ".wine", "me", {"DCS"},
                  DcsKey("DCS World", "C:\\\\Program Files\\\\Eagle Dynamics\\\\DCS World") +
                      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\Shell Folders] 1700000000\n"
                      "\"{4C5C32FF-BB9D-43B0-B5B4-2D72E54EAAA4}\"=\"C:\\\\users\\\\me\\\\Saved Games\"\n");
       // The registry says "Program Files" while the disk holds "program files", so the match must
       // ignore case. The Shell Folders value gives the Windows path of Saved Games.
       fs::create_directories(home / ".wine/drive_c/program files/Eagle Dynamics/DCS World");
     },
     {{Variant::Release, ".wine", ".wine/drive_c/program files/Eagle Dynamics/DCS World", ".wine/drive_c/users/me/Saved Games/DCS"}}},
    {"BothVariantsInOnePrefix",
     [](const fs::path& home, Environment& env) {
       // WINEPREFIX names a prefix of its own; the OpenBeta sits on drive D:.
       fs::create_directories(home / "games/D/DCS World OpenBeta");
       // Drive C: of this prefix is a plain folder, reached only through the link made below.
       fs::create_directories(home / "games/C/DCS World");
       MakePrefix(home / "pfx", "me", {"DCS", "dcs.OpenBeta"},
                  DcsKey("DCS World", "C:\\\\DCS World") + DcsKey("DCS World OpenBeta", "D:\\\\DCS World OpenBeta"));
       // Swaps the relative c: link from MakePrefix for one to games/C. The registry's `C:\DCS
       // World` then resolves outside drive_c.
       fs::remove(home / "pfx/dosdevices/c:");
       fs::create_directory_symlink(home / "games/C", home / "pfx/dosdevices/c:");
       fs::create_directory_symlink(home / "games/D", home / "pfx/dosdevices/d:");
       fs::create_directories(home / "pfx/drive_c/users/me/Saved Games/DCS");
       // The prefix lies outside the usual places, so only this variable leads the finder to it.
       env["WINEPREFIX"] = (home / "pfx").string();
     },
     {{Variant::Release, "pfx", "games/C/DCS World", "pfx/drive_c/users/me/Saved Games/DCS"},
      {Variant::OpenBeta, "pfx", "games/D/DCS World OpenBeta", "pfx/drive_c/users/me/Saved Games/dcs.OpenBeta"}}},
    {"EscapedRegistryPathInLutrisPrefix",
     [](const fs::path& home, Environment&) {
       // Wine writes what is not ASCII as \x escapes: "Simulateur é \"DCS\"".
       fs::create_directories(home / "Games/dcs-world/drive_c/Jeux/Simulateur \xC3\xA9 \"DCS\"");
       // The Saved Games folder is spelled "DCS.openbeta" here, in another case from the
       // "dcs.OpenBeta" of the previous case, and it is still reported as OpenBeta.
       MakePrefix(home / "Games/dcs-world", "me", {"DCS.openbeta"},
                  DcsKey("DCS World OpenBeta", "C:\\\\Jeux\\\\Simulateur \\x00e9 \\\"DCS\\\""));
       // The Lutris config gives the prefix with a `~`, and the case expects it under the home
       // folder.
       WriteFile(home / ".config/lutris/games/dcs-world-1.yml",
                 "game:\n  exe: drive_c/Jeux/DCS_updater.exe\n  prefix: ~/Games/dcs-world\nwine:\n  version: lutris\n");
     },
     {{Variant::OpenBeta, "Games/dcs-world", "Games/dcs-world/drive_c/Jeux/Simulateur \xC3\xA9 \"DCS\"",
       "Games/dcs-world/drive_c/users/me/Saved Games/DCS.openbeta"}}},
    {"BrokenFilesArePassedOver",
     [](const fs::path& home, Environment& env) {
       // A library list cut short, a registry value with a bad escape, and a
       // registry in UTF-16 as regedit exports it: the prefixes are still found.
       WriteFile(home / ".steam/steam/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"/nowhere");
       // The folder exists, yet the value naming it ends in a bad escape, so the expected install
       // is empty.
       fs::create_directories(home / "bad/drive_c/bad");
       MakePrefix(home / "bad", "me", {"DCS"}, DcsKey("DCS World", "C:\\\\bad\\x"));
       env["WINEPREFIX"] = (home / "bad").string();
       // An empty registry at first; user.reg is overwritten below with the UTF-16 export.
       MakePrefix(home / ".wine", "me", {"DCS.openbeta"}, "");
       // The UTF-16 little-endian byte-order mark.
       std::string utf16 = "\xFF\xFE";
       // Each ASCII byte followed by a zero byte is its UTF-16LE code unit. The export format uses
       // full HKEY_ names and single backslashes in key names.
       for (char c : std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Eagle Dynamics\\DCS World OpenBeta]\r\n\"Path\"=\"C:\\\\OB\"\r\n")) {
         utf16.push_back(c);
         utf16.push_back('\0');
       }
       // The target of the "Path" value in the UTF-16 file, so the expected OpenBeta install
       // exists.
       fs::create_directories(home / ".wine/drive_c/OB");
       WriteFile(home / ".wine/user.reg", utf16);
     },
     {{Variant::Release, "bad", "", "bad/drive_c/users/me/Saved Games/DCS"},
      {Variant::OpenBeta, ".wine", ".wine/drive_c/OB", ".wine/drive_c/users/me/Saved Games/DCS.openbeta"}}},
};

// The name lambda names each instance after its case, e.g.
// Prefixes/FinderTest.FindsWhatIsInstalled/NothingInstalled.
INSTANTIATE_TEST_SUITE_P(Prefixes, FinderTest, ::testing::ValuesIn(kFinderCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RegistryValue, ReadsStringsOnlyAndRefusesBadEscapes) {
  TempDir tmp("reg");
  const fs::path reg = tmp.Path() / "user.reg";
  // Covers, in order: a plain string, a typed str(2) string, a dword, octal escapes, an embedded
  // NUL escape, an unterminated string, the default value "@", and a same-named value under a
  // second key.
  WriteFile(reg, WineReg("[Software\\\\Test] 1\n"
                         "\"Plain\"=\"a\\\\b\"\n"
                         "\"Expand\"=str(2):\"%USERPROFILE%\\\\x\"\n"
                         "\"Number\"=dword:00000001\n"
                         "\"Octal\"=\"\\101\\102\"\n"
                         "\"Nul\"=\"a\\x0000b\"\n"
                         "\"Open\"=\"no end\n"
                         "@=\"default\"\n"
                         "[Software\\\\Other] 1\n\"Plain\"=\"other\"\n"));
  struct Case {
    const char* key;
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {"software\\test", "PLAIN", "a\\b"},  // names ignore case
      {"Software\\Test", "Expand", "%USERPROFILE%\\x"},
      {"Software\\Test", "Number", std::nullopt},
      {"Software\\Test", "Octal", "AB"},
      {"Software\\Test", "Nul", std::nullopt},  // a NUL would cut the path short
      {"Software\\Test", "Open", std::nullopt},
      {"Software\\Test", "@", "default"},
      {"Software\\Test", "Missing", std::nullopt},
      {"Software\\Missing", "Plain", std::nullopt},
      {"Software\\Other", "Plain", "other"},
  };
  // The first case shows that both key and value names are matched ignoring case.
  for (const Case& c : cases) EXPECT_EQ(ReadRegistryValue(reg, c.key, c.value), c.want) << c.key << " " << c.value;
  // A missing file reads as no value rather than as an error.
  EXPECT_EQ(ReadRegistryValue(tmp.Path() / "absent.reg", "Software\\Test", "Plain"), std::nullopt);
}

TEST(WindowsPaths, DrivesAndCase) {
  TempDir tmp("winpath");
  // A bare folder with drive_c and no dosdevices links.
  const fs::path pfx = tmp.Path();
  fs::create_directories(pfx / "drive_c/Program Files/Eagle Dynamics");
  struct Case {
    const char* windows;
    fs::path want;
  } cases[] = {
      {"c:\\PROGRAM FILES\\eagle dynamics\\New", pfx / "drive_c/Program Files/Eagle Dynamics/New"},
      {"C:/Program Files/./x/../Eagle Dynamics", pfx / "drive_c/Program Files/Eagle Dynamics"},
      {"Z:\\tmp", "/tmp"},
      {"E:\\games", {}},  // no such drive
      {"\\\\server\\share", {}},
      {"relative\\path", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsToLinux(pfx, c.windows), c.want) << c.windows;
}

}  // namespace
}  // namespace cv::simfinder
