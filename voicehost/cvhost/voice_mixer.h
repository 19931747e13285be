// What cvhost does with the voices it receives, on its audio thread: a small
// jitter buffer per talker, the plugin's playback edit of every block, the
// talker's place (left ear, right ear, both, or muted) and the stereo mix.
//
// No thread of its own: the audio thread (AudioOutput) calls Tick every
// 20 ms, and tests call it directly. Decoded blocks come in from the
// connection's reader thread through a bounded SPSC queue; the talkers'
// places come from the plugin's threads through PlacementTable, one atomic
// byte per client id. Tick allocates nothing, takes no lock, logs nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/ring/spsc_ring.h"
#include "plugin/host/host_api.h"
#include "voicehost/cvhost/opus_codec.h"

namespace cv::voicehost {

// --- placement ---

// Where a talker's voice goes. A voice client renders the positions the
// plugin gives with channelset3DAttributes in 3D; the plugin only ever uses
// a few (left, right, centre, far away), and so does this host: the sign of
// x picks the ear, and a talker this far away or farther is not heard.
enum class Placement : std::uint8_t { kBothEars = 0, kLeftEar = 1, kRightEar = 2, kMuted = 3 };
inline constexpr float kMutedDistance = 100.0f;

// x < 0 left ear, x > 0 right ear, x = 0 both; at kMutedDistance or beyond
// (or a position that is not a number) muted.
Placement PlaceVoice(const cv_vector& position);

struct EarGains {
  float left = 1.0f;
  float right = 1.0f;
};
EarGains GainsOf(Placement placement);

// The place of every client id, set from any thread, read by the audio
// thread without a lock. A client never placed is heard in both ears.
class PlacementTable {
 public:
  void Set(cv_client_t client, Placement placement) {
    places_[client].store(static_cast<std::uint8_t>(placement), std::memory_order_relaxed);
  }
  Placement Get(cv_client_t client) const {
    return static_cast<Placement>(places_[client].load(std::memory_order_relaxed));
  }
  void Forget(cv_client_t client) { Set(client, Placement::kBothEars); }

 private:
  std::array<std::atomic<std::uint8_t>, 65536> places_{};
};

// --- trace ---

// When each voice block was captured or played, for measuring the delay
// from one station's microphone to another's ears. One writing thread;
// the records are made room for at set-up and read once that thread is
// joined.
class VoiceTrace {
 public:
  struct Record {
    std::int64_t steady_ns = 0;  // std::chrono::steady_clock, the machine's monotonic clock
    cv_client_t talker = 0;      // 0 for the own microphone
    std::uint16_t sequence = 0;
  };
  explicit VoiceTrace(std::size_t capacity) { records_.reserve(capacity); }
  // Allocates nothing: past the capacity, records are counted and dropped.
  void Add(std::int64_t steady_ns, cv_client_t talker, std::uint16_t sequence) noexcept {
    if (records_.size() < records_.capacity())
      records_.push_back({steady_ns, talker, sequence});
    else
      ++dropped_;
  }
  const std::vector<Record>& Records() const { return records_; }
  std::size_t Dropped() const { return dropped_; }

 private:
  std::vector<Record> records_;
  std::size_t dropped_ = 0;
};

// --- mixer ---

using PlaybackHook = void (*)(cv_connection_t connection, cv_client_t client, short* samples,
                              int sample_count, int channels);

struct DecodedBlock {
  cv_client_t talker = 0;
  std::uint16_t sequence = 0;
  VoiceBlock samples{};
};

inline constexpr std::size_t kStereoSamples = kBlockSamples * 2;
using StereoBlock = std::array<std::int16_t, kStereoSamples>;  // interleaved left, right

class VoiceMixer {
 public:
  // Blocks waiting between the reader thread and the audio thread: over a
  // second of one talker, far more than a tick ever leaves behind.
  static constexpr std::size_t kQueueBlocks = 64;
  // Talkers heard at once; a block of one more waits for a place to free.
  static constexpr std::size_t kMaxTalkers = 16;
  // A talker's jitter buffer: playing starts once it holds kStartBlocks (or
  // its first block has waited as many ticks), and it holds at most
  // kHeldBlocks, the oldest giving way, so the delay stays bounded.
  static constexpr std::size_t kStartBlocks = 2;
  static constexpr std::size_t kHeldBlocks = 6;
  // A talker silent this many ticks gives his place up.
  static constexpr int kIdleTicks = 50;

  struct Counters {
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> overflowed{0};  // the oldest block of a full buffer gave way
    std::atomic<std::uint64_t> no_place{0};    // a block of a talker beyond kMaxTalkers
  };

  // `hook` may be null (a plugin without the export): blocks are then mixed as
  // they came. `trace`, when given, receives every played block (audio thread).
  VoiceMixer(cv_connection_t connection, PlaybackHook hook, const PlacementTable& placements,
             VoiceTrace* trace = nullptr);
  VoiceMixer(const VoiceMixer&) = delete;
  VoiceMixer& operator=(const VoiceMixer&) = delete;

  // Reader thread: queues a decoded block; false when the queue is full and
  // the block is dropped.
  bool Push(const DecodedBlock& block) { return queue_.Push(block); }

  // Audio thread: one 20 ms tick. Takes the blocks that came, hands one
  // block of every talker whose buffer is ready to the plugin, and mixes
  // them, placed, into `out`. `steady_ns` is the tick's time, for the trace.
  void Tick(std::span<std::int16_t, kStereoSamples> out, std::int64_t steady_ns);

  const Counters& Count() const { return counters_; }

 private:
  struct Talker {
    cv_client_t id = 0;  // 0: a free place
    bool playing = false;
    int idle_ticks = 0;
    int waited_ticks = 0;
    std::size_t first = 0;
    std::size_t count = 0;
    std::array<DecodedBlock, kHeldBlocks> blocks{};
  };

  void Take(const DecodedBlock& block);

  const cv_connection_t connection_;
  const PlaybackHook hook_;
  const PlacementTable& placements_;
  VoiceTrace* const trace_;
  SpscRing<DecodedBlock> queue_{kQueueBlocks};
  // The audio thread's own, from here on.
  std::array<Talker, kMaxTalkers> talkers_{};
  std::array<std::int32_t, kStereoSamples> mix_{};
  Counters counters_;
};

}  // namespace cv::voicehost
