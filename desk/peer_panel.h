// The desk's telephone panel over the plugin's twelve peer-to-peer lines:
// clicks become frames to the plugin, and the plugin's frames move the
// lines' states. The panel holds no rule of the lines themselves; it follows
// what the plugin says.
//
// Pure: the caller hands in the time and sends the frames it gets back.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::desk {

inline constexpr int kPeerLines = 12;

enum class LineState { Free = 0, Calling = 1, Ringing = 2, LocalIdle = 3, Linked = 4 };

struct PeerLine {
  std::string name;  // at most 14 characters
  bool local = false;
  LineState state = LineState::Free;
  std::uint64_t changed_ms = 0;
};

// What a press on a line's button asks for.
enum class PressOutcome { Nothing, Sent, OpenCallDialog };

class CP2P {
 public:
  CP2P();

  const PeerLine& Line(int n) const { return lines_.at(static_cast<std::size_t>(n - 1)); }
  static bool Valid(int n) { return n >= 1 && n <= kPeerLines; }
  // The line shown as the label of line n: its name, or "NO_NAME %02d".
  std::string Label(int n) const;

  // "P2P" section of the profile: names and local flags (missing or empty
  // keys take their defaults).
  void Load(const std::filesystem::path& profile);
  std::string ProfileText() const;
  void Rename(int n, std::string_view name);

  // ---- clicks (each gives the frames to send) ----
  // The line's check box: declare a free line local, or free a local idle
  // line; refused (nothing) while any line calls, rings or is busy.
  std::optional<std::vector<std::string>> ToggleLocal(int n, std::uint64_t now_ms);
  // The line's button: hang up a calling or linked line, pick up a ringing
  // local line; a free line of someone else opens the call dialog.
  PressOutcome Press(int n, std::uint64_t now_ms, std::vector<std::string>& frames);
  // The call dialog: call line `called` from our local line `from`.
  std::optional<std::vector<std::string>> Call(int from, int called, std::uint64_t now_ms);
  // "Hang Up": frees every call going out and the link.
  std::vector<std::string> HangUp(std::uint64_t now_ms);
  // Reset: "SET_P2PRS: 1 " now, then (after a short pause) the lines' status.
  std::string ResetFrame() const { return "SET_P2PRS: 1 "; }
  std::vector<std::string> AllStatusFrames() const;
  std::string ShownFrame(bool shown) const { return shown ? "SET_P2PON: 1" : "SET_P2PON: 0"; }
  std::optional<std::string> VolumeFrame(int percent);
  std::optional<std::string> EarFrame(int ear);
  int Volume() const { return volume_; }
  int Ear() const { return ear_; }
  // Local lines that may place a call (idle).
  std::vector<int> IdleLocalLines() const;

  // ---- frames from the plugin ("SET_P2PRG" and the others, whole) ----
  // True when the panel changed (to repaint); a frame that is refused or
  // changes nothing gives false.
  bool OnFrame(std::string_view frame, std::uint64_t now_ms);

  // The ringing pair (line, caller), the linked pair; 0 for none.
  int RingingLine() const { return ringing_; }
  int RingingCaller() const { return caller_; }
  std::pair<int, int> LinkedPair() const { return linked_; }
  // Blinking of a ringing line: lit in the first 333 ms, dark in the next...
  bool BlinkLit(std::uint64_t now_ms) const;
  bool AnyActivity() const;  // a line calls, rings or is busy

 private:
  PeerLine& At(int n) { return lines_.at(static_cast<std::size_t>(n - 1)); }
  void Set(int n, LineState s, std::uint64_t now_ms);

  std::array<PeerLine, kPeerLines> lines_{};
  int ringing_ = 0, caller_ = 0;
  std::uint64_t ring_since_ms_ = 0;
  std::pair<int, int> linked_{0, 0};
  int volume_ = 100;
  int ear_ = 0;
};

}  // namespace cv::desk
