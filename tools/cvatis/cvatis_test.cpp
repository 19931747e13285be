/*
 * Runs the cvatis program as a child process against a small install folder made here, with one
 * airfield and a short tone for each expected word except CAVOK. The tests check the printed
 * words, the warning about the missing recording and the WAV size. They also cover refusals and
 * their messages, and the install-folder fallback.
 */
#include "tools/cvatis/cvatis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/audio/wav_io.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace cv::cvatis {
namespace {

namespace fs = std::filesystem;
using test::Le32;

// Without CIRROVOX_BIN_DIR the program is looked up as bin/cvatis, relative to the working
// directory.
fs::path Program() {
  const char* bin = std::getenv("CIRROVOX_BIN_DIR");
  return fs::path(bin ? bin : "bin") / "cvatis";
}

constexpr const char* kMetar = "UGKO 121230Z 27012KT CAVOK M02/M07 Q1021";
// The exact line cvatis should print for kMetar against the UGKO entry MakeInstall writes.
constexpr const char* kWords =
    "UGKO M recorded_at 1 2 3 0 UTC wait runway 2 7 wait wind 2 7 0 at 1 2 KT wait wait CAVOK wait "
    "temperature minus 0 2 wait dewpoint minus 0 7 wait QNH 1 0 2 1 wait 3 0 decimal 1 5 wait "
    "QFE 0 9 6 6 wait 2 8 decimal 5 3 wait advise information M wait wait";

// An install folder as the plugin's: ATIS/AirfieldDB.dat and a recording of
// 100 samples for every word of the bulletin but "CAVOK".
void MakeInstall(const fs::path& dir) {
  // UGKO is the only airfield, so a METAR for any other code is refused.
  test::WriteFile(dir / "ATIS" / "AirfieldDB.dat", "ICAO;reserved;runway;elevation;lat;lon;number\n"
                                                   "UGKO;0;9;464;42.176;42.482;1\n");
  std::istringstream in(kWords);
  std::set<std::string> words;
  // A set, so each distinct word gets one recording however often it is spoken.
  for (std::string w; in >> w;) words.insert(w);
  words.erase("CAVOK");
  // 100 samples of 16 bits: every recording holds 200 data bytes.
  const std::vector<std::int16_t> tone(100, 1000);
  for (const std::string& w : words) {
    std::string error;
    fs::create_directories(dir / "ATIS" / "SoundDB");
    ASSERT_TRUE(audio::WriteWav(dir / "ATIS" / "SoundDB" / (w + ".wav"), 48000, 1, tone, &error)) << error;
  }
}

TEST(Cvatis, PrintsTheWordsAndWritesTheBulletinFromTheInstallFolder) {
  test::TempDir dir("cvatis");
  MakeInstall(dir.Path() / "install");
  // The install folder reaches the program only through CIRROVOX_INSTALL_DIR, so the run proves
  // that --db and --sounds default from it.
  test::ChildProcess child({Program().string(), "--metar", kMetar, "--out", (dir.Path() / "ATIS.wav").string()},
                           {{"CIRROVOX_INSTALL_DIR", (dir.Path() / "install").string()}});
  ASSERT_EQ(child.WaitExit(std::chrono::seconds(10)), kExitOk) << child.Errors();
  EXPECT_EQ(child.Transcript(), std::string(kWords) + "\n");
  EXPECT_NE(child.Errors().find("no usable recording of \"CAVOK\""), std::string::npos) << child.Errors();

  std::istringstream in(kWords);
  std::size_t spoken = 0;
  // Each occurrence counts, since "wait" and digits repeat; the WAV is the recordings joined
  // behind one 44-byte header, so size = 44 + 200 × spoken words.
  for (std::string w; in >> w;) spoken += w != "CAVOK";
  const std::string wav = test::ReadFile(dir.Path() / "ATIS.wav");
  ASSERT_EQ(wav.size(), 44 + spoken * 200);
  EXPECT_EQ(Le32(wav, 40), spoken * 200);
}

TEST(Cvatis, ARefusedMetarGivesItsReasonAndNoFile) {
  test::TempDir dir("cvatis");
  MakeInstall(dir.Path() / "install");
  const std::string db = (dir.Path() / "install" / "ATIS" / "AirfieldDB.dat").string();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The first two are decoder refusals with their reasons; the third fails at the database probe,
  // before any decoding.
  const Case cases[] = {
      {{"--metar", "UXXX 121230Z 27012KT 9999 FEW030 15/10 Q1013", "--db", db}, "cvatis: METAR refused: Terrain UXXX not found"},
      {{"--metar", "UGKO 121230Z 27012KT 9999 BKN030CB 15/10 Q1013", "--db", db},
       "cvatis: METAR refused: Unreadable layer group [BKN030CB]"},
      {{"--metar", kMetar, "--db", (dir.Path() / "none.dat").string()}, "cvatis: cannot read the airfield database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    // Every case uses the same output path, which no earlier case creates, so the existence check
    // below holds for each case alone.
    std::vector<std::string> argv{Program().string(), "--out", (dir.Path() / "ATIS.wav").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ChildProcess child(argv);
    EXPECT_EQ(child.WaitExit(std::chrono::seconds(10)), kExitRefused);
    EXPECT_NE(child.Errors().find(c.says), std::string::npos) << child.Errors();
    EXPECT_FALSE(fs::exists(dir.Path() / "ATIS.wav"));
  }
}

TEST(Cvatis, TheInstallFolderIsTheEnvironmentsElseTheOneBesideTheProgram) {
  EXPECT_EQ(InstallDir("/opt/cv", "/x/bin/cvatis"), fs::path("/opt/cv"));
  // An empty variable and a null one both fall back to the cirrovox folder beside the program.
  EXPECT_EQ(InstallDir("", "/x/bin/cvatis"), fs::path("/x/bin/cirrovox"));
  EXPECT_EQ(InstallDir(nullptr, "/x/bin/cvatis"), fs::path("/x/bin/cirrovox"));
}

}  // namespace
}  // namespace cv::cvatis
