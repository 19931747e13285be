// The panel's position as it tells it to the transponder, which docks under
// it. cvpanel listens on the local socket DockSocketName(offset) (a
// QLocalServer of that name) and answers each connection with one message;
// cvxpdr connects (every 50 ms), reads it and parses it.
//
// Message: ASCII, five decimal integers each followed by one blank,
// "%d %d %d %d %d ": panel x, panel y, the y where the transponder docks
// (panel y + window height x zoom), shown-on-top flag (0/1), minimised flag
// (0/1). At most kDockMessageMax characters; the reader takes at most 23.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cv::panel {

inline constexpr const char* kDockSocketName = "CVERpipe";
inline constexpr std::size_t kDockMessageMax = 127;

// The socket's name for a station whose ports are moved by `port_offset`
// (CIRROVOX_PORT_OFFSET): "CVERpipe" at offset 0, "CVERpipe-<offset>"
// otherwise, so several stations on one machine each dock their own pair.
inline std::string DockSocketName(int port_offset) {
  return port_offset == 0 ? std::string(kDockSocketName)
                          : std::string(kDockSocketName) + "-" + std::to_string(port_offset);
}

struct DockMessage {
  int panel_x = 0;
  int panel_y = 0;
  int dock_y = 0;  // where the transponder's top edge goes
  int shown = 0;   // 1 while the panel is in top mode
  int minimised = 0;

  bool operator==(const DockMessage&) const = default;
};

// "%d %d %d %d %d " (trailing blank included).
inline std::string FormatDockMessage(const DockMessage& m) {
  std::string out;
  for (int v : {m.panel_x, m.panel_y, m.dock_y, m.shown, m.minimised}) {
    out += std::to_string(v);
    out += ' ';
  }
  return out;
}

// Five integers separated by blanks (a trailing blank is allowed, nothing
// else). Anything short, long or not numbers is refused whole.
inline std::optional<DockMessage> ParseDockMessage(std::string_view text) {
  if (text.size() > kDockMessageMax) return std::nullopt;
  int values[5] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos == text.size()) return std::nullopt;
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, values[i]);
    if (ec != std::errc() || ptr == first) return std::nullopt;
    pos = static_cast<std::size_t>(ptr - text.data());
    if (pos < text.size() && text[pos] != ' ') return std::nullopt;
  }
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos != text.size()) return std::nullopt;
  return DockMessage{values[0], values[1], values[2], values[3], values[4]};
}

}  // namespace cv::panel
