#include "common/audio/wav_io.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <random>

#include "tests/support/test_support.h"

namespace cv::audio {
namespace {

using test::ReadFile;
using test::TempDir;

using test::Bytes;
using test::Le32;

// Zero crossings of `s` between `from` and `to`.
int ZeroCrossings(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  int n = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
  return n;
}

int Peak(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  int peak = 0;
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  return peak;
}

// A float sound file written by libsndfile: a sine of `hz` on every channel,
// each channel with its own amplitude.
void WriteToneFile(const std::filesystem::path& path, int rate, std::vector<double> amplitudes, double hz,
                   double seconds) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(amplitudes.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> data(frames * amplitudes.size());
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < amplitudes.size(); ++c)
      data[i * amplitudes.size() + c] =
          static_cast<float>(amplitudes[c] * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  EXPECT_EQ(sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
  sf_close(f);
}

std::vector<std::int16_t> Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<std::int16_t> s(n);
  for (auto& v : s) v = static_cast<std::int16_t>(d(gen));
  return s;
}

// ---- The header ----

TEST(WavWriter, WritesHeaderAndSamplesByteForByte) {
  TempDir dir("wav");
  const auto path = dir.Path() / "stereo.wav";
  const std::vector<std::int16_t> samples = {1, -1, 0x1234, -32768};  // two stereo frames
  std::string error;
  ASSERT_TRUE(WriteWav(path, 44100, 2, samples, &error)) << error;

  const std::string expected =
      std::string("RIFF") +                         // chunk id
      Bytes({44, 0, 0, 0}) +                        // file length - 8 = 36 + 8 data bytes
      "WAVE" +                                      // format
      "fmt " +                                      // sub-chunk id
      Bytes({16, 0, 0, 0}) +                        // fmt chunk size
      Bytes({1, 0}) +                               // PCM
      Bytes({2, 0}) +                               // channels
      Bytes({0x44, 0xAC, 0, 0}) +                   // 44100 frames per second
      Bytes({0x10, 0xB1, 0x02, 0}) +                // 176400 bytes per second
      Bytes({4, 0}) +                               // bytes per frame
      Bytes({16, 0}) +                              // bits per sample
      "data" +                                      // data chunk id
      Bytes({8, 0, 0, 0}) +                         // data length
      Bytes({1, 0, 0xFF, 0xFF, 0x34, 0x12, 0x00, 0x80});  // samples, little-endian
  EXPECT_EQ(ReadFile(path), expected);
}

TEST(WavWriter, RefusesWhatItCannotWrite) {
  TempDir dir("wav");
  const std::vector<std::int16_t> three = {1, 2, 3};
  struct Case {
    const char* what;
    std::filesystem::path path;
    int rate, channels;
  } cases[] = {
      {"half a stereo frame", dir.Path() / "a.wav", 48000, 2},
      {"no channels", dir.Path() / "b.wav", 48000, 0},
      {"no sample rate", dir.Path() / "c.wav", 0, 1},
      {"missing folder", dir.Path() / "none" / "d.wav", 48000, 1},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(WriteWav(c.path, c.rate, c.channels, three, &error)) << c.what;
    EXPECT_EQ(error.rfind("cannot write " + c.path.string() + ": ", 0), 0u) << c.what << ": " << error;
  }
}

// ---- Reading ----

TEST(WavReader, GivesBackWhatWasWrittenAt48k) {
  TempDir dir("wav");
  const auto left = Noise(4800, 1);
  const auto right = Noise(4800, 2);

  const auto mono_path = dir.Path() / "mono.wav";
  ASSERT_TRUE(WriteWav(mono_path, 48000, 1, left, nullptr));
  std::string error;
  auto mono = ReadMono48k(mono_path, &error);
  ASSERT_TRUE(mono) << error;
  EXPECT_EQ(mono->sample_rate, 48000);
  EXPECT_EQ(mono->samples, left);

  // Two channels come back as their mean.
  std::vector<std::int16_t> interleaved;
  for (std::size_t i = 0; i < left.size(); ++i) interleaved.insert(interleaved.end(), {left[i], right[i]});
  const auto stereo_path = dir.Path() / "stereo.wav";
  ASSERT_TRUE(WriteWav(stereo_path, 48000, 2, interleaved, nullptr));
  auto mixed = ReadMono48k(stereo_path, &error);
  ASSERT_TRUE(mixed) << error;
  ASSERT_EQ(mixed->samples.size(), left.size());
  for (std::size_t i = 0; i < left.size(); ++i)
    ASSERT_NEAR(mixed->samples[i], (left[i] + right[i]) / 2.0, 0.5001) << "sample " << i;
}

struct ToneCase {
  const char* what;
  int rate;
  std::vector<double> amplitudes;  // per channel
  double hz;
  double expected_amplitude;       // of the mono result, full scale 1.0
};

TEST(WavReader, MixesDownAndResamplesTones) {
  const ToneCase cases[] = {
      {"stereo 44.1 kHz, same tone both sides", 44100, {0.5, 0.5}, 1000, 0.5},
      {"stereo 44.1 kHz, one side only", 44100, {0.8, 0.0}, 1000, 0.4},
      {"stereo 44.1 kHz, opposite phases cancel", 44100, {0.5, -0.5}, 1000, 0.0},
      {"mono 8 kHz, raised", 8000, {0.5}, 440, 0.5},
      {"mono 96 kHz, lowered", 96000, {0.5}, 3000, 0.5},
      {"mono 96 kHz, above the new Nyquist: filtered out, no alias", 96000, {0.5}, 30000, 0.0},
      {"mono 22.05 kHz, near its Nyquist", 22050, {0.5}, 9000, 0.5},
  };
  TempDir dir("wav");
  constexpr double kSeconds = 2.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.Path() / "tone.wav";
    WriteToneFile(path, c.rate, c.amplitudes, c.hz, kSeconds);
    std::string error;
    auto pcm = ReadMono48k(path, &error);
    ASSERT_TRUE(pcm) << error;
    EXPECT_EQ(pcm->sample_rate, 48000);
    ASSERT_EQ(pcm->samples.size(), 96000u);

    // Away from the ends, where the filter sees only half its input.
    const std::size_t from = 4800, to = 91200;
    const int peak = Peak(pcm->samples, from, to);
    EXPECT_NEAR(peak / 32768.0, c.expected_amplitude, 0.01);
    if (c.expected_amplitude > 0) {
      // The tone keeps its frequency: two crossings per cycle.
      const double seconds = static_cast<double>(to - from) / 48000.0;
      EXPECT_NEAR(ZeroCrossings(pcm->samples, from, to), 2 * c.hz * seconds, 2.0);
    }
  }
}

// A 16-bit mono WAV file of `frames` samples (a slow ramp) at any rate the
// header can hold, written byte by byte.
std::filesystem::path WriteRateFile(const std::filesystem::path& path, int rate, std::size_t frames) {
  const auto header = MakeWavHeader(rate, 1, static_cast<std::uint32_t>(frames * 2));
  std::string bytes(header.begin(), header.end());
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::uint16_t>(i * 64);
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  test::WriteFile(path, bytes);
  return path;
}

// A rate far from what sound files use would make a few bytes into an
// enormous sound once at 48 kHz: refused with the reason, nothing resampled.
TEST(WavReader, TakesSampleRatesFrom8kTo384kOnly) {
  struct Case {
    int rate;
    bool read;
  } cases[] = {
      {1, false}, {7999, false}, {8000, true}, {44100, true}, {384000, true}, {384001, false}, {4000000, false},
  };
  TempDir dir("wav");
  constexpr std::size_t kFrames = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto path = WriteRateFile(dir.Path() / ("rate" + std::to_string(c.rate) + ".wav"), c.rate, kFrames);
    std::string error;
    const auto pcm = ReadMono48k(path, &error);
    if (c.read) {
      ASSERT_TRUE(pcm) << error;
      EXPECT_EQ(pcm->samples.size(), (kFrames * 48000 + static_cast<std::size_t>(c.rate) / 2) / c.rate);
    } else {
      EXPECT_FALSE(pcm) << pcm->samples.size() << " samples";
      EXPECT_EQ(error, "cannot read " + path.string() + ": its sample rate of " + std::to_string(c.rate) +
                           " Hz is outside 8000..384000 Hz");
    }
  }
}

