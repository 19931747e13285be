/*
 * Keeps a twelve-line telephone table for the local station and reaches other stations only
 * through the station record's published peer fields. Desk commands change the table under mutex_
 * where they touch it, and publish through station_.SetPeerFields outside that lock. Update is the
 * other half: given the other stations' records, it detects incoming calls, answers to our call, a
 * far-end hang-up and callers who gave up. It returns one status frame per enabled line plus any
 * ring or link notice. Mount writes a link into the table and expects its caller to hold the lock.
 */
#include "plugin/p2p/peer_to_peer.h"

#include <algorithm>
#include <cstdio>

namespace cv::p2p {
namespace {
constexpr const char* kSource = "CPeerToPeer";

// Builds one desk frame. Formats with a single %d leave b unused, and the text is cut at 63
// characters.
std::string Frame(const char* format, int a, int b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}
}  // namespace

void CPeerToPeer::SetLocal(int line, bool enabled) {
  if (!Valid(line)) return;
  std::lock_guard lock(mutex_);
  lines_[line].enabled = enabled ? 1 : 0;
  log_.Writef(4, kSource, "Line %02d is %s", line, enabled ? "enabled" : "disabled");
}

// Only publishes: the table is untouched and local_line need not be enabled. The callee rings when
// its Update sees remote_line naming one of its enabled lines with busy 0; a later busy 1 from the
// callee means the call was answered.
void CPeerToPeer::NG_MakeACall(int local_line, int remote_line) {
  if (!Valid(local_line) || !Valid(remote_line)) return;
  station_.SetPeerFields([&](station::CCirrovox::PeerFields& f) {
    f.local_line = local_line;
    f.remote_line = remote_line;
    f.busy = 0;
  });
}

void CPeerToPeer::Mount(int local_line, int other_line) {
  lines_[local_line].busy = 1;
  lines_[local_line].linked = other_line;
  lines_[local_line].ringing = 0;
  // The far end is noted on its own number, unless that number is one of ours.
  if (!lines_[other_line].enabled) {
    lines_[other_line].busy = 1;
    lines_[other_line].linked = local_line;
  }
  log_.Writef(4, kSource, "Mounting %02d(%d)<->%02d", local_line, lines_[local_line].enabled, other_line);
}

void CPeerToPeer::NG_PickUp(int local_line, int remote_line) {
  if (!Valid(local_line) || !Valid(remote_line)) return;
  {
    std::lock_guard lock(mutex_);
    Mount(local_line, remote_line);
    // The next Update emits SET_P2PPU once for this line, provided it is no longer ringing; Mount
    // has just cleared ringing.
    lines_[local_line].pick_up_pending = 1;
  }
  station_.SetPeerFields([&](station::CCirrovox::PeerFields& f) {
    f.local_line = local_line;
    f.remote_line = remote_line;
    f.busy = 1;
  });
}

// Busy lines are unlinked, ringing and pending pick-ups are cleared on every line, and the
// published local_line is kept. The far end's Update then finds no record dialing back and runs
// its own hang-up.
void CPeerToPeer::HangUp() {
  {
    std::lock_guard lock(mutex_);
    for (int n = 1; n <= kLines; ++n) {
      if (lines_[n].busy) {
        lines_[n].busy = 0;
        lines_[n].linked = 0;
      }
      lines_[n].ringing = 0;
      lines_[n].pick_up_pending = 0;
    }
  }
  station_.SetPeerFields([](station::CCirrovox::PeerFields& f) {
    f.remote_line = 0;
    f.busy = 0;
  });
}

void CPeerToPeer::SetCanTalk(int value) {
  const int can = value ? 1 : 0;
  // Compared with the published field, not the table, so nothing is locked. Any non-zero value
  // counts as 1, and only a change is published.
  if (station_.Record().p2p_can_talk == can) {
    log_.Write(kSource, "Peer status unchanged", 6);
    return;
  }
  log_.Writef(4, kSource, "New peer status %d (1= can talk)", can);
  station_.SetPeerFields([&](station::CCirrovox::PeerFields& f) { f.can_talk = can; });
}

void CPeerToPeer::SetVolume(int volume) {
  // Clamped before the comparison, so 150 after 100 counts as unchanged.
  volume = std::clamp(volume, 0, 100);
  std::lock_guard lock(mutex_);
  if (volume == volume_) {
    log_.Write(kSource, "Peer to peer volume unchanged", 6);
    return;
  }
  volume_ = volume;
  station_.SetP2PVolume(volume);
  log_.Writef(4, kSource, "New peer to peer volume %d", volume);
}

void CPeerToPeer::SetEar(int ear) {
  ear = std::clamp(ear, -1, 1);
  std::lock_guard lock(mutex_);
  if (ear == ear_) {
    log_.Write(kSource, "Peer to peer listening unchanged", 6);
    return;
  }
  ear_ = ear;
  log_.Writef(4, kSource, "New peer to peer listening : Ear %d", ear);
}

void CPeerToPeer::ResetPeerToPeer() {
  {
    std::lock_guard lock(mutex_);
    // Value-initialises all 13 entries, slot 0 included; volume_ and ear_ keep their values.
    lines_ = {};
  }
  station_.SetPeerFields([](station::CCirrovox::PeerFields& f) { f = {}; });
  log_.Write(kSource, "All date have been reset", 4);
}

bool CPeerToPeer::NG_IsLocalPeerLinked(bool log) const {
  std::lock_guard lock(mutex_);
  for (int n = 1; n <= kLines; ++n) {
    const Line& l = lines_[n];
    // Needs an enabled busy line whose linked number is busy, not enabled and linked back to it,
    // which is the pair Mount writes. The first such line ends the search.
    if (!l.enabled || !l.busy || !Valid(l.linked)) continue;
    const Line& k = lines_[l.linked];
    if (k.busy && !k.enabled && k.linked == n) {
      if (log) log_.Writef(6, kSource, "Found %d (0,1_found) Local : %02d <-> %02d", 1, n, l.linked);
      return true;
    }
  }
  if (log) log_.Writef(6, kSource, "Found %d (0,1_found) Local : %02d <-> %02d", 0, 0, 0);
  return false;
}

bool CPeerToPeer::IsLocalPeerConnected(const station::CVDATA& remote, bool log) const {
  std::lock_guard lock(mutex_);
  const int r = remote.p2p_remote_line;
  bool found = remote.p2p_busy && Valid(r) && lines_[r].enabled && lines_[r].busy &&
               remote.p2p_local_line == lines_[r].linked;
  if (log) {
    log_.Writef(6, kSource, "Found %d(0,1_found) Local : %02d <-> %02d", found ? 1 : 0, r,
                Valid(r) ? lines_[r].linked : 0);
  }
  return found;
}

PeerEvents CPeerToPeer::Update(const std::vector<station::CVDATA>& remotes) {
  PeerEvents events;
  // The snapshot is taken once, before locking, so fields published later in this pass are not
  // seen until the next call. A hang-up needs local busy and a pick-up needs its absence, so at
  // most one of them happens per pass.
  const station::CVDATA local = station_.Record();
  bool picked_up = false, hung_up = false;
  int picked_local = 0, picked_remote = 0;
  {
    std::lock_guard lock(mutex_);
    // The other end of our link hung up: it no longer dials our line. (Its
    // busy flag may lag just after a pick-up, so it does not count here.)
    if (local.p2p_busy && Valid(local.p2p_remote_line)) {
      const bool linked_back = std::any_of(remotes.begin(), remotes.end(), [&](const station::CVDATA& r) {
        return r.p2p_local_line == local.p2p_remote_line && r.p2p_remote_line == local.p2p_local_line;
      });
      if (!linked_back) {
        // Only busy and linked are cleared; ringing lines keep ringing until the give-up step.
        for (int n = 1; n <= kLines; ++n) {
          lines_[n].busy = 0;
          lines_[n].linked = 0;
        }
        hung_up = true;
        log_.Write(kSource, "P2P Local has a remote hang up", 4);
      }
    }
    for (const station::CVDATA& r : remotes) {
      const int n = r.p2p_remote_line;
      // An incoming call: someone dials one of our enabled lines.
      if (!local.p2p_busy && local.p2p_remote_line == 0 && !r.p2p_busy && Valid(n) &&
          lines_[n].enabled && !lines_[n].ringing) {
        lines_[n].ringing = 1;
        lines_[n].calling_line = r.p2p_local_line;
        log_.Write(kSource, "P2P Local has an incoming call", 4);
        events.frames.push_back(Frame("SET_P2PRG: %d %d ", n, r.p2p_local_line));
        events.ring = true;
      }
      // Our call was answered.
      if (!local.p2p_busy && r.p2p_busy && Valid(local.p2p_local_line) &&
          n == local.p2p_local_line && r.p2p_local_line == local.p2p_remote_line &&
          Valid(r.p2p_local_line)) {
        // Our published local_line must be what the remote dials, and its local_line what we dial;
        // its busy 1 is the answer. The matching fields are published after the lock is released.
        Mount(local.p2p_local_line, r.p2p_local_line);
        picked_up = true;
        picked_local = local.p2p_local_line;
        picked_remote = r.p2p_local_line;
        log_.Write(kSource, "P2P Local has a remote pick up", 4);
      }
    }
    // A caller who gave up: nobody dials the ringing line any more.
    for (int n = 1; n <= kLines; ++n) {
      Line& l = lines_[n];
      if (!l.ringing) continue;
      // Runs after the ring step, so a line rung in this pass is kept by the record that rang it.
      const bool still = std::any_of(remotes.begin(), remotes.end(), [&](const station::CVDATA& r) {
        return r.p2p_remote_line == n && r.p2p_local_line == l.calling_line;
      });
      if (!still) {
        l.ringing = 0;
        l.calling_line = 0;
      }
    }
    for (int n = 1; n <= kLines; ++n) {
      Line& l = lines_[n];
      if (!l.enabled) continue;
      // One frame per enabled line. A pending pick-up is told once as PU and becomes BY on later
      // passes; a ringing line without one sends nothing.
      if (l.pick_up_pending && !l.ringing) {
        events.frames.push_back(Frame("SET_P2PPU: %d %d ", n, l.linked));
        l.pick_up_pending = 0;
      } else if (l.busy) {
        events.frames.push_back(Frame("SET_P2PBY: %d ", n));
      } else if (!l.ringing) {
        events.frames.push_back(Frame("SET_P2PFR: %d ", n));
      }
    }
  }
  if (hung_up) {
    station_.SetPeerFields([](station::CCirrovox::PeerFields& f) {
      f.remote_line = 0;
      f.busy = 0;
    });
  }
  if (picked_up) {
    station_.SetPeerFields([&](station::CCirrovox::PeerFields& f) {
      f.local_line = picked_local;
      f.busy = 1;
    });
    // Appended after the status frames, so the link notice follows BY for the same line.
    events.frames.push_back(Frame("SET_P2PLK: %d %d ", picked_local, picked_remote));
  }
  return events;
}

int CPeerToPeer::Volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

int CPeerToPeer::Ear() const {
  std::lock_guard lock(mutex_);
  return ear_;
}

std::string CPeerToPeer::GetPeersStatus() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (int n = 1; n <= kLines; ++n) {
    char part[24];
    std::snprintf(part, sizeof part, "[%02d:%c%c>%02d] ", n, lines_[n].enabled ? 'L' : '_',
                  lines_[n].busy ? 'B' : '_', lines_[n].linked);
    text += part;
  }
  return text;
}

Line CPeerToPeer::LineAt(int n) const {
  std::lock_guard lock(mutex_);
  return Valid(n) ? lines_[n] : Line{};
}

}  // namespace cv::p2p
