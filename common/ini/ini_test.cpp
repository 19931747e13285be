#include "common/ini/ini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace cv::ini {
namespace {
namespace fs = std::filesystem;

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cv-ini-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& text) {
    fs::path p = dir_ / "Cirrovox.ini";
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
  EXPECT_EQ(ini.GetInt("LOG", "LOGLEVEL", 0), 7);
  EXPECT_EQ(ini.GetInt("SYSTEM", "MISSING", 42), 42);
  EXPECT_EQ(ini.GetString("NOSECTION", "KEY", "dflt"), "dflt");
}

TEST_F(IniTest, MissingFileGivesDefaults) {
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
  EXPECT_NE(text.find("; shared by every program"), std::string::npos);
  EXPECT_NE(text.find("; volume of a radio"), std::string::npos);
  auto ini = IniFile::Load(path);
  EXPECT_EQ(ini.GetString("VERSION", "CURRENT", ""), "0.2.3.0-QB");
  EXPECT_EQ(ini.GetInt("SYSTEM", "DEFAULTVOLUME", 0), 80);
  EXPECT_EQ(ini.GetInt("SYSTEM", "PLAYBACK", 0), 1);
  EXPECT_EQ(ini.GetInt("SYSTEM", "EXCLUSIVE", 0), 1);
}

TEST_F(IniTest, WritingCreatesFileAndFolder) {
  fs::path path = dir_ / "new" / "Cirrovox.ini";
  ASSERT_TRUE(WriteString(path, "SYSTEM", "EXCLUSIVE", "0"));
  EXPECT_EQ(ReadInt(path, "SYSTEM", "EXCLUSIVE", 5), 0);
}

TEST_F(IniTest, UnwritableFileIsReported) {
  fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  std::string error;
  EXPECT_FALSE(WriteString(blocker / "Cirrovox.ini", "A", "B", "C", &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
}

}  // namespace
}  // namespace cv::ini
