/*
 * Scans a recording directory for WAV files named by frequency and start time, checks their
 * headers, and for one chosen day lays each frequency's recordings on time lines written as 48 kHz
 * stereo WAV files, silence filling the gaps, then optionally compresses each to MP3.
 * GetListOfWAVEFiles must run first: it fills files_ and scan_skipped_, which Frequencies, Days,
 * CountOn and Concatenate read. Concatenate calls ConcatenateFrequency per frequency, which plans
 * Segments, writes them with CreateWaveFile and, for overlapping recordings, a second pass mixed
 * in by MergePasses. Progress is counted in milliseconds of time line through Tick, which latches
 * cancelled_; PurgeDirectory deletes the sources a MergeReport lists.
 */
#include "desk/merge.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "common/audio/wav_io.h"

namespace cv::desk {
namespace {

// Tag under which most log lines of the merge are written.
constexpr const char* kSource = "CConcataneWaveFile";
constexpr std::uint64_t kRate = 48000;
// Every copy buffer is sized from this, so one block is one second at kRate.
constexpr std::size_t kBlock = 48000;  // samples per copy step: one second

// Assembles a 32-bit little-endian value whatever the machine's byte order; bytes {16, 0, 0, 0}
// give 16.
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// True only for a non-empty run of ASCII digits.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// No overflow check: callers pass at most eight digits, which fit in 32 bits.
std::uint32_t Num(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  return v;
}

// Formats milliseconds since midnight as HHMMSS: 37 230 500 ms gives hours 10, minutes 20, seconds
// 30, so "102030". Hours are not wrapped at 24.
std::string Hms(std::uint32_t ms) {
  char b[16];
  std::snprintf(b, sizeof b, "%02u%02u%02u", ms / 3600000u, ms / 60000u % 60u, ms / 1000u % 60u);
  return b;
}

// Closing when the unique_ptr is destroyed means each early return below closes its file.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Errors, a missing file included, are swallowed.
void RemoveQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

// The 29-character layout is a seven-character frequency with a dot at index 3, a dash, seventeen
// digits YYYYMMDDhhmmssmmm and ".wav". Tracing the example above gives freq "251.000", day
// 20240102 and start 10 h = 36 000 000 ms.
std::optional<RecordingName> ParseRecordingName(std::string_view n) {
  // "251.000-20240102100000000.wav"
  if (n.size() != 29 || n.substr(25) != ".wav" || n[3] != '.' || n[7] != '-') return std::nullopt;
  if (!Digits(n.substr(0, 3)) || !Digits(n.substr(4, 3)) || !Digits(n.substr(8, 17))) return std::nullopt;
  const std::uint32_t month = Num(n.substr(12, 2)), mday = Num(n.substr(14, 2));
  const std::uint32_t hh = Num(n.substr(16, 2)), mm = Num(n.substr(18, 2)), ss = Num(n.substr(20, 2));
  // Only month, day of month and the clock are range-checked; the year is not, and day 31 passes
  // in every month.
  if (month < 1 || month > 12 || mday < 1 || mday > 31 || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  RecordingName r;
  r.freq = std::string(n.substr(0, 7));
  // The eight digits YYYYMMDD become one number, so numeric order is date order.
  r.day = Num(n.substr(8, 8));
  // The millisecond field is three digits, 0 to 999.
  r.start_ms = hh * 3600000u + mm * 60000u + ss * 1000u + Num(n.substr(22, 3));
  return r;
}

// Accepts only PCM, mono, 48 kHz, 16-bit; on rejection returns nullopt and puts the reason in *why
// when why is non-null.
std::optional<Recording> ReadRecordingHeader(const std::filesystem::path& path, std::string* why) {
  const auto fail = [&](std::string text) -> std::optional<Recording> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  std::error_code ec;
  // The size is taken first so every chunk length can be bounded by the real file.
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail("cannot be opened");
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail("cannot be opened");
  std::array<unsigned char, 12> riff{};
  // The 12-byte RIFF header is "RIFF", a length that is not checked, then "WAVE".
  if (std::fread(riff.data(), 1, riff.size(), f.get()) != riff.size() || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return fail("is no WAV file");
  bool have_fmt = false;
  std::uint64_t pos = 12;
  // Chunks until "data"; at most a few, each bounded by the file.
  for (int guard = 0; guard < 64 && pos + 8 <= size; ++guard) {
    std::array<unsigned char, 8> head{};
    if (std::fseek(f.get(), static_cast<long>(pos), SEEK_SET) != 0 ||
        std::fread(head.data(), 1, 8, f.get()) != 8)
      break;
    const std::uint64_t len = Le32(head.data() + 4);
    if (std::memcmp(head.data(), "fmt ", 4) == 0) {
      std::array<unsigned char, 16> fmt{};
      // Only the first 16 bytes of fmt are read; a longer fmt chunk still works because the walk
      // seeks by len.
      if (len < 16 || std::fread(fmt.data(), 1, 16, f.get()) != 16) return fail("has a bad format chunk");
      // Fields checked: format tag 1 (PCM) at 0, one channel at 2, the rate at 4, 16 bits per
      // sample at 14.
      if (Le16(fmt.data()) != 1 || Le16(fmt.data() + 2) != 1 || Le32(fmt.data() + 4) != kRate ||
          Le16(fmt.data() + 14) != 16)
        return fail("is not 16-bit mono 48 kHz PCM");
      have_fmt = true;
    } else if (std::memcmp(head.data(), "data", 4) == 0) {
      // A data chunk before any fmt chunk fails rather than being skipped.
      if (!have_fmt) return fail("has no format before its data");
      Recording r;
      r.path = path;
      r.file_name = path.filename().string();
      r.data_offset = pos + 8;
      const std::uint64_t holds = size - r.data_offset;
      // A header that promises more than the file holds is cut to the file;
      // one never completed (0) takes what follows.
      const std::uint64_t bytes = (len == 0 || len > holds) ? holds : len;
      // A 96 000-byte body gives 48 000 samples and 1000 ms; an odd trailing byte is dropped by
      // the halving, and the duration rounds down to whole milliseconds.
      r.samples = bytes / 2;
      r.duration_ms = static_cast<std::uint32_t>(r.samples * 1000 / kRate);
      return r;
    }
    // Chunk bodies are padded to an even length: a chunk of length 25 at position 36 moves pos to
    // 36 + 8 + 25 + 1 = 70.
    pos += 8 + len + (len & 1);
  }
  return fail("has no data");
}

// Names the MP3 file and is passed to the converter: set frequencies get a word, others stay as
// they are. For 926.000 to 929.000, freq[2] runs '6' to '9' and minus 5 gives '1' to '4', so
// "927.000" becomes CONF_2.
std::string MergeLabel(std::string_view freq) {
  if (freq == "925.000") return "INTERCOM";
  if (freq == "926.000" || freq == "927.000" || freq == "928.000" || freq == "929.000")
    return "CONF_" + std::string(1, static_cast<char>(freq[2] - 5));
  if (freq == "950.000") return "P2P";
  return std::string(freq);
}

// ---- the scan ------------------------------------------------------------------

CConcataneWaveFile::CConcataneWaveFile(CLog& log, MergeOptions options) : log_(log), options_(std::move(options)) {}

// Rebuilds files_ and scan_skipped_ from scratch; a directory error ends the listing quietly,
// keeping what was found so far.
void CConcataneWaveFile::GetListOfWAVEFiles() {
  files_.clear();
  scan_skipped_.clear();
  std::vector<std::filesystem::path> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(options_.record_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path());
  }
  // Sorting by path makes the scan order, and so the tie order of the later stable sort,
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    const auto name = ParseRecordingName(p.filename().string());
    if (!name) continue;  // not a recording of ours
    // Frequency 000.000 files are dropped without a skip entry.
    if (name->freq == "000.000") continue;
    std::string why;
    auto r = ReadRecordingHeader(p, &why);
    if (!r) {
      // Bad headers are kept as "name reason" lines, which Concatenate copies into every report.
      scan_skipped_.push_back(p.filename().string() + " " + why);
      log_.Writef(1, kSource, "! Skipping %s: %s", p.filename().string().c_str(), why.c_str());
      continue;
    }
    // Frequency, day and start come from the file name, not from its contents.
    r->freq = name->freq;
    r->day = name->day;
    r->start_ms = name->start_ms;
    log_.Writef(5, "CConcataneWaveFile::ShowList", "%s : [%u] %u : %u ms {next :%u} Done : %d, 2ndPass : %d",
                r->file_name.c_str(), r->day, r->start_ms, r->duration_ms, r->End(), 0, 0);
    files_.push_back(std::move(*r));
  }
}

std::vector<std::string> CConcataneWaveFile::Frequencies(std::uint32_t day) const {
  // Going through std::set makes the result sorted and free of duplicates; Days does the same.
  std::set<std::string> s;
  for (const auto& f : files_)
    if (f.day == day) s.insert(f.freq);
  return {s.begin(), s.end()};
}

std::vector<std::uint32_t> CConcataneWaveFile::Days() const {
  std::set<std::uint32_t> s;
  for (const auto& f : files_) s.insert(f.day);
  return {s.begin(), s.end()};
}

int CConcataneWaveFile::CountOn(std::uint32_t day) const {
  return static_cast<int>(std::count_if(files_.begin(), files_.end(), [&](const Recording& f) { return f.day == day; }));
}

// ---- the passes ------------------------------------------------------------------

// One merged file: the recordings laid on its time line by the first pass,
// those that overlapped for the second.
struct CConcataneWaveFile::Segment {
  std::string freq;
  std::uint32_t day = 0;
  std::uint32_t start_ms = 0;
  // Pointers into files_, so files_ must not be rebuilt while a merge runs.
  std::vector<Recording*> first, second;
  // The first segment of a frequency gets e.g. "124.000-20240102"; later ones add "T" and their
  // start as HHMMSS.
  std::string base;  // output name without ".wav"
};

// Adds add_ms to the work done and reports the fraction done, capped at 1.0. A null progress never
// cancels; once set, cancelled_ stays set until Concatenate clears it.
bool CConcataneWaveFile::Tick(const MergeProgress& progress, const std::string& step, std::uint64_t add_ms) {
  work_done_ms_ += add_ms;
  if (progress && !progress(step, std::min(1.0, static_cast<double>(work_done_ms_) / static_cast<double>(work_total_ms_))))
    cancelled_ = true;
  return !cancelled_;
}

// Writes one pass of a segment to out plus ".part" and renames it to out only when complete; on
// any failure the part file is removed. Each recording lands at its offset from seg.start_ms,
// silence filling the gap before it, and each mono sample goes to both stereo channels.
bool CConcataneWaveFile::CreateWaveFile(Segment& seg, bool second, const std::filesystem::path& out,
                                        MergeReport& report, const MergeProgress& progress) {
  const std::filesystem::path part = out.string() + ".part";
  audio::WavStreamWriter writer;
  std::string error;
  if (!writer.Open(part, static_cast<int>(kRate), 2, &error)) {
    log_.Writef(0, kSource, "! Can not create file : %s", out.string().c_str());
    report.errors.push_back("Can not create file : " + out.string() + " (" + error + ")");
    return false;
  }
  std::vector<std::int16_t> mono(kBlock), stereo(2 * kBlock, 0);
  std::uint64_t written = 0;  // stereo frames
  const auto silence = [&](std::uint64_t frames) {
    std::fill(stereo.begin(), stereo.end(), 0);
    while (frames > 0 && !writer.Failed()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kBlock));
      writer.Append(std::span(stereo.data(), 2 * n));
      frames -= n;
      written += n;
      // Progress is time line in ms; with compression on, copying counts half and the MP3 step the
      // other half, so a full block of 48 000 frames ticks 1000 ms, or 500.
      if (!Tick(progress, "", n * 1000 / kRate / (options_.compress ? 2 : 1))) return false;
    }
    return !writer.Failed();
  };
  const auto copy = [&](Recording& r) {
    log_.Writef(4, kSource, "Adding file %s (%u ms) from %u ms", r.file_name.c_str(), r.duration_ms,
                static_cast<std::uint32_t>(written * 1000 / kRate));
    File in(std::fopen(r.path.c_str(), "rb"));
    // A file that cannot be opened or positioned reads as empty, so its whole length becomes
    // silence.
    if (in && std::fseek(in.get(), static_cast<long>(r.data_offset), SEEK_SET) != 0) in.reset();
    std::uint64_t left = r.samples;
    while (left > 0 && !writer.Failed()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
      // fread counts two-byte items, so got is in samples.
      std::size_t got = in ? std::fread(mono.data(), 2, want, in.get()) : 0;
      // A file that shrank under us keeps its place on the time line as silence.
      std::fill(mono.begin() + static_cast<std::ptrdiff_t>(got), mono.begin() + static_cast<std::ptrdiff_t>(want), 0);
      for (std::size_t i = 0; i < want; ++i) {
        // Samples are little-endian on disk, as on this machine.
        stereo[2 * i] = stereo[2 * i + 1] = mono[i];
      }
      writer.Append(std::span(stereo.data(), 2 * want));
      left -= want;
      written += want;
      if (!Tick(progress, "", want * 1000 / kRate / (options_.compress ? 2 : 1))) return false;
    }
    return !writer.Failed();
  };

