#include "common/audio/wav_io.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <system_error>

namespace cv::audio {

namespace {

// ---- Reading, through libsndfile ----

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string ReadError(const std::filesystem::path& path, std::string_view reason) {
  return "cannot read " + path.string() + ": " + std::string(reason);
}

std::int16_t ToPcm16(float x) {
  // libsndfile scales 16-bit files by 1/32768; scaling back by the same
  // factor gives a 16-bit source back bit for bit.
  const float scaled = std::nearbyint(x * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// ---- The resampler ----
//
// A windowed sinc: each output sample is the sum of the input samples around
// its position, weighted by sinc(c*d) under a Kaiser window (beta 8, 16 zero
// crossings each side), d being the distance in input samples and c the
// cut-off as a fraction of the input's Nyquist frequency: 0.95 when raising
// the rate, 0.95 * to/from when lowering it, so nothing above the output's
// Nyquist frequency folds back. The kernel is tabulated at 256 points per
// zero crossing and read with linear interpolation. Each output is divided
// by the sum of its weights, which keeps a constant input exactly constant
// and the ends of the file at their level.

constexpr int kZeroCrossings = 16;
constexpr int kTablePoints = 256;  // per zero crossing
constexpr double kKaiserBeta = 8.0;
constexpr double kPassband = 0.95;

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 60 && term > sum * 1e-17; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
  }
  return sum;
}

std::vector<float> KernelTable() {
  std::vector<float> table(kZeroCrossings * kTablePoints + 2, 0.0f);
  const double norm = BesselI0(kKaiserBeta);
  for (int i = 0; i <= kZeroCrossings * kTablePoints; ++i) {
    const double u = static_cast<double>(i) / kTablePoints;  // in zero crossings
    const double sinc = i == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
    const double x = u / kZeroCrossings;
    const double window = BesselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - x * x))) / norm;
    table[i] = static_cast<float>(sinc * window);
  }
  return table;
}

}  // namespace

std::vector<float> Resample(std::span<const float> in, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0) return {};
  if (from_rate == to_rate) return std::vector<float>(in.begin(), in.end());
  const auto from = static_cast<std::uint64_t>(from_rate);
  const auto to = static_cast<std::uint64_t>(to_rate);
  const std::uint64_t n_in = in.size();
  const std::uint64_t n_out = (n_in * to + from / 2) / from;
  std::vector<float> out(n_out);
  if (n_in == 0) return out;

  static const std::vector<float> table = KernelTable();
  const double cutoff = kPassband * std::min(1.0, static_cast<double>(to_rate) / from_rate);
  // Input samples on each side that the kernel reaches.
  const auto reach = static_cast<std::int64_t>(std::ceil(kZeroCrossings / cutoff));
  const double limit = kZeroCrossings * kTablePoints;

  for (std::uint64_t n = 0; n < n_out; ++n) {
    const std::uint64_t pos = n * from;
    const auto i0 = static_cast<std::int64_t>(pos / to);
    const double frac = static_cast<double>(pos % to) / static_cast<double>(to);
    const std::int64_t first = std::max<std::int64_t>(0, i0 - reach + 1);
    const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(n_in) - 1, i0 + reach);
    double sum = 0.0, weights = 0.0;
    for (std::int64_t k = first; k <= last; ++k) {
      const double d = std::abs(static_cast<double>(i0 - k) + frac);
      const double u = d * cutoff * kTablePoints;
      if (u >= limit) continue;
      const auto iu = static_cast<std::size_t>(u);
      const double t = u - static_cast<double>(iu);
      const double w = table[iu] + (table[iu + 1] - table[iu]) * t;
      sum += w * in[static_cast<std::size_t>(k)];
      weights += w;
    }
    out[n] = static_cast<float>(weights > 1e-9 ? sum / weights : 0.0);
  }
  return out;
}

std::optional<MonoPcm> ReadMono48k(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](std::string_view reason) -> std::optional<MonoPcm> {
    if (error) *error = ReadError(path, reason);
    return std::nullopt;
  };
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return fail(sf_strerror(nullptr));
  if (info.channels < 1 || info.samplerate < 1) return fail("no channels or no sample rate");
  sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

  const auto channels = static_cast<std::size_t>(info.channels);
  constexpr std::size_t kChunkFrames = 4096;
  std::vector<float> chunk(kChunkFrames * channels);
  std::vector<float> mono;
  if (info.frames > 0 && info.frames < (sf_count_t{1} << 31)) mono.reserve(static_cast<std::size_t>(info.frames));
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), chunk.data(), static_cast<sf_count_t>(kChunkFrames));
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      const float* frame = chunk.data() + static_cast<std::size_t>(f) * channels;
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
      mono.push_back(sum / static_cast<float>(channels));
    }
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return fail(sf_strerror(file.get()));

  const std::vector<float> at48k = Resample(mono, info.samplerate, kVoiceRate);
  MonoPcm pcm;
  pcm.sample_rate = kVoiceRate;
  pcm.samples.resize(at48k.size());
  std::transform(at48k.begin(), at48k.end(), pcm.samples.begin(), ToPcm16);
  return pcm;
}

struct Mono48kBlocks::Impl {
  SndfilePtr file;
};

Mono48kBlocks::Mono48kBlocks(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mono48kBlocks::~Mono48kBlocks() = default;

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

std::size_t Mono48kBlocks::Read(std::span<std::int16_t> out) {
  const sf_count_t got = sf_read_short(impl_->file.get(), out.data(), static_cast<sf_count_t>(out.size()));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool Mono48kBlocks::Failed() const { return sf_error(impl_->file.get()) != SF_ERR_NO_ERROR; }

// ---- Writing ----

namespace {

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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (error) *error = ErrnoText(errno);
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd);
  }
};

}  // namespace

IFileOpener& SystemFiles() {
  static PosixFiles files;
  return files;
}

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

bool WriteWav(const std::filesystem::path& path, int sample_rate, int channels,
              std::span<const std::int16_t> interleaved, std::string* error, IFileOpener& files) {
  if (channels >= 1 && interleaved.size() % static_cast<std::size_t>(channels) != 0) {
    if (error) *error = "cannot write " + path.string() + ": the samples are not whole frames";
    return false;
  }
  WavStreamWriter writer(files);
  if (!writer.Open(path, sample_rate, channels, error)) return false;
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
  const auto header = MakeWavHeader(sample_rate, channels, 0);
  if (!file->WriteAt(0, std::as_bytes(std::span(header)), &reason)) {
    file->Close(nullptr);
    return refuse(reason);
  }
  file_ = std::move(file);
  return true;
}

bool WavStreamWriter::Append(std::span<const std::int16_t> interleaved) noexcept {
  if (!file_ || failed_) return false;
  if (interleaved.size() % static_cast<std::size_t>(channels_) != 0) return false;
  const std::uint64_t bytes = interleaved.size_bytes();
  if (bytes == 0) return true;
  if (data_bytes_ + bytes > kMaxWavDataBytes) {
    Fail("the file reached the 4 GiB limit of the WAV format");
    return false;
  }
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
  if (data_bytes_ - header_data_bytes_ >= second) return WriteHeaderLengths();
  return true;
}

bool WavStreamWriter::Sync() noexcept {
  if (!file_ || failed_) return false;
  if (header_data_bytes_ == data_bytes_) return true;
  return WriteHeaderLengths();
}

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
  file_.reset();
  return ok;
}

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
