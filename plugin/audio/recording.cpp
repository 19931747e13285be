#include "plugin/audio/recording.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace cv::audio {

namespace {

constexpr const char* kCreate = "CWaveFile::Create";
constexpr const char* kFill = "CWaveFile::Fill";
constexpr const char* kClose = "CWaveFile::Close";
constexpr const char* kTerminate = "CWaveFile::Terminate";
constexpr const char* kWriter = "CWaveFile::Writer";

constexpr int kLevelLife = 2;    // files created, handed over, closed
constexpr int kLevelJoin = 3;    // a second talker on a recorded frequency
constexpr int kLevelDetail = 5;  // late blocks
constexpr int kLevelBlock = 7;   // every block written

// The writer wakes this often while a stream is open, to drain the rings:
// the audio thread never signals it (that would be a system call per block).
constexpr auto kPollPeriod = std::chrono::milliseconds(10);
// Passes without any block before the open files' headers are brought up
// to date, so a pause in the traffic leaves every file whole on disk.
constexpr int kIdlePassesBeforeSync = 10;

// A slot key: bit 63 open, bits 20..62 the stream's generation, bits 0..19
// the frequency's six digits as a number. One atomic word, so the audio
// thread reads frequency and generation together.
constexpr std::uint64_t kOpenBit = std::uint64_t{1} << 63;
constexpr int kFreqBits = 20;
constexpr std::uint64_t kFreqMask = (std::uint64_t{1} << kFreqBits) - 1;
constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << 43) - 1;

std::uint32_t FreqNumber(const station::FreqText& freq) noexcept {
  std::uint32_t n = 0;
  for (const char c : freq.View())
    if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint32_t>(c - '0');
  return n;
}

std::uint64_t MakeKey(const station::FreqText& freq, std::uint64_t generation) {
  return kOpenBit | ((generation & kGenerationMask) << kFreqBits) | FreqNumber(freq);
}

}  // namespace

CWaveFile::CWaveFile(CLog& log, RecorderOptions options, TalkersOnFrequency talkers)
    : log_(log), enabled_(options.enabled), options_(std::move(options)), talkers_(std::move(talkers)) {
  if (!enabled_) return;
  for (auto& lane : lanes_) lane = std::make_unique<LaneQueue>(options_.ring_blocks);
  writer_ = std::jthread([this](std::stop_token stop) { WriterLoop(stop); });
}

CWaveFile::~CWaveFile() {
  if (!enabled_) return;
  CloseAllAndWait();
  writer_.request_stop();
  writer_.join();
}

std::string CWaveFile::FileName(const station::FreqText& freq, const std::tm& t, int millisecond) {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%04d%02d%02d%02d%02d%02d%03d.wav", freq.CStr(), t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millisecond);
  return name;
}

std::filesystem::path CWaveFile::NewPath(const station::FreqText& freq) const {
  using namespace std::chrono;
  auto now = options_.now ? options_.now() : system_clock::now();
  std::filesystem::path path;
  // Two streams of one frequency opened within the same millisecond would
  // share a name; the later one moves on by a millisecond, so that names
  // keep their form and their order.
  for (int attempt = 0; attempt < 1000; ++attempt, now += milliseconds(1)) {
    const std::time_t seconds = system_clock::to_time_t(time_point_cast<system_clock::duration>(now));
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    path = options_.folder / FileName(freq, local, ms < 0 ? ms + 1000 : ms);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) break;
  }
  return path;
}

void CWaveFile::Post(Command c) {
  {
    std::lock_guard lock(command_mutex_);
    commands_.push_back(std::move(c));
  }
  command_cv_.notify_one();
}

