/*
 * Tests CLog end to end by reading what it actually produced. Each test builds a fresh log in a
 * temporary folder of its own, writes through the public calls, terminates, then reads what
 * reached the file, a UDP socket or a FIFO and checks it line by line against regular expressions.
 * Helpers read a file whole, split it into lines, strip the timestamp and level header, and count
 * the process's threads through /proc, so that every mode can be shown to leave no thread behind.
 * Parameterised cases run the same checks over the direct, queued and per-line modes; separate
 * tests cover syslog, the error file, the fault guard, escaping and the queue's bound under a
 * flood. Files are read only after Terminate, since only then is every accepted line written and
 * the closing line last.
 */
#include "common/log/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
// GCC 12 with the sanitizers reports a false "maybe uninitialized" deep inside <regex>'s
// std::function members; it is the library's code, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cv {
namespace {

namespace fs = std::filesystem;

// "[YYYY-MM-DD hh:mm:ss.mmm][Lnn] "
const std::string kHeader = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[L\d{2}\] )";

// Gives each test a folder of its own, removed with everything in it when the object goes out of
// scope; the pid and two random numbers make a clash with a parallel run unlikely.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("cv_log_test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd()));
    // create_directories throws on failure, so a test never goes on against a folder that could
    // not be made.
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file as raw bytes with no newline translation, so a '\r' written by a mode stays
// visible; a file that cannot be opened leaves the result empty.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Split on '\n' only, so that a '\r' left at a line's end shows which line end was written.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each '\n' found closes one line and start moves past it, so after the loop start is the index
  // just past the last newline.
  for (std::size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(content.substr(start, nl - start));
  }
  // Every writer ends its lines with '\n', so text after the last newline means a line was cut or
  // interleaved; for "a\nb" start stops at 2 while the size is 3.
  EXPECT_EQ(start, content.size()) << "file ends with a partial line";
  return out;
}

// The part of a direct-mode line after its header; fails when the header is malformed.
std::string Body(const std::string& line) {
  std::smatch m;
  // The header must match at the very start and the group takes the rest of the line, so a
  // trailing '\r' stays in the body.
  if (!std::regex_match(line, m, std::regex(kHeader + "(.*)"))) {
    ADD_FAILURE() << "not a log line: " << line;
    // The empty result also makes the caller's own comparison fail, instead of stopping the test.
    return {};
  }
  return m[1];
}