  const std::vector<Recording*>& list = second ? seg.second : seg.first;
  bool ok = true;
  for (Recording* r : list) {
    // Offset in frames from the segment start: a recording 1 500 ms after seg.start_ms lands at
    // frame 72 000. Lists are sorted by start, so the subtraction does not wrap.
    const std::uint64_t at = static_cast<std::uint64_t>(r->start_ms - seg.start_ms) * kRate / 1000;
    if (at < written) {
      // Only the second pass gets here: an overlap within the overlaps.
      log_.Writef(1, kSource, "Skipping file %s covers previous at %u ms", r->file_name.c_str(), r->start_ms);
      report.skipped.push_back(r->file_name + " overlaps another transmission of the second pass");
      continue;
    }
    // Filling up to `at` keeps each recording at its true time.
    if (at > written) {
      log_.Writef(4, kSource, "Adding blank of %u ms", static_cast<std::uint32_t>((at - written) * 1000 / kRate));
      if (!(ok = silence(at - written))) break;
    }
    if (!(ok = copy(*r))) break;
  }
  // Close runs first, so the file is closed even when the copy stopped early.
  if (!writer.Close() || !ok || writer.Failed()) {
    RemoveQuietly(part);
    // A cancelled run adds no error; its part file is only removed.
    if (!cancelled_) {
      log_.Writef(0, kSource, "! Can not write file : %s (%s)", out.string().c_str(), writer.Error().c_str());
      report.errors.push_back("Can not write file : " + out.string() + " (" + writer.Error() + ")");
    }
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, out, ec);
  if (ec) {
    RemoveQuietly(part);
    report.errors.push_back("Can not create file : " + out.string() + " (" + ec.message() + ")");
    return false;
  }
  return true;
}

