/*
 * Defines cvdesk's command-line options and runs one day's merge without a window. MergeOptionsFor
 * combines the ini file's desk settings with the command line, and the command line wins where
 * both give a folder. RunMerge checks the day, builds a CConcataneWaveFile from those options,
 * lists and counts the recordings, then concatenates them and prints each step and file. It purges
 * the sources only after a merge without fault.
 */
#include "desk/desk_app.h"

#include <cstdio>
#include <ostream>

#include "common/ini/ini.h"
#include "desk/desk_model.h"

namespace cv::desk {

void DescribeCommandLine(CLI::App& app, DeskOptions& o) {
  // Each option writes straight into a DeskOptions field. Options left out keep the struct's
  // defaults, such as log_level -1.
  app.add_option("--merge", o.merge_day, "merge the recordings of day DAY (YYYYMMDD) and exit, without a window")
      ->type_name("DAY");
  app.add_option("--record", o.record_dir, "the folder of the recordings (default: the user folder's record)")
      ->type_name("DIR");
  app.add_option("--out", o.out_dir, "the folder of the merged WAV and MP3 files (default: PATH_CONCAT_WAV)")
      ->type_name("DIR");
  app.add_flag("--second-pass", o.second_pass, "mix overlapping transmissions in (as 2NDPASS=1)");
  app.add_flag("--no-mp3", o.no_mp3, "keep the merged WAV files only");
  app.add_flag("--purge", o.purge, "after a merge without fault, delete the recordings that went into it");
  app.add_option("--log-level", o.log_level, "the log's level (default: LOGLEVEL of the ini file)")
      ->type_name("0..9")
      ->check(CLI::Range(0, 9));
}

MergeOptions MergeOptionsFor(const DeskOptions& o, const std::filesystem::path& ini_path,
                             const std::filesystem::path& user_dir) {
  const DeskSettings s = ReadDeskSettings(ini_path);
  MergeOptions m;
  // With no --record, recordings are read from <user_dir>/record.
  m.record_dir = o.record_dir.empty() ? user_dir / "record" : std::filesystem::path(o.record_dir);
  if (!o.out_dir.empty()) {
    // --out puts both the WAV and the MP3 files in one folder and leaves the ini file untouched.
    m.merge_dir = m.mp3_dir = o.out_dir;
  } else {
    m.merge_dir = s.merge_folder.empty() ? user_dir / "record" / "merge" : std::filesystem::path(s.merge_folder);
    // Without an MP3 folder in the ini file, the MP3s go beside the merged WAVs.
    m.mp3_dir = s.mp3_folder.empty() ? m.merge_dir : std::filesystem::path(s.mp3_folder);
    // The default merge folder is written back to PATH_CONCAT_WAV, so the ini file names it from
    // then on.
    if (s.merge_folder.empty()) ini::WriteString(ini_path, "ATC_SYSTEM", "PATH_CONCAT_WAV", m.merge_dir.string());
  }
  // Minutes become milliseconds: 30 gives 1800000.
  m.max_time_ms = static_cast<std::uint32_t>(s.max_time_min) * 60000u;
  // The second pass is on if either the ini file or --second-pass asks for it.
  m.second_pass = s.second_pass || o.second_pass;
  m.compress = !o.no_mp3;
  return m;
}

int RunMerge(const DeskOptions& o, const std::filesystem::path& ini_path, const std::filesystem::path& user_dir,
             CLog& log, std::ostream& out, std::ostream& err) {
  // Only the length and the digits are checked. Seven digits, or any non-digit, gives exit code 2.
  if (o.merge_day.size() != 8 || o.merge_day.find_first_not_of("0123456789") != std::string::npos) {
    err << "cvdesk: --merge: the day must be YYYYMMDD, not \"" << o.merge_day << "\"\n";
    return 2;
  }
  // At most eight digits, so stoul always succeeds and the value fits in 32 bits.
  const auto day = static_cast<std::uint32_t>(std::stoul(o.merge_day));
  const MergeOptions m = MergeOptionsFor(o, ini_path, user_dir);
  if (m.second_pass) log.Write("CConcataneWaveFile::Initialize", "Second pass enabled", 1);
  CConcataneWaveFile merge(log, m);
  // The recordings are listed first; CountOn and Concatenate below run on the same merge object
  // afterwards.
  merge.GetListOfWAVEFiles();
  const int count = merge.CountOn(day);
  out << "Consolidate all recorded files (" << count << ") on " << o.merge_day << " from " << m.record_dir.string()
      << "\n";
  // A day with no recordings ends with code 1 before anything is written.
  if (count == 0) {
    err << "cvdesk: no recording of " << o.merge_day << " in " << m.record_dir.string() << "\n";
    return 1;
  }
  std::string last;
  // Each new non-empty step is printed and flushed once; repeats of the last step are skipped. The
  // callback returns true every time and ignores the progress value.
  const MergeReport report = merge.Concatenate(day, [&](const std::string& step, double) {
    if (!step.empty() && step != last) out << step << "\n" << std::flush;
    if (!step.empty()) last = step;
    return true;
  });
  for (const MergedFile& f : report.files) {
    out << "merged " << f.sources.size() << " recordings into " << f.wav.string() << "\n";
    if (!f.mp3.empty()) out << "compressed " << f.mp3.string() << "\n";
  }
  for (const std::string& s : report.skipped) out << "left out: " << s << "\n";
  for (const std::string& e : report.errors) err << "cvdesk: " << e << "\n";
  if (report.compression_failed) err << "cvdesk: Problem during compression\n";
  // Any error or failed compression returns 1, so no purge happens.
  if (!report.Ok()) return 1;
  out << "Consolidate is terminated successfully\n";
  // PurgeDirectory gets the report of this merge and returns the count printed.
  if (o.purge) out << "purged " << merge.PurgeDirectory(report) << " recordings\n";
  return 0;
}

}  // namespace cv::desk
