// cvcues front: reads the command line and writes the cue sounds.
#include <iostream>

#include "common/cli/cli.h"
#include "tools/cvcues/cues.h"

int main(int argc, char** argv) {
  CLI::App app;
  cv::cvcues::Options options;
  cv::cvcues::AddCommandLine(app, options);
  int exit_code = 0;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  return cv::cvcues::Run(options, std::cout, std::cerr);
}
