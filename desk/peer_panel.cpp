/*
 * Keeps the desk's twelve peer lines (name, local flag, call state, time of the last state change)
 * and turns them into text frames in both directions. Clicks (ToggleLocal, Press, Call, HangUp)
 * check the current states and return the frames to send; plugin frames (OnFrame) move the states.
 * Lines are numbered 1..12 and reached through At and Line, which index lines_ at n - 1. Alongside
 * the lines, ringing_ and caller_ hold the one ringing call, ring_since_ms_ its start for
 * blinking, and linked_ the busy pair, with 0 meaning none. A Free line of someone else leads from
 * Press to the call dialog, which then calls Call with one of IdleLocalLines.
 */
#include "desk/peer_panel.h"

#include <algorithm>
#include <cstdio>

#include "common/ini/ini.h"

namespace cv::desk {
namespace {

// Formats at most two ints into a 64-byte buffer; callers whose format has one %d pass 0 as b,
// which snprintf ignores, e.g. ("PEER_%02d", 3, 0) gives "PEER_03".
std::string Printf2(const char* format, int a, int b) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

// "%d" or "%d %d" of a payload of digits and blanks only.
std::optional<std::vector<int>> Ints(std::string_view text, std::size_t want) {
  // Anything but digits and blanks is refused before parsing, so stoi never sees a sign, a letter
  // or a decimal point.
  if (text.find_first_not_of("0123456789 ") != std::string_view::npos) return std::nullopt;
  std::vector<int> out;
  std::size_t i = 0;
  // Reading stops once `want` numbers are taken, so "3 7 9" with want 2 gives {3, 7} and the rest
  // is never looked at.
  while (i < text.size() && out.size() < want) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // At most four digits per number, so stoi stays far inside int (9999 at most).
    if (i - start > 4) return std::nullopt;
    out.push_back(std::stoi(std::string(text.substr(start, i - start))));
  }
  // Too few numbers, e.g. "5" when two are wanted, refuses the whole payload.
  if (out.size() != want) return std::nullopt;
  return out;
}

}  // namespace

CP2P::CP2P() {
  // Every line starts with a default name, PEER_01 to PEER_12.
  for (int n = 1; n <= kPeerLines; ++n) At(n).name = Printf2("PEER_%02d", n, 0);
}

std::string CP2P::Label(int n) const {
  if (!Valid(n)) return {};
  return Line(n).name.empty() ? Printf2("NO_NAME %02d", n, 0) : Line(n).name;
}

void CP2P::Load(const std::filesystem::path& profile) {
  const ini::IniFile ini = ini::IniFile::Load(profile);
  for (int n = 1; n <= kPeerLines; ++n) {
    const std::string key = Printf2("PEER%02d", n, 0);
    // A missing or empty name key passes "" to Rename, which puts the default PEER_nn name back.
    Rename(n, ini.GetString("P2P", key + "_NAME", ""));
    PeerLine& l = At(n);
    // Only the value 1 makes a line local; a missing key or any other value leaves it not local.
    l.local = ini.GetInt("P2P", key + "_LOCAL", 0) == 1;
    // States are written directly rather than through Set, so changed_ms is left as it was.
    l.state = l.local ? LineState::LocalIdle : LineState::Free;
  }
  // A load also forgets any ringing call and any link.
  ringing_ = caller_ = 0;
  linked_ = {0, 0};
}

void CP2P::Rename(int n, std::string_view name) {
  if (!Valid(n)) return;
  // Names are cut to 14 characters before control characters are replaced.
  std::string text(name.substr(0, 14));
  // Names go into the profile as one line of text.
  std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  At(n).name = text.empty() ? Printf2("PEER_%02d", n, 0) : text;
}

// Writes the same PEERnn_NAME and PEERnn_LOCAL keys that Load reads, local as "1" or "0".
std::string CP2P::ProfileText() const {
  std::string text = "[P2P]\n";
  for (int n = 1; n <= kPeerLines; ++n) {
    const std::string key = Printf2("PEER%02d", n, 0);
    text += key + "_NAME=" + Line(n).name + "\n";
    text += key + "_LOCAL=" + (Line(n).local ? "1" : "0") + "\n";
  }
  return text;
}

void CP2P::Set(int n, LineState s, std::uint64_t now_ms) {
  // Setting the state a line already has is a no-op, so changed_ms keeps the time of the last real
  // change; a line outside 1..12 is ignored.
  if (!Valid(n) || At(n).state == s) return;
  At(n).state = s;
  At(n).changed_ms = now_ms;
}