// Mixes the two pass files sample by sample into out, through a part file and a rename. Both
// inputs are read from audio::kWavHeaderBytes on, and the shorter one counts as zeros once it
// ends.
bool CConcataneWaveFile::MergePasses(const std::filesystem::path& one, const std::filesystem::path& two,
                                     const std::filesystem::path& out, MergeReport& report) {
  log_.Writef(3, kSource, "Starting merge pass #1 + pass #2 to %s", out.string().c_str());
  File a(std::fopen(one.c_str(), "rb")), b(std::fopen(two.c_str(), "rb"));
  const std::filesystem::path part = out.string() + ".part";
  audio::WavStreamWriter writer;
  std::string error;
  if (!a || !b || std::fseek(a.get(), audio::kWavHeaderBytes, SEEK_SET) != 0 ||
      std::fseek(b.get(), audio::kWavHeaderBytes, SEEK_SET) != 0 ||
      !writer.Open(part, static_cast<int>(kRate), 2, &error)) {
    log_.Writef(0, kSource, "! Can not create file : %s", out.string().c_str());
    report.errors.push_back("Can not create file : " + out.string() + " " + error);
    return false;
  }
  std::vector<std::int16_t> x(2 * kBlock), y(2 * kBlock), z(2 * kBlock);
  while (true) {
    const std::size_t na = std::fread(x.data(), 2, x.size(), a.get());
    const std::size_t nb = std::fread(y.data(), 2, y.size(), b.get());
    // Rounded down to an even count so only whole stereo frames are written: reads of 96 000 and
    // 37 samples give 96 000.
    const std::size_t n = std::max(na, nb) & ~std::size_t{1};
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      const int s = (i < na ? x[i] : 0) + (i < nb ? y[i] : 0);
      // The sum is clamped so two loud signals cannot wrap around in 16 bits.
      z[i] = static_cast<std::int16_t>(std::clamp(s, -32766, 32766));
    }
    // A failed Append ends the loop; Close and Failed below turn it into an error.
    if (!writer.Append(std::span(z.data(), n))) break;
  }
  const bool ok = writer.Close() && !writer.Failed();
  std::error_code ec;
  if (ok) std::filesystem::rename(part, out, ec);
  if (!ok || ec) {
    RemoveQuietly(part);
    report.errors.push_back("Can not write file : " + out.string());
    return false;
  }
  log_.Write(kSource, "End of merge", 3);
  return true;
}

