// Sound files of the suite: a reader that takes any sound file libsndfile
// understands and hands back what our voice path works with (mono, signed
// 16-bit, 48000 Hz), and our own writer of plain 16-bit PCM WAV files.
//
// The writer does not need libsndfile: a 44-byte RIFF header and raw
// little-endian samples. WavStreamWriter keeps that header's lengths current
// while it writes, so a file left behind by a crash still opens in any
// player, with everything up to the last header refresh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cv::audio {

inline constexpr int kVoiceRate = 48000;
inline constexpr std::size_t kWavHeaderBytes = 44;
// The RIFF size field counts 36 header bytes beside the data; both lengths
// are 32-bit, so a WAV file holds at most this many data bytes.
inline constexpr std::uint32_t kMaxWavDataBytes = 0xFFFFFFFFu - 36u;

struct MonoPcm {
  int sample_rate = kVoiceRate;
  std::vector<std::int16_t> samples;
};

// A sound file that already is 16-bit 48 kHz mono, read block by block (long files
// need no whole copy in memory). Open gives nothing for any other format;
// ReadMono48k reads those.
class Mono48kBlocks {
 public:
  static std::unique_ptr<Mono48kBlocks> Open(const std::filesystem::path& path);
  ~Mono48kBlocks();
  Mono48kBlocks(const Mono48kBlocks&) = delete;
  Mono48kBlocks& operator=(const Mono48kBlocks&) = delete;
  // Fills `out` from the file; returns how many samples came (0 at the end).
  std::size_t Read(std::span<std::int16_t> out);
  // True when the file could not be read to its end.
  bool Failed() const;

 private:
  struct Impl;
  explicit Mono48kBlocks(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The sound files ReadMono48k takes: sample rates in this range, at most
// this long (an hour is 345 MB once at 48 kHz).
inline constexpr int kMinReadRate = 8000;
inline constexpr int kMaxReadRate = 384000;
inline constexpr int kMaxReadSeconds = 3600;

// Reads any sound file libsndfile can open, mixes its channels down to one
// (the mean of the channels, so a full-scale stereo file cannot clip),
// converts to 16-bit and resamples to 48000 Hz with libsoxr (high quality:
// 20-bit, linear phase; a 48 kHz file is taken as it is). A file whose rate
// is outside kMinReadRate..kMaxReadRate, or that lasts longer than
// kMaxReadSeconds, is refused. On failure returns nothing and sets *error
// (when given) to "cannot read <path>: <reason>"; it never throws.
std::optional<MonoPcm> ReadMono48k(const std::filesystem::path& path, std::string* error);

// Resamples mono samples from `from_rate` to `to_rate` with the same
// resampler. The output has round(n * to_rate / from_rate) samples (nothing
// when a rate is not positive or the resampler fails); the caller bounds
// the rates and so the size of the result.
std::vector<float> Resample(std::span<const float> in, int from_rate, int to_rate);

// The 44-byte header of a 16-bit PCM WAV file.
std::array<std::uint8_t, kWavHeaderBytes> MakeWavHeader(int sample_rate, int channels,
                                                         std::uint32_t data_bytes);

// ---- The file seam: every write of a WAV file goes through it. ----

// One file open for writing. Closing happens in the destructor when Close
// was not called.
class IOutputFile {
 public:
  virtual ~IOutputFile() = default;
  // Writes all of `bytes` at `offset`; false with *error set on failure.
  virtual bool WriteAt(std::uint64_t offset, std::span<const std::byte> bytes, std::string* error) = 0;
  virtual bool Close(std::string* error) = 0;
};

class IFileOpener {
 public:
  virtual ~IFileOpener() = default;
  // Creates (or truncates) `path` for writing; nothing, with *error set, on failure.
  virtual std::unique_ptr<IOutputFile> Create(const std::filesystem::path& path, std::string* error) = 0;
};

// The real file system. Writes go straight to the operating system with no
// buffer of our own, so what is on disk is what a crash of this process
// would leave.
IFileOpener& SystemFiles();

// Writes a whole WAV file: header and interleaved samples.
bool WriteWav(const std::filesystem::path& path, int sample_rate, int channels,
              std::span<const std::int16_t> interleaved, std::string* error,
              IFileOpener& files = SystemFiles());

// Writes a WAV file as its samples come. The header is written at Open with
// zero lengths and rewritten whenever a second of audio (sample_rate frames)
// has come since the last refresh, on Sync, and at Close.
//
// A failed write (or the 4 GiB limit of the format) is reported once,
// through the failure handler, and ends the writing: later calls do nothing
// and return false. Nothing here throws.
//
// One thread at a time: the recorder hands a writer from the thread that
// opens it to its writer thread.
class WavStreamWriter {
 public:
  using FailureHandler = std::function<void(const std::string& reason)>;

  explicit WavStreamWriter(IFileOpener& files = SystemFiles()) : files_(files) {}
  ~WavStreamWriter() { Close(); }
  WavStreamWriter(const WavStreamWriter&) = delete;
  WavStreamWriter& operator=(const WavStreamWriter&) = delete;

  // Creates the file and writes the header. False, with *error set, when the
  // file cannot be created or the format is out of range.
  bool Open(const std::filesystem::path& path, int sample_rate, int channels, std::string* error);
  // Called once, with the reason, at the first failed write after Open.
  void SetFailureHandler(FailureHandler handler) { on_failure_ = std::move(handler); }

  // Appends whole frames of interleaved samples. False when nothing was
  // written: the writer is closed or failed, or the span is not whole frames.
  bool Append(std::span<const std::int16_t> interleaved) noexcept;
  // Rewrites the header's lengths now, when they are behind.
  bool Sync() noexcept;
  // Final header and close. True when the file is complete on disk.
  bool Close() noexcept;

  bool IsOpen() const { return file_ != nullptr; }
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Path() const { return path_; }
  std::uint32_t DataBytes() const { return data_bytes_; }
  // Data bytes the header on disk accounts for.
  std::uint32_t HeaderDataBytes() const { return header_data_bytes_; }

 private:
  bool WriteLengths(std::string* reason) noexcept;  // no report
  bool WriteHeaderLengths() noexcept;               // reports a failure
  void Fail(std::string reason) noexcept;

  IFileOpener& files_;
  std::unique_ptr<IOutputFile> file_;
  std::filesystem::path path_;
  FailureHandler on_failure_;
  int sample_rate_ = 0;
  int channels_ = 0;
  std::uint32_t data_bytes_ = 0;
  std::uint32_t header_data_bytes_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace cv::audio
