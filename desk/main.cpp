// cvdesk: the ATC radio desk. "--merge DAY" merges a day of recordings
// without a window; otherwise the desk's window opens.
#include <iostream>

#include "common/cli/cli.h"
#include "common/ini/ini.h"
#include "common/log/log.h"
#include "common/platform/platform.h"
#include "desk/desk_app.h"

namespace cv::desk {
// The window's entry point is defined elsewhere in this program; main only hands over argc, argv
// and the parsed options.
int RunWindow(int argc, char** argv, const DeskOptions& options);
}

int main(int argc, char** argv) {
  CLI::App app;
  cv::cli::Describe(app, "cvdesk", "The ATC radio desk: radios, peer-to-peer lines and the merging of recordings");
  cv::desk::DeskOptions options;
  cv::desk::DescribeCommandLine(app, options);
  int code = 0;
  // When Parse reports false, main stops here and returns the exit code Parse left in `code`.
  if (!cv::cli::Parse(app, argc, argv, code)) return code;
  // With no merge day the window takes the whole run; the log set-up below serves only the
  // windowless merge.
  if (options.merge_day.empty()) return cv::desk::RunWindow(argc, argv, options);

  const auto user = cv::platform::UserDir();
  const auto ini = user / "Cirrovox.ini";
  cv::CLog log;
  // A command-line level of zero or more wins; a negative one means unset, so LOGLEVEL under LOG
  // in the user's Cirrovox.ini is read, defaulting to 0.
  const int level = options.log_level >= 0 ? options.log_level : cv::ini::ReadInt(ini, "LOG", "LOGLEVEL", 0);
  std::error_code ec;
  // A failure to create the Log directory is left in ec and not reported.
  std::filesystem::create_directories(user / "Log", ec);
  log.Initialize(user / "Log" / "cvdesk.log", level, cv::logopt::kDirect);
  // RunMerge's result becomes the exit code, after the log is terminated.
  const int result = cv::desk::RunMerge(options, ini, user, log, std::cout, std::cerr);
  log.Terminate();
  return result;
}
