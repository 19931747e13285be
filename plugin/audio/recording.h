// The recorder: every transmission heard or made on a frequency goes to its
// own WAV file (mono, 16-bit, 48000 Hz) in the record folder, named after the
// frequency and the local time of creation:
// "<freq>-YYYYMMDDhhmmssmmm.wav".
//
// A stream belongs to a frequency and to the talker that opened it. A second
// talker on a frequency already being recorded joins that stream; when the
// owner stops while another client still talks there, the stream is handed
// to that client and the file goes on.
//
// Threads:
// - Create, Close and Terminate come from the talk-event thread and the
//   refresh threads. They take the recorder's lock and may touch the disk
//   (Create makes the file and writes its header).
// - Fill comes from the voice host's audio threads. It takes no lock,
//   allocates nothing, logs nothing and never touches the disk: it finds the
//   frequency's stream slot through atomics and copies the block into a
//   preallocated ring, one single-producer ring per audio thread (Lane). A
//   block that does not fit is dropped and counted.
// - One writer thread drains the rings into the files, closes the streams
//   that Close released, keeps every header's lengths current, and logs
//   what the audio thread could not (drops, per-block detail).
// The destructor closes every stream, waits for the files, then joins the
// writer thread. The log must outlive the recorder.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/audio/wav_io.h"
#include "common/log/log.h"
#include "common/ring/spsc_ring.h"
#include "plugin/station/record.h"

namespace cv::audio {

// The voice host's client id (widened: the recorder keeps 64 bits).
using RecClientId = std::uint64_t;

// Who is talking on a frequency now: client ids with their names.
using TalkersOnFrequency =
    std::function<std::vector<std::pair<RecClientId, std::string>>(const station::FreqText&)>;

// Each audio thread of the host fills through its own lane.
enum class Lane : int { Playback = 0, Capture = 1 };
inline constexpr int kLaneCount = 2;

struct RecorderOptions {
  bool enabled = true;                // false: nothing is ever recorded, no thread runs
  std::filesystem::path folder;       // UserDir()/"record"; made when missing
  std::size_t ring_blocks = 256;      // per lane, each up to kRingBlockSamples samples
  // Local time for file names (system clock when empty).
  std::function<std::chrono::system_clock::time_point()> now;
  IFileOpener* files = nullptr;       // the file seam (the real files when null)
};

enum class CreateResult {
  Created,           // a new file and stream
  AlreadyRecording,  // the frequency has a stream already; the client joins it
  Failed,            // no file could be made (logged)
  Disabled,          // recording is off
};

// What a stream looks like from outside, for tests and the status page.
struct StreamInfo {
  station::FreqText freq;
  RecClientId owner = 0;
  std::filesystem::path path;
};

// A ring entry carries at most this many samples; larger blocks take several.
inline constexpr std::size_t kRingBlockSamples = 960;  // 20 ms at 48 kHz
// Frequencies recorded at once.
inline constexpr std::size_t kMaxStreams = 32;

class CWaveFile {
 public:
  CWaveFile(CLog& log, RecorderOptions options, TalkersOnFrequency talkers);
  ~CWaveFile();  // closes every stream as Terminate does, then joins the writer thread
  CWaveFile(const CWaveFile&) = delete;
  CWaveFile& operator=(const CWaveFile&) = delete;

  bool Enabled() const { return enabled_; }

  // Starts recording `freq` for `client`. When the frequency already has a
  // stream, logs "Frequency may be already recording for <freq>" and the
  // client joins that stream.
  CreateResult Create(const station::FreqText& freq, RecClientId client);

  // Called on the host's audio thread, one thread per lane: queues the
  // samples for the stream of `freq`. False when there is no such stream or
  // the ring is full (the block is dropped and counted). Never blocks.
  bool Fill(const station::FreqText& freq, std::span<const std::int16_t> samples,
            Lane lane = Lane::Playback) noexcept;

