/*
 * Tests of the recorder. Each test builds a CWaveFile over a fresh temporary record folder, with a
 * clock fixed by the fixture and a Talkers map that answers who still talks when Close looks for
 * an heir. Create, Fill and Close run on the test thread while the recorder's writer thread writes
 * the files, so a test calls WaitWritten before it reads a file or the log. TestFiles wraps the
 * real files so that data writes can fail after a byte limit or block at a gate; this lets tests
 * hold the writer still while they fill the rings or queue commands.
 */
#include "plugin/audio/recording.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <numeric>
#include <random>

#include "tests/support/test_support.h"

namespace cv::audio {
namespace {

using station::FreqText;
using test::ReadFile;
using test::TempDir;

FreqText Freq(std::string_view s) { return *FreqText::Parse(s); }

using test::Bytes;
using test::Le32;

// 960 samples is kRingBlockSamples, so a default block fills exactly one ring entry (20 ms at 48
// kHz).
std::vector<std::int16_t> Block(std::int16_t value, std::size_t n = 960) { return std::vector<std::int16_t>(n, value); }

// Seeded, so a block can be rebuilt for comparison. It spans the whole int16 range, so a shifted
// or swapped byte changes the samples.
std::vector<std::int16_t> Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<std::int16_t> s(n);
  for (auto& v : s) v = static_cast<std::int16_t>(d(gen));
  return s;
}

// Skips the 44-byte header the writer puts first and copies the rest as raw 16-bit samples.
std::vector<std::int16_t> Samples(const std::filesystem::path& p) {
  const std::string b = ReadFile(p);
  std::vector<std::int16_t> s((b.size() - 44) / 2);
  if (!s.empty()) std::memcpy(s.data(), b.data() + 44, s.size() * 2);
  return s;
}

std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // mktime reads the fields as local time and -1 lets it choose daylight saving, so localtime_r in
  // NewPath gives back the same fields for the file name.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}

// Who talks on which frequency, as the client list would say.
class Talkers {
 public:
  // Replaces the whole list for a frequency; an empty list means nobody is left to inherit a
  // stream.
  void Set(std::string_view freq, std::vector<std::pair<RecClientId, std::string>> who) {
    std::lock_guard lock(mutex_);
    map_[std::string(freq)] = std::move(who);
  }
  // The lambda captures this, so the Talkers object must outlive every recorder made with the
  // callback. An unknown frequency gives an empty list.
  TalkersOnFrequency Callback() {
    return [this](const FreqText& f) {
      std::lock_guard lock(mutex_);
      auto it = map_.find(std::string(f.View()));
      return it == map_.end() ? std::vector<std::pair<RecClientId, std::string>>{} : it->second;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::pair<RecClientId, std::string>>> map_;
};

class RecorderTest : public ::testing::Test {
 protected:
  // Level 9 lets the per-block lines (level 7) and the late-block lines (level 5) reach the log
  // file.
  RecorderTest() { EXPECT_TRUE(log_.Initialize(dir_.Path() / "rec.log", 9, logopt::kDirect)); }

  RecorderOptions Options() {
    RecorderOptions o;
    o.folder = folder_;
    // Tests move now_ forward to control file names; NewPath reads it through this hook.
    o.now = [this] { return now_; };
    return o;
  }
  std::unique_ptr<CWaveFile> Make(RecorderOptions o) {
    return std::make_unique<CWaveFile>(log_, std::move(o), talkers_.Callback());
  }
  std::unique_ptr<CWaveFile> Make() { return Make(Options()); }

  // Sorted by path: the names share the frequency prefix and embed the time, so the order follows
  // creation time for one frequency.
  std::vector<std::filesystem::path> Files() const {
    std::vector<std::filesystem::path> out;
    if (std::filesystem::exists(folder_))
      for (const auto& e : std::filesystem::directory_iterator(folder_)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Log() const { return ReadFile(log_.FileName()); }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moves on by one character, not by the length of `what`, so overlapping matches are counted
    // too.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir_{"rec"};
  std::filesystem::path folder_ = dir_.Path() / "record";
  CLog log_;
  Talkers talkers_;
  // Gives the name suffix 20240305140709042 expected by the first test.
  std::chrono::system_clock::time_point now_ = LocalTime(2024, 3, 5, 14, 7, 9, 42);
};

// ---- One transmission, one file ----

TEST_F(RecorderTest, TwoSecondTransmissionMakesTheExpectedFile) {
  auto rec = Make();
  const FreqText f = Freq("251.000");
  ASSERT_EQ(rec->Create(f, 7), CreateResult::Created);
  std::vector<std::int16_t> sent;
  for (int i = 0; i < 100; ++i) {  // 100 blocks of 20 ms
    const auto block = Noise(960, static_cast<unsigned>(i));
    ASSERT_TRUE(rec->Fill(f, block));
    sent.insert(sent.end(), block.begin(), block.end());
  }
  // Close only queues the close for the writer thread; WaitWritten is what makes the file complete
  // before it is read.
  rec->Close(7);
  rec->WaitWritten();
  EXPECT_TRUE(rec->Streams().empty());

  ASSERT_EQ(Files().size(), 1u);
  const auto path = Files()[0];
  EXPECT_EQ(path.filename(), "251.000-20240305140709042.wav");
  const std::string bytes = ReadFile(path);
  // 100 blocks × 960 samples × 2 bytes = 192000 data bytes, plus the 44-byte header.
  ASSERT_EQ(bytes.size(), 192044u);  // the file length
  const std::string header =
      std::string("RIFF") +
      Bytes({0x24, 0xEE, 0x02, 0}) +  // RIFF size 192036: the file length minus 8
      "WAVE" + "fmt " +
      Bytes({16, 0, 0, 0}) +          // fmt chunk size
      Bytes({1, 0}) +                 // PCM
      Bytes({1, 0}) +                 // one channel
      Bytes({0x80, 0xBB, 0, 0}) +     // 48000 samples per second
      Bytes({0x00, 0x77, 0x01, 0}) +  // 96000 bytes per second
      Bytes({2, 0}) +                 // bytes per frame
      Bytes({16, 0}) +                // bits per sample
      "data" +
      Bytes({0x00, 0xEE, 0x02, 0});   // data length 192000
  EXPECT_EQ(bytes.substr(0, 44), header);
  EXPECT_EQ(Samples(path), sent);

  const std::string log = Log();
  EXPECT_NE(log.find("Recording file for 251.000 is now created: " + path.string()), std::string::npos) << log;
  // "frames" counts Append calls, one per 960-sample block here.
  EXPECT_NE(log.find("WaveFile for 251.000 is now closed with 192000 data (100 frames)."), std::string::npos) << log;
}

TEST_F(RecorderTest, BlocksOfAnySizeArriveWholeAndInOrder) {
  auto rec = Make();
  const FreqText f = Freq("124.500");
  ASSERT_EQ(rec->Create(f, 1), CreateResult::Created);
  std::vector<std::int16_t> sent;
  unsigned seed = 0;
  // Sizes on both sides of one entry: 961 takes two entries (960 + 1) and 4000 takes five (4 × 960
  // + 160), all pushed or none.
  for (std::size_t n : {1u, 959u, 960u, 961u, 1920u, 4000u, 2u}) {
    const auto block = Noise(n, ++seed);
    ASSERT_TRUE(rec->Fill(f, block, seed % 2 ? Lane::Playback : Lane::Capture)) << n;
    sent.insert(sent.end(), block.begin(), block.end());
    rec->WaitWritten();  // the two lanes are only ordered against each other by this
  }
  rec->Close(1);
  rec->WaitWritten();
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(Samples(Files()[0]), sent);
}

TEST_F(RecorderTest, FileNamesFollowTheLocalTimeAndNeverCollide) {
  struct Case {
    const char* what;
    std::chrono::system_clock::time_point when;
    std::vector<std::string> names;  // of two streams of 251.000 opened at that instant, one after the other
  } cases[] = {
      {"same millisecond", LocalTime(2024, 3, 5, 14, 7, 9, 42),
       {"251.000-20240305140709042.wav", "251.000-20240305140709043.wav"}},
      {"last millisecond of the year", LocalTime(2023, 12, 31, 23, 59, 59, 999),
       {"251.000-20231231235959999.wav", "251.000-20240101000000000.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so Files lists only that case's two names.
    std::filesystem::remove_all(folder_);
    now_ = c.when;
    auto rec = Make();
    for (int i = 0; i < 2; ++i) {
      // The first stream was closed, so this Create makes a new file. Its name would equal the
      // first file's, which already exists on disk, so NewPath moves on by one millisecond: 042
      // becomes 043, and 23:59:59.999 rolls over to the next year's first millisecond.
      ASSERT_EQ(rec->Create(Freq("251.000"), 5), CreateResult::Created);
      rec->Close(5);
    }
    rec->WaitWritten();
    std::vector<std::string> names;
    for (const auto& p : Files()) names.push_back(p.filename().string());
    EXPECT_EQ(names, c.names);
  }
}

// ---- Several talkers ----

TEST_F(RecorderTest, OverlappingTalkersShareOneFileAndTheSecondInheritsIt) {
  auto rec = Make();
  const FreqText f = Freq("251.000");
  const RecClientId alpha = 11, bravo = 12;

  ASSERT_EQ(rec->Create(f, alpha), CreateResult::Created);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rec->Fill(f, Block(1000)));
  ASSERT_EQ(rec->Create(f, bravo), CreateResult::AlreadyRecording);
  EXPECT_NE(Log().find("Frequency may be already recording for 251.000"), std::string::npos);
  // Bravo's Create only joined the stream; these blocks still go to the same slot and file.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rec->Fill(f, Block(2000)));

  // Alpha stops while Bravo talks on: the file goes on with Bravo.
  talkers_.Set("251.000", {{bravo, "Bravo"}});
  // Close takes alpha out of the talker list it gets back, finds Bravo and hands him the stream
  // instead of releasing the slot.
  rec->Close(alpha);
  EXPECT_NE(Log().find("Frequency must continue to record for 251.000, with \"Bravo\" "), std::string::npos);
  ASSERT_EQ(rec->Streams().size(), 1u);
  EXPECT_EQ(rec->Streams()[0].owner, bravo);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rec->Fill(f, Block(3000)));

  talkers_.Set("251.000", {});
  rec->Close(bravo);
  rec->WaitWritten();
  EXPECT_TRUE(rec->Streams().empty());
  ASSERT_EQ(Files().size(), 1u);
  std::vector<std::int16_t> expected;
  for (int v : {1000, 2000, 3000}) {
    const auto b = Block(static_cast<std::int16_t>(v), 9600);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  // Each value was sent as 10 blocks of 960 samples, hence the 9600-sample runs in order.
  EXPECT_EQ(Samples(Files()[0]), expected);
  EXPECT_EQ(Log().find("! "), std::string::npos) << Log();
}

TEST_F(RecorderTest, CloseCases) {
  auto rec = Make();
  const FreqText f = Freq("251.000"), g = Freq("305.100");

  // A talker who joined a stream stops first: the owner's file goes on, no error.
  ASSERT_EQ(rec->Create(f, 1), CreateResult::Created);
  ASSERT_EQ(rec->Create(f, 2), CreateResult::AlreadyRecording);
  // Client 2 only joined: Close removes it from the joined list and logs nothing, since it was
  // found.
  rec->Close(2);
  EXPECT_EQ(rec->Streams().size(), 1u);
  EXPECT_EQ(Log().find("! "), std::string::npos) << Log();

  // The heir is one who joined the stream, before any other talker on the frequency.
  ASSERT_EQ(rec->Create(f, 3), CreateResult::AlreadyRecording);
  // Client 1 is dropped from this list by Close. Of the two left, 3 joined the stream and 4 did
  // not, so 3 inherits although 4 comes first.
  talkers_.Set("251.000", {{1, "One"}, {4, "Four"}, {3, "Three"}});
  rec->Close(1);
  ASSERT_EQ(rec->Streams().size(), 1u);
  EXPECT_EQ(rec->Streams()[0].owner, 3u);

  // Another frequency has its own file; each closes on its own.
  ASSERT_EQ(rec->Create(g, 5), CreateResult::Created);
  EXPECT_EQ(rec->Streams().size(), 2u);
  rec->Close(5);
  talkers_.Set("251.000", {});
  rec->Close(3);
  rec->WaitWritten();
  EXPECT_TRUE(rec->Streams().empty());
  EXPECT_EQ(Files().size(), 2u);

  // Nobody records for this client.
  rec->Close(99);
  EXPECT_NE(Log().find("! Can not close WaveFile for TS's client 99. Not found"), std::string::npos);
  // Close cleared the slot's key, so Fill finds no stream for the frequency.
  EXPECT_FALSE(rec->Fill(f, Block(1))) << "a closed stream takes no more blocks";
}

TEST_F(RecorderTest, TerminateClosesEveryStream) {
  auto rec = Make();
  for (const char* f : {"251.000", "124.500", "305.100"}) {
    ASSERT_EQ(rec->Create(Freq(f), 1), CreateResult::Created);
    // 4800 samples are five ring entries, 9600 data bytes per file.
    ASSERT_TRUE(rec->Fill(Freq(f), Block(500, 4800)));
  }
  rec->Terminate();
  EXPECT_TRUE(rec->Streams().empty());
  EXPECT_NE(Log().find("Terminated"), std::string::npos);
  ASSERT_EQ(Files().size(), 3u);
  for (const auto& p : Files()) {
    const std::string b = ReadFile(p);
    EXPECT_EQ(b.size(), 44u + 9600u) << p;
    EXPECT_EQ(Le32(b, 40), 9600u) << p;
    // The RIFF size is the data length plus 36, the rest of the 44-byte header after the first 8
    // bytes.
    EXPECT_EQ(Le32(b, 4), 9636u) << p;
  }
}

// ---- Crashes, failing disks, full rings, recording off ----

TEST_F(RecorderTest, AFileSurvivesACrashOfTheProgram) {
  // The EXPECT_EXIT body runs in a child process; the parent checks the file it leaves behind.
  const FreqText f = Freq("251.000");
  const auto sent = Noise(72000, 9);  // 1.5 s
  // The child records and is killed: no Close, no destructor, no Terminate.
  EXPECT_EXIT(
      {
        CWaveFile rec(log_, Options(), talkers_.Callback());
        if (rec.Create(f, 1) != CreateResult::Created) std::_Exit(1);
        for (std::size_t at = 0; at < sent.size(); at += 960) rec.Fill(f, std::span(sent).subspan(at, 960));
        rec.WaitWritten();
        std::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");

  ASSERT_EQ(Files().size(), 1u);
  const std::string bytes = ReadFile(Files()[0]);
  // WaitWritten in the child returned after every queued block was appended, so all 72000 samples
  // (144000 bytes) are on disk even though the process was killed.
  ASSERT_EQ(bytes.size(), 44u + 144000u) << "every block queued reached the disk";
  const std::uint32_t data = Le32(bytes, 40);
  // The header's data length may lag behind the bytes written. The test accepts anything from
  // 96000 bytes (one second) up to all 144000, as long as the RIFF size agrees with it.
  EXPECT_GE(data, 96000u) << "the header is at most a second behind";
  EXPECT_LE(data, 144000u);
  EXPECT_EQ(Le32(bytes, 4), data + 36);
  std::string error;
  auto read = ReadMono48k(Files()[0], &error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->samples.size(), data / 2);
  // ReadMono48k reads only as much as the header claims, so what it returns is a prefix of what
  // was sent.
  EXPECT_TRUE(std::equal(read->samples.begin(), read->samples.end(), sent.begin()));
}

TEST_F(RecorderTest, AnOpenFileIsReadableAtAnyTime) {
  auto rec = Make();
  const FreqText f = Freq("251.000");
  ASSERT_EQ(rec->Create(f, 1), CreateResult::Created);
  const auto sent = Noise(72000, 10);
  for (std::size_t at = 0; at < sent.size(); at += 960) ASSERT_TRUE(rec->Fill(f, std::span(sent).subspan(at, 960)));
  rec->WaitWritten();

  // Copied while the stream is still open, the way another program would read it.
  const auto copy = dir_.Path() / "copy.wav";
  std::filesystem::copy_file(Files()[0], copy);
  const std::string bytes = ReadFile(copy);
  const std::uint32_t data = Le32(bytes, 40);
  EXPECT_GE(data, 96000u);
  EXPECT_LE(data + 44u, bytes.size());
  EXPECT_EQ(Le32(bytes, 4), data + 36);
  auto read = ReadMono48k(copy, nullptr);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::equal(read->samples.begin(), read->samples.end(), sent.begin()));
  rec->Close(1);
}

// A file seam whose data writes can fail, or wait at a gate the test opens.
class TestFiles final : public IFileOpener {
 public:
  std::atomic<bool> fail_create{false};
  // The default is the largest value, so writes never fail until a test lowers it.
  std::atomic<std::uint64_t> fail_after_data{~std::uint64_t{0}};
  // While set, every data write (at or after the header) waits. Header writes pass, so Create can
  // still make files.
  std::atomic<bool> gate_closed{false};
  // How many writes are held at the gate; tests poll it to know that the writer thread is stuck.
  std::atomic<int> waiting{0};

  void Open() {
    {
      // Cleared under the mutex, so a writer about to wait cannot miss the change and the notify.
      std::lock_guard lock(mutex_);
      gate_closed = false;
    }
    cv_.notify_all();
  }

  // With fail_create set, the error text is returned and the recorder's Create reports Failed.
  std::unique_ptr<IOutputFile> Create(const std::filesystem::path& path, std::string* error) override {
    if (fail_create) {
      *error = "read-only file system";
      return nullptr;
    }
    auto real = SystemFiles().Create(path, error);
    return real ? std::make_unique<File>(*this, std::move(real)) : nullptr;
  }

 private:
  class File final : public IOutputFile {
   public:
    File(TestFiles& owner, std::unique_ptr<IOutputFile> real) : owner_(owner), real_(std::move(real)) {}
    bool WriteAt(std::uint64_t offset, std::span<const std::byte> bytes, std::string* error) override {
      if (offset >= kWavHeaderBytes) {
        {
          std::unique_lock lock(owner_.mutex_);
          ++owner_.waiting;
          owner_.cv_.wait(lock, [&] { return !owner_.gate_closed; });
          --owner_.waiting;
        }
        // A write that would pass the limit fails as a whole and adds nothing to data_, so later
        // writes keep failing.
        if (data_ + bytes.size() > owner_.fail_after_data) {
          *error = "no space left on device";
          return false;
        }
        data_ += bytes.size();
      }
      return real_->WriteAt(offset, bytes, error);
    }
    bool Close(std::string* error) override { return real_->Close(error); }

   private:
    TestFiles& owner_;
    std::unique_ptr<IOutputFile> real_;
    std::uint64_t data_ = 0;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
};

TEST_F(RecorderTest, AFailingDiskIsReportedOnceAndNothingBreaks) {
  TestFiles files;
  // 9600 bytes: exactly five 960-sample blocks fit, and the sixth write fails.
  files.fail_after_data = 5 * 1920;
  auto o = Options();
  o.files = &files;
  auto rec = Make(o);
  const FreqText f = Freq("251.000");
  ASSERT_EQ(rec->Create(f, 1), CreateResult::Created);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rec->Fill(f, Block(700)));
  rec->WaitWritten();
  // Fill only queues, so it still succeeds after the disk failed; the writer drops these blocks.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rec->Fill(f, Block(700)));
  rec->Close(1);
  rec->WaitWritten();

  const std::string log = Log();
  EXPECT_EQ(Count(log, "! Can not write the recording of 251.000"), 1u) << log;
  EXPECT_NE(log.find("no space left on device"), std::string::npos);
  // Only the five blocks that reached the disk are counted.
  EXPECT_NE(log.find("WaveFile for 251.000 is now closed with 9600 data (5 frames)."), std::string::npos) << log;
  // What did reach the disk is a valid file.
  auto read = ReadMono48k(Files().at(0), nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->samples, Block(700, 4800));

  // A file that cannot even be made.
  files.fail_create = true;
  EXPECT_EQ(rec->Create(Freq("124.500"), 2), CreateResult::Failed);
  EXPECT_NE(Log().find("! Can not create file for 124.500"), std::string::npos);
  EXPECT_NE(Log().find("read-only file system"), std::string::npos);
  EXPECT_TRUE(rec->Streams().empty());
  EXPECT_FALSE(rec->Fill(Freq("124.500"), Block(1)));
}

TEST_F(RecorderTest, AFullRingDropsBlocksAndCountsThem) {
  TestFiles files;
  // Every data write will hang until files.Open(), so the writer stops in its first Append.
  files.gate_closed = true;
  auto o = Options();
  o.files = &files;
  // A four-entry ring, so a few blocks fill it while the writer is stuck.
  o.ring_blocks = 4;
  auto rec = Make(o);
  const FreqText f = Freq("251.000");
  ASSERT_EQ(rec->Create(f, 1), CreateResult::Created);

  // The writer takes the first block and hangs on the disk.
  ASSERT_TRUE(rec->Fill(f, Block(1)));
  // DrainRings pops an entry only after its Append returns, so the hung block may still hold a
  // place in the ring. The test therefore accepts either three or four more.
  ASSERT_TRUE(test::WaitFor([&] { return files.waiting.load() == 1; }));
  int accepted = 0;
  constexpr int kPushed = 10;
  for (int i = 0; i < kPushed; ++i) accepted += rec->Fill(f, Block(static_cast<std::int16_t>(i + 2))) ? 1 : 0;
  EXPECT_GE(accepted, 3);
  EXPECT_LE(accepted, 4);
  // Once the ring is full it stays full, because the writer is hung, so the accepted blocks are
  // the first ones pushed, values 2 to accepted + 1.
  EXPECT_EQ(rec->DroppedBlocks(), static_cast<std::uint64_t>(kPushed - accepted));

  files.Open();
  rec->Close(1);
  rec->WaitWritten();
  // The file holds exactly the blocks that were taken, in order.
  std::vector<std::int16_t> expected;
  for (int v = 1; v <= accepted + 1; ++v) {
    const auto b = Block(static_cast<std::int16_t>(v));
    expected.insert(expected.end(), b.begin(), b.end());
  }
  EXPECT_EQ(Samples(Files().at(0)), expected);
  const std::string log = Log();
  EXPECT_NE(log.find("! Recording fell behind: " + std::to_string(kPushed - accepted) + " voice blocks dropped"),
            std::string::npos)
      << log;
}

// A stream opened while the writer is busy, in the same batch of commands as
// the close of another, keeps every block queued for it.
TEST_F(RecorderTest, AStreamOpenedBehindACloseKeepsItsFirstBlocks) {
  struct Case {
    const char* what;
    const char* second;  // the frequency of the stream opened after the close
  } cases[] = {
      {"same frequency", "251.000"},
      {"another frequency", "124.500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_);
    TestFiles files;
    files.gate_closed = true;
    auto o = Options();
    o.files = &files;
    auto rec = Make(o);
    const FreqText x = Freq("251.000"), y = Freq(c.second);

    ASSERT_EQ(rec->Create(x, 1), CreateResult::Created);
    ASSERT_TRUE(rec->Fill(x, Block(1)));
    // The writer hangs in the write of x's block.
    ASSERT_TRUE(test::WaitFor([&] { return files.waiting.load() == 1; }));
    // x's close is queued behind the hung write. y's open follows it, and both reach the writer in
    // one batch once the gate opens.
    rec->Close(1);
    now_ += std::chrono::milliseconds(1);
    // For the same frequency, x's slot is Closing, not Open, so y gets a new slot and its own file
    // rather than joining.
    ASSERT_EQ(rec->Create(y, 2), CreateResult::Created);
    ASSERT_TRUE(rec->Fill(y, Block(2)));
    ASSERT_TRUE(rec->Fill(y, Block(3)));
    // WriterLoop applies the batch's opens before the close, whose DrainRings then finds y's two
    // blocks with their file already known.
    files.Open();
    rec->Close(2);
    rec->WaitWritten();

    ASSERT_EQ(Files().size(), 2u);
    // Keyed by the first sample because both files begin with a known block value, whatever their
    // names.
    std::map<std::string, std::vector<std::int16_t>> by_stream;  // by the first sample
    for (const auto& p : Files()) {
      const auto s = Samples(p);
      by_stream[s.empty() ? "empty" : std::to_string(s[0])] = s;
    }
    EXPECT_EQ(by_stream["1"], Block(1));
    auto both = Block(2);
    const auto third = Block(3);
    both.insert(both.end(), third.begin(), third.end());
    EXPECT_EQ(by_stream["2"], both) << "y's file has " << by_stream["2"].size() / 960 << " of 2 blocks";
    // That log line would mean a block was taken for a closed or unknown stream and discarded.
    EXPECT_EQ(Log().find("Cannot filling"), std::string::npos) << Log();
  }
}

TEST_F(RecorderTest, RecordingOffCreatesNothing) {
  auto o = Options();
  // Disabled: no lanes, no writer thread, and every call returns at once.
  o.enabled = false;
  auto rec = Make(o);
  const FreqText f = Freq("251.000");
  EXPECT_FALSE(rec->Enabled());
  EXPECT_EQ(rec->Create(f, 1), CreateResult::Disabled);
  EXPECT_FALSE(rec->Fill(f, Block(5)));
  rec->Close(1);
  rec->WaitWritten();
  rec->Terminate();
  // Create never ran far enough to make the folder.
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_TRUE(rec->Streams().empty());

  // Switched on, a frequency nobody opened still finds no stream.
  auto on = Make();
  EXPECT_FALSE(on->Fill(f, Block(5)));
  on->WaitWritten();
  EXPECT_TRUE(Files().empty());
}

// The audio threads fill without pause while streams open and close under
// them: every file is whole and made of whole blocks.
TEST_F(RecorderTest, StreamsOpenAndCloseWhileTheAudioThreadsFill) {
  // Level 2 keeps the lines for created and closed files but not one per block.
  log_.SetLevel(2);  // not a line per block
  auto rec = Make();
  const FreqText f = Freq("251.000");
  std::atomic<bool> done{false};
  // Each block is filled with a single value; the two bases keep the lanes apart and n wraps at
  // 1000, so the values stay within int16.
  auto producer = [&](Lane lane, std::int16_t base) {
    std::vector<std::int16_t> block(960);
    std::int16_t n = 0;
    while (!done) {
      std::fill(block.begin(), block.end(), static_cast<std::int16_t>(base + n));
      n = static_cast<std::int16_t>((n + 1) % 1000);
      rec->Fill(f, block, lane);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  std::thread playback(producer, Lane::Playback, 1000);
  std::thread capture(producer, Lane::Capture, 5000);
  for (int i = 0; i < 40; ++i) {
    // A new millisecond for each cycle gives 40 distinct file names.
    now_ += std::chrono::milliseconds(1);
    EXPECT_EQ(rec->Create(f, 1), CreateResult::Created);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rec->Close(1);
  }
  done = true;
  playback.join();
  capture.join();
  rec->WaitWritten();

  ASSERT_EQ(Files().size(), 40u);
  for (const auto& p : Files()) {
    const std::string b = ReadFile(p);
    // The header's data length matches the bytes on disk: WaitWritten returned after every close
    // was done.
    ASSERT_EQ(Le32(b, 40) + 44u, b.size()) << p;
    const auto s = Samples(p);
    // Each file holds whole 960-sample blocks and nothing else, because Fill queues all of a
    // block's entries or none.
    ASSERT_EQ(s.size() % 960, 0u) << p;
    for (std::size_t at = 0; at < s.size(); at += 960)
      ASSERT_TRUE(std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                              s.begin() + static_cast<std::ptrdiff_t>(at + 960), [&](auto v) { return v == s[at]; }))
          << p << " block at " << at;
  }
}

}  // namespace
}  // namespace cv::audio
