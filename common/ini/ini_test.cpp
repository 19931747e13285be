/*
 * Tests for the ini profile functions, each run in a fresh folder under the system temp directory
 * that SetUp makes and TearDown removes. Write puts a file named Cirrovox.ini there, and Slurp
 * reads a file back whole so a test can check comments and section headers that IniFile reads do
 * not expose. The reading tests check defaults, names that ignore case and the decimal conversion.
 * The writing tests check that edits keep other keys and comments, create missing folders, report
 * failure, lose nothing with two writers at once and keep the file's mode.
 */
#include "common/ini/ini.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace cv::ini {
namespace {
namespace fs = std::filesystem;

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the run's random seed and the test's name, so each test of a run gets
    // its own folder; remove_all first clears whatever an earlier run with the same name left
    // behind.
    dir_ = fs::temp_directory_path() /
           ("cv-ini-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& text) {
    fs::path p = dir_ / "Cirrovox.ini";
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p;
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(IniTest, ReadsKeysWithDefaults) {
  auto path = Write("[SYSTEM]\nDEFAULTVOLUME=80\nIgnoreFrames=PBPP\nLEVEL_VOICEEFFECT=3.5\n"
                    "[LOG]\nLOGLEVEL= 7 \n");
  auto ini = IniFile::Load(path);
  EXPECT_EQ(ini.GetInt("SYSTEM", "DEFAULTVOLUME", 75), 80);
  EXPECT_EQ(ini.GetInt("system", "defaultvolume", 75), 80) << "names ignore case";
  EXPECT_EQ(ini.GetString("SYSTEM", "IgnoreFrames", ""), "PBPP");
  EXPECT_DOUBLE_EQ(ini.GetDouble("SYSTEM", "LEVEL_VOICEEFFECT", 3.0), 3.5);
  // The value " 7 " has blanks on both sides; it reads as 7 whether the parser trims them or
  // ToInt's strtol skips the leading blank and stops at the trailing one.
  EXPECT_EQ(ini.GetInt("LOG", "LOGLEVEL", 0), 7);
  EXPECT_EQ(ini.GetInt("SYSTEM", "MISSING", 42), 42);
  EXPECT_EQ(ini.GetString("NOSECTION", "KEY", "dflt"), "dflt");
}

TEST_F(IniTest, MissingFileGivesDefaults) {
  // It starts true so the check below shows that Load sets it to false, not merely that it was
  // left alone.
  bool loaded = true;
  auto ini = IniFile::Load(dir_ / "absent.ini", &loaded);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(ini.GetInt("SYSTEM", "REFRESHTIME", 100), 100);
  EXPECT_EQ(ReadString(dir_ / "absent.ini", "A", "B", "x"), "x");
}

TEST_F(IniTest, UsualDecimalConversion) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"12", 12}, {" -3", -3}, {"75abc", 75}, {"abc", 0}, {"", 0}, {"1.9", 1}};
  for (const auto& c : cases) EXPECT_EQ(ToInt(c.text), c.value) << c.text;
}

TEST_F(IniTest, WritingOneKeyKeepsTheRest) {
  auto path = Write("; shared by every program\n[VERSION]\nCURRENT=0.1\n\n[SYSTEM]\n"
                    "; volume of a radio\nDEFAULTVOLUME=80\nPLAYBACK=1\n");
  ASSERT_TRUE(WriteString(path, "VERSION", "CURRENT", "0.2.3.0-QB"));
  ASSERT_TRUE(WriteString(path, "SYSTEM", "EXCLUSIVE", "1"));
  std::string text = Slurp(path);
  // The comments survive because each write loads the whole file and saves all of it back, not
  // just the changed key.
  EXPECT_NE(text.find("; shared by every program"), std::string::npos);
  EXPECT_NE(text.find("; volume of a radio"), std::string::npos);
  auto ini = IniFile::Load(path);
  EXPECT_EQ(ini.GetString("VERSION", "CURRENT", ""), "0.2.3.0-QB");
  EXPECT_EQ(ini.GetInt("SYSTEM", "DEFAULTVOLUME", 0), 80);
  EXPECT_EQ(ini.GetInt("SYSTEM", "PLAYBACK", 0), 1);
  EXPECT_EQ(ini.GetInt("SYSTEM", "EXCLUSIVE", 0), 1);
}

TEST_F(IniTest, SeveralEditsInOneStepSetAndDelete) {
  auto path = Write("[SYSTEM]\nDCS_PATH=/a\nDCS_OB_PATH=/b\nPLAYBACK=1\n[A-10C]\nINPUT_RADIO1=000k084\n[! Default !]\nX=1\n");
  // The second edit names its section and key in lower case, so it shows that deletion matches
  // names regardless of case; the third, with an empty key, drops the whole [A-10C] section.
  ASSERT_TRUE(WriteStrings(path, {{"SYSTEM", "DCS_PATH", std::nullopt},
                                  {"system", "dcs_ob_path", std::nullopt},
                                  {"A-10C", "", std::nullopt},
                                  {"SYSTEM", "EXCLUSIVE", "1"}}));
  auto ini = IniFile::Load(path);
  EXPECT_FALSE(ini.HasKey("SYSTEM", "DCS_PATH"));
  EXPECT_FALSE(ini.HasKey("SYSTEM", "DCS_OB_PATH"));
  EXPECT_FALSE(ini.HasKey("A-10C", "INPUT_RADIO1"));
  // Slurp is needed here because HasKey cannot tell whether an empty "[A-10C]" header is still in
  // the text.
  EXPECT_EQ(Slurp(path).find("[A-10C]"), std::string::npos);
  EXPECT_EQ(ini.GetInt("SYSTEM", "PLAYBACK", 0), 1);
  EXPECT_EQ(ini.GetInt("SYSTEM", "EXCLUSIVE", 0), 1);
  EXPECT_EQ(ini.GetInt("! Default !", "X", 0), 1);
}

