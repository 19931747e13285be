// cvfx front: reads the command line and runs the core on the process's streams.
#include <iostream>

#include "common/cli/cli.h"
#include "tools/cvfx/cvfx.h"

int main(int argc, char** argv) {
  namespace fx = cv::cvfx;
  CLI::App app;
  fx::Options options;
  fx::AddCommandLine(app, options);
  int exit_code = fx::kExitOk;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  return fx::Run(options, std::cout, std::cerr);
}