// The threads of this process. A thread sanitizer starts a thread of its
// own with the first thread of the program: one thread started and joined
// before the first count keeps it out of the comparisons.
std::size_t ThreadCount() {
  // The static initialiser runs once per process, on the first call, so the sanitizer's own thread
  // already exists before any count is taken.
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  // Each entry under /proc/self/task is one thread of this process, which ties these tests to
  // Linux.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// A joined thread can linger in the task list for a moment after the join.
bool ThreadsBackTo(std::size_t count) {
  // 200 tries of 5 ms give the count about one second to settle.
  for (int i = 0; i < 200; ++i) {
    if (ThreadCount() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// ---- level, suspension and lifetime ------------------------------------------------

struct LevelCase {
  const char* name;
  int log_level;
  bool suspended;
  int message_level;
  bool accepted;
};

// Each row holds the log's level, whether it is suspended, the message's level and whether the
// message must pass; the third row shows that level 0 passes a level-3 log, and the last that
// suspension overrides even level 0.
const LevelCase kLevelCases[] = {
    {"above the level is dropped", 3, false, 5, false},  {"at the level is written", 3, false, 3, true},
    {"level 0 is always written", 3, false, 0, true},    {"level 0 log keeps only level 0", 0, false, 1, false},
    {"suspended drops even level 0", 9, true, 0, false},
};

TEST(CLogLevel, FilterDecidesWritingAndCounting) {
  for (const auto& c : kLevelCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CLog log;
    ASSERT_TRUE(log.Initialize(dir.path() / "level.log", c.log_level, logopt::kDirect));
    log.Suspend(c.suspended);
    // Initialize's opening line may already be counted, so only the change the probe makes is
    // checked.
    const auto before = log.Counter();

    // Enabled, Write's result and the counter must all agree with the row; a filtered message
    // leaves the counter unchanged.
    EXPECT_EQ(log.Enabled(c.message_level), c.accepted);
    EXPECT_EQ(log.Write("CTest::Level", "probe", c.message_level), c.accepted);
    EXPECT_EQ(log.Counter(), before + (c.accepted ? 1u : 0u));

    // Suspension is lifted before Terminate, so that Terminate meets the log as it normally would.
    log.Suspend(false);
    log.Terminate();
    // Terminate closes the file, so only now does its content show whether the probe reached it,
    // in the body's form "source : text".
    const bool written = ReadFile(log.FileName()).find("CTest::Level : probe") != std::string::npos;
    EXPECT_EQ(written, c.accepted);
  }
}

TEST(CLogLevel, VerboseOnlyWhenActiveAboveZero) {
  TempDir dir;
  CLog log;
  // Before Initialize the log is inactive, so Verbose is false whatever the level.
  EXPECT_FALSE(log.Verbose());
  ASSERT_TRUE(log.Initialize(dir.path() / "v.log", 0, logopt::kDirect));
  EXPECT_FALSE(log.Verbose());
  // SetLevel takes effect at once on an active log, with no new Initialize.
  log.SetLevel(2);
  EXPECT_TRUE(log.Verbose());
  log.Terminate();
  EXPECT_FALSE(log.Verbose());
}

TEST(CLogLifetime, MessagesOutsideInitializeAndTerminateAreDropped) {
  TempDir dir;
  CLog log;
  // A write before Initialize is refused and not counted.
  EXPECT_FALSE(log.Write("CTest::Early", "too early", 0));
  EXPECT_EQ(log.Counter(), 0u);

  ASSERT_TRUE(log.Initialize(dir.path() / "life.log", 9, logopt::kDirect));
  log.Terminate();
  EXPECT_FALSE(log.Active());
  EXPECT_FALSE(log.Write("CTest::Late", "too late", 0));

  const auto lines = Lines(ReadFile(log.FileName()));
  ASSERT_FALSE(lines.empty());
  // The closing line is the last thing Terminate writes, and the refused late Write adds nothing
  // after it.
  EXPECT_EQ(Body(lines.back()), "CLog::Terminate : Close default log file.");
  const auto content = ReadFile(log.FileName());
  EXPECT_EQ(content.find("too early"), std::string::npos);
  EXPECT_EQ(content.find("too late"), std::string::npos);
}

TEST(CLogLifetime, ImpossiblePathLeavesLogInactive) {
  TempDir dir;
  // A regular file where a folder should be: no folder can be made there, not even by root.
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";

  CLog log;
  // Initialize must create the missing folders, and the regular file in the path makes that fail,
  // so it returns false and the log stays inactive with nothing counted.
  EXPECT_FALSE(log.Initialize(blocker / "sub" / "x.log", 5, logopt::kDirect));
  EXPECT_FALSE(log.Active());
  EXPECT_FALSE(log.Write("CTest::Nowhere", "dropped", 0));
  EXPECT_EQ(log.Counter(), 0u);
}

// ---- file naming -----------------------------------------------------------------

struct StampCase {
  const char* base;
  int year, month, day, hour, minute, second;
  const char* expected;
};

// Every field is zero-padded, so month 3 and day 5 become 0305; a base with no extension still
// gets ".log" after the stamp.
const StampCase kStampCases[] = {
    {"x.log", 2024, 3, 5, 7, 8, 9, "x.log-20240305070809.log"},
    {"/home/u/Cirrovox/Log/Cirrovox.log", 1999, 12, 31, 23, 59, 59,
     "/home/u/Cirrovox/Log/Cirrovox.log-19991231235959.log"},
    {"noext", 2030, 1, 1, 0, 0, 0, "noext-20300101000000.log"},
};

TEST(CLogNaming, TimestampedNameKeepsBaseAndAddsFourteenDigits) {
  for (const auto& c : kStampCases) {
    SCOPED_TRACE(c.base);
    // std::tm counts years from 1900 and months from 0, so 2024 and 3 are stored as 124 and 2.
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    EXPECT_EQ(TimestampedLogName(c.base, tm), fs::path(c.expected));
  }
}

struct NamingCase {
  unsigned options;
  int level;
  bool stamped;
};

// kStampIfVerbose stamps the name only above level 0, kStampAlways stamps it even at level 0, and
// without either bit the base is used as given.
const NamingCase kNamingCases[] = {
    {logopt::kDirect, 0, false},
    {logopt::kDirect, 4, false},
    {logopt::kDirect | logopt::kStampIfVerbose, 0, false},
    {logopt::kDirect | logopt::kStampIfVerbose, 2, true},
    {logopt::kDirect | logopt::kStampAlways, 0, true},
};

TEST(CLogNaming, InitializeChoosesNameAndCreatesMissingFolders) {
  for (const auto& c : kNamingCases) {
    SCOPED_TRACE("options " + std::to_string(c.options) + " level " + std::to_string(c.level));
    TempDir dir;
    // Two missing folders, one with a space in its name, check that Initialize creates the whole
    // path.
    const fs::path base = dir.path() / "new user" / "Log" / "Cirrovox.log";
    CLog log;
    ASSERT_TRUE(log.Initialize(base, c.level, c.options));
    if (c.stamped) {
      EXPECT_TRUE(std::regex_match(
          log.FileName().string(),
          std::regex(std::regex_replace(base.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                     R"(-\d{14}\.log)")))
          << log.FileName();
    } else {
      EXPECT_EQ(log.FileName(), base);
    }
    EXPECT_TRUE(fs::exists(log.FileName()));
    log.Terminate();
  }
}

TEST(CLogNaming, InitializeEmptiesAnExistingFile) {
  TempDir dir;
  const fs::path base = dir.path() / "old.log";
  // The stale line shows that Initialize truncates the file rather than appending to it.
  std::ofstream(base) << "stale line from last run\n";

  CLog log;
  ASSERT_TRUE(log.Initialize(base, 1, logopt::kDirect));
  log.Terminate();
  const auto lines = Lines(ReadFile(base));
  ASSERT_EQ(lines.size(), 2u);
  // Only the opening and closing lines remain; the opening text names the level and the mode, and
  // ends in a space.
  EXPECT_EQ(Body(lines[0]), "CLog::Initialize : Initialize Log file with level 1. Direct writing ");
  EXPECT_EQ(Body(lines[1]), "CLog::Terminate : Close default log file.");
}

// ---- line contents ---------------------------------------------------------------

struct TextCase {
  const char* name;
  std::function<bool(CLog&)> write;  // writes one message at level 2
  std::string expected_body;
};

TEST(CLogText, LineIsHeaderSourceAndCutText) {
  // 1023 is where Write cuts a text; 2000 is well past it, and the formatted case shows that
  // Writef cuts the same way.
  const std::string long_text(2000, 'x');
  const std::string cut(1023, 'x');
  const TextCase cases[] = {
      {"empty text leaves only the source", [](CLog& l) { return l.Write("CTest::Text", "", 2); }, "CTest::Text"},
      {"short text", [](CLog& l) { return l.Write("CTest::Text", "abc", 2); }, "CTest::Text : abc"},
      {"1023 characters are kept whole", [&](CLog& l) { return l.Write("CTest::Text", cut, 2); },
       "CTest::Text : " + cut},
      {"2000 characters are cut to 1023", [&](CLog& l) { return l.Write("CTest::Text", long_text, 2); },
       "CTest::Text : " + cut},
      {"formatted", [](CLog& l) { return l.Writef(2, "CTest::Text", "%d-%s", 42, "z"); }, "CTest::Text : 42-z"},
      {"formatted 2000 characters are cut to 1023",
       [&](CLog& l) { return l.Writef(2, "CTest::Text", "%s", long_text.c_str()); }, "CTest::Text : " + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CLog log;
    ASSERT_TRUE(log.Initialize(dir.path() / "text.log", 3, logopt::kDirect));
    ASSERT_TRUE(c.write(log));
    log.Terminate();
    const auto lines = Lines(ReadFile(log.FileName()));
    ASSERT_EQ(lines.size(), 3u);  // opening line, the message, closing line
    // "[L02]" shows that the header carries the message's level as two digits, not the log's level
    // 3.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[L02\] .*)")));
    EXPECT_EQ(Body(lines[1]), c.expected_body);
  }
}

// ---- the three file modes --------------------------------------------------------

struct ModeCase {
  const char* name;
  unsigned options;
  LogMode mode;
  std::string line_pattern;  // captures the body ("source : text") as its last group
  std::string opening;       // pattern of the Initialize message's text
  std::string closing;
};

// Each row holds the mode's option bit, the Mode() it must report, its line pattern, and the
// opening and closing texts, which differ from mode to mode; the queued and per-line patterns end
// in '\r' because those modes write CR LF.
const ModeCase kModeCases[] = {
    {"Direct", logopt::kDirect, LogMode::Direct, kHeader + "(.*)",
     "Initialize Log file with level 5\\. Direct writing ", "Close default log file."},
    // Queue: "(length-pause)(message number)(written count) " then the body, CR LF.
    {"Queue", logopt::kQueue, LogMode::Queue, kHeader + R"(\((\d{3})-(\d+)\)\((\d{8})\)\((\d{8})\) (.*)\r)",
     R"(Initialize Log file with level 5\. Thread #\d+ \([0-9a-f]+\), Stack writing)", "Close threaded log file."},
    // Per line: "{writer thread id} " then the body, CR LF.
    {"PerLine", logopt::kPerLine, LogMode::PerLine, kHeader + R"(\{[0-9A-F]{8}\} (.*)\r)",
     "Initialize Log file with 5 level\\. Direct writing via thread ", "Close threaded without stack log file."},
};

// gtest calls this to name a parameter in failure messages instead of dumping its bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class CLogModes : public ::testing::TestWithParam<ModeCase> {};

// Every accepted message of every thread is in the file exactly once, in the mode's format,
// before the closing line, and no thread of the log outlives Terminate.
TEST_P(CLogModes, EveryLineOfEveryThreadIsWritten) {
  const ModeCase& c = GetParam();
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  TempDir dir;
  // Counted before the log exists, so any thread the log starts and fails to join shows up after
  // Terminate.
  const auto threads_before = ThreadCount();

  CLog log;
  ASSERT_TRUE(log.Initialize(dir.path() / "modes.log", 5, c.options));
  EXPECT_EQ(log.Mode(), c.mode);
  std::atomic<int> refused{0};
  {
    // The jthreads join as the block ends, so all 800 worker messages have been handed to the log
    // before the empty-text message and the counter check.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, &refused, t] {
        for (int i = 0; i < kLines; ++i) {
          if (!log.Write("CTest::Worker", "w" + std::to_string(t) + "-" + std::to_string(i), 1)) ++refused;
        }
      });
    }
  }
  ASSERT_TRUE(log.Write("CTest::Empty", "", 1));
  EXPECT_EQ(refused.load(), 0);
  // 1 for the opening line, 4 × 200 worker messages and 1 for the empty-text message give 802.
  EXPECT_EQ(log.Counter(), 1u + kThreads * kLines + 1u);
  log.Terminate();
  EXPECT_TRUE(ThreadsBackTo(threads_before)) << ThreadCount() << " threads, " << threads_before << " before";

  const auto lines = Lines(ReadFile(log.FileName()));
  // The 802 counted messages plus Terminate's closing line give 803 lines.
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines + 1u + 1u);
  EXPECT_EQ(Body(lines.back()), "CLog::Terminate : " + c.closing);  // closing line: direct, LF only

  const std::regex line_re(c.line_pattern);
  std::multiset<std::string> bodies;
  std::set<int> numbers;
  // The last line is left out: it is the closing line, already checked above with its LF-only
  // ending.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i];
    // The body is the last capture group in every mode's pattern, whatever groups come before it.
    bodies.insert(m[m.size() - 1]);
    if (c.mode == LogMode::Queue) {
      // Group 3 is the message number taken from the counter; group 4 is the writer's own running
      // count, which must equal the line's position counted from 1.
      numbers.insert(std::stoi(m[3]));
      EXPECT_EQ(std::stoi(m[4]), static_cast<int>(i) + 1) << "the writer's count follows the file";
    }
  }

  std::multiset<std::string> expected{"CTest::Empty"};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expected.insert("CTest::Worker : w" + std::to_string(t) + "-" + std::to_string(i));
  }
  // The opening text differs per mode, so it is found by pattern and removed; what remains must be
  // exactly the worker and empty-text bodies, each once.
  const auto opening = std::find_if(bodies.begin(), bodies.end(), [&](const std::string& b) {
    return std::regex_match(b, std::regex("CLog::Initialize : " + c.opening));
  });
  ASSERT_NE(opening, bodies.end()) << "no opening line";
  bodies.erase(opening);
  EXPECT_EQ(bodies, expected);

  if (c.mode == LogMode::Queue) {
    // Every message number from the counter reaches the file once.
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(log.Counter()));
    // With as many distinct numbers as the counter, running from 1 up to the counter, none can be
    // missing or repeated.
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), static_cast<int>(log.Counter()));
  }
}

