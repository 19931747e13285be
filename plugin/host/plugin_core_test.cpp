// The plugin's core over real UDP: frames from a simulated cockpit and panel
// change the station record as pilots and controllers expect.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "plugin/host/plugin_core.h"
#include "tests/support/test_support.h"

namespace cv::host {
namespace {

using station::CVDATA;
using station::RadioStatus;
using test::FakeClock;
using test::TempDir;
using test::UdpPeer;
using test::WaitFor;

// Stands in for the host side of the station: it counts publishes and records each cue call as a
// line of text, so tests can compare cues as strings. The mutex lets Cues() copy the list while
// cue calls may still be arriving.
class RecordingSeams final : public station::IStationSeams {
 public:
  void Publish(const CVDATA&) override { publishes++; }
  // Recorded as "play cue volume balance", e.g. "play 4 75 0".
  void PlayCue(int cue, int volume, int balance) override {
    std::lock_guard lock(mutex);
    cues.push_back("play " + std::to_string(cue) + " " + std::to_string(volume) + " " +
                   std::to_string(balance));
  }
  void StopCue(int cue) override {
    std::lock_guard lock(mutex);
    cues.push_back("stop " + std::to_string(cue));
  }
  // Every ground lookup returns ground_ft, so a test sets the terrain height by assigning it
  // before it sends a position.
  float GroundHeightFt(float, float) override { return ground_ft; }

  // Returns a copy taken under the lock, so the caller can read it after the lock is released.
  std::vector<std::string> Cues() {
    std::lock_guard lock(mutex);
    return cues;
  }

  std::atomic<int> publishes{0};
  float ground_ft = 0.0f;
  std::mutex mutex;
  std::vector<std::string> cues;
};

class PluginCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own user directory inside a fresh temporary directory, so log and radios
    // file never leak between tests.
    paths_ = config::PluginPaths::FromUserDir(dir_.Path() / "Cirrovox");
    log_.Initialize(paths_.log_file, 9, logopt::kDirect);
    // Radio 2's channel 5 holds 251.000 and channel 6 is empty; ChannelsComeFromTheRadiosFile
    // expects the first to be found and the second to be reported missing.
    test::WriteFile(paths_.user_dir / "defaultradio.ini",
                    "[RADIO2]\nCHANNEL05=251000\nCHANNEL06=000000\n");
    link::LinkOptions options;
    // Port 0 lets the system pick a free port; Send reads the one actually bound from BoundPort().
    options.ports.listen = 0;
    // Notifications for the transponder go to this peer, so a test can read them.
    options.ports.transponder = transponder_.Port();
    // Counts each dispatched frame; Send waits on this counter instead of sleeping.
    options.on_dispatched = [this](const link::Frame&, const link::Keyword*) { done_++; };
    core_ = std::make_unique<PluginCore>(log_, settings_, paths_, seams_, clock_, options);
    // Start fails when the link's port cannot be bound, which would leave every test without a
    // link.
    ASSERT_TRUE(core_->Start());
  }

  // Sends frames from `from` one at a time, each waited for.
  void Send(UdpPeer& from, std::initializer_list<std::string_view> frames) {
    // Each frame is sent only after the previous one was dispatched, so frames are handled in
    // order and the record is settled before the assertions run; a frame that never gets
    // dispatched fails the test with its own text.
    for (auto f : frames) {
      int before = done_;
      from.SendTo(core_->Link().BoundPort(), f);
      ASSERT_TRUE(WaitFor([&] { return done_ > before; })) << f;
    }
  }
  // Frames without a named sender come from the cockpit peer.
  void Send(std::initializer_list<std::string_view> frames) { Send(cockpit_, frames); }

  CVDATA Record() { return core_->Station().Record(); }
  std::string Log() { return test::ReadFile(log_.FileName()); }
  bool Logged(std::string_view text) { return Log().find(text) != std::string::npos; }

