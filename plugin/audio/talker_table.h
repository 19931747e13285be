// Hands each remote talker's VoiceParams from the threads that work them out
// (the talk events on the host's client thread, the refresh threads) to the
// audio thread that edits his voice, without a lock on the audio side.
//
// A fixed table of 64 slots. Writers (any thread) are serialised among
// themselves by a mutex that the audio thread never touches. Each slot is a
// sequence lock: the writer makes the sequence odd, stores the payload, makes
// it even again; the reader copies the payload and keeps the copy only when
// the sequence was even and unchanged across the copy.
//
// Why a sequence lock with the payload in atomic words: the payload (about a
// hundred bytes) is too large for one atomic, and a plain memcpy racing with
// the writer would be a data race in the C++ sense, even if the torn copy
// were thrown away. So the payload lives in std::atomic<std::uint64_t> words,
// stored with release order and loaded with acquire order (one of the forms
// in Boehm's "Can seqlocks get along with programming language memory
// models?"): a reader that loads any word of a newer write synchronises with
// it, so its second look at the sequence sees that write's odd value and the
// copy is dropped. No standalone fences, which ThreadSanitizer does not
// model; every shared access is an atomic it understands, so the scheme is
// race-free for it, and on x86 these orders cost nothing over relaxed ones.
// A reader never waits for a lock. Double buffering would need the same check
// (a slow reader can still see its buffer rewritten two updates later), so it
// buys nothing here.
//
// The per-talker DSP state lives in a TalkerDspBank owned by the audio
// thread, indexed by slot; it starts afresh when its slot changes client or
// the client starts a new transmission (a new generation).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "plugin/audio/voice_effects.h"

namespace cv::audio {

class TalkerTable {
 public:
  static constexpr int kSlots = 64;
  // A reader gives up after this many copies spoilt by writes and reports
  // Busy, rather than spin on the audio thread behind a preempted writer.
  static constexpr int kReadAttempts = 16;

  TalkerTable() = default;
  TalkerTable(const TalkerTable&) = delete;
  TalkerTable& operator=(const TalkerTable&) = delete;

  // ---- writers: talk-event and refresh threads ----

  // Stores `client`'s params, taking a free slot for a client not in the
  // table. `new_transmission`: the talker starts talking again, so his DSP
  // state starts afresh. False, and nothing changes, when the table is full.
  bool Publish(std::uint16_t client, const VoiceParams& params, bool new_transmission);
  // Frees `client`'s slot; false when he had none.
  bool Remove(std::uint16_t client);
  void Clear();

  // ---- reader: the host's audio thread ----

  enum class FindStatus : std::uint8_t {
    Found,
    Absent,  // no slot for the client
    Busy,    // writes kept spoiling the copy: use the last good one
  };
  struct Entry {
    int slot = -1;
    std::uint32_t generation = 0;  // changes with each new slot holder or transmission
    VoiceParams params;
  };
  struct FindResult {
    FindStatus status = FindStatus::Absent;
    Entry entry;
  };
  // A consistent copy of `client`'s slot. Wait-free: at most kSlots key
  // loads and kReadAttempts copies.
  FindResult Find(std::uint16_t client) const;

 private:
  // What the sequence protects: the holder, its generation and the params.
  struct Payload {
    std::uint32_t used = 0;
    std::uint32_t generation = 0;
    std::uint16_t client = 0;
    VoiceParams params;
  };
  static constexpr std::size_t kWords = (sizeof(Payload) + 7) / 8;

  struct alignas(64) Slot {
    std::atomic<std::uint32_t> sequence{0};
    // client + 1 when used, 0 when free: lets the reader find the slot
    // without copying payloads; the payload's own copy is the one believed.
    std::atomic<std::uint32_t> key{0};
    std::array<std::atomic<std::uint64_t>, kWords> words{};
  };

  void Write(Slot& slot, const Payload& payload);
  bool Read(const Slot& slot, Payload& out) const;

  std::array<Slot, kSlots> slots_{};

  // Writer side only, under writer_mutex_.
  std::mutex writer_mutex_;
  struct Holder {
    bool used = false;
    std::uint16_t client = 0;
    std::uint32_t generation = 0;
  };
  std::array<Holder, kSlots> holders_{};
};

// The audio thread's DSP state for every slot, allocated once at set-up.
// Not shared: only the audio thread calls it.
class TalkerDspBank {
 public:
  TalkerDspBank();

  // The state for the talker in `slot`; reset when the slot's client or
  // generation differs from the last call.
  TalkerDsp& For(int slot, std::uint16_t client, std::uint32_t generation);

  // The whole playback step for one block of `client`'s voice: the table
  // lookup, the DSP state and ProcessPlaybackBlock. A talker not in the
  // table is left unchanged; a Busy lookup reuses his last params.
  // Called on the host's audio thread.
  PlaybackResult Process(const TalkerTable& table, std::uint16_t client,
                         std::span<std::int16_t> samples, const EffectSettings& settings,
                         std::uint64_t tick_ms);

 private:
  struct State {
    bool valid = false;
    std::uint16_t client = 0;
    std::uint32_t generation = 0;
    VoiceParams last;  // the last params read, for a Busy lookup
    TalkerDsp dsp;
  };
  std::unique_ptr<std::array<State, TalkerTable::kSlots>> states_;
};

}  // namespace cv::audio
