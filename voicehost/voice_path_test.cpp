// Tests of cvhost's voice path without a network: where a talker is placed,
// what the mixer makes of the blocks it gets tick by tick, and how the
// receiving end treats packets it cannot play.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "voicehost/cvhost/opus_codec.h"
#include "voicehost/cvhost/voice_mixer.h"
#include "voicehost/cvhost/voice_receiver.h"
#include "voicehost/testdata/voice_signals.h"

namespace cv::voicehost {
namespace {

TEST(Placement, TheSignOfXPicksTheEarAndDistanceMutes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    cv_vector position;
    Placement placement;
  };
  const Case cases[] = {
      {{0, 0, 0}, Placement::kBothEars},      // plainly heard
      {{-1, 0, 0}, Placement::kLeftEar},      // a radio on the left ear
      {{1, 0, 0}, Placement::kRightEar},      // ... on the right
      {{-2, 1, 0}, Placement::kLeftEar},      // a custom side position
      {{0, 99.9f, 0}, Placement::kBothEars},  // near, not yet muted
      {{0, 100, 0}, Placement::kMuted},       // the plugin's muted place
      {{60, 0, 80}, Placement::kMuted},       // any place that far
      {{nan, 0, 0}, Placement::kMuted},       // no place at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceVoice(c.position), c.placement)
        << c.position.x << " " << c.position.y << " " << c.position.z;
  }
  struct Gains {
    Placement placement;
    float left, right;
  };
  for (const Gains& g : {Gains{Placement::kBothEars, 1, 1}, Gains{Placement::kLeftEar, 1, 0},
                         Gains{Placement::kRightEar, 0, 1}, Gains{Placement::kMuted, 0, 0}}) {
    EXPECT_EQ(GainsOf(g.placement).left, g.left);
    EXPECT_EQ(GainsOf(g.placement).right, g.right);
  }
  PlacementTable table;
  EXPECT_EQ(table.Get(7), Placement::kBothEars) << "never placed";
  table.Set(7, Placement::kMuted);
  EXPECT_EQ(table.Get(7), Placement::kMuted);
  table.Forget(7);
  EXPECT_EQ(table.Get(7), Placement::kBothEars);
}

// The plugin's playback edit, as the mixer calls it: each call is recorded
// and the block turned upside down, so that the mix shows it used the
// edited block.
struct PlaybackCall {
  cv_client_t client;
  std::int16_t first_sample;
  int count, channels;
  friend bool operator==(const PlaybackCall&, const PlaybackCall&) = default;
};
std::vector<PlaybackCall> g_calls;
void FakePlayback(cv_connection_t, cv_client_t client, short* samples, int count, int channels) {
  g_calls.push_back({client, samples[0], count, channels});
  for (int i = 0; i < count * channels; ++i) samples[i] = static_cast<short>(-samples[i]);
}

DecodedBlock Block(cv_client_t talker, std::uint16_t sequence, std::int16_t level) {
  DecodedBlock b;
  b.talker = talker;
  b.sequence = sequence;
  b.samples.fill(level);
  return b;
}

TEST(VoiceMixer, BuffersEditsPlacesAndMixesEachTalker) {
  PlacementTable places;
  places.Set(5, PlaceVoice({-1, 0, 0}));   // left
  places.Set(6, PlaceVoice({1, 0, 0}));    // right
  places.Set(7, PlaceVoice({0, 100, 0}));  // muted; 8 never placed: both ears
  VoiceTrace trace(16);
  VoiceMixer mixer(1, &FakePlayback, places, &trace);
  g_calls.clear();

  // Each step: blocks that come, then one tick; the left and right levels
  // of the output (constant over the block) and the plugin's calls.
  struct Step {
    const char* what;
    std::vector<DecodedBlock> come;
    std::int16_t left, right;
    std::vector<PlaybackCall> calls;
  };
  const Step steps[] = {
      {"a first block waits for a second", {Block(5, 0, 1000)}, 0, 0, {}},
      {"then they play, each talker in his place, the muted one edited but not heard",
       {Block(5, 1, 1100), Block(6, 0, 2000), Block(6, 1, 2100), Block(7, 0, 3000),
        Block(7, 1, 3100), Block(8, 0, 400), Block(8, 1, 500)},
       -1000 - 400,
       -2000 - 400,
       {{5, 1000, 960, 1}, {6, 2000, 960, 1}, {7, 3000, 960, 1}, {8, 400, 960, 1}}},
      {"the second blocks",
       {},
       -1100 - 500,
       -2100 - 500,
       {{5, 1100, 960, 1}, {6, 2100, 960, 1}, {7, 3100, 960, 1}, {8, 500, 960, 1}}},
      {"all out of blocks: silence", {}, 0, 0, {}},
      {"a lone block waits one tick", {Block(5, 2, 1200)}, 0, 0, {}},
      {"and plays at the next", {}, -1200, 0, {{5, 1200, 960, 1}}},
      {"voices add up and clip",
       {Block(8, 2, 20000), Block(8, 3, 0), Block(9, 0, 20000), Block(9, 1, 0)},
       -32768,
       -32768,
       {{8, 20000, 960, 1}, {9, 20000, 960, 1}}},
  };
  StereoBlock out;
  for (const Step& step : steps) {
    for (const DecodedBlock& b : step.come) ASSERT_TRUE(mixer.Push(b)) << step.what;
    g_calls.clear();
    mixer.Tick(out, 0);
    EXPECT_EQ(g_calls, step.calls) << step.what;
    EXPECT_EQ(out.front(), step.left) << step.what;
    EXPECT_EQ(out[kStereoSamples - 2], step.left) << step.what;
    EXPECT_EQ(out[1], step.right) << step.what;
    EXPECT_EQ(out.back(), step.right) << step.what;
  }
  EXPECT_EQ(mixer.Count().played.load(), 11u);
  ASSERT_EQ(trace.Records().size(), 11u);
  EXPECT_EQ(trace.Records()[4].talker, 5);
  EXPECT_EQ(trace.Records()[4].sequence, 1);
}

TEST(VoiceMixer, KeepsTheDelayBoundedAndMakesRoomForNewTalkers) {
  PlacementTable places;
  VoiceMixer mixer(1, &FakePlayback, places);
  StereoBlock out;

  // A talker whose blocks pile up loses the oldest: what plays stays recent.
  for (std::uint16_t s = 0; s < VoiceMixer::kHeldBlocks + 3; ++s)
    ASSERT_TRUE(mixer.Push(Block(5, s, static_cast<std::int16_t>(100 * (s + 1)))));
  g_calls.clear();
  for (std::size_t i = 0; i < VoiceMixer::kHeldBlocks + 2; ++i) mixer.Tick(out, 0);
  std::vector<std::int16_t> played;
  for (const PlaybackCall& c : g_calls) played.push_back(c.first_sample);
  EXPECT_EQ(played, (std::vector<std::int16_t>{400, 500, 600, 700, 800, 900}));
  EXPECT_EQ(mixer.Count().overflowed.load(), 3u);

  // Places are limited (talker 5 keeps one until he has been silent long
  // enough); a silent talker gives his up.
  for (cv_client_t t = 10; t < 10 + VoiceMixer::kMaxTalkers - 1; ++t) {
    ASSERT_TRUE(mixer.Push(Block(t, 0, 1)));
    ASSERT_TRUE(mixer.Push(Block(t, 1, 1)));
  }
  ASSERT_TRUE(mixer.Push(Block(99, 0, 1)));
  mixer.Tick(out, 0);
  EXPECT_EQ(mixer.Count().no_place.load(), 1u) << "talker 5 still holds his place";
  for (int i = 0; i < VoiceMixer::kIdleTicks; ++i) mixer.Tick(out, 0);
  g_calls.clear();
  ASSERT_TRUE(mixer.Push(Block(99, 1, 1)));
  ASSERT_TRUE(mixer.Push(Block(99, 2, 1)));
  mixer.Tick(out, 0);
  EXPECT_EQ(g_calls, (std::vector<PlaybackCall>{{99, 1, 960, 1}}))
      << "talker 5's place is free again, and the newcomer plays in it";
}

// Opus packets no 20 ms decoder can play. The first byte says how the
// packet is made: configuration 30 is 10 ms of full-band audio, the low
// two bits how many frames follow.
struct BadPacket {
  const char* what;
  std::vector<std::uint8_t> packet;
  const char* reason;
};
const BadPacket kBadPackets[] = {
    {"corrupted: two frames of equal size in an odd number of bytes",
     {0xF1, 1, 2, 3},
     "corrupted packet"},
    {"cut short: a first frame of 250 bytes of which 2 came",
     {0xF2, 250, 1, 2},
     "corrupted packet"},
    {"a 10 ms packet", {0xF0, 0xFF, 0xFE}, "480 samples, not 960"},
    {"a 40 ms packet: two 20 ms frames", {0xF9, 1, 2}, "1920 samples, not 960"},
    {"nothing", {}, "empty packet"},
};

TEST(VoiceReceiver, DropsWhatItCannotPlayWithOneLineAndPlaysTheRest) {
  std::vector<std::vector<std::uint8_t>> good;
  VoiceEncoder encoder;
  const std::vector<std::int16_t> tone = signals::Tones(6 * kBlockSamples, {{1000, 8000}});
  for (std::size_t b = 0; b < 6; ++b) {
    VoiceBlock block;
    std::copy_n(tone.begin() + static_cast<std::ptrdiff_t>(b * kBlockSamples), kBlockSamples,
                block.begin());
    const std::span<const std::uint8_t> packet = encoder.Encode(block);
    good.emplace_back(packet.begin(), packet.end());
  }

  for (const BadPacket& bad : kBadPackets) {
    PlacementTable places;
    VoiceMixer mixer(1, nullptr, places);
    std::vector<std::string> lines;
    VoiceReceiver receiver(mixer, [&](const std::string& line) { lines.push_back(line); });
    // Three good blocks, the bad packet three times, three more good ones.
    std::uint16_t sequence = 0;
    for (int i = 0; i < 3; ++i) receiver.OnFrame(4, sequence++, good[i]);
    for (int i = 0; i < 3; ++i) receiver.OnFrame(4, sequence++, bad.packet);
    for (int i = 3; i < 6; ++i) receiver.OnFrame(4, sequence++, good[i]);

    ASSERT_EQ(lines.size(), 1u) << bad.what;
    EXPECT_NE(lines[0].find("dropped voice frame 3 of client 4: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(bad.reason), std::string::npos) << bad.what << ": " << lines[0];

    std::vector<std::int16_t> heard;
    StereoBlock out;
    for (int tick = 0; tick < 8; ++tick) {
      mixer.Tick(out, 0);
      for (std::size_t i = 0; i < kBlockSamples; ++i) heard.push_back(out[2 * i]);
    }
    EXPECT_EQ(mixer.Count().played.load(), 6u) << bad.what;
    EXPECT_GT(signals::PeakToneLevel(heard, 1000), 6000) << bad.what;
  }
}

TEST(VoiceReceiver, SurvivesAnyBytesAndAFullQueue) {
  PlacementTable places;
  VoiceMixer mixer(1, nullptr, places);
  std::vector<std::string> lines;
  VoiceReceiver receiver(mixer, [&](const std::string& line) { lines.push_back(line); });

  // Random bytes of every length: whatever libopus makes of them, nothing breaks.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uint16_t sequence = 0;
  for (std::size_t size = 1; size <= 400; ++size) {
    std::vector<std::uint8_t> packet(size);
    for (std::uint8_t& b : packet) b = static_cast<std::uint8_t>(byte(random));
    receiver.OnFrame(9, sequence++, packet);
  }
  EXPECT_LE(lines.size(), 1u) << "one line at most for a burst";

  // An audio thread that does not take its blocks: the queue holds what it
  // can and the rest is dropped, with a word.
  PlacementTable places2;
  VoiceMixer stalled(1, nullptr, places2);
  std::vector<std::string> stalled_lines;
  VoiceReceiver fast(stalled, [&](const std::string& line) { stalled_lines.push_back(line); });
  VoiceEncoder encoder;
  const VoiceBlock silence{};
  const std::span<const std::uint8_t> packet = encoder.Encode(silence);
  const std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  for (std::uint16_t s = 0; s < VoiceMixer::kQueueBlocks + 5; ++s) fast.OnFrame(3, s, copy);
  ASSERT_EQ(stalled_lines.size(), 1u);
  EXPECT_NE(stalled_lines[0].find("the audio thread is behind"), std::string::npos)
      << stalled_lines[0];

  // Once closed, frames are dropped without a word.
  fast.Close();
  const std::size_t before = stalled_lines.size();
  fast.OnFrame(3, 0, kBadPackets[0].packet);
  EXPECT_EQ(stalled_lines.size(), before);
}

}  // namespace
}  // namespace cv::voicehost
