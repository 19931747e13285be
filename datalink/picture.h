// The datalink's picture: a 200 x 200 bitmap file of one fixed layout, the
// only thing the datalinks send one another. A picture from outside replaces
// the shown one only when it has exactly this layout, and every picture is
// written under a temporary name and renamed, so the window never reads
// half a picture.
//
//   offset  size  field
//        0     2  "BM"
//        2     4  file size, 160054
//        6     4  two reserved 16-bit zeros
//       10     4  pixel offset, 54
//       14     4  information header size, 40
//       18     4  width, 200
//       22     4  height, 200 (rows bottom-up)
//       26     2  planes, 1
//       28     2  bits per pixel, 32
//       30     4  compression, 0
//       34     4  image size, 160000 (0 in the black start picture)
//       38    16  zeros
//       54        200 rows of 800 bytes: blue, green, red, alpha 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cv::datalink {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kSide = 200;
inline constexpr std::size_t kRowBytes = kSide * 4;
inline constexpr std::size_t kHeaderBytes = 54;
inline constexpr std::size_t kImageBytes = kRowBytes * kSide;         // 160000
inline constexpr std::size_t kPictureBytes = kHeaderBytes + kImageBytes;  // 160054

// A picture of `top_down_bgra`: 200 rows of 800 bytes, top row first, four
// bytes a pixel (blue, green, red, anything: the file keeps alpha 0).
// Nothing when the pixels are not 160000 bytes.
std::optional<Bytes> MakePicture(std::span<const std::uint8_t> top_down_bgra);
// The black picture written at start: all pixel bytes 0, image-size field 0.
Bytes BlackPicture();

// Why `bytes` is not a picture of the layout above; empty when it is.
std::string CheckPicture(std::span<const std::uint8_t> bytes);

// True for the black start picture (image-size field 0): nothing captured yet.
bool IsBlank(std::span<const std::uint8_t> picture);

// The pixel at (x, y), y from the top, as 0xRRGGBB; the picture must have passed CheckPicture.
std::uint32_t PixelAt(std::span<const std::uint8_t> picture, int x, int y);

// Writes `bytes` to "<path>.tmp" and renames it onto `path`; false with
// `error` set when that fails (the old file then stays as it was).
bool WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string* error);
// The whole file, or nothing when it cannot be read or is over `limit` bytes.
std::optional<Bytes> ReadWholeFile(const std::filesystem::path& path, std::size_t limit);

// A picture arriving by UDP between "START" and "END": at most the announced
// size is kept, and the announced size is at most one picture.
class UdpReception {
 public:
  // A new reception of `size` bytes (any open one is dropped); false, with
  // nothing open, when the size is 0 or above one picture.
  bool Start(std::uint64_t size);
  bool Open() const { return open_; }
  // Appends what fits in the announced size; the bytes taken.
  std::size_t Append(std::span<const std::uint8_t> data);
  struct Result {
    int frames = 0;           // data datagrams since START
    std::uint64_t bytes = 0;  // their bytes, kept or not
    Bytes data;               // what was kept
  };
  // Closes the reception; nothing when none was open.
  std::optional<Result> End();

 private:
  bool open_ = false;
  std::uint64_t announced_ = 0;
  Result result_;
};

}  // namespace cv::datalink