  TempDir dir_{"core"};
  config::PluginPaths paths_;
  config::PluginSettings settings_;
  CLog log_;
  RecordingSeams seams_;
  FakeClock clock_;
  UdpPeer cockpit_, transponder_;
  std::atomic<int> done_{0};
  std::unique_ptr<PluginCore> core_;
};

TEST_F(PluginCoreTest, CockpitStartUp) {
  // The test expects radio 1 to transmit and receive while radios 2 and 3 only receive, and the
  // lone plain 124.500 to mark radio 2 as secured with code 3.
  Send({"SET_RADIO: 251.000A 124.500A 030.000F 124.500 3",
        "SET_ACTIV: TRP",
        "SET_DCSID: 1A2B3C"});
  CVDATA r = Record();
  EXPECT_EQ(r.radios[0].freq, "251.000");
  EXPECT_EQ(r.radios[2].modulation, 'F');
  EXPECT_EQ(r.radios[0].status, RadioStatus::TR);
  EXPECT_EQ(r.radios[0].transmitting, 1);
  EXPECT_EQ(r.radios[1].status, RadioStatus::RC);
  EXPECT_EQ(r.radios[2].status, RadioStatus::RC);
  EXPECT_EQ(r.radios[2].ready, 1);
  // Radios 4 to 12, which no frame names, must stay Off.
  for (int i = 3; i < 12; ++i) EXPECT_EQ(r.radios[i].status, RadioStatus::Off) << i;
  EXPECT_EQ(r.radios[1].encrypted, 1) << "the secured frequency names radio 2";
  EXPECT_EQ(r.radios[1].code, 3);
  // The DCS id is read as hexadecimal: 1A2B3C becomes 0x1A2B3C.
  EXPECT_EQ(r.dcs_id, 0x1A2B3Cu);
  EXPECT_GT(seams_.publishes.load(), 0);
}

TEST_F(PluginCoreTest, EncryptionCodes) {
  Send({"SET_RADID: 3 124.500A", "SET_SECID: 3 9"});
  // Code 9 is out of range and is forced to 6, which still counts as encrypted; code 0 later
  // clears the radio.
  EXPECT_EQ(Record().radios[2].code, 6);
  EXPECT_EQ(Record().radios[2].encrypted, 1);
  EXPECT_TRUE(Logged("Bad encryption code (9) for Radio ID #3. Forced to 6."));
  EXPECT_EQ(seams_.Cues().back(), "play 4 75 0") << "the encryption-on cue";
  Send({"SET_SECID: 3 0"});
  EXPECT_EQ(Record().radios[2].encrypted, 0);
  EXPECT_TRUE(Logged("Radio ID #3 is clear (not encrypted)"));
}

TEST_F(PluginCoreTest, SpecialFrequenciesAndBadRadios) {
  // 926.000 and 925.000 are expected to force FM, 925.000 also setting intercom; the D suffix
  // makes radio 5 digital with code 6; radio ID 13 is refused because the record holds twelve
  // radios.
  Send({"SET_RADID: 2 926.000A", "SET_RADID: 4 925.000A", "SET_RADID: 13 251.000A",
        "SET_RADID: 5 124.500D", "SET_RADID: 6 12.5000A"});
  CVDATA r = Record();
  EXPECT_EQ(r.radios[1].modulation, 'F') << "conference lines are FM";
  EXPECT_EQ(r.radios[3].intercom, 1);
  EXPECT_EQ(r.radios[3].modulation, 'F');
  EXPECT_TRUE(Logged("! Bad radio ID. {SET_RADID: 13 251.000A} Expected Radio #13 , 251.000A"));
  EXPECT_EQ(r.radios[4].encrypted, 1) << "digital radios carry code 6";
  EXPECT_EQ(r.radios[4].code, 6);
  EXPECT_EQ(r.radios[5].freq, "000.000") << "a malformed frequency turns the radio off";
  EXPECT_EQ(r.radios[5].on, 0);
  EXPECT_TRUE(Logged("! Bad frequency format : [12.5000A](8)"));
}

