// cvvoiced: reads the command line and runs the server, in its window or,
// with --headless, without one until SIGINT or SIGTERM.
#include <QApplication>

#include <iostream>

#include "common/cli/cli.h"
#include "voiced/app.h"
#include "voiced/window.h"

int main(int argc, char** argv) {
  CLI::App app;
  cv::voiced::Options options;
  cv::voiced::AddCommandLine(app, options);
  int exit_code = 0;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  if (options.headless) return cv::voiced::RunHeadless(options, std::cerr);

  QApplication qt(argc, argv);
  std::unique_ptr<cv::voiced::Core> core = cv::voiced::Core::Start(options, std::cerr);
  if (!core) return 1;
  cv::voiced::MainWindow window(core->Store(), core->Airfields(), [&core] { return core->Requests(); },
                                cv::cli::kVersion);
  window.showMinimized();
  exit_code = QApplication::exec();
  core->Stop();
  return exit_code;
}