// Writers still running while Terminate closes the log: each message is either refused or
// fully written, and nothing follows the closing line. The window is narrow, so a few rounds.
TEST_P(CLogModes, TerminateWhileThreadsWriteLosesNothingAccepted) {
  const ModeCase& c = GetParam();
  const auto threads_before = ThreadCount();
  // Ten rounds, because Terminate has to land while writers are mid-call, which a single run may
  // miss.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    CLog log;
    ASSERT_TRUE(log.Initialize(dir.path() / "race.log", 5, c.options));

    std::atomic<int> accepted{0};
    std::vector<std::jthread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&log, &accepted] {
        while (log.Write("CTest::Race", "r", 1)) ++accepted;
      });
    }
    while (log.Counter() < 100) std::this_thread::yield();
    // Waiting until 100 messages are counted keeps the writers busy when Terminate cuts in; each
    // writer then stops at its first false from Write.
    log.Terminate();
    writers.clear();  // joins; each ended on its first refused message
    EXPECT_TRUE(ThreadsBackTo(threads_before)) << ThreadCount() << " threads, " << threads_before << " before";

    const auto lines = Lines(ReadFile(log.FileName()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Body(lines.back()), "CLog::Terminate : " + c.closing);
    // A slow machine may let the queued mode's bound drop some messages:
    // those were refused (and counted), and one line says how many.
    std::size_t reports = 0, dropped = 0;
    for (const std::string& line : lines) {
      static const std::regex report(R"(! Log queue full: (\d+) lines dropped)");
      std::smatch m;
      if (std::regex_search(line, m, report)) {
        ++reports;
        dropped += std::stoul(m[1]);
      }
    }
    // Every accepted message is one line, plus the opening line, the closing line and one line per
    // drop report; report lines are not in accepted.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(accepted.load()) + 2u + reports);  // + opening and closing
    // The counter holds the opening line, every accepted message and every dropped one, since a
    // dropped message has already passed the level test when the full queue refuses it.
    EXPECT_EQ(log.Counter(), static_cast<std::uint32_t>(accepted.load() + 1 + dropped));
  }
}

