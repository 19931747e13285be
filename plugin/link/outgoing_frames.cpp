/*
 * Builds the text of each frame the plugin sends through one bounded printf-style helper.
 * FrameSender in the header hands these strings to an IFrameOut, so formatting and sending stay
 * apart.
 */
#include "plugin/link/outgoing_frames.h"

#include <algorithm>
#include <cstdio>

namespace cv::link {
namespace {

template <class... Args>
std::string Format(const char* format, Args... args) {
  char text[600];
  int n = std::snprintf(text, sizeof text, format, args...);
  // snprintf reports the length it wanted, so the copy is capped at the 599 bytes actually
  // written. A format error gives an empty frame.
  if (n < 0) return {};
  return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

// Copies the view so %s gets a terminated string. The temporary lives until the whole Format call
// returns.
std::string Z(std::string_view s) { return std::string(s); }

}  // namespace

std::string FormatTalking(int radio) { return Format("SET_TALKG: %d", radio); }

std::string FormatHeading(int radio, std::optional<int> bearing_deg) {
  if (!bearing_deg) return Format("SET_HEADG: %d ---", radio);
  return Format("SET_HEADG: %d %03d", radio, *bearing_deg);
}

std::string FormatRadioChannel(int radio, int channel, std::string_view freq, char modulation) {
  return Format("SET_RADIC: %d %02d %s%c", radio, channel, Z(freq).c_str(), modulation);
}

std::string FormatModel(std::string_view model) {
  return Format("SET_MODEL: %s", Z(model).c_str());
}

std::string FormatFix3D(bool fixed) { return Format("SET_FIX3D: %d", fixed ? 1 : 0); }

std::string FormatScanner(std::string_view talker, int value, int bearing_deg) {
  return Format("SET_SCANN: %s %d %d ", Z(talker).c_str(), std::clamp(value, 0, 20), bearing_deg);
}

std::string FormatCheckIff(std::uint32_t dcs_id, bool found) {
  return Format("SET_CKIFC: %08X %d", dcs_id, found ? 1 : 0);
}

std::string FormatMeta2(int client_id, std::string_view record94) {
  std::string frame = Format("SET_META2: %06d ", client_id);
  // Cut to 94 bytes, then padded with NULs to exactly 94. For client 12, "SET_META2: 000012 " is
  // 18 bytes, giving 112 in all.
  std::string body(record94.substr(0, 94));
  body.resize(94, '\0');
  return frame + body;
}

}  // namespace cv::link