  // The client stopped talking. Each stream it owns is handed to another
  // client still talking on its frequency, or else closed: its queued blocks
  // are written, the header completed and the file closed by the writer
  // thread. Does not wait for the disk.
  void Close(RecClientId client);

  // Closes every stream and waits until the files are complete.
  void Terminate();

  // Waits until every block queued before the call is written and every
  // close requested before it is done.
  void WaitWritten();

  // Open streams (closing ones excluded).
  std::vector<StreamInfo> Streams() const;
  // Blocks dropped because a ring was full, all lanes, since construction.
  std::uint64_t DroppedBlocks() const;

  // "<freq>-YYYYMMDDhhmmssmmm.wav" for a local time.
  static std::string FileName(const station::FreqText& freq, const std::tm& local, int millisecond);

 private:
  // A ring entry: up to kRingBlockSamples samples of one stream.
  struct Entry {
    std::uint64_t generation = 0;
    std::uint32_t slot = 0;
    std::uint32_t count = 0;
    std::array<std::int16_t, kRingBlockSamples> samples{};
  };
  // One audio thread's lane: its ring and the blocks it had to drop, both
  // written by that thread only.
  struct LaneQueue {
    explicit LaneQueue(std::size_t blocks) : ring(blocks) {}
    SpscRing<Entry> ring;
    alignas(64) std::atomic<std::uint64_t> dropped{0};
  };

  enum class SlotUse { Free, Open, Closing };
  // A stream slot. `key` is what the audio thread reads; the rest belongs to
  // the table lock.
  struct Slot {
    std::atomic<std::uint64_t> key{0};  // 0, or open | generation | frequency
    SlotUse use = SlotUse::Free;
    station::FreqText freq;
    RecClientId owner = 0;
    std::vector<RecClientId> joined;  // clients whose Create found the stream open
    std::filesystem::path path;
    std::uint64_t generation = 0;
  };
  // A stream as the writer thread holds it.
  struct Live {
    std::uint64_t generation = 0;  // 0: none
    std::unique_ptr<WavStreamWriter> writer;
    station::FreqText freq;
    std::uint64_t blocks = 0;
  };
  struct Command {
    enum Kind { Open, Close, Barrier } kind = Barrier;
    std::size_t slot = 0;
    std::uint64_t generation = 0;
    std::unique_ptr<WavStreamWriter> writer;
    station::FreqText freq;
    std::uint64_t ticket = 0;
  };

  void Post(Command c);
  std::filesystem::path NewPath(const station::FreqText& freq) const;
  // Releases a slot's stream to the writer thread; table lock held.
  void ReleaseSlot(std::size_t index);
  void CloseAllAndWait();

  // Writer thread.
  void WriterLoop(std::stop_token stop);
  void Apply(Command& c);
  std::size_t DrainRings();
  bool RingsEmpty() const;
  void AdoptPendingOpens();
  void CloseLive(std::size_t slot, std::uint64_t generation);
  void ReportDrops();

  CLog& log_;
  const bool enabled_;
  RecorderOptions options_;
  TalkersOnFrequency talkers_;

  std::array<Slot, kMaxStreams> slots_;
  mutable std::mutex table_mutex_;
  std::uint64_t next_generation_ = 1;

  std::array<std::unique_ptr<LaneQueue>, kLaneCount> lanes_;

  std::mutex command_mutex_;
  std::condition_variable_any command_cv_;
  std::deque<Command> commands_;
  std::uint64_t tickets_issued_ = 0;
  std::uint64_t tickets_done_ = 0;
  std::condition_variable done_cv_;

  // Writer thread only.
  std::array<Live, kMaxStreams> live_;
  std::size_t live_count_ = 0;
  std::uint64_t drops_reported_ = 0;
  std::uint64_t stale_generation_reported_ = 0;

  std::jthread writer_;  // last: started when everything above exists
};

}  // namespace cv::audio