// Returns false on failure or cancel, and the remaining segments of this frequency are then not
// written.
bool CConcataneWaveFile::ConcatenateFrequency(const std::string& freq, std::uint32_t day, MergeReport& report,
                                              const MergeProgress& progress) {
  std::vector<Recording*> list;
  for (auto& f : files_)
    if (f.day == day && f.freq == freq) list.push_back(&f);
  // A stable sort keeps the scan's file-name order for recordings that start at the same
  // millisecond.
  std::stable_sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->start_ms < y->start_ms; });
  log_.Writef(1, kSource, "Start of concatenating WAVE files for %s on day %u : %s", freq.c_str(), day,
              options_.merge_dir.string().c_str());

  // Plan the merged files: a gap of MAX_TIME or more starts the next one.
  std::vector<Segment> segments;
  // End of the latest recording on the current first-pass time line.
  std::uint32_t t = 0;
  for (Recording* r : list) {
    // A gap of max_time_ms or more opens a segment: with 60 000, t at 100 000 and a start at 160
    // 000 opens one, while 159 999 joins the current. Testing start_ms >= t first keeps the
    // subtraction from wrapping.
    if (segments.empty() || (r->start_ms >= t && r->start_ms - t >= options_.max_time_ms)) {
      if (!segments.empty()) {
        log_.Writef(1, kSource, "! Next file %s is out of time %u ms{%u-%u} (max %u): it starts a new file",
                    r->file_name.c_str(), r->start_ms - t, t, r->start_ms, options_.max_time_ms);
      }
      Segment s;
      s.freq = freq;
      s.day = day;
      s.start_ms = r->start_ms;
      s.base = freq + "-" + std::to_string(day) + (segments.empty() ? "" : "T" + Hms(r->start_ms));
      segments.push_back(std::move(s));
      segments.back().first.push_back(r);
      t = r->End();
    } else if (r->start_ms >= t) {
      segments.back().first.push_back(r);
      t = r->End();
    } else {
      log_.Writef(1, kSource, "Skipping file %s covers previous at %u ms", r->file_name.c_str(), r->start_ms);
      r->second_pass = true;
      segments.back().second.push_back(r);
    }
  }

  std::error_code ec;
  // A failure here shows up as a create error from CreateWaveFile.
  std::filesystem::create_directories(options_.merge_dir, ec);
  for (Segment& seg : segments) {
    const std::filesystem::path final_wav = options_.merge_dir / (seg.base + ".wav");
    // Two passes only when enabled and the segment has overlaps; otherwise pass 1 writes straight
    // to the final name.
    const bool two = options_.second_pass && !seg.second.empty();
    const std::filesystem::path pass1 = two ? options_.merge_dir / (seg.base + "_1.wav") : final_wav;
    if (!CreateWaveFile(seg, false, pass1, report, progress)) return false;
    if (options_.second_pass) {
      log_.Writef(1, kSource, "Second pass of concatenating WAVE files for %s on day  %u : %s", freq.c_str(), day,
                  options_.merge_dir.string().c_str());
    } else {
      log_.Write(kSource, "Second pass disabled", 3);
    }
    std::vector<std::filesystem::path> sources;
    // sources lists the recordings that reached the output; only these are marked done below and
    // deleted by PurgeDirectory.
    for (Recording* r : seg.first) sources.push_back(r->path);
    if (two) {
      log_.Writef(3, kSource, "Second pass, offset : %u ms", seg.second.front()->start_ms - seg.start_ms);
      const std::filesystem::path pass2 = options_.merge_dir / (seg.base + "_2.wav");
      // Counting from here limits the match below to this segment's second-pass skips.
      const std::size_t skipped_before = report.skipped.size();
      const bool ok = CreateWaveFile(seg, true, pass2, report, progress) &&
                      MergePasses(pass1, pass2, final_wav, report);
      // The pass files are removed whether or not the mix worked.
      RemoveQuietly(pass1);
      RemoveQuietly(pass2);
      if (!ok) return false;
      for (Recording* r : seg.second) {
        // A second-pass recording that CreateWaveFile left out has a skip entry starting with its
        // file name; it stays out of sources, so it is not purged.
        const bool left_out = std::any_of(report.skipped.begin() + static_cast<std::ptrdiff_t>(skipped_before),
                                          report.skipped.end(),
                                          [&](const std::string& s) { return s.rfind(r->file_name, 0) == 0; });
        if (!left_out) sources.push_back(r->path);
      }
    } else {
      // With one pass, overlapping recordings are reported as skipped and kept out of sources.
      for (Recording* r : seg.second) report.skipped.push_back(r->file_name + " overlaps another transmission");
    }
    for (Recording* r : list)
      if (std::find(sources.begin(), sources.end(), r->path) != sources.end()) r->done = true;
    MergedFile m;
    m.freq = freq;
    m.day = day;
    m.start_ms = seg.start_ms;
    // end_ms starts at start_ms and grows to the latest end among the recordings laid on this
    // segment.
    m.end_ms = seg.start_ms;
    for (Recording* r : seg.first) m.end_ms = std::max(m.end_ms, r->End());
    if (two)
      for (Recording* r : seg.second) m.end_ms = std::max(m.end_ms, r->End());
    m.wav = final_wav;
    m.sources = std::move(sources);
    report.files.push_back(std::move(m));
  }
  return true;
}