// A sound longer than an hour is refused before it is read. The file is
// sparse: its header claims an hour and a second of 8 kHz silence.
TEST(WavReader, RefusesASoundLongerThanAnHour) {
  TempDir dir("wav");
  const auto path = dir.Path() / "long.wav";
  const std::uint32_t data_bytes = (kMaxReadSeconds + 1) * 8000u * 2u;
  const auto header = MakeWavHeader(8000, 1, data_bytes);
  test::WriteFile(path, std::string(header.begin(), header.end()));
  std::filesystem::resize_file(path, kWavHeaderBytes + data_bytes);
  std::string error;
  EXPECT_FALSE(ReadMono48k(path, &error));
  EXPECT_EQ(error, "cannot read " + path.string() + ": it lasts longer than 3600 s, the most read at once");
}

TEST(WavReader, ReportsFilesItCannotRead) {
  TempDir dir("wav");
  test::WriteFile(dir.Path() / "notes.wav", "These are not samples, just a few words of text.\n");
  test::WriteFile(dir.Path() / "empty.wav", "");
  test::WriteFile(dir.Path() / "short.wav", "RIFF\x24\0\0\0WAVEfmt ");
  const std::filesystem::path cases[] = {
      dir.Path() / "missing.wav",
      dir.Path() / "notes.wav",
      dir.Path() / "empty.wav",
      dir.Path() / "short.wav",
      dir.Path(),  // a folder
  };
  for (const auto& path : cases) {
    std::string error;
    EXPECT_FALSE(ReadMono48k(path, &error)) << path;
    const std::string prefix = "cannot read " + path.string() + ": ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size()) << "the reason is missing: " << error;
  }
}

