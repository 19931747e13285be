// Telephone lines between controllers: twelve numbered lines per station,
// calls, ringing, pick-up, a link while both ends are connected, hang-up.
// What the other stations need travels in the published peer fields of the
// station record; the line table stays here.
//
// Called from the frame workers (commands) and the info thread
// (bookkeeping); the table is guarded by a lock of its own.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "plugin/station/cirrovox.h"
#include "plugin/station/cues.h"
#include "plugin/station/record.h"

namespace cv::p2p {

inline constexpr int kLines = 12;
using station::kCuePeerCall;

struct Line {
  int enabled = 0;  // "L": the line exists on this station
  int busy = 0;     // "B": the line is linked
  int ringing = 0;
  int calling_line = 0;
  int linked = 0;   // the line at the other end, 0 none
  int pick_up_pending = 0;
};

// What the bookkeeping asks the plugin to do.
struct PeerEvents {
  std::vector<std::string> frames;  // to the external peer (the desk)
  bool ring = false;                // play the incoming-call cue
};

class CPeerToPeer {
 public:
  CPeerToPeer(CLog& log, station::CCirrovox& station) : log_(log), station_(station) {}

  // Commands from the desk.
  void SetLocal(int line, bool enabled);
  void NG_MakeACall(int local_line, int remote_line);
  void NG_PickUp(int local_line, int remote_line);
  void HangUp();
  void SetCanTalk(int value);
  void SetVolume(int volume);
  void SetEar(int ear);
  void ResetPeerToPeer();

  // 1 when some local line is linked with its other end.
  bool NG_IsLocalPeerLinked(bool log) const;
  // 1 when `remote` is connected to one of our lines and linked back.
  bool IsLocalPeerConnected(const station::CVDATA& remote, bool log) const;

  // The info thread's pass over the other stations' published fields.
  PeerEvents Update(const std::vector<station::CVDATA>& remotes);

  int Volume() const;
  int Ear() const;
  std::string GetPeersStatus() const;
  Line LineAt(int n) const;

 private:
  static bool Valid(int n) { return n >= 1 && n <= kLines; }
  void Mount(int local_line, int other_line);

  CLog& log_;
  station::CCirrovox& station_;
  mutable std::mutex mutex_;
  std::array<Line, kLines + 1> lines_{};  // 1..12
  int volume_ = 100;
  int ear_ = 0;
};

}  // namespace cv::p2p
