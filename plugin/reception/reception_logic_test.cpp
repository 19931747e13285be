/*
 * Table-driven tests for the reception decisions: radio loss, the common-frequency search,
 * transmission data, coupler relays, radio queries by slot index, encryption and IFF answers, 3D
 * placement, blocking by several talkers, the instructor's forced-quality table and the log lines
 * that explain each outcome. The helpers put every station on the 6E meridian a chosen number of
 * miles north of 45N, tune radio slots and enable couplers, so the distances and horizons in the
 * tables follow from those miles and altitudes. Each case builds fresh records or a fresh scene.
 * The log tests write into a per-process temporary directory and search the file for exact
 * phrases.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/reception/blocking.h"
#include "plugin/reception/common_frequency.h"
#include "plugin/reception/forced_quality.h"
#include "plugin/reception/loss.h"
#include "plugin/reception/placement.h"

namespace cv::reception {
namespace {

using station::CVDATA;
using station::FreqText;
using station::RadioStatus;

// Nautical miles in one degree of latitude, on the great-circle earth.
const double kNmPerDegree = kEarthRadiusNm * std::numbers::pi / 180.0;

FreqText F(std::string_view text) {
  auto f = FreqText::Parse(text);
  // A literal that fails to parse is reported as a test failure and yields a default FreqText, so
  // a typo in a table fails that case instead of reading an empty optional.
  EXPECT_TRUE(f.has_value()) << text;
  return f.value_or(FreqText{});
}

// A station `north_nm` north of 45N 6E.
CVDATA Station(const char* name, std::uint16_t client_id, std::uint32_t dcs_id, int alt_type,
               double north_nm = 0, float alt_ft = 10000) {
  CVDATA r;
  r.name.Assign(name);
  r.client_id = client_id;
  r.dcs_id = dcs_id;
  r.alt_type = alt_type;
  // Dividing by kNmPerDegree turns miles into latitude on the same radius the great-circle
  // distance uses, so two stations are as far apart as their north_nm differ: kNmPerDegree north
  // lands on 46N, 60.109 NM from the origin.
  r.lat_deg = static_cast<float>(45.0 + north_nm / kNmPerDegree);
  r.lon_deg = 6.0f;
  r.alt_ft = alt_ft;
  // The text mirrors the truncated altitude because the chord distance reads the text.
  r.alt_text.Assign(std::to_string(static_cast<int>(alt_ft)));
  return r;
}

void Tune(CVDATA& r, int slot, std::string_view freq, RadioStatus status, char modulation = 'A') {
  station::Radio& radio = r.radios[slot];
  radio.freq = F(freq);
  // freq_mhz comes from the parsed text so the numeric and text frequencies of a slot always
  // agree; on is set for each tuned slot, leaving status alone to decide whether it transmits or
  // receives.
  radio.freq_mhz = static_cast<float>(radio.freq.Mhz());
  radio.on = 1;
  radio.status = status;
  radio.modulation = modulation;
}

void Couple(CVDATA& r, int k, std::string_view a, std::string_view b) {
  // Only the enabled flag and the two frequencies are set; the reversed case in
  // Coupling.RelayTable shows the relay works with either order of a and b.
  r.couplers[k].enabled = 1;
  r.couplers[k].a = F(a);
  r.couplers[k].b = F(b);
}

// A terrain that never hides the direct line and reports 0 ft ground, so only the fixed masking
// level reaches the voice loss.
class FixedMasking final : public ITerrain {
 public:
  explicit FixedMasking(int level) : level_(level) {}
  float GroundHeightFt(float, float) const override { return 0; }
  bool HidesDirectLine(const CVDATA&, const CVDATA&) const override { return false; }
  int ReliefMaskingLevel(const CVDATA&, const CVDATA&) const override { return level_; }

 private:
  int level_;
};

// ---- loss ------------------------------------------------------------------

TEST(Loss, ByFrequency) {
  // Two pilots at 10000 ft one degree apart: 60.109 NM, horizon 173.948 NM.
  struct Case {
    const char* freq;
    float loss;
    float distance_nm;
  } cases[] = {
      // Below 21 MHz: static loss, whatever the distance.
      {"014.000", 5.0f, 0},
      {"020.999", 5.0f, 0},
      // exp(2.5 x 60.109 / 173.948) - 1 + (0.05 x 60.109 - 1.414 x 1.414 x 0.707)
      {"021.000", 2.9643f, 60.109f},
      // Intercom and conference: no distance, no loss.
      {"925.000", 0, 0},
      {"927.500", 0, 0},
  };
  // The receiver sits one degree north, the distance the expected figures assume; each case
  // rebuilds the transmitter so only the tuning of slot 4 differs.
  const CVDATA receiver = Station("rx", 2, 2, station::kAltTypePilot, kNmPerDegree);
  for (const auto& c : cases) {
    CVDATA transmitter = Station("tx", 1, 1, station::kAltTypePilot);
    Tune(transmitter, 4, c.freq, RadioStatus::TR);
    LossResult r =
        CalculateLossNG(nullptr, transmitter, 4, receiver, kVoiceCutLevel, true, nullptr);
    // Loss and distance are both checked, so the static and intercom cases must also report a
    // distance of 0.
    EXPECT_NEAR(r.loss, c.loss, 1e-3) << c.freq;
    EXPECT_NEAR(r.distance_nm, c.distance_nm, 1e-3) << c.freq;
  }
}

TEST(Loss, RadioIndexWithoutFrequencyGivesStaticLoss) {
  CVDATA transmitter = Station("tx", 1, 1, station::kAltTypePilot);
  for (auto& radio : transmitter.radios) radio.freq = F("251.000");
  const CVDATA receiver = Station("rx", 2, 2, station::kAltTypePilot, 50);
  // Indexes below 0, past the twelve slots, and the spectator (97) and peer-line (98) indexes name
  // no tuned slot, so the slots tuned to 251 MHz are ignored.
  for (int radio : {-1, 12, 97, 98}) {
    LossResult r =
        CalculateLossNG(nullptr, transmitter, radio, receiver, kVoiceCutLevel, true, nullptr);
    EXPECT_EQ(r.loss, 5.0f) << radio;
    EXPECT_EQ(r.distance_nm, 0.0f) << radio;
  }
}

TEST(Loss, RadioHorizon) {
  // 10000 ft and 0 ft: range 1.23 x sqrt(10000) = 123 NM.
  struct Case {
    double distance_nm;
    bool out_of_sight;
    float loss;
  } cases[] = {
      {122, false, 15.038f},  // exp(2.5 x 122 / 123) - 1 + (0.05 x 122 - 2.828 x 0.707)
      {124, true, 21.0f},     // beyond the horizon: cut level + 1
  };
  for (const auto& c : cases) {
    CVDATA transmitter = Station("tx", 1, 1, station::kAltTypePilot, 0, 10000);
    Tune(transmitter, 0, "251.000", RadioStatus::TR);
    // The receiver is on the ground while the transmitter is at 10000 ft; the expected range of
    // 123 NM is the same for both distances, so it depends on the altitudes only.
    const CVDATA receiver = Station("rx", 2, 2, station::kAltTypePilot, c.distance_nm, 0);
    LossResult r =
        CalculateLossNG(nullptr, transmitter, 0, receiver, kVoiceCutLevel, true, nullptr);
    EXPECT_NEAR(r.range_nm, 123.0, 1e-9);
    EXPECT_NEAR(r.distance_nm, c.distance_nm, 1e-3);
    // 122 NM keeps the distance formula, while 124 NM lies past the 123 NM range and jumps
    // straight to the cut figure.
    EXPECT_EQ(r.out_of_sight, c.out_of_sight) << c.distance_nm;
    EXPECT_NEAR(r.loss, c.loss, 1e-3) << c.distance_nm;
  }
}

TEST(Loss, PowerClassAndBand) {
  struct Case {
    int alt_type;
    double mhz;
    double power;
  } cases[] = {
      {station::kAltTypeAtc, 251.0, 4.0},      // 2.0 x 2.0
      {station::kAltTypeAtc, 225.0, 4.0},      // UHF from 225 on
      {0, 40.0, 1.414},                        // 1.0 x 1.414
      {station::kAltTypePilot, 124.0, 1.414},  // VHF: no band factor
      {station::kAltTypePilot, 76.0, 1.414},   // low VHF stops below 76
      {station::kAltTypeAwacs, 40.0, 2.828},
      {station::kAltTypeEjected, 124.0, 1.0},
      {station::kAltTypeGround, 300.0, 2.0},
  };
  for (const auto& c : cases) {
    // The boundary cases show where the band factors start and stop: UHF from 225 MHz, the low-VHF
    // factor only below 76 MHz, and plain VHF with no factor.
    EXPECT_NEAR(TransmitterPower(c.alt_type, c.mhz), c.power, 1e-9) << c.alt_type << " " << c.mhz;
  }
  // The same figure reaches the loss.
  CVDATA atc = Station("atc", 1, 1, station::kAltTypeAtc);
  Tune(atc, 0, "251.000", RadioStatus::TR);
  const CVDATA pilot = Station("rx", 2, 2, station::kAltTypePilot, 10);
  // An ATC station 10 NM away: the power field of the loss result carries the same 4.0 that
  // TransmitterPower gives for type and band.
  EXPECT_NEAR(CalculateLossNG(nullptr, atc, 0, pilot, kVoiceCutLevel, true, nullptr).power, 4.0,
              1e-9);
}

TEST(Loss, TerrainMasking) {
  struct Case {
    const char* what;
    int level;
    bool with_terrain;
    bool relief_cut;
    float loss;
  } cases[] = {
      {"clear", 0, true, true, 0},
      {"masking 1", 1, true, true, 4.0f},
      {"masking 2", 2, true, true, 8.0f},
      {"masking 3", 3, true, true, 12.0f},
      {"masking 4", 4, true, true, 16.0f},
      {"masking 5 cuts", 5, true, true, 21.0f},
      {"relief option off", 5, true, false, 0},
      {"no terrain", 5, false, true, 0},
  };
  // Same spot, same altitude: no loss of its own, so the figure is the masking alone.
  CVDATA transmitter = Station("tx", 1, 1, station::kAltTypePilot, 0, 1000);
  // Both at one spot and 1000 ft, so the raw loss is 0 and each masking level shows alone: 4 per
  // level, and level 5 gives kVoiceCutLevel + 1.
  Tune(transmitter, 0, "251.000", RadioStatus::TR);
  const CVDATA receiver = Station("rx", 2, 2, station::kAltTypePilot, 0, 1000);
  for (const auto& c : cases) {
    FixedMasking terrain(c.level);
    // Masking applies only with a terrain and relief_cut both on; either one off leaves even level
    // 5 without effect.
    LossResult r = CalculateLossNG(c.with_terrain ? &terrain : nullptr, transmitter, 0, receiver,
                                   kVoiceCutLevel, c.relief_cut, nullptr);
    EXPECT_NEAR(r.loss, c.loss, 1e-5) << c.what;
  }
  // Masking adds to a loss that is already there.
  const CVDATA far = Station("rx", 2, 2, station::kAltTypePilot, kNmPerDegree, 10000);
  CVDATA high = Station("tx", 1, 1, station::kAltTypePilot, 0, 10000);
  Tune(high, 0, "021.000", RadioStatus::TR);
  FixedMasking one(1);
  // One degree apart at 10000 ft on 21 MHz: the raw 2.9643 of the ByFrequency case plus 4 for
  // level 1 gives 6.9643, so raw holds the loss before masking.
  LossResult r = CalculateLossNG(&one, high, 0, far, kVoiceCutLevel, true, nullptr);
  EXPECT_NEAR(r.raw, 2.9643, 1e-3);
  EXPECT_NEAR(r.loss, 6.9643, 1e-3);
}

TEST(Loss, SeaLevelStationsOnOneSpot) {
  CVDATA transmitter = Station("tx", 1, 1, station::kAltTypeAtc, 0, 0);
  Tune(transmitter, 0, "251.000", RadioStatus::TR);
  const CVDATA beside = Station("rx", 2, 2, station::kAltTypeAtc, 0, 0);
  const CVDATA away = Station("rx", 2, 2, station::kAltTypeAtc, 1, 0);
  // Two ATC stations at 0 ft: on one spot the loss is 0, but only 1 NM apart it is already
  // kVoiceCutLevel + 1.
  EXPECT_EQ(CalculateLossNG(nullptr, transmitter, 0, beside, kVoiceCutLevel, true, nullptr).loss,
            0.0f);
  EXPECT_EQ(CalculateLossNG(nullptr, transmitter, 0, away, kVoiceCutLevel, true, nullptr).loss,
            21.0f);
}

TEST(Loss, HfRadioHasStaticLoss) {
  struct Case {
    float mhz;
    bool hf;
    float loss;
  } cases[] = {
      {14.0f, true, 5.0f}, {29.999f, true, 5.0f}, {30.0f, false, 12.0f}, {251.0f, false, 12.0f}};
  for (const auto& c : cases) {
    // IsHFRadio reads only freq_mhz and rewrites loss: below 30 MHz it forces 5, from 30 MHz up
    // the 12 set here stays.
    TransmissionData td;
    td.freq_mhz = c.mhz;
    td.loss = 12.0f;
    EXPECT_EQ(IsHFRadio(td, nullptr), c.hf) << c.mhz;
    EXPECT_EQ(td.loss, c.loss) << c.mhz;
  }
}

// ---- common frequency ------------------------------------------------------

struct CommonCase {
  const char* what;
  // Changes the fresh local and talker records before the search.
  std::function<void(CVDATA& local, CVDATA& talker)> setup;
  bool found;
  const char* freq;
  // Slot indexes of the match; -1 on both sides when nothing is found, and the frequency then
  // reads 000.000.
  int local_radio;
  int remote_radio;
  // Set only when a guard transmission woke a local radio, never for an ordinary match.
  bool emergency = false;
  // The listener's spectator option.
  bool spectator_option = false;
};

TEST(CommonFrequency, Table) {
  const CommonCase cases[] = {
      {"ordinary match",
       [](CVDATA& l, CVDATA& t) {
         Tune(l, 1, "251.000", RadioStatus::RC);
         Tune(t, 2, "251.000", RadioStatus::TR);
       },
       true, "251.000", 1, 2},
      {"transmitting local radio receives too",
       [](CVDATA& l, CVDATA& t) {
         Tune(l, 0, "124.000", RadioStatus::TR);
         Tune(t, 0, "124.000", RadioStatus::TR);
       },
       true, "124.000", 0, 0},
      {"talker on D, local on A",
       [](CVDATA& l, CVDATA& t) {
         // Digital D matches only D on both ends; other letters, A against F included, match
         // freely and the local letter is kept.
         Tune(l, 1, "251.000", RadioStatus::RC, 'A');
         Tune(t, 2, "251.000", RadioStatus::TR, 'D');
       },
       false, "000.000", 1, 2},
      {"talker on A, local on D",
       [](CVDATA& l, CVDATA& t) {
         Tune(l, 1, "251.000", RadioStatus::RC, 'D');
         Tune(t, 2, "251.000", RadioStatus::TR, 'A');
       },
       false, "000.000", 1, 2},
      {"both on D",
       [](CVDATA& l, CVDATA& t) {
         Tune(l, 1, "251.000", RadioStatus::RC, 'D');
         Tune(t, 2, "251.000", RadioStatus::TR, 'D');
       },
       true, "251.000", 1, 2},
      {"A against F is still common",
       [](CVDATA& l, CVDATA& t) {
         Tune(l, 1, "251.000", RadioStatus::RC, 'F');
         Tune(t, 2, "251.000", RadioStatus::TR, 'A');
       },
       true, "251.000", 1, 2},
      {"a refused digital pair does not hide a later match",
       [](CVDATA& l, CVDATA& t) {
         // Slot 1 on A is refused against the talker's D, and the search goes on to find slot 5 on
         // D.
         Tune(l, 1, "251.000", RadioStatus::RC, 'A');
         Tune(l, 5, "251.000", RadioStatus::RC, 'D');
         Tune(t, 2, "251.000", RadioStatus::TR, 'D');
       },
       true, "251.000", 5, 2},
      {"local radio only on CP",
       [](CVDATA& l, CVDATA& t) {
         // A local slot on CP does not receive, and in the next case a talker slot on RC does not
         // transmit, so neither finds a match.
         Tune(l, 1, "251.000", RadioStatus::CP);
         Tune(t, 2, "251.000", RadioStatus::TR);
       },
       false, "000.000", -1, -1},
      {"talker only receiving",
       [](CVDATA& l, CVDATA& t) {
         Tune(l, 1, "251.000", RadioStatus::RC);
         Tune(t, 2, "251.000", RadioStatus::RC);
       },
       false, "000.000", -1, -1},
      {"intercom in the same aircraft",
       [](CVDATA& l, CVDATA& t) {
         // Intercom 925 is common only within one aircraft, made here by copying the local dcs_id
         // to the talker; 927 is common between aircraft, and 925.500 in neither way.
         t.dcs_id = l.dcs_id;
         Tune(l, 3, "925.000", RadioStatus::RC);
         Tune(t, 4, "925.000", RadioStatus::TR);
       },
       true, "925.000", 3, 4},
      {"intercom of another aircraft",
       [](CVDATA& l, CVDATA& t) {
         Tune(l, 3, "925.000", RadioStatus::RC);
         Tune(t, 4, "925.000", RadioStatus::TR);
       },
       false, "000.000", -1, -1},
      {"conference between aircraft",
       [](CVDATA& l, CVDATA& t) {
         Tune(l, 3, "927.000", RadioStatus::RC);
         Tune(t, 4, "927.000", RadioStatus::TR);
       },
       true, "927.000", 3, 4},
      {"between intercom and conference",
       [](CVDATA& l, CVDATA& t) {
         t.dcs_id = l.dcs_id;
         Tune(l, 3, "925.500", RadioStatus::RC);
         Tune(t, 4, "925.500", RadioStatus::TR);
       },
       false, "000.000", -1, -1},
      {"ordinary match wins over intercom",
       [](CVDATA& l, CVDATA& t) {
         // Both pairs match, and the 251 MHz pair is reported although the intercom pair sits in
         // the lower slot.
         t.dcs_id = l.dcs_id;
         Tune(l, 0, "925.000", RadioStatus::RC);
         Tune(l, 1, "251.000", RadioStatus::RC);
         Tune(t, 0, "925.000", RadioStatus::TR);
         Tune(t, 1, "251.000", RadioStatus::TR);
       },
       true, "251.000", 1, 1},
      {"UHF guard wakes a switched-off UHF radio",
       [](CVDATA& l, CVDATA& t) {
         // No local slot is tuned to 243, so the first UHF slot is woken although it is off and is
         // reported on its own 251.000 with emergency set; the VHF slot 0 ignores a UHF guard.
         Tune(l, 0, "124.000", RadioStatus::RC);
         Tune(l, 3, "251.000", RadioStatus::Off);
         Tune(t, 2, "243.000", RadioStatus::TR);
       },
       true, "251.000", 3, 2, true},
      {"VHF guard wakes the first VHF radio",
       [](CVDATA& l, CVDATA& t) {
         // 121.500 wakes the first VHF slot (2), not the UHF slot 0, and the reported frequency is
         // that slot's own 124.000.
         Tune(l, 0, "251.000", RadioStatus::RC);
         Tune(l, 2, "124.000", RadioStatus::RC);
         Tune(t, 1, "121.500", RadioStatus::TR);
       },
       true, "124.000", 2, 1, true},
      {"guard without a receiver in its band",
       [](CVDATA& l, CVDATA& t) {
         // With no UHF slot, the 243 guard finds nothing even though a VHF slot listens.
         Tune(l, 0, "124.000", RadioStatus::RC);
         Tune(t, 2, "243.000", RadioStatus::TR);
       },
       false, "000.000", -1, -1},
      {"guard needs some local radio listening",
       [](CVDATA& l, CVDATA& t) {
         // The only slot is off and nothing else receives, so the guard wakes nothing.
         Tune(l, 3, "251.000", RadioStatus::Off);
         Tune(t, 2, "243.000", RadioStatus::TR);
       },
       false, "000.000", -1, -1},
      {"guard wakes the first UHF radio even beside one listening on the guard",
       [](CVDATA& l, CVDATA& t) {
         // Slot 1 listens on 243 itself, yet the first UHF slot 0 wins through the guard;
         // ListeningOnTheGuardItself shows the opposite order.
         Tune(l, 0, "251.000", RadioStatus::RC);
         Tune(l, 1, "243.000", RadioStatus::RC);
         Tune(t, 2, "243.000", RadioStatus::TR);
       },
       true, "251.000", 0, 2, true},
      {"spectator talker, option on",
       [](CVDATA&, CVDATA& t) { t.alt_type = station::kAltTypeGround; }, true, "925.000", 97, 97,
       false, true},
      {"spectator listener, option on",
       [](CVDATA& l, CVDATA&) { l.alt_type = station::kAltTypeGround; }, true, "925.000", 97, 97,
       false, true},
      {"spectator, option off", [](CVDATA&, CVDATA& t) { t.alt_type = station::kAltTypeGround; },
       false, "000.000", -1, -1, false, false},
      {"option on, nobody spectator", [](CVDATA&, CVDATA&) {}, false, "000.000", -1, -1, false,
       true},
  };
  // Spectator cases: either end of type kAltTypeGround with the option on joins on 925.000 through
  // index 97 on both sides; without the option, or without a ground station, nothing is found.
  for (const auto& c : cases) {
    // Distinct dcs_ids and a 10 NM gap by default; the intercom cases give the talker the local
    // dcs_id.
    CVDATA local = Station("local", 1, 0x100, station::kAltTypePilot);
    CVDATA talker = Station("talker", 2, 0x200, station::kAltTypePilot, 10);
    c.setup(local, talker);
    // The Listener is built after setup so it takes the changed local record and the case's
    // spectator option.
    Listener l{.local = local, .options = {.spectator = c.spectator_option}};
    // false says the talker's peer line is not connected here, keeping the peer path out of these
    // cases.
    CommonFrequency r = DoesHaveCommonFrequencyV2(l, talker, false, nullptr);
    EXPECT_EQ(r.found, c.found) << c.what;
    EXPECT_EQ(r.freq.View(), c.freq) << c.what;
    EXPECT_EQ(r.local_radio, c.local_radio) << c.what;
    EXPECT_EQ(r.remote_radio, c.remote_radio) << c.what;
    EXPECT_EQ(r.emergency, c.emergency) << c.what;
  }
}

TEST(CommonFrequency, ListeningOnTheGuardItself) {
  // Unlike the case above, the slot on the guard comes first and matches
  // before any other slot can wake.
  CVDATA local = Station("local", 1, 0x100, station::kAltTypePilot);
  CVDATA talker = Station("talker", 2, 0x200, station::kAltTypePilot, 10);
  Tune(local, 0, "243.000", RadioStatus::RC);
  Tune(local, 1, "251.000", RadioStatus::RC);
  Tune(talker, 2, "243.000", RadioStatus::TR);
  CommonFrequency r = DoesHaveCommonFrequencyV2(Listener{.local = local}, talker, false, nullptr);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.emergency) << "listening on the guard itself is an ordinary match";
  EXPECT_EQ(r.local_radio, 0);
}

TEST(CommonFrequency, PeerLine) {
  struct Case {
    const char* what;
    bool local_linked, talker_connected;
    int talker_can_talk;
    bool found;
  } cases[] = {
      {"linked, connected, talking", true, true, 1, true},
      {"outside the talker's peer window", true, true, 0, false},
      {"local line not linked", false, true, 1, false},
      {"talker's line not connected here", true, false, 1, false},
  };
  for (const auto& c : cases) {
    CVDATA local = Station("local", 1, 0x100, station::kAltTypeAtc);
    CVDATA talker = Station("talker", 2, 0x200, station::kAltTypeAtc, 500);
    // p2p_can_talk stands for the talker's peer window; it, the local link and the talker's
    // connection must all hold.
    talker.p2p_can_talk = c.talker_can_talk;
    Listener l{.local = local, .local_peer_linked = c.local_linked};
    CommonFrequency r = DoesHaveCommonFrequencyV2(l, talker, c.talker_connected, nullptr);
    EXPECT_EQ(r.found, c.found) << c.what;
    EXPECT_EQ(r.peer_line, c.found) << c.what;
    // GetTransmittionData on the same inputs must reach the same verdict, and the peer line
    // ignores the 500 NM between the ATC stations.
    TransmissionData td = GetTransmittionData(l, talker, c.talker_connected, nullptr);
    EXPECT_EQ(td.heard, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(td.freq.View(), "950.000");
      EXPECT_EQ(td.modulation, 'P');
      EXPECT_EQ(td.local_radio, kRadioPeerLine);
      EXPECT_EQ(td.loss, 0.0f) << "no distance on the peer line, 500 NM apart";
    }
  }
}

// ---- transmission data -----------------------------------------------------

TEST(TransmissionData, DirectReception) {
  struct Case {
    const char* what;
    double talker_north_nm;
    const char* freq;
    char local_modulation;
    bool heard;
    char modulation;
    float loss;
    float distance_nm;
  } cases[] = {
      // Two pilots at 10000 ft, 60.109 NM apart on 251 MHz: power 2.828.
      {"in range", kNmPerDegree, "251.000", 'A', true, 'A', 2.3784f, 60.109f},
      {"the local letter is reported", kNmPerDegree, "251.000", 'F', true, 'F', 2.3784f, 60.109f},
      {"beyond the horizon", 180, "251.000", 'A', false, 'A', 21.0f, 180.0f},
      {"conference, far away", 2000, "927.000", 'F', true, 'F', 0, 0},
  };
  for (const auto& c : cases) {
    CVDATA local = Station("local", 1, 0x100, station::kAltTypePilot);
    CVDATA talker = Station("talker", 2, 0x200, station::kAltTypePilot, c.talker_north_nm);
    Tune(local, 6, c.freq, RadioStatus::RC, c.local_modulation);
    // The local slot 6 carries the case's letter while the talker sends on slot 0 on A, so the
    // reported modulation is the local one.
    Tune(talker, 0, c.freq, RadioStatus::TR, 'A');
    // 77 is passed through unchanged to td.user, heard or not.
    TransmissionData td = GetTransmittionData(Listener{.local = local}, talker, false, nullptr, 77);
    EXPECT_EQ(td.heard, c.heard) << c.what;
    EXPECT_EQ(td.path, c.heard ? ReceptionPath::Direct : ReceptionPath::None) << c.what;
    EXPECT_EQ(td.modulation, c.modulation) << c.what;
    EXPECT_NEAR(td.loss, c.loss, 1e-3) << c.what;
    EXPECT_NEAR(td.distance_nm, c.distance_nm, 1e-2) << c.what;
    // When not heard, freq_mhz stays 0 although the attempt's loss and distance are still
    // reported: 180 NM lies past the 173.948 NM horizon of two stations at 10000 ft, hence 21.
    EXPECT_EQ(td.freq_mhz, c.heard ? static_cast<float>(F(c.freq).Mhz()) : 0.0f) << c.what;
    EXPECT_EQ(td.user, 77u) << c.what;
    if (c.heard) {
      EXPECT_EQ(td.local_radio, 6) << c.what;
      EXPECT_EQ(td.remote_radio, 0) << c.what;
    }
  }
}

TEST(TransmissionData, SpectatorHearsAsIntercomWithoutLoss) {
  CVDATA local = Station("instructor", 1, 0x100, station::kAltTypeGround);
  CVDATA talker = Station("talker", 2, 0x200, station::kAltTypePilot, 3000);
  Tune(talker, 0, "251.000", RadioStatus::TR);
  Listener l{.local = local, .options = {.spectator = true}};
  // A ground-type listener with the spectator option hears a talker 3000 NM away as intercom, with
  // no loss or distance.
  TransmissionData td = GetTransmittionData(l, talker, false, nullptr);
  EXPECT_TRUE(td.heard);
  EXPECT_EQ(td.local_radio, kRadioSpectator);
  EXPECT_EQ(td.modulation, 'F');
  EXPECT_EQ(td.freq_mhz, 925.0f);
  EXPECT_EQ(td.loss, 0.0f);
  EXPECT_EQ(td.distance_nm, 0.0f);
}

// ---- coupling --------------------------------------------------------------

// A talker on 124.000 at 0 NM, the local station on 251.000 further north,
// every station at 10000 ft (horizon 173.948 NM between two of them).
struct CouplingScene {
  // The member initializers run first and the constructor then rebuilds local through PlaceLocal,
  // so the local station starts at 200 NM on 251.000 F.
  CVDATA local = Station("local", 1, 0x100, station::kAltTypePilot, 200);
  CVDATA talker = Station("talker", 2, 0x200, station::kAltTypePilot, 0);
  std::vector<CVDATA> remotes;

  CouplingScene() {
    PlaceLocal(200);
    Tune(talker, 0, "124.000", RadioStatus::TR);
    // remotes takes a copy of the tuned talker; the cases change s.remotes[0], not s.talker.
    remotes.push_back(talker);
  }
  // The receiving radio is on FM, the talker on AM: the relay reports the local letter.
  void PlaceLocal(double north_nm) {
    // Rebuilding the record drops any coupler set earlier on local, so setups call PlaceLocal
    // before Couple.
    local = Station("local", 1, 0x100, station::kAltTypePilot, north_nm);
    Tune(local, 2, "251.000", RadioStatus::RC, 'F');
  }
  CVDATA& AddCoupler(const char* name, std::uint16_t id, std::uint32_t dcs, double north_nm,
                     std::string_view a = "124.000", std::string_view b = "251.000") {
    // A relay carries no radio of its own, only coupler 1 between a and b, which default to the
    // talker's and the local station's frequencies.
    remotes.push_back(Station(name, id, dcs, station::kAltTypePilot, north_nm));
    Couple(remotes.back(), 1, a, b);
    return remotes.back();
  }
  // The listener sees the local record and all remotes, the talker at index 0 included.
  Listener View() const { return Listener{.local = local, .remotes = remotes}; }
};

TEST(Coupling, RelayTable) {
  // Legs of 100 NM: talker (124 MHz, power 1.414) 7.209, local (251 MHz,
  // power 2.828) 6.209; the relay's loss is their mean.
  struct Case {
    const char* what;
    std::function<void(CouplingScene&)> setup;
    bool heard;
    const char* coupler;
    float loss;
  } cases[] = {
      {"both legs in range", [](CouplingScene& s) { s.AddCoupler("relay", 3, 0x300, 100); }, true,
       "relay", 6.709f},
      {"peer 2 relayed onto peer 1",
       [](CouplingScene& s) { s.AddCoupler("relay", 3, 0x300, 100, "251.000", "124.000"); }, true,
       "relay", 6.709f},
      {"talker leg too lossy", [](CouplingScene& s) { s.AddCoupler("relay", 3, 0x300, 180); },
       false, nullptr, 0},
      {"local leg too lossy",
       [](CouplingScene& s) {
         // Local at 300 NM puts the relay's local leg at 200 NM, past the 173.948 NM horizon.
         s.PlaceLocal(300);
         s.AddCoupler("relay", 3, 0x300, 100);
       },
       false, nullptr, 0},
      {"coupler not activated",
       [](CouplingScene& s) { s.AddCoupler("relay", 3, 0x300, 100).couplers[1].enabled = 0; },
       false, nullptr, 0},
      {"coupler of another pair",
       [](CouplingScene& s) { s.AddCoupler("relay", 3, 0x300, 100, "124.000", "305.000"); }, false,
       nullptr, 0},
      {"first usable coupler in list order",
       [](CouplingScene& s) {
         // far at 180 NM is too far from the talker and is skipped; first at 100 NM is taken
         // although second at 120 NM would also work.
         s.AddCoupler("far", 3, 0x300, 180);
         s.AddCoupler("first", 4, 0x400, 100);
         s.AddCoupler("second", 5, 0x500, 120);
       },
       true, "first", 6.709f},
      {"a station of the local aircraft does not relay",
       [](CouplingScene& s) { s.AddCoupler("wingseat", 3, 0x100, 100); }, false, nullptr, 0},
      {"the talker does not relay himself",
       [](CouplingScene& s) {
         // The talker's own coupler would bridge 124 to 251, yet the talker is never used as his
         // own relay.
         s.PlaceLocal(100);
         Couple(s.remotes[0], 0, "124.000", "251.000");
       },
       false, nullptr, 0},
      {"the local station relays first",
       [](CouplingScene& s) {
         // The local station's own coupler wins over the relay at 50 NM; its local leg has no
         // loss, so the mean is 7.209 / 2 = 3.6046.
         s.PlaceLocal(100);
         Couple(s.local, 0, "124.000", "251.000");
         s.AddCoupler("relay", 3, 0x300, 50);
       },
       true, "local", 3.6046f},  // talker leg 7.209, local leg 0
  };
  for (const auto& c : cases) {
    CouplingScene s;
    c.setup(s);
    const Listener l = s.View();
    // The full reception and CheckCoupling on the talker's frequency must agree on whether any
    // relay works.
    TransmissionData td = GetTransmittionData(l, s.remotes[0], false, nullptr);
    EXPECT_EQ(td.heard, c.heard) << c.what;
    CouplingResult relay = CheckCoupling(l, s.remotes[0], F("124.000"), nullptr);
    EXPECT_EQ(relay.found, c.heard) << c.what;
    if (!c.heard) {
      EXPECT_EQ(td.path, ReceptionPath::None) << c.what;
      // A refused relay leaves the local slot at kNoRadio.
      EXPECT_EQ(td.local_radio, kNoRadio) << c.what;
      continue;
    }
    EXPECT_EQ(td.path, ReceptionPath::Coupler) << c.what;
    // Through a coupler the frequency, slot and letter reported are the local receiver's, while
    // remote_radio stays the talker's transmitting slot 0.
    EXPECT_EQ(td.freq.View(), "251.000") << c.what;
    EXPECT_EQ(td.freq_mhz, 251.0f) << c.what;
    EXPECT_EQ(td.local_radio, 2) << c.what;
    EXPECT_EQ(td.remote_radio, 0) << c.what;
    EXPECT_EQ(td.modulation, 'F') << c.what;
    EXPECT_NEAR(td.loss, c.loss, 1e-3) << c.what;
    ASSERT_NE(relay.coupler, nullptr) << c.what;
    EXPECT_EQ(relay.coupler->name.View(), c.coupler) << c.what;
  }
}

TEST(Coupling, NoTransmittingRadioIsNotSearched) {
  CouplingScene s;
  s.AddCoupler("relay", 3, 0x300, 100);
  // With the talker's only slot on RC nothing transmits, so no coupler is tried and the frequency
  // keeps its 000.000 default although a working relay exists.
  s.remotes[0].radios[0].status = RadioStatus::RC;
  TransmissionData td = GetTransmittionData(s.View(), s.remotes[0], false, nullptr);
  EXPECT_FALSE(td.heard);
  EXPECT_EQ(td.freq.View(), "000.000");
}

// ---- radio queries, encryption, coalition ----------------------------------

TEST(RadioQueries, IndexesOutsideTheSlots) {
  CVDATA r = Station("r", 1, 1, station::kAltTypePilot);
  for (int i = 0; i < station::kRadioCount; ++i) {
    // Every slot is tuned on S, encrypted and on the right ear, so only indexes 0..11 can return
    // those values.
    Tune(r, i, "251.000", RadioStatus::RC, 'S');
    r.radios[i].encrypted = 1;
    r.radios[i].balance = 1;
  }
  struct Case {
    int radio;
    char modulation;
    int encrypted;
    int ear;
    const char* freq;
  } cases[] = {
      {0, 'S', 1, 1, "251.000"},  {11, 'S', 1, 1, "251.000"}, {12, 'A', 0, 0, "000.000"},
      {-1, 'A', 0, 0, "000.000"}, {97, 'F', 0, 0, "000.000"}, {98, 'P', 0, 0, "000.000"},
  };
  // Outside the slots, 12 and -1 read as A, unencrypted, ear 0 and 000.000; 97 reads as F and 98
  // as P, both with ear 0 and no frequency.
  for (const auto& c : cases) {
    EXPECT_EQ(GetModulation(r, c.radio, nullptr), c.modulation) << c.radio;
    EXPECT_EQ(GetEncrypted(r, c.radio, nullptr), c.encrypted) << c.radio;
    EXPECT_EQ(GetEarOfARadio(r, c.radio, nullptr), c.ear) << c.radio;
    EXPECT_EQ(GetFrequencyV2(r, c.radio, nullptr).View(), c.freq) << c.radio;
  }
}

TEST(RadioQueries, ModulationCheck) {
  CVDATA local = Station("l", 1, 1, station::kAltTypePilot);
  CVDATA remote = Station("r", 2, 2, station::kAltTypePilot);
  Tune(local, 0, "251.000", RadioStatus::RC, 'F');
  Tune(remote, 0, "251.000", RadioStatus::TR, 'F');
  Tune(remote, 1, "251.000", RadioStatus::TR, 'A');
  struct Case {
    int local_radio, remote_radio;
    bool same;
    char local;
  } cases[] = {{0, 0, true, 'F'}, {0, 1, false, 'F'}, {12, 1, true, 'A'}, {0, -1, false, 'F'}};
  for (const auto& c : cases) {
    // A local index past the slots reads as A and so matches the remote A on slot 1; a remote
    // index of -1 also reads A, which differs from the local F.
    ModulationCheck m = CheckModulationV2(local, c.local_radio, remote, c.remote_radio);
    EXPECT_EQ(m.same, c.same) << c.local_radio << "/" << c.remote_radio;
    EXPECT_EQ(m.local, c.local) << c.local_radio << "/" << c.remote_radio;
  }
}

TEST(RadioQueries, GuardReceiversAndTransmitter) {
  CVDATA r = Station("r", 1, 1, station::kAltTypePilot);
  Tune(r, 1, "305.000", RadioStatus::Off);
  Tune(r, 4, "400.000", RadioStatus::RC);
  Tune(r, 5, "118.000", RadioStatus::Off);
  // GetUHFRadio and GetVHFRadio return the first slot in band whatever its status (slots 1 and 5
  // are off), and FindRadioByFrequency compares tuned frequencies exactly.
  EXPECT_EQ(GetUHFRadio(r, nullptr), 1);
  EXPECT_EQ(GetVHFRadio(r, nullptr), 5);
  EXPECT_EQ(FindRadioByFrequency(r, F("400.000")), 4);
  EXPECT_EQ(FindRadioByFrequency(r, F("123.450")), kNoRadio);
  // No slot is on TR yet.
  EXPECT_EQ(GetFirstActiveRadio(r, nullptr), kNoRadio);
  Tune(r, 2, "925.000", RadioStatus::TR);
  Tune(r, 7, "927.000", RadioStatus::TR);
  EXPECT_EQ(GetFirstActiveRadio(r, nullptr), 7) << "the last one of the intercom band";
  Tune(r, 9, "251.000", RadioStatus::TR);
  EXPECT_EQ(GetFirstActiveRadio(r, nullptr), 9) << "an ordinary radio first";
}

TEST(Encryption, Causes) {
  struct Case {
    const char* what;
    int local_enc, local_code, remote_enc, remote_code;
    const char* remote_coalition;
    bool encrypted;
    int cause;
    // By default both sides use slot 0 and the local radio is on.
    int local_radio = 0, remote_radio = 0, local_on = 1;
  } cases[] = {
      {"clear", 0, 0, 0, 0, "abc", false, kEncryptionReadable},
      {"only the listener", 1, 3, 0, 0, "abc", true, kEncryptionOneSide},
      {"only the talker", 0, 0, 1, 3, "abc", true, kEncryptionOneSide},
      {"same code and coalition", 1, 3, 1, 3, "abc", true, kEncryptionReadable},
      {"other code", 1, 3, 1, 4, "abc", true, kEncryptionBadKey},
      {"other coalition", 1, 3, 1, 3, "xyz", true, kEncryptionBadKey},
      {"local index outside the slots", 1, 3, 1, 4, "abc", false, kEncryptionReadable, 12, 0},
      {"remote index outside the slots", 1, 3, 1, 4, "abc", false, kEncryptionReadable, 0, -1},
      {"local radio switched off", 1, 3, 1, 4, "abc", false, kEncryptionReadable, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CVDATA local = Station("l", 1, 1, station::kAltTypePilot);
    CVDATA remote = Station("r", 2, 2, station::kAltTypePilot);
    Tune(local, 0, "251.000", RadioStatus::RC);
    Tune(remote, 0, "251.000", RadioStatus::TR);
    // Only the case's fields change after Tune, so all cases share frequency and status.
    local.radios[0].on = c.local_on;
    local.radios[0].encrypted = c.local_enc;
    local.radios[0].code = c.local_code;
    remote.radios[0].encrypted = c.remote_enc;
    remote.radios[0].code = c.remote_code;
    // The local coalition is always abc: another remote coalition is a bad key even with the same
    // code, while an index outside the slots or a switched-off local radio gives no encryption at
    // all.
    EncryptionCheck e = IsEncryptedByID(local, c.local_radio, remote, c.remote_radio, "abc",
                                        c.remote_coalition, nullptr);
    EXPECT_EQ(e.encrypted, c.encrypted) << c.what;
    EXPECT_EQ(e.cause, c.cause) << c.what;
  }
}

TEST(Iff, Coalition) {
  struct Case {
    char mode;
    const char* remote;
    const char* local;
    int code;
    const char* text;
  } cases[] = {
      {'-', "123", "123", 3, "--"},  // no reply
      {'3', "456", "123", 3, "EN"},  // another key
      {'3', "123", "123", 2, "FR"},  // the own key
      {'3', "000", "123", 1, "UN"},  // no key
      {'3', "000", "000", 1, "UN"},  // a station without key is unknown, even to another
  };
  for (const auto& c : cases) {
    // Mode '-' answers no reply whatever the keys; otherwise the answer comes from comparing the
    // remote key with the local one.
    CoalitionAnswer a = GetCoalition(c.mode, c.remote, c.local, nullptr);
    EXPECT_EQ(a.code, c.code) << c.mode << c.remote << c.local;
    EXPECT_EQ(a.text, c.text) << c.mode << c.remote << c.local;
  }
}

// ---- 3D placement ----------------------------------------------------------

TEST(Placement, ByEarAndSettings) {
  CVDATA local = Station("l", 1, 1, station::kAltTypePilot);
  // Balances 1, -1 and 0 on slots 0..2 give right, left and centre.
  local.radios[0].balance = 1;
  local.radios[1].balance = -1;
  local.radios[2].balance = 0;
  // A custom side with a nonzero y shows that only x is mirrored for the left ear.
  const SoundPosition custom{2.0f, 1.0f, 0.0f};
  struct Case {
    const char* what;
    Placement placement;
    int radio;
    SoundPosition side;
    SoundPosition expected;
  } cases[] = {
      {"right ear", Placement::OnRadio, 0, kDefaultSidePosition, {1.0f, 0, 0}},
      {"left ear", Placement::OnRadio, 1, kDefaultSidePosition, {-1.0f, 0, 0}},
      {"both ears", Placement::OnRadio, 2, kDefaultSidePosition, {0, 0, 0}},
      {"custom, left ear", Placement::OnRadio, 1, custom, {-2.0f, 1.0f, 0}},
      {"custom, right ear", Placement::OnRadio, 0, custom, {2.0f, 1.0f, 0}},
      {"spectator intercom stays centred", Placement::OnRadio, kRadioSpectator, custom, {0, 0, 0}},
      {"peer line takes its own ear", Placement::OnRadio, kRadioPeerLine, custom, {-2.0f, 1.0f, 0}},
      {"no radio", Placement::OnRadio, kNoRadio, custom, {0, 0, 0}},
      {"index past the slots", Placement::OnRadio, 12, custom, {0, 0, 0}},
      {"muted", Placement::Muted, 0, custom, {0, 100.0f, 0}},
      {"plainly heard", Placement::Plain, 0, custom, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The peer-line ear is -1 in every case; only the peer-line case uses it, landing left with
    // the custom side mirrored to (-2, 1, 0).
    SoundPosition p = PlaceTalker(c.placement, local, c.radio, -1, c.side, nullptr);
    EXPECT_EQ(p, c.expected) << c.what;
  }
}

TEST(Placement, CustomPositionText) {
  struct Case {
    const char* text;
    std::optional<SoundPosition> expected;
  } cases[] = {
      {"1.0 0.0 0.0", SoundPosition{1.0f, 0, 0}},
      {"2.0 1.0 0.0", SoundPosition{2.0f, 1.0f, 0}},
      {"  -1.5  2 3. ", SoundPosition{-1.5f, 2.0f, 3.0f}},
      {"+1 0 0", SoundPosition{1.0f, 0, 0}},
      {"1.0 0.0", std::nullopt},
      {"1 2 3 4", std::nullopt},
      {"1.0,0.0,0.0", std::nullopt},
      {"1.0 x 0.0", std::nullopt},
      {"1e999 0 0", std::nullopt},
      {"", std::nullopt},
  };
  // Blanks around and between the numbers are accepted, as are 3. and a leading +; a wrong count,
  // commas, a word or a value beyond float give nullopt.
  for (const auto& c : cases) EXPECT_EQ(ParseCustom3DPosition(c.text), c.expected) << c.text;
}

// ---- blocking --------------------------------------------------------------

TalkerEntry Entry(const char* name, char modulation, float loss, bool talking = true,
                  std::string_view freq = "251.000", int state = 1, bool is_local = false) {
  // Defaults: talking, on 251.000, state 1, and not the local station.
  TalkerEntry e;
  e.name = name;
  e.modulation = modulation;
  e.loss = loss;
  e.talking = talking;
  e.freq = F(freq);
  e.state = state;
  e.is_local = is_local;
  return e;
}

TEST(Blocking, Table) {
  struct Case {
    const char* what;
    // bits and gray_gain come from the local check, remote_gray_gain from IsBlockedRemote on the
    // same entries.
    std::vector<TalkerEntry> entries;
    const char* freq;
    unsigned bits;
    float gray_gain;
    float remote_gray_gain;
  } cases[] = {
      {"one talker alone", {Entry("a", 'A', 3)}, "251.000", 0, 0, 0},
      {"two AM talkers", {Entry("a", 'A', 2), Entry("b", 'A', 3)}, "251.000", 0x01, 10, 10},
      {"two near AM talkers", {Entry("a", 'A', 1), Entry("b", 'A', 2)}, "251.000", 0x01, 9, 9},
      {"two FM talkers", {Entry("a", 'F', 2), Entry("b", 'F', 3)}, "251.000", 0x02, 19.9f, 19.5f},
      {"AM and FM", {Entry("a", 'A', 2), Entry("b", 'F', 3)}, "251.000", 0x03, 19.9f, 19.5f},
      // No noisy letter: no bits, but the gray gain keeps the largest loss.
      {"two talkers on S", {Entry("a", 'S', 2), Entry("b", 'S', 3)}, "251.000", 0, 3, 3},
      {"local among AM talkers",
       {Entry("me", 'A', 0, true, "251.000", 1, true), Entry("b", 'A', 3)},
       "251.000",
       0x0D,
       21,
       10},
      {"local among S talkers",
       {Entry("me", 'S', 0, true, "251.000", 1, true), Entry("b", 'S', 3)},
       "251.000",
       0x0C,
       21,
       21},
      {"local entry on the frequency with two remotes",
       {Entry("me", 'S', 0, false, "251.000", 1, true), Entry("a", 'S', 2), Entry("b", 'S', 3)},
       "251.000",
       0x0C,
       21,
       21},
      {"an idle entry does not count",
       {Entry("a", 'A', 2), Entry("b", 'A', 3, true, "251.000", 0)},
       "251.000",
       0,
       0,
       0},
      {"a silent entry does not count",
       {Entry("a", 'A', 2), Entry("b", 'A', 3, false)},
       "251.000",
       0,
       0,
       0},
      {"another frequency does not count",
       {Entry("a", 'A', 2), Entry("b", 'A', 3, true, "251.025")},
       "251.000",
       0,
       0,
       0},
      {"intercom is never blocked",
       {Entry("a", 'F', 0, true, "925.000"), Entry("b", 'F', 0, true, "925.000")},
       "925.000",
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    // Only entries that talk, are in state 1 and sit on the asked frequency count, the intercom
    // frequency never blocks, and a single counted talker is never blocked.
    Blocking b = IsBlockedByMultiTalkers(c.entries, F(c.freq), true, nullptr);
    EXPECT_EQ(b.bits, c.bits) << c.what;
    EXPECT_FLOAT_EQ(b.gray_gain, c.gray_gain) << c.what;
    // The remote view agrees on bits and may differ only in gray gain: 19.5 instead of 19.9 for
    // FM, or 10 instead of 21 when the local station talks on AM.
    RemoteBlocking r = IsBlockedRemote(c.entries, F(c.freq), {}, nullptr);
    EXPECT_EQ(r.blocking.bits, c.bits) << c.what;
    EXPECT_FLOAT_EQ(r.blocking.gray_gain, c.remote_gray_gain) << c.what;
    EXPECT_EQ(r.alarm, (c.bits & kBlockedAlarm) != 0) << c.what;
    // With blocking off, the same entries must give no bits at all.
    Blocking off = IsBlockedByMultiTalkers(c.entries, F(c.freq), false, nullptr);
    EXPECT_EQ(off.bits, 0u) << c.what;
  }
}

TEST(Blocking, LocalTransmission) {
  const std::vector<TalkerEntry> entries = {Entry("me", 'A', 0, true, "251.000", 1, true),
                                            Entry("b", 'A', 3)};
  struct Case {
    const char* what;
    char modulation;
    // Given as {blocking enabled, alarm}, as the case names show.
    BlockingSettings settings;
    bool blocked;
  } cases[] = {
      {"blocked", 'A', {true, true}, true},
      {"without the alarm", 'A', {true, false}, false},
      {"blocking disabled", 'A', {false, true}, false},
      {"digital radio", 'D', {true, true}, false},
  };
  for (const auto& c : cases) {
    // Blocked only with both settings on and a non-digital letter.
    LocalBlocking r = IsBlockedLocal(entries, F("251.000"), c.modulation, c.settings, nullptr);
    EXPECT_EQ(r.blocked, c.blocked) << c.what;
  }
}

TEST(Blocking, MarksPerRadio) {
  BlockedRadios marks;
  // Set refuses indexes outside 0..11, returns false and marks nothing; index 3 is accepted.
  EXPECT_FALSE(marks.Set(12, true, nullptr));
  EXPECT_FALSE(marks.Set(-1, true, nullptr));
  EXPECT_FALSE(marks.Any());
  EXPECT_TRUE(marks.Set(3, true, nullptr));
  EXPECT_TRUE(marks.IsBlocked(3));
  EXPECT_FALSE(marks.IsBlocked(4));
  EXPECT_FALSE(marks.IsBlocked(12));
  marks.ClearAll();
  EXPECT_FALSE(marks.Any());
}

// ---- instructor forced quality ---------------------------------------------

TEST(ForcedQuality, Payloads) {
  struct Case {
    const char* payload;
    bool added;
    bool receiving_cut = false, transmitting_cut = false;
    int volume = 0, quality = 0;
  } cases[] = {
      {"251.000A 53 1 ", true, false, false, 5, 3},
      {"251.000A 03 1 ", true, true, false, 0, 3},  // volume 0: reception cut
      {"251.000A 55 0 ", true, false, true, 5, 5},  // transmission 0: no keying
      {"251.000F 91 9 ", true, false, false, 9, 1},
      {"251.000A 53 1", false},    // 13 characters
      {"251.000A 53 1  ", false},  // 15 characters
      {"251.000A 53 1x", false},   // a character outside the set
      {"251.000A 5- 1 ", false},   // quality not a digit
      {"25-.000A 53 1 ", false},   // not a frequency
  };
  for (const auto& c : cases) {
    // Each case starts from a 251.000 entry at volume and quality 7, so an accepted payload must
    // replace it, leaving one item, and a refused one must leave it as it was.
    CForceTransmissionQuality table;
    table.AddItem({F("251.000"), false, false, 7, 7}, nullptr);
    // A payload has exactly 14 characters: the seven-character frequency, a letter, a blank, the
    // volume and quality digits, a blank, the transmission digit and a final blank; 53 reads as
    // volume 5, quality 3.
    EXPECT_EQ(table.AddForceTransmissionQuality(c.payload, nullptr), c.added) << c.payload;
    auto item = table.GetItemByFrequency(F("251.000"), nullptr);
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(table.Items().size(), 1u) << c.payload;
    if (!c.added) {
      EXPECT_EQ(item->volume, 7) << "the earlier entry stays: " << c.payload;
      continue;
    }
    EXPECT_EQ(item->receiving_cut, c.receiving_cut) << c.payload;
    EXPECT_EQ(item->transmitting_cut, c.transmitting_cut) << c.payload;
    EXPECT_EQ(item->volume, c.volume) << c.payload;
    EXPECT_EQ(item->quality, c.quality) << c.payload;
    EXPECT_EQ(table.IsReceivingCut(F("251.000"), nullptr), c.receiving_cut) << c.payload;
    EXPECT_EQ(table.IsTransmittingCut(F("251.000"), nullptr), c.transmitting_cut) << c.payload;
  }
}

TEST(ForcedQuality, TableAndStatusLines) {
  CForceTransmissionQuality table;
  ASSERT_TRUE(table.AddForceTransmissionQuality("251.000A 53 1 ", nullptr));
  ASSERT_TRUE(table.AddForceTransmissionQuality("124.000A 55 0 ", nullptr));
  EXPECT_NEAR(ForcedVolumeGain(5), 1.025, 1e-12);
  // At volume 5, quality 3 counts as degraded and quality 5 does not.
  EXPECT_TRUE(IsDegraded(*table.GetItemByFrequency(F("251.000"), nullptr)));
  EXPECT_FALSE(IsDegraded(*table.GetItemByFrequency(F("124.000"), nullptr)));
  EXPECT_FALSE(table.GetItemByFrequency(F("305.000"), nullptr).has_value());
  EXPECT_FALSE(table.IsReceivingCut(F("305.000"), nullptr));
  EXPECT_FALSE(table.IsTransmittingCut(F("305.000"), nullptr));
  // One line per item in insertion order, each ended by <BR>; each cut flag prints as 0 or 1
  // before the fixed 1_CUT label, so the 124.000 entry with transmission 0 shows Transmission (1
  // 1_CUT).
  EXPECT_EQ(table.ShowFrequencies(),
            "Frequency : 251.000 - Reception (0 1_CUT) Vol: 5 , Quality : 3 - Transmission (0 "
            "1_CUT)<BR>"
            "Frequency : 124.000 - Reception (0 1_CUT) Vol: 5 , Quality : 5 - Transmission (1 "
            "1_CUT)<BR>");
  table.Clear(nullptr);
  EXPECT_TRUE(table.Items().empty());
  // Clear empties both the table and its listing.
  EXPECT_EQ(table.ShowFrequencies(), "");
}

// ---- the log ---------------------------------------------------------------

std::string ReadAll(const std::filesystem::path& p) {
  // Read after Terminate, so every line is in the file.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The table is filled from the network: a flood of new frequencies stops at
// the bound with a log line, while the frequencies already forced can still
// be changed and a cleared table takes new ones again.
TEST(ForcedQuality, TableIsBounded) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("cv_forced_bound_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  CLog log;
  ASSERT_TRUE(log.Initialize(dir / "fq.log", 1, logopt::kDirect));
  auto payload = [](int n, char volume) {
    char text[32];
    // n counts thousandths of a MHz from 100.000: n = 6375 gives "106.375A v3 1 ", and n = 300'000
    // gives 400.000, 14 characters as the parser wants.
    std::snprintf(text, sizeof text, "%03d.%03dA %c3 1 ", 100 + n / 1000, n % 1000, volume);
    return std::string(text);
  };

  CForceTransmissionQuality table;
  for (int n = 0; n < static_cast<int>(kMaxForcedFrequencies); ++n)
    ASSERT_TRUE(table.AddForceTransmissionQuality(payload(n * 25, '5'), &log)) << n;
  struct Step {
    std::string payload;
    bool added;
  } steps[] = {
      {payload(300'000, '5'), false},  // a new frequency: refused
      {payload(0, '7'), true},         // the first one forced: replaced
      {payload(255 * 25, '2'), true},  // the last one: replaced
      {payload(300'025, '5'), false},
  };
  // When full, an existing frequency can still be changed but a new one is refused and logged.
  for (const Step& s : steps) EXPECT_EQ(table.AddForceTransmissionQuality(s.payload, &log), s.added) << s.payload;
  EXPECT_EQ(table.Items().size(), kMaxForcedFrequencies);
  EXPECT_EQ(table.GetItemByFrequency(F("100.000"), nullptr)->volume, 7);
  EXPECT_EQ(table.GetItemByFrequency(F("106.375"), nullptr)->volume, 2);
  EXPECT_FALSE(table.GetItemByFrequency(F("400.000"), nullptr).has_value());

  table.Clear(nullptr);
  // After Clear, the 400.000 refused before is accepted.
  EXPECT_TRUE(table.AddForceTransmissionQuality(payload(300'000, '5'), &log));
  log.Terminate();

  const std::string text = ReadAll(log.FileName());
  // Each refused frequency must leave its own full-table line.
  for (const char* freq : {"400.000", "400.025"}) {
    const std::string line = std::string("CForceTransmissionQuality::AddItem : ! Table full (256 frequencies): ") +
                             freq + " not added; clear it to force others";
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  std::filesystem::remove_all(dir);
}

// Every search with a detailed log: the lines a user reads to learn why a
// talker was or was not heard.
TEST(ReceptionLog, TellsWhy) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("cv_reception_log_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  CLog log;
  // Each call below is made for one of the expected lines.
  ASSERT_TRUE(log.Initialize(dir / "rx.log", 9, logopt::kDirect));

  CouplingScene s;
  s.AddCoupler("relay", 3, 0x300, 100);
  // The relay at 100 NM gives the coupler line.
  GetTransmittionData(s.View(), s.remotes[0], false, &log);

  CVDATA local = Station("local", 1, 0x100, station::kAltTypePilot);
  CVDATA talker = Station("talker", 2, 0x200, station::kAltTypePilot, 400);
  Tune(local, 0, "251.000", RadioStatus::RC);
  Tune(talker, 0, "251.000", RadioStatus::TR);
  // 400 NM apart at 10000 ft each lies past the horizon; the log shows the range 173.948 rounded
  // to 174.
  GetTransmittionData(Listener{.local = local}, talker, false, &log);
  FixedMasking ridge(2);
  talker = Station("talker", 2, 0x200, station::kAltTypePilot, 40);
  Tune(talker, 0, "251.000", RadioStatus::TR);
  // 40 NM is in range, so masking level 2 reaches the relief line.
  GetTransmittionData(Listener{.local = local, .terrain = &ridge}, talker, false, &log);
  local.radios[0].encrypted = talker.radios[0].encrypted = 1;
  // Both encrypted with equal code fields, but coalitions a and b differ, so the logged cause is
  // 2.
  IsEncryptedByID(local, 0, talker, 0, "a", "b", &log);
  IsBlockedLocal(
      std::vector<TalkerEntry>{Entry("me", 'A', 0, true, "251.000", 1, true), Entry("b", 'A', 3)},
      F("251.000"), 'A', {}, &log);
  local.radios[0].balance = 1;
  // Right ear and default side: the placement line shows x = 1.
  PlaceTalker(Placement::OnRadio, local, 0, 0, kDefaultSidePosition, &log);
  CForceTransmissionQuality table;
  // A bare frequency is too short for a payload and logs the bad-frame line.
  table.AddForceTransmissionQuality("251.000", &log);
  log.Terminate();

  const std::string text = ReadAll(log.FileName());
  for (const char* line : {
           "Can receive talket via coupler. Talker {\"talker\"} on 124.000 via Coupler {\"relay\"}",
           "Out of line of sight (Distance  400 nm / Range  174 nm)",
           "Result of relief masking : 2 (0=no, 1=yes). Gain after = ",
           "cause 2 (0 clear/1 no secured/2 bad key,coalition)",
           "Blocked ? 0x0D:{00001101}",
           "3D position will be {x=1.000,y=0.000,z=0.000}",
           "Bad incoming frame !",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::reception