TEST_F(PluginCoreTest, UnchangedFramesDoNothing) {
  Send({"SET_COUPL: 251.000 030.000 000.000 000.000"});
  int published = seams_.publishes;
  // An identical SET_COUPL frame is only logged as unchanged and must not publish again.
  Send({"SET_COUPL: 251.000 030.000 000.000 000.000"});
  EXPECT_TRUE(Logged("Coupling setting is unchanged"));
  EXPECT_EQ(seams_.publishes.load(), published);
  CVDATA r = Record();
  EXPECT_EQ(r.couplers[0].enabled, 1);
  EXPECT_EQ(r.couplers[1].enabled, 0);
}

TEST_F(PluginCoreTest, PositionChecksAndAltitudeByRole) {
  seams_.ground_ft = 1000.0f;
  clock_.SetTimeOfDay(12, 0, 0);
  // The latitude is refused yet the altitude is still corrected: 500 ft against ground at 1000 ft
  // gives 1000 + 15 = 1015.
  Send({"SET_DCS3D: 45.12 6.543210 500 100"});
  EXPECT_EQ(Record().lat_text, "000.000") << "a 5-character latitude is refused";
  EXPECT_FLOAT_EQ(Record().alt_ft, 1015.0f) << "a pilot below ground is lifted to ground + 15";

  // The clock moves one second on, so the position rate limit lets the next frame through.
  clock_.SetTimeOfDay(12, 0, 1);
  Send({"SET_DCS3D: 45.123456 6.543210 500 101"});
  // Altitude type 101 puts the pilot at ground + 10: 1000 + 10 gives 1010.
  EXPECT_EQ(Record().alt_text, "1010") << "an ejected pilot stands on the ground";
  EXPECT_EQ(Record().alt_type, 101);
}

TEST_F(PluginCoreTest, PositionRateLimitAcceptsAClockGoingBackwards) {
  clock_.SetTimeOfDay(23, 59, 59, 0);
  Send({"SET_LLALT: 45.000000 6.000000 1000 500"});
  // Half a second after the first frame, the second is dropped. The third comes at 00:00:00.5,
  // earlier on the clock than the first, and is still expected to be accepted.
  clock_.SetTimeOfDay(23, 59, 59, 5);  // 0.5 s later
  Send({"SET_LLALT: 46.000000 6.000000 1000 500"});
  EXPECT_EQ(Record().lat_text, "45.000000") << "the second frame came too soon";
  clock_.SetTimeOfDay(0, 0, 0, 5);  // past midnight
  Send({"SET_LLALT: 47.000000 6.000000 1000 500"});
  EXPECT_EQ(Record().lat_text, "47.000000");
  // A SET_LLALT frame also switches the source mode to Atc.
  EXPECT_EQ(core_->Modes().source_mode.load(), link::SourceMode::Atc);
}

TEST_F(PluginCoreTest, NotificationsFollowSetActivButNotSetEmact) {
  UdpPeer panel, guard;
  // The panel peer sends SET_ACTIV and so receives notifications; the guard peer sends only
  // SET_EMACT and must receive nothing until it also sends SET_ACTIV.
  Send(panel, {"SET_ACTIV: TR"});
  Send(guard, {"SET_EMACT: RR"});
  Send({"SET_MODEL: FA-18C_hornet"});
  EXPECT_EQ(panel.Receive(), "SET_MODEL: FA-18C_hornet");
  EXPECT_EQ(transponder_.Receive(), "SET_MODEL: FA-18C_hornet") << "the transponder always hears it";
  // A short timeout keeps this negative check from slowing the test.
  EXPECT_EQ(guard.Receive(std::chrono::milliseconds(100)), std::nullopt);

  Send(guard, {"SET_ACTIV: RR"});
  Send({"SET_DCS3D: 45.123456 6.543210 500 100"});
  EXPECT_EQ(guard.Receive(), "SET_FIX3D: 0");
}

