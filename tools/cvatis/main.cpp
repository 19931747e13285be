// cvatis front: reads the command line and runs the core on the process's streams.
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "common/cli/cli.h"
#include "tools/cvatis/cvatis.h"

int main(int argc, char** argv) {
  namespace ca = cv::cvatis;
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  CLI::App app;
  ca::Options options;
  ca::AddCommandLine(app, options, ca::InstallDir(std::getenv("CIRROVOX_INSTALL_DIR"), ec ? argv[0] : program));
  int exit_code = ca::kExitOk;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  return ca::Run(options, std::cout, std::cerr);
}