// The name generator gives each instance its row's name, so a test shows as
// FileModes/CLogModes.<test>/Direct and so on.
INSTANTIATE_TEST_SUITE_P(FileModes, CLogModes, ::testing::ValuesIn(kModeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- syslog ------------------------------------------------------------------------

class UdpReceiver {
 public:
  UdpReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    // Only a guard against hanging forever if a datagram never comes.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpReceiver() { ::close(fd_); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  // One recv returns exactly one datagram; 65536 bytes exceeds any UDP payload, so none is
  // truncated, and a timeout gives a marker text that no pattern matches.
  std::string Receive() {
    std::string buf(65536, '\0');
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return "<nothing received>";
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(CLogSyslog, EachMessageIsOneDatagram) {
  TempDir dir;
  UdpReceiver rx;
  CLog log;
  // The port must be set before Initialize, which sets up the syslog destination.
  log.SetSyslogPort(rx.port());
  ASSERT_TRUE(log.Initialize(dir.path() / "sys.log", 4, logopt::kSyslog));
  EXPECT_EQ(log.Mode(), LogMode::Syslog);

  ASSERT_TRUE(log.Write("CTest::Sys", "hello", 2));
  const std::string long_source(1000, 's');
  const std::string long_text(1000, 't');
  // A 1000-character source plus a 1000-character text is longer than any datagram the log sends.
  ASSERT_TRUE(log.Write(long_source, long_text, 0));
  log.Terminate();

  // header, "(message counter)", " : source : text"
  EXPECT_TRUE(std::regex_match(rx.Receive(), std::regex(kHeader + R"(\(00000001\) : CLog::Initialize : )"
                                                                  R"(Initialize Log via SYSLOG with level 4 )")));
  // The number in parentheses is the message number: the opening line is 1, so this message is 2.
  EXPECT_TRUE(std::regex_match(rx.Receive(), std::regex(kHeader + R"(\(00000002\) : CTest::Sys : hello)")));
  const std::string big = rx.Receive();
  // The datagram is cut at 1500 bytes, so the source stays whole while the text loses most of its
  // t's.
  EXPECT_EQ(big.size(), 1500u);  // header + counter + 1000 + 1000 would exceed it
  EXPECT_TRUE(std::regex_match(big, std::regex(kHeader + R"(\(00000003\) : s{1000} : t+)")));
  EXPECT_TRUE(std::regex_match(rx.Receive(),
                               std::regex(kHeader + R"(\(\d{8}\) : CLog::Terminate : Close default log file\.)")));
  // Initialize still creates the file, but in syslog mode it stays empty.
  EXPECT_EQ(ReadFile(log.FileName()), "") << "syslog mode writes no file";
}

TEST(CLogSyslog, NoDestinationFallsBackToDirectWriting) {
  TempDir dir;
  CLog log;
  // Port 0 gives syslog no destination, so Initialize falls back to direct writing and says so in
  // the file's first line.
  log.SetSyslogPort(0);
  ASSERT_TRUE(log.Initialize(dir.path() / "fallback.log", 4, logopt::kSyslog));
  EXPECT_EQ(log.Mode(), LogMode::Direct);
  ASSERT_TRUE(log.Write("CTest::Sys", "to the file", 1));
  log.Terminate();

  const auto lines = Lines(ReadFile(log.FileName()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Body(lines[0]), "CLog::Initialize : ! Unable to configure SYSLOG sending");
  EXPECT_EQ(Body(lines[1]), "CTest::Sys : to the file");
}

// ---- error file and fault guard --------------------------------------------------

TEST(CLogErrorFile, EntriesAreWrittenWithoutAnInitialisedLog) {
  TempDir dir;
  const fs::path err = dir.path() / "Log" / "CV_Error.log";
  CLog log;  // never initialised: the error file does not depend on the log
  log.SetErrorFile(err, "1.2.3");
  // Entries need neither Initialize nor a level test; each line shows the code as eight upper-case
  // hex digits and the version in braces.
  log.WriteError("CTest::Fail", "boom", 0x1234);
  log.WriteError("CTest::Quiet", "", 0xDEADBEEF);

  const auto lines = Lines(ReadFile(err));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), "CTest::Fail : boom >>> Error 0x00001234 {1.2.3}");
  // An empty text drops the " : " just as Write does, leaving the source directly before " >>>
  // Error".
  EXPECT_EQ(Body(lines[1]), "CTest::Quiet >>> Error 0xDEADBEEF {1.2.3}");
}

TEST(CLogErrorFile, ContextFollowsEachEntryWhileSet) {
  TempDir dir;
  const fs::path err = dir.path() / "err.log";
  CLog log;
  log.SetErrorFile(err, "v9");
  // The context's text is appended raw after the entry, so its two newline-ended lines appear as
  // lines of their own, with no header.
  log.SetErrorContext([] { return std::string("clients: 2\nrecords: 3\n"); });
  log.WriteError("CTest::A", "first", 1);
  // A null context stops the appending for later entries.
  log.SetErrorContext(nullptr);
  log.WriteError("CTest::B", "second", 2);

  const auto lines = Lines(ReadFile(err));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Body(lines[0]), "CTest::A : first >>> Error 0x00000001 {v9}");
  EXPECT_EQ(lines[1], "clients: 2");
  EXPECT_EQ(lines[2], "records: 3");
  EXPECT_EQ(Body(lines[3]), "CTest::B : second >>> Error 0x00000002 {v9}");
}

TEST(CLogErrorFile, ConcurrentEntriesStayWhole) {
  TempDir dir;
  const fs::path err = dir.path() / "err.log";
  CLog log;
  log.SetErrorFile(err, "v");
  {
    // Each of the 200 entries from four threads must match the whole pattern, which fails if two
    // appends interleave.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 50; ++i) log.WriteError("CTest::T" + std::to_string(t), std::to_string(i), 7);
      });
    }
  }
  const auto lines = Lines(ReadFile(err));
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l, std::regex(kHeader + R"(CTest::T\d : \d+ >>> Error 0x00000007 \{v\})"))) << l;
  }
}

