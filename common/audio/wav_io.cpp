/*
 * Reads sound files into 16-bit mono at kVoiceRate and writes 16-bit PCM WAV files. ReadMono48k
 * averages any libsndfile-readable file's channels and feeds them chunk by chunk through a libsoxr
 * Resampler when the rate differs, converting the output to int16 as it comes; Mono48kBlocks
 * streams files already in that form unchanged. Writing goes through IFileOpener and IOutputFile,
 * with SystemFiles() giving the POSIX version. WavStreamWriter writes a header with zero lengths
 * at Open, appends samples after it, and rewrites the two length fields after each second of sound
 * and at Close.
 */
#include "common/audio/wav_io.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

namespace cv::audio {

namespace {

// ---- Reading, through libsndfile ----

struct SndfileCloser {
  // sf_close runs when a SndfilePtr goes out of scope, so every early return in the readers below
  // closes its file.
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string ReadError(const std::filesystem::path& path, std::string_view reason) {
  return "cannot read " + path.string() + ": " + std::string(reason);
}

// Worked values: 0.5 gives 16384, -1.0 gives -32768, and +1.0 gives 32768, which the clamp turns
// into 32767; nearbyint rounds by the current rounding mode, to nearest by default.
std::int16_t ToPcm16(float x) {
  // libsndfile scales 16-bit files by 1/32768; scaling back by the same
  // factor gives a 16-bit source back bit for bit.
  const float scaled = std::nearbyint(x * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// ---- The resampler: libsoxr, high quality (20-bit, linear phase) ----

struct SoxrDeleter {
  void operator()(soxr* s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

// Mono floats from one rate to another, fed in pieces; the output is aligned
// with the input (soxr takes its filter's delay out).
class Resampler {
 public:
  // Nothing, with *error set, when soxr refuses the rates.
  static std::optional<Resampler> Create(int from_rate, int to_rate, std::string* error) {
    // One channel, 32-bit float in and out, soxr's high quality; the ratio is kept only to size
    // the output room in Process.
    soxr_error_t e = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    SoxrPtr s(soxr_create(from_rate, to_rate, 1, &e, &io, &quality, nullptr));
    if (!s || e) {
      if (error) *error = std::string("cannot resample: ") + (e ? e : "no resampler");
      return std::nullopt;
    }
    return Resampler(std::move(s), static_cast<double>(to_rate) / from_rate);
  }

  // Resamples `in` and appends what comes out to `out`; an empty `in` ends
  // the input and flushes the rest. False, with *error set, on failure.
  bool Process(std::span<const float> in, std::vector<float>& out, std::string* error) {
    const bool flush = in.empty();
    // Expected output plus 1024 spare samples: 4096 samples from 44100 to 48000 Hz give 4096 ×
    // 1.0884 ≈ 4458, plus 1024 makes 5482. On a flush the input is empty, so each pass offers
    // 1024.
    const std::size_t room = static_cast<std::size_t>(static_cast<double>(in.size()) * ratio_) + 1024;
    for (;;) {
      const std::size_t at = out.size();
      // The vector is grown by the whole room for soxr to write into, then cut back to what soxr
      // made, so `out` never holds unwritten samples.
      out.resize(at + room);
      std::size_t used = 0, made = 0;
      const soxr_error_t e =
          soxr_process(s_.get(), flush ? nullptr : in.data(), in.size(), &used, out.data() + at, room, &made);
      out.resize(at + made);
      if (e) {
        if (error) *error = std::string("cannot resample: ") + e;
        return false;
      }
      // Guards the loop: a pass that neither takes input nor makes output would otherwise repeat
      // for ever.
      if (!flush && used == 0 && made == 0) {
        if (error) *error = "cannot resample: the resampler takes no more input";
        return false;
      }
      in = in.subspan(std::min(used, in.size()));
      // A flush ends when a pass makes nothing; feeding ends once all input is taken. Otherwise
      // the room filled before the input ran out and another pass follows.
      if (flush ? made == 0 : in.empty()) return true;
    }
  }

 private:
  Resampler(SoxrPtr s, double ratio) : s_(std::move(s)), ratio_(ratio) {}
  SoxrPtr s_;
  double ratio_;
};

// round(n * to / from): the length a resampled sound has.
std::uint64_t ResampledLength(std::uint64_t n, int from_rate, int to_rate) {
  const auto from = static_cast<std::uint64_t>(from_rate);
  return (n * static_cast<std::uint64_t>(to_rate) + from / 2) / from;
}

}  // namespace

// Empty on a non-positive rate, an empty input or a resampler failure; equal rates copy the input.
// The flushed output is then cut or padded with zeros to exactly ResampledLength samples.
std::vector<float> Resample(std::span<const float> in, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0) return {};
  if (from_rate == to_rate) return std::vector<float>(in.begin(), in.end());
  std::vector<float> out;
  if (in.empty()) return out;
  auto resampler = Resampler::Create(from_rate, to_rate, nullptr);
  if (!resampler || !resampler->Process(in, out, nullptr) || !resampler->Process({}, out, nullptr)) return {};
  out.resize(ResampledLength(in.size(), from_rate, to_rate), 0.0f);
  return out;
}

// Fails with *error set, and nothing returned, when the file cannot be opened, has no channels or
// rate, has a rate outside kMinReadRate..kMaxReadRate, lasts longer than kMaxReadSeconds, cannot
// be resampled or read, or needs more memory than there is.
std::optional<MonoPcm> ReadMono48k(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](std::string_view reason) -> std::optional<MonoPcm> {
    if (error) *error = ReadError(path, reason);
    return std::nullopt;
  };
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  // With a null handle, sf_strerror gives the error of the open that just failed.
  if (!file) return fail(sf_strerror(nullptr));
  if (info.channels < 1 || info.samplerate < 1) return fail("no channels or no sample rate");
  // A rate far outside what sound files use would turn a few bytes into an
  // enormous sound once at 48 kHz.
  if (info.samplerate < kMinReadRate || info.samplerate > kMaxReadRate)
    return fail("its sample rate of " + std::to_string(info.samplerate) + " Hz is outside " +
                std::to_string(kMinReadRate) + ".." + std::to_string(kMaxReadRate) + " Hz");
  const auto too_long = [&] {
    return fail("it lasts longer than " + std::to_string(kMaxReadSeconds) + " s, the most read at once");
  };
  const auto max_frames = static_cast<sf_count_t>(info.samplerate) * kMaxReadSeconds;
  // SF_COUNT_MAX stands for a length the file does not state, so the limit is then checked while
  // reading.
  const bool length_known = info.frames >= 0 && info.frames != SF_COUNT_MAX;
  if (length_known && info.frames > max_frames) return too_long();
  // Float reads then come out in -1..1 whatever the file's format, the range ToPcm16 scales.
  sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

  try {
    const auto channels = static_cast<std::size_t>(info.channels);
    constexpr std::size_t kChunkFrames = 4096;
    // One chunk holds kChunkFrames interleaved frames, `channels` floats each; `mono` gets one
    // float per frame.
    std::vector<float> chunk(kChunkFrames * channels);
    std::vector<float> mono(kChunkFrames);
    std::vector<float> at48k;
    std::string reason;
    std::optional<Resampler> resampler;
    if (info.samplerate != kVoiceRate) {
      resampler = Resampler::Create(info.samplerate, kVoiceRate, &reason);
      if (!resampler) return fail(reason);
    }
    MonoPcm pcm;
    pcm.sample_rate = kVoiceRate;
    if (length_known)
      pcm.samples.reserve(ResampledLength(static_cast<std::uint64_t>(info.frames), info.samplerate, kVoiceRate));
    // Converted as it is read: no copy of the whole sound but the result.
    auto keep = [&](std::span<const float> samples) {
      for (const float x : samples) pcm.samples.push_back(ToPcm16(x));
    };
    std::uint64_t frames_read = 0;
    for (;;) {
      const sf_count_t got = sf_readf_float(file.get(), chunk.data(), static_cast<sf_count_t>(kChunkFrames));
      if (got <= 0) break;
      frames_read += static_cast<std::uint64_t>(got);
      // Some formats do not say their length up front.
      if (frames_read > static_cast<std::uint64_t>(max_frames)) return too_long();
      const auto frames = static_cast<std::size_t>(got);
      // Each frame becomes the average of its channels: a stereo frame of 0.4 and 0.2 gives 0.3.
      for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = chunk.data() + f * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
        mono[f] = sum / static_cast<float>(channels);
      }
      const std::span<const float> piece(mono.data(), frames);
      if (!resampler) {
        keep(piece);
        continue;
      }
      // at48k is reused for each chunk and cleared so only that chunk's output is kept.
      at48k.clear();
      if (!resampler->Process(piece, at48k, &reason)) return fail(reason);
      keep(at48k);
    }
    // The loop above ends both at the end of the file and on a read error; this tells them apart,
    // so a broken file is not returned as a short sound.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) return fail(sf_strerror(file.get()));
    if (resampler) {
      at48k.clear();
      if (!resampler->Process({}, at48k, &reason)) return fail(reason);
      keep(at48k);
      // The length is set from the frames actually read, not from info.frames, which may be
      // unknown; without a resampler, the count already equals frames_read.
      pcm.samples.resize(ResampledLength(frames_read, info.samplerate, kVoiceRate), 0);
    }
    return pcm;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory");
  }
}

struct Mono48kBlocks::Impl {
  SndfilePtr file;
};

Mono48kBlocks::Mono48kBlocks(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mono48kBlocks::~Mono48kBlocks() = default;

// Null when the file cannot be opened or is not mono, at kVoiceRate and 16-bit PCM.
std::unique_ptr<Mono48kBlocks> Mono48kBlocks::Open(const std::filesystem::path& path) {
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  // Only 16-bit PCM reads out unchanged; anything else takes the converting path.
  if (!file || info.channels != 1 || info.samplerate != kVoiceRate ||
      (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file);
  return std::unique_ptr<Mono48kBlocks>(new Mono48kBlocks(std::move(impl)));
}

// Reads up to out.size() samples, one per frame as the file is mono; 0 at the end and on an error
// alike, which Failed() then tells apart.
std::size_t Mono48kBlocks::Read(std::span<std::int16_t> out) {
  const sf_count_t got = sf_read_short(impl_->file.get(), out.data(), static_cast<sf_count_t>(out.size()));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool Mono48kBlocks::Failed() const { return sf_error(impl_->file.get()) != SF_ERR_NO_ERROR; }

// ---- Writing ----

namespace {

// Copies the four characters of a tag without its terminator; Put16 and Put32 store little-endian,
// so Put32(p, 0x12345678) writes 78 56 34 12.
void PutTag(std::uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// Header field offsets that change as the file grows.
constexpr std::uint64_t kRiffSizeOffset = 4;
constexpr std::uint64_t kDataSizeOffset = 40;

constexpr int kMaxChannels = 255;
constexpr int kMaxSampleRate = 768000;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// A file descriptor, closed once.
class PosixFile final : public IOutputFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  bool WriteAt(std::uint64_t offset, std::span<const std::byte> bytes, std::string* error) override {
    if (fd_ < 0) {
      if (error) *error = "file is closed";
      return false;
    }
    while (!bytes.empty()) {
      // pwrite at an explicit offset, so the header can be rewritten without moving a file
      // position; the loop continues after partial writes and retries EINTR, and 0 bytes counts as
      // failure rather than looping.
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (error) *error = ErrnoText(errno);
        return false;
      }
      if (n == 0) {
        if (error) *error = "nothing written";
        return false;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool Close(std::string* error) override {
    if (fd_ < 0) return true;
    const int r = ::close(fd_);
    fd_ = -1;
    // The descriptor is given up in every case; an EINTR from close is counted as closed.
    if (r != 0 && errno != EINTR) {
      if (error) *error = ErrnoText(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_;
};

class PosixFiles final : public IFileOpener {
 public:
  std::unique_ptr<IOutputFile> Create(const std::filesystem::path& path, std::string* error) override {
    // An existing file is emptied; the 0644 mode is further reduced by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (error) *error = ErrnoText(errno);
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd);
  }
};

}  // namespace

// One opener, made on first call, shared by every caller.
IFileOpener& SystemFiles() {
  static PosixFiles files;
  return files;
}

// For 1 s of 48000 Hz mono: data 96000 bytes, RIFF size 96036 (data plus the 36 header bytes after
// the first eight), 96000 bytes per second, 2 bytes per frame.
std::array<std::uint8_t, kWavHeaderBytes> MakeWavHeader(int sample_rate, int channels,
                                                         std::uint32_t data_bytes) {
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  const auto ch = static_cast<std::uint32_t>(channels);
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  PutTag(&h[0], "RIFF");
  Put32(&h[4], data_bytes + 36);
  PutTag(&h[8], "WAVE");
  PutTag(&h[12], "fmt ");
  Put32(&h[16], 16);            // fmt chunk size
  Put16(&h[20], 1);             // PCM
  Put16(&h[22], ch);
  Put32(&h[24], rate);
  Put32(&h[28], rate * ch * 2); // bytes per second
  Put16(&h[32], ch * 2);        // bytes per frame
  Put16(&h[34], 16);            // bits per sample
  PutTag(&h[36], "data");
  Put32(&h[40], data_bytes);
  return h;
}

// Open, one Append of everything, Close. The whole-frame check is made here because Append refuses
// partial frames without recording a reason for Error().
bool WriteWav(const std::filesystem::path& path, int sample_rate, int channels,
              std::span<const std::int16_t> interleaved, std::string* error, IFileOpener& files) {
  if (channels >= 1 && interleaved.size() % static_cast<std::size_t>(channels) != 0) {
    if (error) *error = "cannot write " + path.string() + ": the samples are not whole frames";
    return false;
  }
  WavStreamWriter writer(files);
  if (!writer.Open(path, sample_rate, channels, error)) return false;
  // Close runs even after a failed Append, so the file is closed and the lengths that reached it
  // are written.
  const bool written = writer.Append(interleaved);
  const bool closed = writer.Close();
  if (!(written && closed)) {
    if (error) *error = writer.Error();
    return false;
  }
  return true;
}

bool WavStreamWriter::Open(const std::filesystem::path& path, int sample_rate, int channels,
                           std::string* error) {
  // Ends any file still open from an earlier Open before the state is reset for the new one.
  Close();
  path_ = path;
  failed_ = false;
  error_.clear();
  data_bytes_ = header_data_bytes_ = 0;
  auto refuse = [&](const std::string& reason) {
    error_ = "cannot write " + path.string() + ": " + reason;
    if (error) *error = error_;
    return false;
  };
  if (sample_rate < 1 || sample_rate > kMaxSampleRate) return refuse("unsupported sample rate");
  if (channels < 1 || channels > kMaxChannels) return refuse("unsupported channel count");
  sample_rate_ = sample_rate;
  channels_ = channels;

  std::string reason;
  std::unique_ptr<IOutputFile> file;
  try {
    file = files_.Create(path, &reason);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (!file) return refuse(reason);
  // The header goes first with zero lengths, so samples start at kWavHeaderBytes and a file cut
  // off before any length update still reads as empty.
  const auto header = MakeWavHeader(sample_rate, channels, 0);
  if (!file->WriteAt(0, std::as_bytes(std::span(header)), &reason)) {
    // On a failed header write, the file is closed and file_ stays empty, so Append refuses.
    file->Close(nullptr);
    return refuse(reason);
  }
  file_ = std::move(file);
  return true;
}

bool WavStreamWriter::Append(std::span<const std::int16_t> interleaved) noexcept {
  if (!file_ || failed_) return false;
  // A partial frame is refused without marking the writer failed; later whole-frame appends still
  // work.
  if (interleaved.size() % static_cast<std::size_t>(channels_) != 0) return false;
  const std::uint64_t bytes = interleaved.size_bytes();
  if (bytes == 0) return true;
  // Fail marks the writer failed, so every later Append returns false at once.
  if (data_bytes_ + bytes > kMaxWavDataBytes) {
    Fail("the file reached the 4 GiB limit of the WAV format");
    return false;
  }
  // The samples are copied byte for byte, and WAV stores them little-endian.
  static_assert(std::endian::native == std::endian::little, "samples are written as they lie in memory");
  std::string reason;
  bool ok = false;
  try {
    ok = file_->WriteAt(kWavHeaderBytes + data_bytes_, std::as_bytes(interleaved), &reason);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown failure";
  }
  if (!ok) {
    Fail(reason);
    return false;
  }
  data_bytes_ += static_cast<std::uint32_t>(bytes);
  const auto second = static_cast<std::uint32_t>(sample_rate_) * static_cast<std::uint32_t>(channels_) * 2u;
  // The lengths are rewritten once a second of sound has built up since the last rewrite: 48000 Hz
  // stereo is 192000 bytes. The header thus never trails the data by more than about a second.
  if (data_bytes_ - header_data_bytes_ >= second) return WriteHeaderLengths();
  return true;
}

// Writes the lengths now when the header is behind; false once the writer has failed or has no
// file.
bool WavStreamWriter::Sync() noexcept {
  if (!file_ || failed_) return false;
  if (header_data_bytes_ == data_bytes_) return true;
  return WriteHeaderLengths();
}

// Updates header_data_bytes_ only when both fields were written. It does not call Fail, so Close
// can still try it after a failure; `reason` must not be null.
bool WavStreamWriter::WriteLengths(std::string* reason) noexcept {
  std::array<std::uint8_t, 4> riff{}, data{};
  Put32(riff.data(), data_bytes_ + 36);
  Put32(data.data(), data_bytes_);
  try {
    if (file_->WriteAt(kRiffSizeOffset, std::as_bytes(std::span(riff)), reason) &&
        file_->WriteAt(kDataSizeOffset, std::as_bytes(std::span(data)), reason)) {
      header_data_bytes_ = data_bytes_;
      return true;
    }
  } catch (const std::exception& e) {
    *reason = e.what();
  } catch (...) {
    *reason = "unknown failure";
  }
  return false;
}

bool WavStreamWriter::WriteHeaderLengths() noexcept {
  std::string reason;
  if (WriteLengths(&reason)) return true;
  Fail(reason);
  return false;
}

// False with no open file, and false when any failure came before or during closing.
bool WavStreamWriter::Close() noexcept {
  if (!file_) return false;
  bool ok = !failed_;
  std::string reason;
  // Even after a failed write, the lengths of what did reach the file are
  // worth a try; a failure here is reported only when none was before.
  if (header_data_bytes_ != data_bytes_ && !WriteLengths(&reason)) {
    Fail(reason);
    ok = false;
  }
  bool closed = false;
  try {
    closed = file_->Close(&reason);
  } catch (...) {
    reason = "unknown failure";
  }
  if (!closed) {
    Fail(reason);
    ok = false;
  }
  // With file_ reset, a second Close returns false and Append refuses until Open starts a new
  // file.
  file_.reset();
  return ok;
}

// Only the first failure is recorded and passed to on_failure_; exceptions from building the text
// or from the callback are dropped to keep the noexcept.
void WavStreamWriter::Fail(std::string reason) noexcept {
  if (failed_) return;
  failed_ = true;
  try {
    error_ = "cannot write " + path_.string() + ": " + reason;
    if (on_failure_) on_failure_(error_);
  } catch (...) {
  }
}

}  // namespace cv::audio
