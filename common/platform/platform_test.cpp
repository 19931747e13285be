/*
 * Tests the platform helpers against an environment each test sets itself. EnvGuard sets or clears
 * one variable and restores its earlier state when it goes out of scope, so cases never leak into
 * one another. The checks cover ports shifted by an offset variable, which variable decides the
 * user and install folders, and the digit layout of the time-of-day code.
 */
#include "common/platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace cv::platform {
namespace {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string because the pointer getenv returns may be
    // overwritten by the setenv that follows.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvGuard() {
    // A variable that was unset before the guard is removed again rather than left set to an empty
    // string.
    if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Platform, PortsAddTheOffset) {
  struct Case {
    const char* offset;
    std::uint16_t base;
    int expected;  // -1: refused
  } cases[] = {
      {nullptr, 10602, 10602}, {"0", 10602, 10602},  {"100", 10602, 10702},
      {"-2", 10602, 10600},    {"60000", 10602, -1}, {"12x", 10602, -1},
  };
  // The guard lives inside the loop body, so each case starts from its own setting and the
  // variable is restored before the next case.
  for (const auto& c : cases) {
    EnvGuard env("CIRROVOX_PORT_OFFSET", c.offset);
    SCOPED_TRACE(c.offset ? c.offset : "(unset)");
    // 10602 + 60000 leaves the 16-bit port range and "12x" is no number, so both must throw; "-2"
    // shows that a negative offset is subtracted.
    if (c.expected < 0) {
      EXPECT_ANY_THROW(Port(c.base));
    } else {
      EXPECT_EQ(Port(c.base), c.expected);
    }
  }
}

TEST(Platform, UserFoldersFollowTheEnvironment) {
  {
    EnvGuard user("CIRROVOX_USER_DIR", "/tmp/cv-user");
    EXPECT_EQ(UserDir(), std::filesystem::path("/tmp/cv-user/Cirrovox"));
  }
  {
    EnvGuard user("CIRROVOX_USER_DIR", nullptr);
    EnvGuard xdg("XDG_DATA_HOME", "/tmp/xdg");
    EXPECT_EQ(UserDir(), std::filesystem::path("/tmp/xdg/Cirrovox"));
  }
  {
    EnvGuard user("CIRROVOX_USER_DIR", nullptr);
    EnvGuard xdg("XDG_DATA_HOME", nullptr);
    EnvGuard home("HOME", "/home/pilot");
    EXPECT_EQ(UserDir(), std::filesystem::path("/home/pilot/.local/share/Cirrovox"));
  }
  EnvGuard install("CIRROVOX_INSTALL_DIR", "/opt/cirrovox");
  EXPECT_EQ(InstallDir(), std::filesystem::path("/opt/cirrovox"));
}

// The checks read the code as hours×100000 + minutes×1000 + seconds×10 + one more digit.
TEST(Platform, TimeOfDayCodeIsWellFormed) {
  int code = TimeOfDayCode();
  EXPECT_GE(code, 0);
  EXPECT_LT(code / 100000, 24);          // hour
  EXPECT_LT(code / 1000 % 100, 60);      // minute
  EXPECT_LT(code / 10 % 100, 61);        // second (a leap second is possible)
}

}  // namespace
}  // namespace cv::platform