TEST(CLogGuard, ExceptionIsRecordedAndFailureReturned) {
  TempDir dir;
  const fs::path err = dir.path() / "err.log";
  CLog log;
  log.SetErrorFile(err, "0.2.3");

  // A body that returns normally passes its value through and writes nothing.
  EXPECT_EQ(Guarded(log, "CTest::Ok", -1, [] { return 7; }), 7);
  // The explicit int return type makes the body's type match R; the exception's own message is not
  // recorded, only the fixed text.
  EXPECT_EQ(Guarded(log, "CTest::Throws", -1, []() -> int { throw std::runtime_error("bad frame"); }), -1);
  // The void overload records a throw of a non-exception type too, since catch (...) takes
  // anything.
  Guarded(log, "CTest::Void", [] { throw 42; });

  const auto lines = Lines(ReadFile(err));
  ASSERT_EQ(lines.size(), 2u) << "a body that returns normally writes nothing";
  EXPECT_EQ(Body(lines[0]), "CTest::Throws : Fatal Error ! >>> Error 0xE06D7363 {0.2.3}");
  EXPECT_EQ(Body(lines[1]), "CTest::Void : Fatal Error ! >>> Error 0xE06D7363 {0.2.3}");
}


// ---- text from outside and floods --------------------------------------------------