bool CP2P::AnyActivity() const {
  // Free and LocalIdle lines do not count as activity.
  return std::any_of(lines_.begin(), lines_.end(), [](const PeerLine& l) {
    return l.state == LineState::Calling || l.state == LineState::Ringing || l.state == LineState::Linked;
  });
}

std::optional<std::vector<std::string>> CP2P::ToggleLocal(int n, std::uint64_t now_ms) {
  if (!Valid(n) || AnyActivity()) return std::nullopt;
  PeerLine& l = At(n);
  if (l.state == LineState::Free) {
    l.local = true;
    Set(n, LineState::LocalIdle, now_ms);
    return std::vector<std::string>{Printf2("SET_P2PID: %d %d ", n, 1)};
  }
  if (l.state == LineState::LocalIdle) {
    l.local = false;
    Set(n, LineState::Free, now_ms);
    return std::vector<std::string>{Printf2("SET_P2PID: %d %d ", n, 0)};
  }
  return std::nullopt;
}

PressOutcome CP2P::Press(int n, std::uint64_t now_ms, std::vector<std::string>& frames) {
  if (!Valid(n)) return PressOutcome::Nothing;
  const PeerLine& l = Line(n);
  // Pressing an outgoing call to someone else's line, or our own linked line, hangs up everything
  // HangUp covers, not just this line.
  if ((l.state == LineState::Calling && !l.local) || (l.state == LineState::Linked && l.local)) {
    frames = HangUp(now_ms);
    return PressOutcome::Sent;
  }
  if (l.state == LineState::Ringing && l.local) {
    // Picking up answers with the caller only when this is the recorded ringing line: ringing_ 3
    // and caller_ 8 give "SET_P2PHD: 3 8 "; otherwise the caller is sent as 0.
    frames = {Printf2("SET_P2PHD: %d %d ", n, ringing_ == n ? caller_ : 0)};
    return PressOutcome::Sent;
  }
  // The dialog is offered only when some local line is idle to call from; on Nothing and
  // OpenCallDialog `frames` is left untouched.
  if (l.state == LineState::Free && !l.local && !IdleLocalLines().empty()) return PressOutcome::OpenCallDialog;
  return PressOutcome::Nothing;
}

std::vector<int> CP2P::IdleLocalLines() const {
  std::vector<int> out;
  for (int n = 1; n <= kPeerLines; ++n)
    if (Line(n).local && Line(n).state == LineState::LocalIdle) out.push_back(n);
  return out;
}

// Only the called line moves to Calling; the calling local line stays LocalIdle.
std::optional<std::vector<std::string>> CP2P::Call(int from, int called, std::uint64_t now_ms) {
  if (!Valid(from) || !Valid(called) || from == called) return std::nullopt;
  if (!Line(from).local || Line(from).state != LineState::LocalIdle) return std::nullopt;
  if (Line(called).local || Line(called).state != LineState::Free) return std::nullopt;
  Set(called, LineState::Calling, now_ms);
  return std::vector<std::string>{Printf2("SET_P2PCL: %d %d ", from, called)};
}

std::vector<std::string> CP2P::HangUp(std::uint64_t now_ms) {
  std::vector<std::string> frames{"SET_P2PFR: 0 "};
  for (int n = 1; n <= kPeerLines; ++n) {
    if (Line(n).state == LineState::Calling && !Line(n).local) {
      frames.push_back(Printf2("SET_P2PFR: %d ", n, 0));
      Set(n, LineState::Free, now_ms);
    }
  }
  for (int n : {linked_.first, linked_.second}) {
    // An empty link holds 0s, which Valid rejects, and a side no longer Linked is skipped.
    if (!Valid(n) || Line(n).state != LineState::Linked) continue;
    frames.push_back(Printf2("SET_P2PFR: %d ", n, 0));
    // A linked local line goes back to LocalIdle, a linked line of someone else to Free.
    Set(n, Line(n).local ? LineState::LocalIdle : LineState::Free, now_ms);
  }
  linked_ = {0, 0};
  return frames;
}

std::vector<std::string> CP2P::AllStatusFrames() const {
  std::vector<std::string> frames;
  // One frame per line, in line order, with its local flag only, not its call state.
  for (int n = 1; n <= kPeerLines; ++n) frames.push_back(Printf2("SET_P2PID: %d %d ", n, Line(n).local ? 1 : 0));
  return frames;
}

std::optional<std::string> CP2P::VolumeFrame(int percent) {
  // An out-of-range value leaves the stored volume as it was and sends nothing.
  if (percent < 0 || percent > 100) return std::nullopt;
  volume_ = percent;
  return Printf2("SET_PRVOL: %d ", percent, 0);
}

