// cvdesk's command line and its headless merge ("cvdesk --merge DAY"), for
// servers without a screen. The window front calls into the same core.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "desk/merge.h"

namespace cv::desk {

struct DeskOptions {
  std::string merge_day;  // YYYYMMDD; empty: the window
  std::string record_dir;  // default: <user dir>/record
  std::string out_dir;     // default: PATH_CONCAT_WAV, and the MP3s beside
  bool second_pass = false;
  bool no_mp3 = false;
  bool purge = false;
  int log_level = -1;  // -1: LOGLEVEL of the ini file
};

void DescribeCommandLine(CLI::App& app, DeskOptions& options);

// The merge options from the ini file's keys and the command line.
MergeOptions MergeOptionsFor(const DeskOptions& options, const std::filesystem::path& ini_path,
                             const std::filesystem::path& user_dir);

// Runs the merge of one day, printing what it does to `out` and problems
// to `err`: 0 when every merged file was written (and compressed), 1 when
// something failed, 2 for a bad day.
int RunMerge(const DeskOptions& options, const std::filesystem::path& ini_path, const std::filesystem::path& user_dir,
             CLog& log, std::ostream& out, std::ostream& err);

}  // namespace cv::desk