TEST_F(PluginCoreTest, ChannelsComeFromTheRadiosFile) {
  UdpPeer panel;
  Send(panel, {"SET_ACTIV: RR"});
  // The test expects radio 2's channel 05 to be read from the radios file, radio 3's channel 06 to
  // be reported as not found, and radio 4's channel 99 to land on 925.000 with intercom set.
  Send({"SET_RADUC: 2 2A 05", "SET_RADUC: 3 2F 06", "SET_RADUC: 4 2A 99"});
  CVDATA r = Record();
  EXPECT_EQ(r.radios[1].freq, "251.000");
  EXPECT_EQ(panel.Receive(), "SET_RADIC: 2 05 251.000A");
  EXPECT_EQ(r.radios[2].freq, "000.000");
  EXPECT_TRUE(Logged("Error ! Radio 3 and Channel : 6 has been not found !"));
  EXPECT_EQ(r.radios[3].freq, "925.000");
  EXPECT_EQ(r.radios[3].intercom, 1);

  // With cv_preset off, channel selection is refused and radio 2 keeps 251.000.
  core_->Modes().cv_preset = false;
  Send({"SET_RADUC: 2 2A 06"});
  EXPECT_TRUE(Logged("Can not with DCS preset"));
  EXPECT_EQ(Record().radios[1].freq, "251.000");
}

TEST_F(PluginCoreTest, TransponderTakesTheModeFourKey) {
  settings_.mode4_key = "ABC";
  core_->ApplySettings(settings_, paths_);
  // The eighth digit picks the tail: 1 appends the Mode 4 key ABC, 0 appends 000.
  Send({"SET_TRNSP: 12345671"});
  EXPECT_EQ(Record().transponder, "1234567ABC");
  Send({"SET_TRNSP: 12345670"});
  EXPECT_EQ(Record().transponder, "1234567000");
  Send({"SET_TRNSP: 1234567"});  // 18 characters: not a transponder frame at all
  EXPECT_EQ(Record().transponder, "1234567000");
}

TEST_F(PluginCoreTest, BadFrequencyCuePlaysOnTheFaultyRadiosEar) {
  // The second value is radio 2's ear; the bad-frequency cue 5 is expected on ear 1 and is stopped
  // once radio 2 has a valid frequency.
  Send({"SET_LST13: 0 1 0"});
  Send({"SET_RADID: 2 500.000A"});
  EXPECT_EQ(seams_.Cues().back(), "play 5 75 1");
  Send({"SET_RADID: 2 251.000A"});
  EXPECT_EQ(seams_.Cues().back(), "stop 5");
}

TEST_F(PluginCoreTest, EmergencyLockHoldsThePosition) {
  clock_.SetTimeOfDay(10, 0, 0);
  // SET_EMLLA locks the position. The later SET_DCS3D is blocked and logged, and SET_VOLUM is
  // aborted, so the volumes stay at the default 75; only SET_EMVOL changes them.
  Send({"SET_EMLLA: 42.000000 41.000000 0 101"});
  EXPECT_TRUE(core_->Modes().emergency_lock.load());
  clock_.SetTimeOfDay(10, 0, 5);
  Send({"SET_DCS3D: 45.123456 6.543210 500 100", "SET_VOLUM: 10 10 10 10"});
  EXPECT_EQ(Record().lat_text, "42.000000");
  EXPECT_TRUE(Logged("DCS3D blocked by CVER locked location."));
  EXPECT_TRUE(Logged("Aborting. Ejected pilote mode"));
  EXPECT_EQ(Record().radios[0].volume, 75);
  Send({"SET_EMVOL: 10 20 30 140"});
  EXPECT_EQ(Record().radios[1].volume, 20);
  EXPECT_EQ(Record().radios[3].volume, 75) << "out of range gives the default volume";
}

}  // namespace
}  // namespace cv::host