TEST(CLogEscape, ControlAndBrokenBytesBecomeHexAndUtf8StaysReadable) {
  // Each case pairs input bytes with the expected output; raw strings in the outputs show where
  // the backslash is literal.
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "Radio 1 on 251.000", "Radio 1 on 251.000"},
      {"line ends and tab", "a\r\nb\tc", R"(a\x0D\x0Ab\x09c)"},
      {"NUL, escape and DEL", std::string("x\0y\x1B[2J\x7F", 8), R"(x\x00y\x1B[2J\x7F)"},
      {"two-byte UTF-8 nickname", "\xC3\x89lodie", "\xC3\x89lodie"},
      {"three-byte UTF-8", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"four-byte UTF-8", "\xF0\x9F\x9B\xA9", "\xF0\x9F\x9B\xA9"},
      {"C1 control NEL", "a\xC2\x85" "b", R"(a\xC2\x85b)"},
      {"no-break space is text", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"lone continuation byte", "a\x80" "b", R"(a\x80b)"},
      {"sequence cut at the end", "ab\xC3", R"(ab\xC3)"},
      {"sequence cut by ASCII", "\xE6\x97z", R"(\xE6\x97z)"},
      {"overlong slash", "\xC0\xAF", R"(\xC0\xAF)"},
      {"overlong three bytes", "\xE0\x80\xAF", R"(\xE0\x80\xAF)"},
      {"surrogate", "\xED\xA0\x80", R"(\xED\xA0\x80)"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"(\xF4\x90\x80\x80)"},
      {"bytes never in UTF-8", "\xFE\xFF", R"(\xFE\xFF)"},
      {"backslashes stay", R"(C:\Saved Games\x41)", R"(C:\Saved Games\x41)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.out) << c.what;
}

