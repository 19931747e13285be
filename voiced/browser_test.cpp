// A real browser against a running `cvvoiced --headless`: headless Chromium
// loads the home page, the add-service form and a METAR page, adds a
// service through the form's address, and the DOM it renders lists it. The
// pictures it takes are the docs' screenshots in the plain build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/radio_net.h"
#include "tests/support/test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cv::test::ChildProcess;

constexpr const char* kChromium = "/usr/bin/chromium";

class VoicedBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "no Chromium at " << kChromium << ": the browser test needs it";
    offset_ = cv::test::ReservePortOffsets(1);
    const char* bin = std::getenv("CIRROVOX_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_directories(dir_.Path() / "Voices");
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(bin) + "/cvvoiced", "--headless", "--store",
                                 (dir_.Path() / "store.dat").string(), "--voices", (dir_.Path() / "Voices").string(),
                                 "--ini", (dir_.Path() / "Cirrovox.ini").string(), "--airfields", CV_AIRFIELD_DB},
        std::map<std::string, std::string>{{"CIRROVOX_USER_DIR", dir_.Path().string()},
                                           {"CIRROVOX_PORT_OFFSET", std::to_string(offset_)}});
    const std::string ready = "administration pages on http://127.0.0.1:" + std::to_string(10680 + offset_) + "/";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_->Errors().find(ready) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      server_->ReadLine(50ms);
    }
    ASSERT_NE(server_->Errors().find(ready), std::string::npos) << server_->Errors();
  }

  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitExit(10s), 0) << server_->Errors();
  }

  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(10680 + offset_) + target;
  }

  // Chromium's output for one page: its DOM, or nothing with a screenshot.
  std::string Chromium(const std::vector<std::string>& what) {
    std::vector<std::string> argv{kChromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                  "--user-data-dir=" + (dir_.Path() / "chromium").string()};
    argv.insert(argv.end(), what.begin(), what.end());
    ChildProcess browser(argv);
    const std::optional<int> status = browser.WaitExit(90s);
    EXPECT_EQ(status, 0) << browser.Errors();
    return browser.Transcript();
  }
  std::string Dom(const std::string& target) { return Chromium({"--dump-dom", Url(target)}); }

  // A picture of the page as docs/screenshots/NAME.png (through a temporary
  // name) in the plain build, in the build's folder in the others.
  void Screenshot(const std::string& target, const std::string& name, int height) {
    const fs::path folder = CV_SCREENSHOT_DIR;
    fs::create_directories(folder);
    const fs::path tmp = folder / (name + ".tmp.png");
    Chromium({"--screenshot=" + tmp.string(), "--window-size=900," + std::to_string(height), Url(target)});
    ASSERT_TRUE(fs::exists(tmp)) << tmp;
    fs::rename(tmp, folder / (name + ".png"));
  }

  cv::test::TempDir dir_{"voiced-browser", cv::test::TempName::kSameEachRun};  // its path shows in a screenshot
  int offset_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(VoicedBrowser, PagesRenderAndTheFormAddsAService) {
  // An ATIS pushed over UDP, as the plugins push them.
  cv::test::UdpPeer peer;
  peer.SendTo(static_cast<std::uint16_t>(10600 + offset_), "SET_ATISD: 124.000A $KUGKO 181000Z 28010KT CAVOK 25/10 Q1013");
  ASSERT_TRUE(cv::test::WaitFor([&] { return Dom("/").find("show METAR") != std::string::npos; }, 20s));

  const std::string form = Dom("/AddService");
  EXPECT_NE(form.find("action=\"/AddingService\""), std::string::npos) << form;
  EXPECT_NE(form.find("<option value=\"UGKO\">UGKO</option>"), std::string::npos) << form;
  EXPECT_NE(form.find("value=\"Add this Voice service\""), std::string::npos) << form;

  // What the form sends for a file chosen in the Voices folder and an airport.
  const std::string added =
      Dom("/AddingService?fq=127.4&mod=A&lat=42.2401&long=42.0521&alt=150&airport=UGKO&file=kutaisi+info.wav&url=");
  EXPECT_NE(added.find("<b>127.400</b>"), std::string::npos) << added;
  const std::string home = Dom("/");
  EXPECT_NE(home.find("<a href=\"/VOICE/127.400\">show file</a>"), std::string::npos) << home;
  EXPECT_NE(home.find("<a href=\"/ATIS/124.000\">show METAR</a>"), std::string::npos) << home;
  EXPECT_NE(Dom("/VOICE/127.400").find("File: kutaisi info.wav"), std::string::npos);
  const std::string metar = Dom("/ATIS/124.000");
  EXPECT_NE(metar.find("METAR : UGKO 181000Z 28010KT CAVOK 25/10 Q1013"), std::string::npos) << metar;
  EXPECT_NE(metar.find("Information letter : K"), std::string::npos) << metar;

  Screenshot("/", "cvvoiced-web-home", 420);
  Screenshot("/AddService", "cvvoiced-web-add-service", 560);
  Screenshot("/ATIS/124.000", "cvvoiced-web-metar", 360);
}

}  // namespace
