// Two controllers' peer lines, their published fields carried across by
// hand as the metadata would carry them: call, ring, pick-up, talk, hang-up.
#include <gtest/gtest.h>

#include "plugin/p2p/peer_to_peer.h"
#include "tests/support/test_support.h"

namespace cv::p2p {
namespace {

// One station with its peer table. Members are built in declaration order and each later one takes
// references to earlier ones, so log and the station's collaborators must stay above station, and
// station must stay above peers.
struct Desk {
  explicit Desk(const char* name) : station(log, modes, clock, seams, out, {}), peers(log, station) {
    station.SetIdentity(name, 1);
  }
  // Counts Publish calls, the only sign the test has that a command reached the published fields.
  class CountingSeams final : public station::IStationSeams {
   public:
    void Publish(const station::CVDATA&) override { publishes++; }
    int publishes = 0;
  };
  CLog log;
  link::LinkModes modes;
  test::FakeClock clock;
  CountingSeams seams;
  link::NullFrameOut out;
  station::CCirrovox station;
  CPeerToPeer peers;
};

bool Has(const PeerEvents& e, const std::string& frame) {
  return std::find(e.frames.begin(), e.frames.end(), frame) != e.frames.end();
}

// No transport runs here. Each Update gets the other desk's current Record() directly, so every
// step of the call shows after one pass.
TEST(PeerToPeer, CallRingPickUpTalkHangUp) {
  Desk a("Tower"), b("Approach");
  a.peers.SetLocal(1, true);
  b.peers.SetLocal(2, true);

  a.peers.NG_MakeACall(1, 2);
  EXPECT_EQ(a.station.Record().p2p_remote_line, 2);
  EXPECT_GT(a.seams.publishes, 0) << "the call travels in the published fields";

  PeerEvents ring = b.peers.Update({a.station.Record()});
  EXPECT_TRUE(ring.ring);
  EXPECT_TRUE(Has(ring, "SET_P2PRG: 2 1 "));
  EXPECT_TRUE(b.peers.LineAt(2).ringing);

  b.peers.NG_PickUp(2, 1);
  PeerEvents linked = a.peers.Update({b.station.Record()});
  EXPECT_TRUE(Has(linked, "SET_P2PLK: 1 2 "));
  EXPECT_TRUE(Has(linked, "SET_P2PBY: 1 "));
  EXPECT_EQ(a.station.Record().p2p_busy, 1);
  EXPECT_TRUE(a.peers.NG_IsLocalPeerLinked(false));
  EXPECT_TRUE(b.peers.NG_IsLocalPeerLinked(false));
  EXPECT_TRUE(a.peers.IsLocalPeerConnected(b.station.Record(), false));
  EXPECT_TRUE(b.peers.IsLocalPeerConnected(a.station.Record(), false));
  EXPECT_TRUE(Has(b.peers.Update({a.station.Record()}), "SET_P2PPU: 2 1 ")) << "the picked-up line is told once";

  b.peers.SetCanTalk(1);
  EXPECT_EQ(b.station.Record().p2p_can_talk, 1);

  b.peers.HangUp();
  EXPECT_FALSE(b.peers.NG_IsLocalPeerLinked(false));
  PeerEvents after = a.peers.Update({b.station.Record()});
  EXPECT_EQ(a.station.Record().p2p_busy, 0);
  EXPECT_EQ(a.station.Record().p2p_remote_line, 0);
  EXPECT_FALSE(a.peers.NG_IsLocalPeerLinked(false));
  EXPECT_TRUE(Has(after, "SET_P2PFR: 1 "));
}

TEST(PeerToPeer, ACallToALineNotEnabledNeverRings) {
  Desk a("Tower"), b("Approach");
  b.peers.SetLocal(2, true);
  a.peers.NG_MakeACall(1, 5);
  PeerEvents e = b.peers.Update({a.station.Record()});
  EXPECT_FALSE(e.ring);
  EXPECT_FALSE(b.peers.LineAt(5).ringing);
}

TEST(PeerToPeer, ResetFreesEverything) {
  Desk a("Tower");
  a.peers.SetLocal(3, true);
  a.peers.NG_PickUp(3, 4);
  a.peers.SetCanTalk(1);
  a.peers.ResetPeerToPeer();
  const station::CVDATA r = a.station.Record();
  EXPECT_EQ(r.p2p_local_line + r.p2p_remote_line + r.p2p_busy + r.p2p_can_talk, 0);
  EXPECT_EQ(a.peers.GetPeersStatus().substr(0, 22), "[01:__>00] [02:__>00] ");
  EXPECT_FALSE(a.peers.LineAt(3).enabled);
}

}  // namespace
}  // namespace cv::p2p
