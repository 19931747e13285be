// cvtile front: reads the command line and runs the core on the process's streams.
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/cvtile/cvtile.h"

int main(int argc, char** argv) {
  namespace ct = cv::cvtile;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const ct::ParseResult parsed = ct::ParseArgs(args);
  if (!parsed.ok()) {
    std::cerr << "cvtile: " << parsed.error << "\nTry 'cvtile --help'.\n";
    return ct::kExitUsage;
  }
  if (parsed.options.help) {
    std::cout << ct::Usage();
    return ct::kExitOk;
  }
  return ct::Run(parsed.options, std::cout, std::cerr);
}
