// cvframe front: reads the command line and runs the core on the process's
// standard streams; SIGINT and SIGTERM end a run cleanly.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "common/cli/cli.h"
#include "tools/cvframe/cvframe.h"

int main(int argc, char** argv) {
  namespace cf = cv::cvframe;
  CLI::App app;
  cf::Options options;
  const char* offset = std::getenv(cf::kPortOffsetVariable);
  cf::AddCommandLine(app, options, offset ? std::optional<std::string>(offset) : std::nullopt);
  int exit_code = cf::kExitOk;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  cf::StopWhen stop;
  stop.signalled = true;
  return cf::Run(options, std::cout, std::cerr, std::cin, stop);
}
