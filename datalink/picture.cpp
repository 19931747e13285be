/*
 * Builds, checks and reads the fixed 200 x 200, 32-bit bitmap files the datalink exchanges, writes
 * and reads whole files, and gathers one picture from UDP datagrams. MakePicture and BlackPicture
 * both start from Header, which sets only the non-zero fields, and CheckPicture reads every header
 * field back with the same little-endian helpers. PixelAt and IsBlank expect a picture that
 * already passed CheckPicture. UdpReception keeps state between Start, any number of Append calls
 * and End, with the announced size capping what is kept.
 */
#include "datalink/picture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace cv::datalink {
namespace {

// Little-endian stores, low byte first, as the bitmap format needs; the caller keeps every written
// index inside b.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Builds the value from the highest byte down, so bytes 36 00 00 00 read as 54.
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Returns the full file with all pixels zeroed. Fields left unset stay 0, as CheckPicture expects
// for compression, resolutions and colour counts. image_size is the one field that varies: 160000
// or 0.
Bytes Header(std::uint32_t image_size) {
  Bytes b(kPictureBytes, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, kPictureBytes);
  Put32(b, 10, kHeaderBytes);
  Put32(b, 14, 40);
  Put32(b, 18, kSide);
  Put32(b, 22, kSide);
  Put16(b, 26, 1);
  Put16(b, 28, 32);
  Put32(b, 34, image_size);
  return b;
}

}  // namespace

std::optional<Bytes> MakePicture(std::span<const std::uint8_t> top_down_bgra) {
  if (top_down_bgra.size() != kImageBytes) return std::nullopt;
  Bytes b = Header(kImageBytes);
  // Rows are stored bottom-up: input row 0, the top, goes to the file's last 800 bytes, and input
  // row 199 goes right after the 54-byte header.
  for (int row = 0; row < kSide; ++row) {
    const std::uint8_t* from = top_down_bgra.data() + static_cast<std::size_t>(row) * kRowBytes;
    std::uint8_t* to = b.data() + kHeaderBytes + static_cast<std::size_t>(kSide - 1 - row) * kRowBytes;
    for (std::size_t i = 0; i < kRowBytes; i += 4) {
      to[i] = from[i];
      to[i + 1] = from[i + 1];
      to[i + 2] = from[i + 2];
      // The fourth input byte is dropped, so the file always holds alpha 0.
      to[i + 3] = 0;
    }
  }
  return b;
}

// Header already leaves all 160000 pixel bytes zero; the 0 image-size field is what IsBlank tests.
Bytes BlackPicture() { return Header(0); }

std::string CheckPicture(std::span<const std::uint8_t> b) {
  if (b.size() != kPictureBytes) {
    return "a picture is " + std::to_string(kPictureBytes) + " bytes, not " + std::to_string(b.size());
  }
  if (b[0] != 'B' || b[1] != 'M') return "no \"BM\" at its start";
  struct Field {
    std::size_t at;
    int bytes;
    std::uint32_t want;
    const char* name;
  };
  // Image size at offset 34 is not in the table because two values are allowed; it is checked
  // after the loop.
  static constexpr Field kFields[] = {
      {2, 4, kPictureBytes, "file size"}, {6, 4, 0, "reserved fields"},  {10, 4, kHeaderBytes, "pixel offset"},
      {14, 4, 40, "information header size"}, {18, 4, kSide, "width"},   {22, 4, kSide, "height"},
      {26, 2, 1, "planes"},                   {28, 2, 32, "bits per pixel"}, {30, 4, 0, "compression"},
      {38, 4, 0, "horizontal resolution"},    {42, 4, 0, "vertical resolution"},
      {46, 4, 0, "colours used"},             {50, 4, 0, "important colours"},
  };
  for (const Field& f : kFields) {
    // Only planes and bits per pixel are 16-bit. The reserved entry reads both 16-bit reserved
    // words as one 32-bit zero.
    const std::uint32_t v = f.bytes == 2 ? Get16(b, f.at) : Get32(b, f.at);
    if (v != f.want) return std::string(f.name) + " is " + std::to_string(v) + ", not " + std::to_string(f.want);
  }
  const std::uint32_t image = Get32(b, 34);
  // 160000 comes from MakePicture and 0 from BlackPicture; any other value is reported.
  if (image != kImageBytes && image != 0) return "image size is " + std::to_string(image);
  return {};
}

// The size check keeps the read of bytes 34..37 inside the span; the image-size field alone
// decides blankness.
bool IsBlank(std::span<const std::uint8_t> picture) { return picture.size() >= kHeaderBytes && Get32(picture, 34) == 0; }

std::uint32_t PixelAt(std::span<const std::uint8_t> picture, int x, int y) {
  // y is flipped because rows are stored bottom-up: (0, 0) starts at 54 + 199 * 800 = 159254.
  // Bytes are blue, green, red, so red is shifted highest.
  const std::size_t at = kHeaderBytes + static_cast<std::size_t>(kSide - 1 - y) * kRowBytes + static_cast<std::size_t>(x) * 4;
  return (std::uint32_t{picture[at + 2]} << 16) | (std::uint32_t{picture[at + 1]} << 8) | picture[at];
}

bool WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string* error) {
  // The whole file is written under the temporary name first, so the rename swaps the finished
  // file in one step.
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    // The stream state after flush covers both a failed open and a failed write; the partial
    // temporary is removed and its removal error ignored.
    if (!out) {
      if (error) *error = "cannot write " + tmp.string();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    if (error) *error = "cannot rename " + tmp.string() + ": " + ec.message();
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

std::optional<Bytes> ReadWholeFile(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes b;
  char chunk[8192];
  // The last short read fails but gcount still holds its bytes, so the loop runs once more for
  // that tail and stops when nothing is read.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    b.insert(b.end(), chunk, chunk + in.gcount());
    // Checked after each chunk: at most limit + 8192 bytes are held before giving up, and a file
    // of exactly limit bytes is returned.
    if (b.size() > limit) return std::nullopt;
  }
  return b;
}

// Clears any earlier reception first, so a rejected START also discards an open one.
bool UdpReception::Start(std::uint64_t size) {
  open_ = false;
  result_ = {};
  if (size == 0 || size > kPictureBytes) return false;
  open_ = true;
  announced_ = size;
  result_.data.reserve(static_cast<std::size_t>(size));
  return true;
}

// Counts every datagram and its full length even when nothing fits, so Result shows what arrived
// beyond the announced size.
std::size_t UdpReception::Append(std::span<const std::uint8_t> data) {
  if (!open_) return 0;
  ++result_.frames;
  result_.bytes += data.size();
  // data never grows past announced_, so room cannot go below zero. Example: announced 1000, 900
  // kept, a 1492-byte datagram gives 100.
  const std::size_t room = static_cast<std::size_t>(announced_) - result_.data.size();
  const std::size_t take = std::min(room, data.size());
  result_.data.insert(result_.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  return take;
}

std::optional<UdpReception::Result> UdpReception::End() {
  if (!open_) return std::nullopt;
  open_ = false;
  return std::move(result_);
}

}  // namespace cv::datalink
