// cvvoiced front: reads the command line and runs the server. The window is
// another front over the same core; this build runs headless.
#include <iostream>

#include "common/cli/cli.h"
#include "voiced/app.h"

int main(int argc, char** argv) {
  CLI::App app;
  cv::voiced::Options options;
  cv::voiced::AddCommandLine(app, options);
  int exit_code = 0;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  if (!options.headless) {
    std::cerr << "cvvoiced: this build has no window: run it with --headless\n";
    return 2;
  }
  return cv::voiced::RunHeadless(options, std::cerr);
}
