// Where the simulator draws the chosen MFCD on the screen. A small Lua
// script, run by the interpreter the ini file names, reads the simulator's
// options and its monitor-setup file and writes the MFCD's place into the
// capture file "CVDL.ini" of the temp folder; the datalink reads it back.
// Grabbing that place turns into the 200 x 200 picture here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/log/log.h"
#include "datalink/picture.h"

namespace cv::datalink {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct ScriptInput {
  std::filesystem::path saved_games;  // the simulator's Saved Games folder
  std::filesystem::path temp_dir;     // where the script, its copy of nothing and CVDL.ini live
  int variant = 0;                    // 0 release, 1 OpenBeta, 2 OpenAlpha
  int mfd = 0;                        // 0 right, 1 left
  int screen_width = 0, screen_height = 0;
};
// The text of generate.lua.
std::string GenerateScript(const ScriptInput& in);
// `text` as the inside of a double-quoted Lua string.
std::string LuaQuoted(std::string_view text);

struct Discovery {
  ScriptInput script;
  std::string interpreter = "lua5.1";  // found on PATH when it has no slash
  std::chrono::milliseconds limit{10000};  // an interpreter still running then is killed
};
// Writes the script, runs it in the temp folder and waits for it. Logs as
// it goes; false when the script could not be written or run or ended in
// failure (the caller then shows the capture error box). A channel table
// ([IP]) already in the capture file is kept across the script's rewrite.
bool DiscoverCaptureArea(const Discovery& d, CLog& log);

inline constexpr const char* kCaptureErrorTitle = "Cirrovox DataLink Capture Error/Information";
inline constexpr const char* kCaptureErrorText =
    "Cirrovox DataLink doesn't get the capture area \nof the right MFCD from Monitor Setup.\n\n* If you're playing "
    "as pilot, you won't be able to send pictures to your tactical attack controler.\n\n* If you're playing as "
    "tactical controler, this error will have no effect for you.";

// The chosen MFCD's X, Y, W, H from the capture file (0 for what is missing or no number).
Rect ReadCaptureRect(const std::filesystem::path& capture_file, int mfd);

// The part of `r` on a screen of `width` x `height`; nothing when none is,
// or `r` has no area.
std::optional<Rect> VisiblePart(const Rect& r, int width, int height);

// The picture's pixels from a grab of the capture rectangle (`source`:
// `width` x `height` pixels, four bytes each, rows top first): the grab is
// stretched onto 300 x 300 and the top-left 200 x 200 of that are kept (the
// upper-left two thirds of the display). 160000 bytes, rows top first;
// nothing when the source's size does not match.
std::optional<Bytes> StretchToPicture(std::span<const std::uint8_t> source, int width, int height);
inline constexpr int kStretchSide = 300;

}  // namespace cv::datalink