// ---- Streaming, crashes and failing writes ----

struct Header {
  std::uint32_t riff_size, data_size;
};
Header ReadHeader(const std::string& file) { return {Le32(file, 4), Le32(file, 40)}; }

TEST(WavStreamWriter, FileOnDiskStaysReadableWhileWriting) {
  TempDir dir("wav");
  const auto path = dir.Path() / "stream.wav";
  const auto samples = Noise(72000, 3);  // 1.5 s
  WavStreamWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Open(path, 48000, 1, &error)) << error;
  for (std::size_t at = 0; at < samples.size(); at += 960)
    ASSERT_TRUE(writer.Append(std::span(samples).subspan(at, 960)));

  // What a crash now would leave: the bytes on disk, no Close. The header
  // accounts for at least the first second, and only for bytes really there.
  const auto crash = dir.Path() / "crash.wav";
  std::filesystem::copy_file(path, crash);
  const std::string bytes = ReadFile(crash);
  const Header h = ReadHeader(bytes);
  EXPECT_GE(h.data_size, 96000u);
  EXPECT_LE(h.data_size, 144000u);
  EXPECT_EQ(h.riff_size, h.data_size + 36);
  EXPECT_GE(bytes.size(), 44u + h.data_size);
  auto left = ReadMono48k(crash, &error);
  ASSERT_TRUE(left) << error;
  ASSERT_EQ(left->samples.size(), h.data_size / 2);
  EXPECT_TRUE(std::equal(left->samples.begin(), left->samples.end(), samples.begin()));

  // Sync brings the header up to everything written; Close keeps it so.
  ASSERT_TRUE(writer.Sync());
  EXPECT_EQ(ReadHeader(ReadFile(path)).data_size, 144000u);
  ASSERT_TRUE(writer.Close());
  const std::string closed = ReadFile(path);
  EXPECT_EQ(closed.size(), 144044u);
  EXPECT_EQ(ReadHeader(closed).data_size, 144000u);
  EXPECT_EQ(ReadHeader(closed).riff_size, 144036u);
  auto all = ReadMono48k(path, &error);
  ASSERT_TRUE(all) << error;
  EXPECT_EQ(all->samples, samples);
}

// A file seam that can fail or throw after a given number of data bytes,
// and that can stand in for a huge file without storing it.
class FaultyFiles final : public IFileOpener {
 public:
  enum class Fault { None, Error, Throw };
  Fault fault = Fault::None;
  std::uint64_t fail_after_data = ~std::uint64_t{0};
  bool fail_create = false;
  bool store = true;           // false: count the bytes and keep nothing
  int writes_after_fault = 0;  // data writes attempted once the fault has fired
  std::map<std::uint64_t, std::string> header_writes;

  std::unique_ptr<IOutputFile> Create(const std::filesystem::path& path, std::string* error) override {
    if (fail_create) {
      *error = "disk on fire";
      return nullptr;
    }
    auto real = store ? SystemFiles().Create(path, error) : nullptr;
    if (store && !real) return nullptr;
    return std::make_unique<File>(*this, std::move(real));
  }

