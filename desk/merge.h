// Merging of recordings: the plugin records every transmission as a short
// mono WAV file named "<freq>-YYYYMMDDhhmmssmmm.wav"; at the end of an
// exercise all files of one frequency and day are laid end to end on a time
// line, with silence for the gaps, into one stereo WAV file, which is then
// compressed to MP3 with a label naming the frequency.
//
// A gap of MAX_TIME or more starts a new merged file (the recordings after
// it are never dropped). Overlapping transmissions go to a second pass that
// is mixed in when "2NDPASS" is on, and are left out (and kept on disk)
// when it is off. Every output is written under a temporary name and
// renamed when complete; a cancelled or failed merge leaves no part file.
//
// No window, no clock: the caller hands in the folders and a progress
// callback, which may cancel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace cv::desk {

struct Recording {
  std::string file_name;
  std::filesystem::path path;
  std::string freq;           // "DDD.DDD"
  std::uint32_t day = 0;      // YYYYMMDD
  std::uint32_t start_ms = 0; // of the day
  std::uint32_t duration_ms = 0;
  std::uint64_t data_offset = 0;  // first sample byte
  std::uint64_t samples = 0;      // mono 16-bit samples the file really holds
  bool done = false;
  bool second_pass = false;
  std::uint32_t End() const { return start_ms + duration_ms; }
};

// The parts of a recording's name; nothing for a foreign name.
struct RecordingName {
  std::string freq;
  std::uint32_t day = 0;
  std::uint32_t start_ms = 0;
};
std::optional<RecordingName> ParseRecordingName(std::string_view file_name);

// Reads a recording's header: PCM, 16-bit, mono, 48000 Hz. A data length
// beyond the file's end (a file cut short, or a header that lies) is cut to
// what the file holds; a length of 0 with samples after it (a recording
// whose header was never completed) takes them. Nothing, with `why`, for
// anything else.
std::optional<Recording> ReadRecordingHeader(const std::filesystem::path& path, std::string* why);

// "INTERCOM", "CONF_1".."CONF_4", "P2P", or the frequency itself.
std::string MergeLabel(std::string_view freq);

struct MergeOptions {
  std::filesystem::path record_dir;
  std::filesystem::path merge_dir;  // the WAV files
  std::filesystem::path mp3_dir;    // the MP3 files, in a subfolder per day
  std::uint32_t max_time_ms = 45u * 60u * 1000u;
  bool second_pass = false;
  bool compress = true;
  std::string lame_library = "libmp3lame.so.0";
};

struct MergedFile {
  std::string freq;
  std::uint32_t day = 0;
  std::uint32_t start_ms = 0, end_ms = 0;
  std::filesystem::path wav, mp3;  // mp3 empty when not compressed
  std::vector<std::filesystem::path> sources;
};

struct MergeReport {
  std::vector<MergedFile> files;
  std::vector<std::string> skipped;  // recordings left out, with the reason
  std::vector<std::string> errors;   // what the user must hear about
  bool cancelled = false;
  bool compression_failed = false;
  bool Ok() const { return errors.empty() && !cancelled; }
};

// Called between steps and every few seconds of audio: the step's text
// ("Compressing 251.000MHz to MP3....") and the done fraction of the whole
// work, 0..1. Returning false cancels.
using MergeProgress = std::function<bool(const std::string& step, double fraction)>;

class CConcataneWaveFile {
 public:
  CConcataneWaveFile(CLog& log, MergeOptions options);

  // Scans the record folder: every recording of ours, in name order;
  // foreign names and "000.000" are passed over, unreadable files are
  // listed in the report's skipped entries.
  void GetListOfWAVEFiles();
  const std::vector<Recording>& Files() const { return files_; }
  std::vector<std::string> Frequencies(std::uint32_t day) const;
  std::vector<std::uint32_t> Days() const;
  int CountOn(std::uint32_t day) const;

  // Merges every frequency of `day` and compresses each merged file.
  MergeReport Concatenate(std::uint32_t day, const MergeProgress& progress = {});

  // Deletes the recordings that went into a merged file of `report`, and
  // nothing else; returns how many went.
  int PurgeDirectory(const MergeReport& report);

 private:
  struct Segment;
  bool ConcatenateFrequency(const std::string& freq, std::uint32_t day, MergeReport& report,
                            const MergeProgress& progress);
  bool CreateWaveFile(Segment& seg, bool second, const std::filesystem::path& out, MergeReport& report,
                      const MergeProgress& progress);
  bool MergePasses(const std::filesystem::path& one, const std::filesystem::path& two,
                   const std::filesystem::path& out, MergeReport& report);
  bool Tick(const MergeProgress& progress, const std::string& step, std::uint64_t add_ms);

  CLog& log_;
  MergeOptions options_;
  std::vector<Recording> files_;
  std::vector<std::string> scan_skipped_;
  std::uint64_t work_total_ms_ = 1, work_done_ms_ = 0;
  bool cancelled_ = false;
};

// Compresses a 16-bit PCM WAV file to MP3 with LAME's own library, loaded
// at run time: 64 kbit/s, joint stereo, quality 5, the label as the title
// tag, a VBR/Info header. Writes under a temporary name. False with `error`
// ("Error loading ..." when the library is missing).
struct Mp3Settings {
  int kbps = 64;
  int quality = 5;
};
bool ConvertWAVEToMP3(const std::filesystem::path& wav, const std::filesystem::path& mp3, const std::string& title,
                      const std::string& library, CLog& log, std::string* error,
                      const std::function<bool(double)>& progress = {});

}  // namespace cv::desk
