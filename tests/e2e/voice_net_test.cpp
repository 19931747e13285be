// Voice across a small radio net on this machine: one channel server and
// three stations made of the stand-in host and the real plugin. One pilot
// talks into his microphone (a test signal); his wingman close by hears him
// through the radio's filter in the ear his radio is wired to, and a pilot
// far beyond the radio horizon hears nothing of him.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/audio/wav_io.h"
#include "tests/support/radio_net.h"
#include "voicehost/testdata/voice_signals.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;
using voicehost::signals::PeakToneLevel;
using voicehost::signals::Rms;

const std::string kIni = "[LOG]\nLOGLEVEL=4\n[SYSTEM]\nREFRESHTIME=50\n";

TEST(VoiceNet, AWingmanHearsTheLeadFilteredInHisRightEarAndAFarPilotNothing) {
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int base = ReservePortOffsets(3);  // a block of 100 ports a station
  const TempDir files("voice-net");
  const auto mic = files.Path() / "lead-mic.wav";
  const auto wing_out = files.Path() / "wing.wav", far_out = files.Path() / "far.wav";

  // The lead's microphone: 2 s of three tones of equal amplitude, below and
  // above the pilot's receiving filter (a high-pass at 2750 Hz). Quiet
  // enough that the filter stage's gain does not clip even its peak.
  constexpr double kAmplitude = 1500;
  std::string error;
  ASSERT_TRUE(
      audio::WriteWav(mic, 48000, 1,
                      voicehost::signals::Tones(
                          2 * 48000, {{400, kAmplitude}, {1000, kAmplitude}, {4000, kAmplitude}}),
                      &error))
      << error;

  Station lead(server.address, "Viper 1-1", base, kIni, {"--mic", mic.string()});
  Station wing(server.address, "Viper 1-2", base + 100, kIni, {"--out", wing_out.string()});
  Station far(server.address, "Hawk 2-1", base + 200, kIni, {"--out", far_out.string()});
  for (Station* s : {&lead, &wing, &far}) {
    ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected as " + s->nickname, kPatience))
        << s->Story();
  }

  // All three on 251.000 AM. The wingman's radio 1 is wired to his right ear.
  lead.Frames({"SET_MODEL: FA-18C_hornet", "SET_DCSID: 00A1",
               "SET_RADIO: 251.000A 124.500A 030.000F 000.000 0", "SET_ACTIV: TRR"});
  wing.Frames({"SET_MODEL: FA-18C_hornet", "SET_DCSID: 00A2",
               "SET_RADIO: 251.000A 124.500A 030.000F 000.000 0", "SET_ACTIV: RRR",
               "SET_LST13: 1 0 0"});
  far.Frames({"SET_MODEL: FA-18C_hornet", "SET_DCSID: 00B1",
              "SET_RADIO: 251.000A 124.500A 030.000F 000.000 0", "SET_ACTIV: RRR"});
  // The pilots two miles apart at 9000 ft; the far one 4 degrees (240 miles)
  // north at 100 ft, far beyond the radio horizon.
  PositionFeed feed;
  feed.Add(lead, "SET_DCS3D: 42.000000 41.700000 9000 100");
  feed.Add(wing, "SET_DCS3D: 42.030000 41.700000 9000 100");
  feed.Add(far, "SET_DCS3D: 46.000000 41.700000 100 100");
  feed.Start();
  for (Station* listener : {&wing, &far}) {
    std::string about_lead;
    ASSERT_TRUE(WaitFor(
        [&] {
          about_lead = Info(*listener, "Viper 1-1");
          return about_lead.find("251.000 AM") != std::string::npos;
        },
        5s))
        << about_lead << listener->Story();
  }

  // The lead talks through his whole microphone file.
  lead.process->Send("talk on");
  ASSERT_TRUE(lead.Says("talk: on")) << lead.Story();
  EXPECT_TRUE(wing.Says("3d: Viper 1-1 1.00 0.00 0.00")) << wing.Story();
  EXPECT_TRUE(far.Says("3d: Viper 1-1 0.00 100.00 0.00")) << far.Story();
  ASSERT_TRUE(lead.Says("talk: end of mic file")) << lead.Story();
  // The last blocks are still on their way to the listeners' ears.
  std::this_thread::sleep_for(300ms);
  lead.process->Send("talk off");
  EXPECT_TRUE(lead.Says("talk: off")) << lead.Story();
  for (Station* s : {&lead, &wing, &far}) {
    s->process->Send("quit");
    EXPECT_EQ(s->process->WaitExit(kPatience), 0) << s->Story();
  }
  server.process.Signal(SIGTERM);
  EXPECT_EQ(server.process.WaitExit(kPatience), 0);

  // Silence here is digital silence but for the codec's rounding: a few
  // units. A voice the listener hears is hundreds to thousands of units.
  constexpr double kNearSilent = 30;
  const auto wing_wav = voicehost::signals::ReadStereoWav(wing_out);
  const auto far_wav = voicehost::signals::ReadStereoWav(far_out);
  ASSERT_TRUE(wing_wav && far_wav);

  // The wingman: right ear only.
  const double hi = PeakToneLevel(wing_wav->right, 4000);
  const double mid = PeakToneLevel(wing_wav->right, 1000);
  const double low = PeakToneLevel(wing_wav->right, 400);
  EXPECT_GT(hi, 10 * kNearSilent) << "the voice reached the right ear\n" << wing.Story();
  EXPECT_LT(Rms(wing_wav->left), kNearSilent) << "nothing in the left ear";
  // Band-limited as the pilot's radio filter says. The three tones went in
  // at one amplitude; a second-order high-pass at 2750 Hz (Q 4 at filter
  // level 3) passes 4 kHz (about x1.8), keeps some 15 % of 1 kHz and some
  // 2 % of 400 Hz. The bounds leave several times that room: they fail
  // only when the low tones come through about as strong as the high one,
  // or the order of the three is not that of a high-pass.
  EXPECT_LT(mid, 0.4 * hi) << "1 kHz is cut: " << mid << " against " << hi << " at 4 kHz";
  EXPECT_LT(low, 0.1 * hi) << "400 Hz is cut: " << low << " against " << hi << " at 4 kHz";
  EXPECT_LT(low, mid) << "the lower, the more it is cut";

  // The far pilot: nothing of it, in either ear.
  EXPECT_LT(Rms(far_wav->left), kNearSilent) << far.Story();
  EXPECT_LT(Rms(far_wav->right), kNearSilent) << far.Story();
  EXPECT_LT(PeakToneLevel(far_wav->right, 4000), kNearSilent);
}

}  // namespace
}  // namespace cv::test