// Works on files_ from the last scan. A cancel takes effect at the next Tick, and files already
// made stay in the report.
MergeReport CConcataneWaveFile::Concatenate(std::uint32_t day, const MergeProgress& progress) {
  MergeReport report;
  report.skipped = scan_skipped_;
  cancelled_ = false;
  log_.Writef(1, kSource, "Starting concatenating on day %u", day);
  work_done_ms_ = 0;
  // The work is the time lines of the day (silences included): copied, then compressed.
  {
    // Per frequency: earliest start and latest end, gaps included.
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> span;
    for (const auto& f : files_) {
      if (f.day != day) continue;
      auto [it, fresh] = span.try_emplace(f.freq, f.start_ms, f.End());
      if (!fresh) it->second = {std::min(it->second.first, f.start_ms), std::max(it->second.second, f.End())};
    }
    // Starting at 1 keeps Tick from dividing by zero: two frequencies spanning 10 000 and 5 000 ms
    // give 15 001.
    std::uint64_t total = 1;
    for (const auto& [k, v] : span) total += v.second - v.first;
    work_total_ms_ = total;
  }
  for (const std::string& freq : Frequencies(day)) {
    const std::size_t before = report.files.size();
    const bool ok = ConcatenateFrequency(freq, day, report, progress);
    // A cancel stops the whole day; a plain failure only moves on to the next frequency.
    if (cancelled_) break;
    if (!ok) continue;
    if (!options_.compress) continue;
    for (std::size_t i = before; i < report.files.size(); ++i) {
      MergedFile& m = report.files[i];
      const std::string step = "Compressing " + freq + "MHz to MP3....";
      if (!Tick(progress, step, 0)) break;
      char name[64];
      // Day 20240102 and start 36 000 000 ms give "20240102T100000_", so the file becomes
      // 20240102T100000_INTERCOM.mp3 in mp3_dir/20240102 for 925.000.
      std::snprintf(name, sizeof name, "%08uT%s_", day, Hms(m.start_ms).c_str());
      const std::filesystem::path mp3 =
          options_.mp3_dir / std::to_string(day) / (std::string(name) + MergeLabel(freq) + ".mp3");
      std::error_code ec;
      std::filesystem::create_directories(mp3.parent_path(), ec);
      std::string error;
      // The converter's fraction f maps onto half the segment's length, and only the rise since
      // the last call is ticked: with length 10 000, f = 0.5 gives 2 500, and a repeated or lower
      // fraction adds nothing.
      const std::uint64_t length = m.end_ms - m.start_ms;
      std::uint64_t reported = 0;
      const bool ok_mp3 = ConvertWAVEToMP3(m.wav, mp3, MergeLabel(freq), options_.lame_library, log_, &error,
                                           [&](double f) {
                                             const auto now = static_cast<std::uint64_t>(f * static_cast<double>(length) / 2);
                                             const bool go = Tick(progress, step, now - std::min(now, reported));
                                             reported = std::max(reported, now);
                                             return go;
                                           });
      if (ok_mp3) {
        m.mp3 = mp3;
      } else if (!cancelled_) {
        // A failed compression keeps the WAV, marks the report and moves on to the next file.
        report.compression_failed = true;
        report.errors.push_back(error);
      }
      if (cancelled_) break;
    }
    if (cancelled_) break;
  }
  report.cancelled = cancelled_;
  return report;
}

// Deletes every source of every merged file in the report and returns how many were removed; files
// that are missing or cannot be removed are passed over silently.
int CConcataneWaveFile::PurgeDirectory(const MergeReport& report) {
  int removed = 0;
  for (const MergedFile& m : report.files) {
    for (const auto& p : m.sources) {
      std::error_code ec;
      if (std::filesystem::remove(p, ec)) {
        ++removed;
        log_.Writef(4, "CConcataneWaveFile::PurgeDirectory", "Deleted %s", p.string().c_str());
      }
    }
  }
  return removed;
}

}  // namespace cv::desk