CreateResult CWaveFile::Create(const station::FreqText& freq, RecClientId client) {
  if (!enabled_) return CreateResult::Disabled;
  std::lock_guard lock(table_mutex_);
  for (Slot& s : slots_) {
    if (s.use != SlotUse::Open || !(s.freq == freq)) continue;
    if (s.owner != client && std::find(s.joined.begin(), s.joined.end(), client) == s.joined.end())
      s.joined.push_back(client);
    log_.Writef(kLevelJoin, kCreate, "Frequency may be already recording for %s", freq.CStr());
    return CreateResult::AlreadyRecording;
  }
  const auto free_slot =
      std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.use == SlotUse::Free; });
  if (free_slot == slots_.end()) {
    log_.Writef(1, kCreate, "! Can not create file for %s: %zu frequencies are recording already", freq.CStr(),
                kMaxStreams);
    return CreateResult::Failed;
  }

  std::error_code ec;
  std::filesystem::create_directories(options_.folder, ec);
  const std::filesystem::path path = NewPath(freq);
  auto writer = std::make_unique<WavStreamWriter>(options_.files ? *options_.files : SystemFiles());
  std::string error;
  if (!writer->Open(path, kVoiceRate, 1, &error)) {
    log_.Writef(1, kCreate, "! Can not create file for %s (%s)", freq.CStr(), error.c_str());
    return CreateResult::Failed;
  }
  // Called once, on the writer thread, at the file's first failed write.
  writer->SetFailureHandler([&log = log_, f = freq](const std::string& reason) {
    log.Writef(1, kWriter, "! Can not write the recording of %s, it stops here (%s)", f.CStr(), reason.c_str());
  });

  const auto index = static_cast<std::size_t>(free_slot - slots_.begin());
  Slot& s = *free_slot;
  s.use = SlotUse::Open;
  s.freq = freq;
  s.owner = client;
  s.joined.clear();
  s.path = path;
  s.generation = next_generation_++;
  // The writer thread gets the file before the audio thread can find the
  // slot, so no block can arrive for a stream the writer does not know.
  Command open;
  open.kind = Command::Open;
  open.slot = index;
  open.generation = s.generation;
  open.writer = std::move(writer);
  open.freq = freq;
  Post(std::move(open));
  s.key.store(MakeKey(freq, s.generation), std::memory_order_release);

  log_.Writef(kLevelLife, kCreate, "Recording file for %s is now created: %s", freq.CStr(), path.c_str());
  return CreateResult::Created;
}

bool CWaveFile::Fill(const station::FreqText& freq, std::span<const std::int16_t> samples, Lane lane) noexcept {
  if (!enabled_ || samples.empty()) return false;
  const auto lane_index = static_cast<std::size_t>(lane);
  if (lane_index >= lanes_.size()) return false;
  const std::uint64_t wanted = FreqNumber(freq);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const std::uint64_t key = slots_[i].key.load(std::memory_order_acquire);
    if ((key & kOpenBit) == 0 || (key & kFreqMask) != wanted) continue;
    const std::uint64_t generation = (key >> kFreqBits) & kGenerationMask;
    LaneQueue& q = *lanes_[lane_index];
    // All entries of a block or none: a file never holds part of a block.
    const std::size_t entries = (samples.size() + kRingBlockSamples - 1) / kRingBlockSamples;
    const bool queued = q.ring.PushEach(entries, [&](Entry& e, std::size_t part) {
      const auto piece = samples.subspan(part * kRingBlockSamples,
                                         std::min(kRingBlockSamples, samples.size() - part * kRingBlockSamples));
      e.generation = generation;
      e.slot = static_cast<std::uint32_t>(i);
      e.count = static_cast<std::uint32_t>(piece.size());
      std::copy(piece.begin(), piece.end(), e.samples.begin());
    });
    if (!queued) q.dropped.fetch_add(1, std::memory_order_relaxed);
    return queued;
  }
  return false;
}

void CWaveFile::ReleaseSlot(std::size_t index) {
  Slot& s = slots_[index];
  // From here the audio thread no longer finds the stream; a block it is
  // queuing at this very moment arrives late and is dropped by the writer.
  s.key.store(0, std::memory_order_release);
  s.use = SlotUse::Closing;
  s.joined.clear();
  Command close;
  close.kind = Command::Close;
  close.slot = index;
  close.generation = s.generation;
  close.freq = s.freq;
  Post(std::move(close));
}