std::optional<std::string> CP2P::EarFrame(int ear) {
  // Only -1, 0 and 1 are taken.
  if (ear < -1 || ear > 1) return std::nullopt;
  ear_ = ear;
  return Printf2("SET_PRLST: %d ", ear, 0);
}

bool CP2P::BlinkLit(std::uint64_t now_ms) const {
  if (ringing_ == 0) return false;
  // Lit and dark alternate every 333 ms from the ring's start: rung at 1000, it is dark at 1400
  // (400 / 333 = 1) and lit at 1700 (700 / 333 = 2).
  return ((now_ms - ring_since_ms_) / 333) % 2 == 0;
}

bool CP2P::OnFrame(std::string_view frame, std::uint64_t now_ms) {
  // The keyword is the first nine characters, and the payload starts at offset 11, past the two
  // characters that follow the keyword.
  if (frame.size() < 11 || frame.size() > 119) return false;
  const std::string_view keyword = frame.substr(0, 9);
  const std::string_view payload = frame.substr(11);
  const auto pair = [&]() { return Ints(payload, 2); };
  const auto one = [&]() { return Ints(payload, 1); };

  if (keyword == "SET_P2PRG") {
    auto v = pair();
    if (!v || !Valid((*v)[0]) || !Valid((*v)[1])) return false;
    const int n = (*v)[0], c = (*v)[1];
    // A repeated ring for a line already ringing is refused, so ring_since_ms_ and the blinking
    // are not restarted.
    if (Line(n).state == LineState::Ringing) return false;
    Set(n, LineState::Ringing, now_ms);
    Set(c, LineState::Ringing, now_ms);
    ringing_ = n;
    caller_ = c;
    ring_since_ms_ = now_ms;
    return true;
  }
  if (keyword == "SET_P2PPU") {
    auto v = pair();
    if (!v || !Valid((*v)[0])) return false;
    const int n = (*v)[0];
    if (Line(n).state != LineState::Ringing) return false;
    // The partner is the recorded caller when this is the recorded ringing line, otherwise the
    // payload's second number; if that is outside 1..12, only n becomes Linked and linked_ is
    // kept.
    const int other = ringing_ == n ? caller_ : (*v)[1];
    Set(n, LineState::Linked, now_ms);
    if (Valid(other)) {
      Set(other, LineState::Linked, now_ms);
      linked_ = {n, other};
    }
    ringing_ = caller_ = 0;
    return true;
  }
  if (keyword == "SET_P2PBY") {
    auto v = one();
    if (!v || !Valid((*v)[0])) return false;
    const int n = (*v)[0];
    // Reports a change if the line was not linked yet, or if it was the ringing line and the call
    // now becomes the link.
    bool changed = Line(n).state != LineState::Linked;
    Set(n, LineState::Linked, now_ms);
    if (ringing_ == n) {
      if (Valid(caller_)) Set(caller_, LineState::Linked, now_ms);
      linked_ = {n, caller_};
      ringing_ = caller_ = 0;
      changed = true;
    }
    return changed;
  }
  if (keyword == "SET_P2PLK") {
    auto v = pair();
    if (!v || !Valid((*v)[0]) || !Valid((*v)[1])) return false;
    const std::pair<int, int> p{(*v)[0], (*v)[1]};
    // The pair is compared in order, so {2, 5} after {5, 2} counts as new.
    if (p == linked_) return false;
    linked_ = p;
    Set(p.first, LineState::Linked, now_ms);
    Set(p.second, LineState::Linked, now_ms);
    return true;
  }
  if (keyword == "SET_P2PFR") {
    auto v = one();
    if (!v || !Valid((*v)[0])) return false;
    const int n = (*v)[0];
    const PeerLine& l = Line(n);
    // Only local lines are freed by the plugin; a frame for any other line is refused.
    if (!l.local) return false;
    if (l.state == LineState::Linked) {
      // The other end hung up: our line is idle again, the other one free.
      const int other = linked_.first == n ? linked_.second : linked_.second == n ? linked_.first : 0;
      Set(n, LineState::LocalIdle, now_ms);
      if (Valid(other) && !Line(other).local) Set(other, LineState::Free, now_ms);
      linked_ = {0, 0};
      return true;
    }
    if (l.state == LineState::Ringing && ringing_ == n) {
      // The caller gave up before we picked up.
      Set(n, LineState::LocalIdle, now_ms);
      if (Valid(caller_) && !Line(caller_).local) Set(caller_, LineState::Free, now_ms);
      ringing_ = caller_ = 0;
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace cv::desk
