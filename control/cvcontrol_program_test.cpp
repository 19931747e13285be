// cvcontrol itself, run as a process against a made-up Proton installation
// in a temporary home: it finds the simulator, diagnoses and installs the hook.
#include <gtest/gtest.h>

#include "control/simsetup.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace cv::control {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// What a cvcontrol run gave: its exit code and what it wrote to stdout and stderr.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the built binary as a child process with a home in a temporary folder, so the user's own
// Steam and prefixes are never read.
class CvcontrolProgram : public ::testing::Test {
 protected:
  // `install_dir`: the suite's installation, when not the build's own.
  Outcome Cvcontrol(std::vector<std::string> args, const fs::path& install_dir = {}) {
    // The binary's path becomes argv[0], before the test's own arguments.
    args.insert(args.begin(), CVCONTROL_PATH);
    // HOME and the XDG folders point into the temp tree, the suite's user folder into "data", and
    // WINEPREFIX is set empty.
    std::map<std::string, std::string> env{{"HOME", home_.string()},
                                           {"CIRROVOX_USER_DIR", (tmp_.Path() / "data").string()},
                                           {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                                           {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                           {"WINEPREFIX", ""}};
    // Without a folder given, the build's own installation is used.
    if (!install_dir.empty()) env["CIRROVOX_INSTALL_DIR"] = install_dir.string();
    test::ChildProcess child(args, env);
    // A child still running after 20 seconds is reported with code -1.
    const auto code = child.WaitExit(std::chrono::seconds(20));
    return {code.value_or(-1), child.Transcript(), child.Errors()};
  }

  // Steam in ~/.local/share/Steam, the simulator in a second library.
  void MakeProton() {
    const fs::path lib = tmp_.Path() / "games/SteamLibrary";
    WriteFile(home_ / ".local/share/Steam/steamapps/libraryfolders.vdf",
              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (home_ / ".local/share/Steam").string() +
                  "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + lib.string() + "\"\n\t}\n}\n");
    pfx_ = lib / "steamapps/compatdata/223750/pfx";
    WriteFile(pfx_ / "user.reg", "WINE REGISTRY Version 2\n\n#arch=win64\n");
    user_dir_ = pfx_ / "drive_c/users/steamuser/Saved Games/DCS";
    // Export.lua already holds another export, so installing must append to it and keep a backup.
    WriteFile(user_dir_ / "Scripts/Export.lua", "-- my other exports\nlocal tacview = true\n");
    WriteFile(user_dir_ / "Logs/dcs.log", "INFO start\n");
    // An empty aircraft folder: the install folder is found, but with no modules in it.
    fs::create_directories(lib / "steamapps/common/DCSWorld/Mods/aircraft");
  }

  TempDir tmp_{"cvcontrol"};
  fs::path home_ = tmp_.Path() / "home";
  fs::path pfx_, user_dir_;
};

// Before the install the diagnostic exits 1 because the script is missing; after it, the hook is
// appended, the backup kept, and a second install finds nothing to do.
TEST_F(CvcontrolProgram, FindsAProtonInstallationDiagnosesAndInstallsTheHook) {
  MakeProton();
  Outcome before = Cvcontrol({"--diagnose"});
  EXPECT_EQ(before.code, 1) << before.out << before.err;
  EXPECT_NE(before.out.find("[DCS] DCS stable"), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("Cirrovox script not found " + (user_dir_ / "Scripts" / kScriptName).string()), std::string::npos)
      << before.out;
  // The child's stdout is a pipe, so isatty fails and no ANSI codes are printed.
  EXPECT_EQ(before.out.find('\033'), std::string::npos) << "no colour codes when the output is no terminal";

  Outcome install = Cvcontrol({"--install-hook"});
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  const fs::path export_lua = user_dir_ / "Scripts/Export.lua";
  EXPECT_NE(install.out.find("Export for Cirrovox is installed: " + export_lua.string()), std::string::npos) << install.out;
  // The hook goes after the file's content, set off by blank lines, and the original is saved as
  // .CVbackup.
  EXPECT_EQ(ReadFile(export_lua), "-- my other exports\nlocal tacview = true\n\n" + std::string(kHookLine) + "\n\n");
  EXPECT_EQ(ReadFile(export_lua.string() + ".CVbackup"), "-- my other exports\nlocal tacview = true\n");
  EXPECT_NE(ReadFile(user_dir_ / "Scripts" / kScriptName).find("10602"), std::string::npos) << "the suite's export script";
  EXPECT_NE(ReadFile(user_dir_ / "Scripts" / kProfilesName).find("[\"F-16C_50\"]"), std::string::npos)
      << "the aircraft profiles beside it";

  // Naming the variant explicitly gives the same answer as leaving it out.
  Outcome again = Cvcontrol({"--install-hook", "DCS"});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("Export for Cirrovox is already installed"), std::string::npos) << again.out;

  Outcome after = Cvcontrol({"--diagnose"});
  EXPECT_NE(after.out.find("Passed. Cirrovox export script call found."), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("Checking DCS Export execution : \n    Passed. No error found."), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("Results in log file : " + (tmp_.Path() / "data/Cirrovox/Log/CVControlPanel.log").string()),
            std::string::npos)
      << after.out;
  // The install folder found through Steam is cached for next time.
  EXPECT_NE(ReadFile(tmp_.Path() / "data/Cirrovox/Cirrovox.ini").find("DCS_PATH"), std::string::npos);
}

// An installation without the aircraft profiles: the hook and the script go
// in, the user is told the radios come only from the radio panel, and the
// diagnostic says so; once the profiles are there, an install adds them.
TEST_F(CvcontrolProgram, InstallsWithoutProfilesAndSaysWhatThatMeans) {
  // The given install folder has the export script but no profiles file.
  MakeProton();
  const fs::path install = tmp_.Path() / "install";
  WriteFile(install / "Scripts/Quillmark_CV_DCSW.lua", "-- the script\n");
  const std::string missing = MissingProfilesText(install / "Scripts" / kProfilesName);
  Outcome first = Cvcontrol({"--install-hook"}, install);
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  // The missing profiles are not an error: exit code 0, the note on stderr with the "cvcontrol: "
  // prefix.
  EXPECT_NE(first.err.find("cvcontrol: " + missing), std::string::npos) << first.err;
  EXPECT_EQ(ReadFile(user_dir_ / "Scripts" / kScriptName), "-- the script\n");
  EXPECT_FALSE(fs::exists(user_dir_ / "Scripts" / kProfilesName));

  Outcome diagnosed = Cvcontrol({"--diagnose"}, install);
  EXPECT_NE(diagnosed.out.find(MissingProfilesText(user_dir_ / "Scripts" / kProfilesName)), std::string::npos) << diagnosed.out;

  // Without the profiles there is nothing left to install; once the file appears, the next install
  // copies it.
  Outcome again = Cvcontrol({"--install-hook"}, install);
  EXPECT_NE(again.out.find("Export for Cirrovox is already installed"), std::string::npos) << "nothing more to install";
  WriteFile(install / "Scripts" / kProfilesName, "return {}\n");
  Outcome added = Cvcontrol({"--install-hook"}, install);
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find("Export for Cirrovox is installed"), std::string::npos) << added.out;
  EXPECT_EQ(ReadFile(user_dir_ / "Scripts" / kProfilesName), "return {}\n");
}

// Three refusals: no simulator at all gives 1, a variant that is not installed gives 1, an unknown
// variant name gives 2.
TEST_F(CvcontrolProgram, RefusesWhatIsNotThere) {
  Outcome nothing = Cvcontrol({"--install-hook"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_NE(nothing.err.find("No version of DCS has been found !!!"), std::string::npos) << nothing.err;
  MakeProton();
  Outcome beta = Cvcontrol({"--install-hook", "DCS.openbeta"});
  EXPECT_EQ(beta.code, 1);
  EXPECT_NE(beta.err.find("DCS.openbeta is not installed here"), std::string::npos) << beta.err;
  Outcome bad = Cvcontrol({"--install-hook", "DCS World"});
  EXPECT_EQ(bad.code, 2);
  // The unknown name is rejected before anything is written.
  EXPECT_FALSE(fs::exists(user_dir_ / "Scripts" / kScriptName)) << "nothing written";
}

}  // namespace
}  // namespace cv::control