void CWaveFile::Close(RecClientId client) {
  if (!enabled_) return;
  struct Owned {
    std::size_t slot;
    std::uint64_t generation;
    station::FreqText freq;
  };
  std::vector<Owned> owned;
  bool joined = false;
  {
    std::lock_guard lock(table_mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.use != SlotUse::Open) continue;
      if (s.owner == client) {
        owned.push_back({i, s.generation, s.freq});
      } else if (auto it = std::find(s.joined.begin(), s.joined.end(), client); it != s.joined.end()) {
        s.joined.erase(it);  // a joined talker stops: the owner's stream goes on
        joined = true;
      }
    }
  }
  if (owned.empty()) {
    if (!joined)
      log_.Writef(1, kClose, "! Can not close WaveFile for TS's client %llu. Not found",
                  static_cast<unsigned long long>(client));
    return;
  }

  for (const Owned& o : owned) {
    // Asked without the table lock: the client list has its own.
    std::vector<std::pair<RecClientId, std::string>> talkers;
    if (talkers_) {
      try {
        talkers = talkers_(o.freq);
      } catch (...) {
        talkers.clear();
      }
    }
    std::erase_if(talkers, [&](const auto& t) { return t.first == client; });

    std::lock_guard lock(table_mutex_);
    Slot& s = slots_[o.slot];
    if (s.use != SlotUse::Open || s.generation != o.generation || s.owner != client) continue;
    // The heir: a talker that joined this stream, else any talker on the frequency.
    auto heir = std::find_if(talkers.begin(), talkers.end(), [&](const auto& t) {
      return std::find(s.joined.begin(), s.joined.end(), t.first) != s.joined.end();
    });
    if (heir == talkers.end()) heir = talkers.begin();
    if (heir != talkers.end()) {
      s.owner = heir->first;
      std::erase(s.joined, heir->first);
      log_.Writef(kLevelLife, kClose, "Frequency must continue to record for %s, with \"%s\" ", s.freq.CStr(),
                  heir->second.c_str());
      continue;
    }
    ReleaseSlot(o.slot);
  }
}

void CWaveFile::CloseAllAndWait() {
  {
    std::lock_guard lock(table_mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].use == SlotUse::Open) ReleaseSlot(i);
  }
  WaitWritten();
}

void CWaveFile::Terminate() {
  if (!enabled_) return;
  CloseAllAndWait();
  log_.Write(kTerminate, "Terminated", kLevelLife);
}

void CWaveFile::WaitWritten() {
  if (!enabled_) return;
  std::unique_lock lock(command_mutex_);
  const std::uint64_t ticket = ++tickets_issued_;
  Command barrier;
  barrier.kind = Command::Barrier;
  barrier.ticket = ticket;
  commands_.push_back(std::move(barrier));
  command_cv_.notify_one();
  done_cv_.wait(lock, [&] { return tickets_done_ >= ticket; });
}

std::vector<StreamInfo> CWaveFile::Streams() const {
  std::vector<StreamInfo> out;
  std::lock_guard lock(table_mutex_);
  for (const Slot& s : slots_)
    if (s.use == SlotUse::Open) out.push_back({s.freq, s.owner, s.path});
  return out;
}

std::uint64_t CWaveFile::DroppedBlocks() const {
  std::uint64_t n = 0;
  for (const auto& lane : lanes_)
    if (lane) n += lane->dropped.load(std::memory_order_relaxed);
  return n;
}

// ---- The writer thread ----

void CWaveFile::WriterLoop(std::stop_token stop) {
  int idle_passes = 0;
  for (;;) {
    std::deque<Command> batch;
    {
      std::unique_lock lock(command_mutex_);
      if (commands_.empty() && RingsEmpty()) {
        // With no stream open nothing can be queued until a command comes.
        if (live_count_ == 0)
          command_cv_.wait(lock, stop, [&] { return !commands_.empty(); });
        else
          command_cv_.wait_for(lock, stop, kPollPeriod, [&] { return !commands_.empty(); });
      }
      batch.swap(commands_);
    }
    // Opens first: a block of a stream opened in this batch may already sit
    // in a ring, behind blocks a close or barrier of the same batch drains,
    // and must find its file. An open's slot was free, so no command queued
    // before it concerns that slot.
    std::stable_partition(batch.begin(), batch.end(), [](const Command& c) { return c.kind == Command::Open; });
    for (Command& c : batch) Apply(c);
    const std::size_t written = DrainRings();
    ReportDrops();

    if (written == 0 && batch.empty()) {
      if (++idle_passes == kIdlePassesBeforeSync)
        for (Live& l : live_)
          if (l.writer) l.writer->Sync();
    } else {
      idle_passes = 0;
    }

    if (stop.stop_requested()) {
      std::lock_guard lock(command_mutex_);
      if (commands_.empty() && RingsEmpty()) break;
    }
  }
  // Streams still open here were never closed (Terminate closes them all
  // first); the writers' destructors complete their headers.
  for (Live& l : live_) l = Live{};
}