TEST_F(IniTest, WritingCreatesFileAndFolder) {
  fs::path path = dir_ / "new" / "Cirrovox.ini";
  ASSERT_TRUE(WriteString(path, "SYSTEM", "EXCLUSIVE", "0"));
  EXPECT_EQ(ReadInt(path, "SYSTEM", "EXCLUSIVE", 5), 0);
}

TEST_F(IniTest, UnwritableFileIsReported) {
  // A plain file stands where the folder should be, so creating the folder and opening the lock
  // file beneath it both fail, and WriteStrings reports that with its "cannot write" prefix.
  fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  std::string error;
  EXPECT_FALSE(WriteString(blocker / "Cirrovox.ini", "A", "B", "C", &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
}


// Two writers at once, each with keys of its own, started together: every
// key of both, and what the file held before, is in the file afterwards.
TEST_F(IniTest, WritersAtOnceLoseNoKey) {
  // With 100 keys each, the two writers' read, change and replace cycles overlap many times, so an
  // update lost without the lock would be likely to show.
  constexpr int kKeys = 100;
  struct Case {
    const char* what;
    bool processes;
  } cases[] = {{"two programs", true}, {"two threads", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = Write("[SYSTEM]\nDEFAULTVOLUME=80\n");
    // Every writer blocks reading gate[0] until every write end is closed; then each read returns
    // 0 at end of file, so all writers start at the same moment.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    // Waits at the gate, then writes its keys; returns how many writes failed.
    auto writer = [&](char who) {
      char byte;
      (void)!::read(gate[0], &byte, 1);  // returns at end of file: the gate opens for all at once
      int failed = 0;
      for (int i = 0; i < kKeys; ++i)
        if (!WriteString(path, "KEYS", who + std::to_string(i), std::to_string(i))) ++failed;
      return failed;
    };
    if (c.processes) {
      std::vector<pid_t> children;
      for (char who : {'A', 'B'}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child closes its own copy of gate[1], or that open write end would keep its read
        // from ever returning; _exit leaves without running the test framework's exit handlers,
        // with status 1 if any write failed.
        if (pid == 0) {
          ::close(gate[1]);
          ::_exit(writer(who) == 0 ? 0 : 1);
        }
        children.push_back(pid);
      }
      ::close(gate[1]);
      // Each wait reaps one child; a status other than a normal exit with 0 means WriteString
      // returned false in that child.
      for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed in " << pid;
      }
    } else {
      // The threads share one descriptor table, so closing gate[1] once opens the gate for both;
      // each WriteString opens the lock file anew, and flock locks on separate opens exclude each
      // other even within one process.
      int failed_a = 0, failed_b = 0;
      std::thread a([&] { failed_a = writer('A'); });
      std::thread b([&] { failed_b = writer('B'); });
      ::close(gate[1]);
      a.join();
      b.join();
      EXPECT_EQ(failed_a + failed_b, 0);
    }
    ::close(gate[0]);

    const auto ini = IniFile::Load(path);
    int missing = 0;
    for (char who : {'A', 'B'})
      for (int i = 0; i < kKeys; ++i)
        if (ini.GetInt("KEYS", who + std::to_string(i), -1) != i) ++missing;
    EXPECT_EQ(missing, 0) << "keys lost out of " << 2 * kKeys;
    EXPECT_EQ(ini.GetInt("SYSTEM", "DEFAULTVOLUME", 0), 80);
  }
}

// A write keeps the file's permission bits, whatever the umask would give a
// new file, and leaves nothing behind but the file and its lock.
TEST_F(IniTest, AWriteKeepsTheFilesModeAndLeavesNoTemporary) {
  // Each mode differs from 0644, what 0666 less a common umask of 022 gives, so a write that let
  // the new file take its default mode would show here.
  for (const mode_t mode : {0600, 0640, 0660, 0604}) {
    SCOPED_TRACE(mode);
    const fs::path path = Write("[SYSTEM]\nDEFAULTVOLUME=80\n");
    // The chmod comes after Write because ofstream creates the file with the umask's mode.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(WriteString(path, "SYSTEM", "EXCLUSIVE", "1"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadInt(path, "SYSTEM", "EXCLUSIVE", 0), 1);
    std::set<std::string> names;
    // Listing the folder shows that the ".tmp" temporary was renamed away and that only the lock
    // file stays beside the ini.
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Cirrovox.ini", "Cirrovox.ini.lock"}));
  }
}

}  // namespace
}  // namespace cv::ini