 private:
  class File final : public IOutputFile {
   public:
    File(FaultyFiles& owner, std::unique_ptr<IOutputFile> real) : owner_(owner), real_(std::move(real)) {}
    bool WriteAt(std::uint64_t offset, std::span<const std::byte> bytes, std::string* error) override {
      if (offset < kWavHeaderBytes) {
        owner_.header_writes[offset] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        if (fired_) ++owner_.writes_after_fault;
        if (owner_.fault != Fault::None && data_ + bytes.size() > owner_.fail_after_data) {
          fired_ = true;
          if (owner_.fault == Fault::Throw) throw std::runtime_error("seam threw");
          *error = "no space left on device";
          return false;
        }
        data_ += bytes.size();
      }
      return real_ ? real_->WriteAt(offset, bytes, error) : true;
    }
    bool Close(std::string* error) override { return real_ ? real_->Close(error) : true; }

   private:
    FaultyFiles& owner_;
    std::unique_ptr<IOutputFile> real_;
    std::uint64_t data_ = 0;
    bool fired_ = false;
  };
};

TEST(WavStreamWriter, AFailingWriteIsReportedOnceAndEndsTheWriting) {
  for (auto fault : {FaultyFiles::Fault::Error, FaultyFiles::Fault::Throw}) {
    SCOPED_TRACE(fault == FaultyFiles::Fault::Error ? "error result" : "exception");
    TempDir dir("wav");
    FaultyFiles files;
    files.fault = fault;
    files.fail_after_data = 3 * 1920;  // the fourth block fails
    const auto path = dir.Path() / "fail.wav";
    const auto block = Noise(960, 4);

    WavStreamWriter writer(files);
    std::vector<std::string> reports;
    writer.SetFailureHandler([&](const std::string& r) { reports.push_back(r); });
    ASSERT_TRUE(writer.Open(path, 48000, 1, nullptr));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(writer.Append(block));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(writer.Append(block));
    EXPECT_FALSE(writer.Sync());
    EXPECT_TRUE(writer.Failed());
    EXPECT_EQ(files.writes_after_fault, 0) << "writing must stop at the first failure";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("cannot write " + path.string() + ": ", 0), 0u) << reports[0];
    EXPECT_EQ(writer.Error(), reports[0]);

    // Close still fixes the header over what reached the disk, without a second report.
    EXPECT_FALSE(writer.Close());
    EXPECT_EQ(reports.size(), 1u);
    auto read = ReadMono48k(path, nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->samples.size(), 3u * 960u);
  }
}

TEST(WavStreamWriter, OpenFailuresAreRefusedWithTheReason) {
  TempDir dir("wav");
  FaultyFiles files;
  files.fail_create = true;
  WavStreamWriter writer(files);
  std::string error;
  EXPECT_FALSE(writer.Open(dir.Path() / "x.wav", 48000, 1, &error));
  EXPECT_EQ(error, "cannot write " + (dir.Path() / "x.wav").string() + ": disk on fire");
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_FALSE(writer.Append(Noise(10, 5)));
}

TEST(WavStreamWriter, StopsAtTheFormatsSizeLimitWithAValidHeader) {
  TempDir dir("wav");
  FaultyFiles files;
  files.store = false;
  WavStreamWriter writer(files);
  std::string report;
  writer.SetFailureHandler([&](const std::string& r) { report = r; });
  ASSERT_TRUE(writer.Open(dir.Path() / "huge.wav", 48000, 2, nullptr));
  const std::vector<std::int16_t> chunk(1 << 20);  // 2 MiB, whole stereo frames
  int appended = 0;
  while (writer.Append(chunk)) ++appended;
  EXPECT_EQ(appended, 2047);  // 2047 * 2 MiB fits below 4 GiB - 36, one more does not
  EXPECT_NE(report.find("4 GiB"), std::string::npos) << report;
  EXPECT_FALSE(writer.Close());
  // The last header written accounts exactly for the data kept.
  const std::string data_len = files.header_writes.at(40);
  const std::string riff_len = files.header_writes.at(4);
  EXPECT_EQ(Le32(data_len, 0), 2047u << 21);
  EXPECT_EQ(Le32(riff_len, 0), (2047u << 21) + 36u);
}

}  // namespace
}  // namespace cv::audio
