// cvfx front: reads the command line and runs the core on the process's streams.
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/cvfx/cvfx.h"

int main(int argc, char** argv) {
  namespace fx = cv::cvfx;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const fx::ParseResult parsed = fx::ParseArgs(args);
  if (!parsed.ok()) {
    std::cerr << "cvfx: " << parsed.error << "\nTry 'cvfx --help'.\n";
    return fx::kExitUsage;
  }
  if (parsed.options.help) {
    std::cout << fx::Usage();
    return fx::kExitOk;
  }
  return fx::Run(parsed.options, std::cout, std::cerr);
}