void CWaveFile::Apply(Command& c) {
  switch (c.kind) {
    case Command::Open: {
      Live& l = live_[c.slot];
      if (!l.writer) ++live_count_;
      l.generation = c.generation;
      l.writer = std::move(c.writer);
      l.freq = c.freq;
      l.blocks = 0;
      break;
    }
    case Command::Close:
      DrainRings();
      CloseLive(c.slot, c.generation);
      break;
    case Command::Barrier:
      DrainRings();
      ReportDrops();
      {
        std::lock_guard lock(command_mutex_);
        tickets_done_ = std::max(tickets_done_, c.ticket);
      }
      done_cv_.notify_all();
      break;
  }
}

void CWaveFile::AdoptPendingOpens() {
  std::deque<Command> opens;
  {
    std::lock_guard lock(command_mutex_);
    // An open may be applied ahead of commands queued before it: its slot was
    // free, so no earlier command can concern that slot.
    for (auto it = commands_.begin(); it != commands_.end();) {
      if (it->kind == Command::Open) {
        opens.push_back(std::move(*it));
        it = commands_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Command& c : opens) Apply(c);
}

bool CWaveFile::RingsEmpty() const {
  return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& lane) { return lane->ring.Empty(); });
}

std::size_t CWaveFile::DrainRings() {
  std::size_t written = 0;
  for (auto& lane : lanes_) {
    // Up to what is queued now: a busy producer cannot keep the writer here.
    for (std::size_t n = lane->ring.Size(); n > 0; --n) {
      const Entry& e = *lane->ring.Front();
      Live* l = &live_[e.slot];
      if (l->generation != e.generation) {
        AdoptPendingOpens();
        l = &live_[e.slot];
      }
      if (l->generation == e.generation && l->writer) {
        const std::span<const std::int16_t> samples(e.samples.data(), e.count);
        if (l->writer->Append(samples)) {
          ++l->blocks;
          ++written;
          if (log_.Enabled(kLevelBlock))
            log_.Writef(kLevelBlock, kFill, "Filling %s file with %llu bytes", l->freq.CStr(),
                        static_cast<unsigned long long>(samples.size_bytes()));
        }
      } else if (e.generation != stale_generation_reported_) {
        // Queued as its stream was being closed.
        stale_generation_reported_ = e.generation;
        log_.Write(kFill, "Cannot filling", kLevelDetail);
      }
      lane->ring.Pop();
    }
  }
  return written;
}

void CWaveFile::CloseLive(std::size_t slot, std::uint64_t generation) {
  Live& l = live_[slot];
  if (l.generation == generation && l.writer) {
    l.writer->Close();
    log_.Writef(kLevelLife, kClose, "WaveFile for %s is now closed with %u data (%llu frames).", l.freq.CStr(),
                static_cast<unsigned>(l.writer->DataBytes()), static_cast<unsigned long long>(l.blocks));
    l = Live{};
    --live_count_;
  }
  std::lock_guard lock(table_mutex_);
  Slot& s = slots_[slot];
  if (s.use == SlotUse::Closing && s.generation == generation) {
    s.use = SlotUse::Free;
    s.path.clear();
  }
}

void CWaveFile::ReportDrops() {
  const std::uint64_t total = DroppedBlocks();
  if (total == drops_reported_) return;
  log_.Writef(1, kWriter, "! Recording fell behind: %llu voice blocks dropped (%llu in all)",
              static_cast<unsigned long long>(total - drops_reported_), static_cast<unsigned long long>(total));
  drops_reported_ = total;
}

}  // namespace cv::audio
