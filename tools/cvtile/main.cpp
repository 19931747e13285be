// cvtile front: reads the command line and runs the core on the process's streams.
#include <iostream>

#include "common/cli/cli.h"
#include "tools/cvtile/cvtile.h"

int main(int argc, char** argv) {
  namespace ct = cv::cvtile;
  CLI::App app;
  ct::Options options;
  ct::AddCommandLine(app, options);
  int exit_code = ct::kExitOk;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  return ct::Run(options, std::cout, std::cerr);
}
