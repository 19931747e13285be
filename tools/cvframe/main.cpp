// cvframe front: reads the command line and runs the core on the process's
// standard streams; SIGINT and SIGTERM end a run cleanly.
#include <iostream>

#include "tools/cvframe/cvframe.h"

int main(int argc, char** argv) {
  namespace cf = cv::cvframe;
  const cf::ParseResult parsed = cf::ParseArgs(argc, argv);
  if (!parsed.ok()) {
    std::cerr << "cvframe: " << parsed.error << "\nTry 'cvframe --help'.\n";
    return cf::kExitError;
  }
  if (parsed.options.help) {
    std::cout << cf::Usage();
    return cf::kExitOk;
  }
  cf::StopWhen stop;
  stop.signalled = true;
  return cf::Run(parsed.options, std::cout, std::cerr, std::cin, stop);
}