// A frame field carrying a line break and a forged log line: wherever the log
// writes, the message stays one line and shows the bytes it carried.
TEST(CLogEscape, AForgedLineInAFrameFieldStaysInsideItsMessage) {
  // The field holds a newline followed by text shaped like a log header, then a control byte and a
  // byte that is no part of valid UTF-8.
  const std::string field = "251.000\n[2024-01-01 00:00:00.000][L00] CPlugin::Init : ! forged\x01\xFF";
  const std::string escaped = R"(251.000\x0A[2024-01-01 00:00:00.000][L00] CPlugin::Init : ! forged\x01\xFF)";
  // The carriage return at the end of the source checks that sources are escaped as well as texts.
  const std::string source = "CCirrovox::SetRatc\r";
  const std::string body = R"(CCirrovox::SetRatc\x0D : ! Bad frequency format : [)" + escaped + "](51)";

  // Every file mode gets the same message at level 0, which always passes the level test.
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CLog log;
    ASSERT_TRUE(log.Initialize(dir.path() / "forged.log", 5, c.options));
    ASSERT_TRUE(log.Writef(0, source, "! Bad frequency format : [%s](%d)", field.c_str(), 51));
    log.Terminate();
    const auto lines = Lines(ReadFile(log.FileName()));
    ASSERT_EQ(lines.size(), 3u);  // opening line, the message, closing line (per line: in any order)
    std::vector<std::string> bodies;
    // Both of the first two lines are searched with Contains, so the per-line mode may put the
    // message before or after the opening line.
    for (std::size_t i = 0; i < 2; ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(c.line_pattern))) << lines[i];
      bodies.push_back(m[m.size() - 1]);
    }
    EXPECT_THAT(bodies, ::testing::Contains(body));
  }

  {
    SCOPED_TRACE("syslog");
    TempDir dir;
    UdpReceiver rx;
    CLog log;
    log.SetSyslogPort(rx.port());
    ASSERT_TRUE(log.Initialize(dir.path() / "sys.log", 5, logopt::kSyslog));
    ASSERT_TRUE(log.Writef(0, source, "! Bad frequency format : [%s](%d)", field.c_str(), 51));
    log.Terminate();
    // The opening datagram comes first; the second one carries the message.
    rx.Receive();  // the opening line
    const std::string datagram = rx.Receive();
    EXPECT_TRUE(datagram.ends_with(R"( : CCirrovox::SetRatc\x0D : ! Bad frequency format : [)" + escaped + "](51)"))
        << datagram;
  }
  {
    SCOPED_TRACE("error file");
    TempDir dir;
    CLog log;
    log.SetErrorFile(dir.path() / "err.log", "v");
    // The error file goes through the same escaping as the log, for its source and its text alike.
    log.WriteError(source, field, 3);
    const auto lines = Lines(ReadFile(dir.path() / "err.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Body(lines[0]), R"(CCirrovox::SetRatc\x0D : )" + escaped + " >>> Error 0x00000003 {v}");
  }
}

// A non-blocking reader of a FIFO that collects what comes until `until` has come.
std::string ReadFifoUntil(int fd, const std::string& until, const std::function<void()>& while_reading = {}) {
  std::string content;
  std::jthread extra;
  if (while_reading) extra = std::jthread(while_reading);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[65536];
  while (content.find(until) == std::string::npos && std::chrono::steady_clock::now() < limit) {
    // read returns -1 when the non-blocking pipe is empty and 0 when no writer has it open; either
    // way the loop sleeps and retries.
    const auto n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      content.append(buf, static_cast<std::size_t>(n));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return content;
}

// The queued mode under a flood its writer cannot keep up with. The log file
// is a FIFO nobody reads yet, so the writer hangs on the full pipe while the
// flood comes: the queue keeps to its bound, what it refuses is counted, and
// one line says how many once the queue has drained.
TEST(CLogQueue, AFloodIsBoundedAndTheDropsAreReported) {
  TempDir dir;
  const fs::path fifo = dir.path() / "flood.log";
  // A FIFO's writes block once its buffer is full and nobody reads, which stalls the log's writer
  // thread.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the reader first, non-blocking, lets the log's open for writing succeed without
  // waiting, yet nothing is read until later.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  CLog log;
  ASSERT_TRUE(log.Initialize(fifo, 9, logopt::kQueue));
  const std::string text(1000, 'f');
  // 2 × 4 MiB / 1000 gives 8388 messages of 1000 characters, about twice what the bound admits.
  constexpr int kMessages = static_cast<int>(2 * kLogQueueBytes / 1000);  // twice what the queue holds
  int refused = 0;
  for (int i = 0; i < kMessages; ++i)
    if (!log.Write("CTest::Flood", text, 9)) ++refused;
  EXPECT_GT(refused, 0) << "the queue took the whole flood";

  // Draining the pipe lets the stalled writer empty the queue, after which it writes the drop
  // report ending in CR LF.
  std::string content = ReadFifoUntil(reader, "lines dropped\r\n");
  // Drained, the queue takes messages again.
  EXPECT_TRUE(log.Write("CTest::After", "calm again", 1));
  // Terminate joins the writer, which may block on the pipe, so it runs on the helper thread while
  // this one keeps reading until the closing line.
  content += ReadFifoUntil(reader, "Close threaded log file.", [&log] { log.Terminate(); });
  ::close(reader);

  const auto lines = Lines(content);
  ASSERT_GE(lines.size(), 4u);
  // The first number may have more than three digits here, unlike in kModeCases' pattern, since
  // the flood lines are long.
  const std::regex queued(kHeader + R"(\((\d{3,})-(\d+)\)\((\d{8})\)\((\d{8})\) (.*)\r)");
  int flood_lines = 0;
  std::vector<std::string> others;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, queued)) << lines[i];
    EXPECT_EQ(std::stoi(m[4]), static_cast<int>(i) + 1) << "the writer's count follows the file";
    if (m[5] == "CTest::Flood : " + text)
      ++flood_lines;
    else
      others.push_back(m[5]);
  }
  // Every message Write accepted reached the file, and none of the refused ones did.
  EXPECT_EQ(flood_lines, kMessages - refused);
  // What was queued stayed within the bound (plus what the pipe held).
  EXPECT_LE(static_cast<std::size_t>(flood_lines) * text.size(), kLogQueueBytes + (std::size_t{1} << 20));
  // Apart from the flood there are only the opening line, a single drop report carrying the exact
  // refused count, and the message written after draining.
  ASSERT_EQ(others.size(), 3u);
  EXPECT_THAT(others[0], ::testing::StartsWith("CLog::Initialize : "));
  EXPECT_EQ(others[1], "CLog::Write : ! Log queue full: " + std::to_string(refused) + " lines dropped");
  EXPECT_EQ(others[2], "CTest::After : calm again");
  EXPECT_EQ(Body(lines.back()), "CLog::Terminate : Close threaded log file.");
}

}  // namespace
}  // namespace cv
