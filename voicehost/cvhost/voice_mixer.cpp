/*
 * Turns decoded voice blocks from several talkers into one stereo block per tick. Tick first moves
 * the queued blocks into per-talker ring buffers through Take. It then takes one block from each
 * talker that is playing, lets the plugin's playback hook edit it, and adds it into a 32-bit mix
 * using the gains of the talker's placement. Finally it clamps that mix into the 16-bit output.
 */
#include "voicehost/cvhost/voice_mixer.h"

#include <algorithm>
#include <cmath>

namespace cv::voicehost {

// Only the sign of x chooses the ear, and any distance of at least kMutedDistance mutes: for
// example (-1,5,0) within range goes to the left ear.
Placement PlaceVoice(const cv_vector& position) {
  const float distance =
      std::sqrt(position.x * position.x + position.y * position.y + position.z * position.z);
  if (!(distance < kMutedDistance)) return Placement::kMuted;  // NaN too
  if (position.x < 0) return Placement::kLeftEar;
  if (position.x > 0) return Placement::kRightEar;
  return Placement::kBothEars;
}

EarGains GainsOf(Placement placement) {
  switch (placement) {
    case Placement::kBothEars:
      return {1.0f, 1.0f};
    case Placement::kLeftEar:
      return {1.0f, 0.0f};
    case Placement::kRightEar:
      return {0.0f, 1.0f};
    case Placement::kMuted:
      return {0.0f, 0.0f};
  }
  // Reached only for a value outside the enumerators, which plays on both ears.
  return {1.0f, 1.0f};
}

VoiceMixer::VoiceMixer(cv_connection_t connection, PlaybackHook hook,
                       const PlacementTable& placements, VoiceTrace* trace)
    : connection_(connection), hook_(hook), placements_(placements), trace_(trace) {}

// Finds the talker's slot, or else the first free one (id 0); with neither, the block is dropped
// and counted.
void VoiceMixer::Take(const DecodedBlock& block) {
  Talker* place = nullptr;
  Talker* free_place = nullptr;
  for (Talker& t : talkers_) {
    if (t.id == block.talker) {
      place = &t;
      break;
    }
    if (t.id == 0 && !free_place) free_place = &t;
  }
  if (!place) {
    if (!free_place) {
      counters_.no_place.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    place = free_place;
    *place = Talker{};
    place->id = block.talker;
  }
  // A full ring drops its oldest block, so the newest always fits.
  if (place->count == kHeldBlocks) {
    place->first = (place->first + 1) % kHeldBlocks;
    --place->count;
    counters_.overflowed.fetch_add(1, std::memory_order_relaxed);
  }
  place->blocks[(place->first + place->count) % kHeldBlocks] = block;
  ++place->count;
}

void VoiceMixer::Tick(std::span<std::int16_t, kStereoSamples> out, std::int64_t steady_ns) {
  while (const DecodedBlock* block = queue_.Front()) {
    Take(*block);
    queue_.Pop();
  }

  mix_.fill(0);
  for (Talker& t : talkers_) {
    if (t.id == 0) continue;
    if (t.count == 0) {
      // Out of blocks: the talker stopped, or his next block is late. Either
      // way he starts again from a filled buffer.
      t.playing = false;
      t.waited_ticks = 0;
      // An empty slot is freed after kIdleTicks consecutive empty ticks.
      if (++t.idle_ticks >= kIdleTicks) t.id = 0;
      continue;
    }
    t.idle_ticks = 0;
    if (!t.playing) {
      // Playing starts once kStartBlocks blocks are held or on the kStartBlocks-th tick of
      // waiting, whichever comes first.
      if (t.count < kStartBlocks && ++t.waited_ticks < static_cast<int>(kStartBlocks)) continue;
      t.playing = true;
      t.waited_ticks = 0;
    }
    DecodedBlock& block = t.blocks[t.first];
    t.first = (t.first + 1) % kHeldBlocks;
    --t.count;

    // The plugin edits the block in place, as the talker's voice reaches
    // this listener; then the block is put where the plugin placed him.
    if (hook_) hook_(connection_, t.id, block.samples.data(), static_cast<int>(kBlockSamples), 1);
    const EarGains gains = GainsOf(placements_.Get(t.id));
    if (gains.left > 0.0f || gains.right > 0.0f) {
      for (std::size_t i = 0; i < kBlockSamples; ++i) {
        const float s = block.samples[i];
        // Sums stay 32-bit so that overlapping talkers cannot wrap before the clamp.
        mix_[2 * i] += static_cast<std::int32_t>(s * gains.left);
        mix_[2 * i + 1] += static_cast<std::int32_t>(s * gains.right);
      }
    }
    counters_.played.fetch_add(1, std::memory_order_relaxed);
    if (trace_) trace_->Add(steady_ns, t.id, block.sequence);
  }
  for (std::size_t i = 0; i < kStereoSamples; ++i)
    out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(mix_[i], -32768, 32767));
}

}  // namespace cv::voicehost
