/*
 * Publishes each remote talker's voice params from writer threads into a fixed table of
 * sequence-locked slots, lets the audio thread read them without a lock, and runs the per-slot DSP
 * on the copy it reads. Publish, Remove and Clear take writer_mutex_ and update the writer-only
 * holders_. They then call Write, which stores the payload in atomic words while the sequence is
 * odd. Find scans the slot keys, copies a matching slot with Read, and believes the payload's
 * client over the key. TalkerDspBank::Process calls Find and then For, which resets a slot's DSP
 * when its client or generation changes.
 */
#include "plugin/audio/talker_table.h"

#include <type_traits>

namespace cv::audio {
namespace {

// Shifted by one so that key 0 can mean a free slot: client 0 gets key 1, and client 65535 gets
// 65536, which still fits.
std::uint32_t KeyOf(std::uint16_t client) { return std::uint32_t{client} + 1u; }

}  // namespace

void TalkerTable::Write(Slot& slot, const Payload& payload) {
  static_assert(std::is_trivially_copyable_v<Payload>);
  // Zero-filled because kWords rounds up: a 100-byte payload gives 13 words, and its last four
  // bytes stay zero.
  std::array<std::uint64_t, kWords> buffer{};
  std::memcpy(buffer.data(), &payload, sizeof payload);

  // A relaxed load is enough because every caller holds writer_mutex_, so no other writer moves
  // the sequence.
  const std::uint32_t seq = slot.sequence.load(std::memory_order_relaxed);
  slot.sequence.store(seq + 1, std::memory_order_relaxed);  // odd: a write is under way
  // Release: a reader that sees any of these words also sees the odd sequence.
  for (std::size_t i = 0; i < kWords; ++i) {
    slot.words[i].store(buffer[i], std::memory_order_release);
  }
  slot.sequence.store(seq + 2, std::memory_order_release);
}

bool TalkerTable::Read(const Slot& slot, Payload& out) const {
  std::array<std::uint64_t, kWords> buffer;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
    // An odd sequence still uses up an attempt, so a stalled writer ends in false after
    // kReadAttempts tries instead of a spin.
    if (before & 1u) continue;
    // Acquire: the second look at the sequence cannot move above these loads,
    // and a word from a later write brings that write's odd sequence with it.
    for (std::size_t i = 0; i < kWords; ++i) {
      buffer[i] = slot.words[i].load(std::memory_order_acquire);
    }
    // An unchanged even value means no write started or finished during the copy.
    if (slot.sequence.load(std::memory_order_relaxed) == before) {
      std::memcpy(static_cast<void*>(&out), buffer.data(), sizeof out);
      return true;
    }
  }
  return false;
}

bool TalkerTable::Publish(std::uint16_t client, const VoiceParams& params, bool new_transmission) {
  std::scoped_lock lock(writer_mutex_);
  int index = -1;
  int free_index = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (holders_[i].used && holders_[i].client == client) {
      index = i;
      break;
    }
    // Only the first free slot is kept, and it is used only when the loop finds no slot already
    // holding this client.
    if (!holders_[i].used && free_index < 0) free_index = i;
  }
  bool fresh = new_transmission;
  if (index < 0) {
    if (free_index < 0) return false;
    index = free_index;
    // A new holder always counts as fresh, so a client that returns to a slot it once held still
    // gets a new generation.
    fresh = true;
  }
  Holder& h = holders_[index];
  h.used = true;
  h.client = client;
  // The generation survives Remove and Clear, so it keeps rising per slot and does not repeat for
  // a new holder.
  if (fresh) ++h.generation;

  Payload payload;
  payload.used = 1;
  payload.generation = h.generation;
  payload.client = client;
  payload.params = params;
  Slot& slot = slots_[index];
  Write(slot, payload);
  // The key is stored after the payload, so a reader that matches it finds this client in the
  // payload.
  slot.key.store(KeyOf(client), std::memory_order_release);
  return true;
}

bool TalkerTable::Remove(std::uint16_t client) {
  std::scoped_lock lock(writer_mutex_);
  for (int i = 0; i < kSlots; ++i) {
    Holder& h = holders_[i];
    if (!h.used || h.client != client) continue;
    h.used = false;
    Slot& slot = slots_[i];
    // The key is cleared first, and a reader already past the key check sees used = 0 in the
    // payload and skips the slot.
    slot.key.store(0, std::memory_order_release);
    Payload payload;
    payload.generation = h.generation;
    Write(slot, payload);
    return true;
  }
  return false;
}

void TalkerTable::Clear() {
  std::scoped_lock lock(writer_mutex_);
  for (int i = 0; i < kSlots; ++i) {
    Holder& h = holders_[i];
    if (!h.used) continue;
    h.used = false;
    slots_[i].key.store(0, std::memory_order_release);
    Payload payload;
    payload.generation = h.generation;
    Write(slots_[i], payload);
  }
}

TalkerTable::FindResult TalkerTable::Find(std::uint16_t client) const {
  FindResult result;
  const std::uint32_t key = KeyOf(client);
  for (int i = 0; i < kSlots; ++i) {
    const Slot& slot = slots_[i];
    if (slot.key.load(std::memory_order_acquire) != key) continue;
    Payload payload;
    if (!Read(slot, payload)) {
      result.status = FindStatus::Busy;
      // The slot is reported even when the copy fails, so the bank can replay that slot's last
      // params.
      result.entry.slot = i;
      return result;
    }
    // The key said this slot; the payload has the last word, in case the
    // slot changed hands between the two loads.
    if (!payload.used || payload.client != client) continue;
    result.status = FindStatus::Found;
    result.entry.slot = i;
    result.entry.generation = payload.generation;
    result.entry.params = payload.params;
    return result;
  }
  return result;
}

TalkerDspBank::TalkerDspBank()
    : states_(std::make_unique<std::array<State, TalkerTable::kSlots>>()) {}

TalkerDsp& TalkerDspBank::For(int slot, std::uint16_t client, std::uint32_t generation) {
  State& s = (*states_)[static_cast<std::size_t>(slot)];
  if (!s.valid || s.client != client || s.generation != generation) {
    // A different seed for each slot and transmission, so two talkers never
    // share their static.
    s.dsp.Reset(static_cast<std::uint32_t>(slot) * 65536u + generation + 1u);
    s.valid = true;
    s.client = client;
    s.generation = generation;
    s.last = VoiceParams{};
  }
  return s.dsp;
}

PlaybackResult TalkerDspBank::Process(const TalkerTable& table, std::uint16_t client,
                                      std::span<std::int16_t> samples,
                                      const EffectSettings& settings, std::uint64_t tick_ms) {
  const TalkerTable::FindResult found = table.Find(client);
  switch (found.status) {
    case TalkerTable::FindStatus::Absent:
      return {};
    case TalkerTable::FindStatus::Busy: {
      State& s = (*states_)[static_cast<std::size_t>(found.entry.slot)];
      // The saved state is reused only when it belongs to this client; otherwise the block is left
      // untouched.
      if (!s.valid || s.client != client) return {};
      return ProcessPlaybackBlock(s.last, s.dsp, samples, settings, tick_ms);
    }
    case TalkerTable::FindStatus::Found:
      break;
  }
  const TalkerTable::Entry& e = found.entry;
  TalkerDsp& dsp = For(e.slot, client, e.generation);
  // This lookup comes after For, because a reset inside For clears last.
  State& s = (*states_)[static_cast<std::size_t>(e.slot)];
  s.last = e.params;
  return ProcessPlaybackBlock(e.params, dsp, samples, settings, tick_ms);
}

}  // namespace cv::audio
