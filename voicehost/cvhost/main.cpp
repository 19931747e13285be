// cvhost front: reads the command line, wires the core to the process's
// standard streams, and turns SIGINT, SIGTERM and a lost server into the end
// of the command input.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "voicehost/cvhost/interruptible_input.h"
#include "voicehost/cvhost/voice_host.h"

namespace {

cv::voicehost::InterruptibleInput* g_input = nullptr;

extern "C" void OnStopSignal(int) {
  if (g_input) g_input->Interrupt();
}

}  // namespace

int main(int argc, char** argv) {
  namespace vh = cv::voicehost;
  const vh::HostArgs args = vh::ParseHostArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (args.help) {
    std::cout << vh::HostUsage();
    return vh::kExitOk;
  }
  if (!args.ok()) {
    std::cerr << "cvhost: " << args.error << "\nTry 'cvhost --help'.\n";
    return vh::kExitSetup;
  }

  static vh::InterruptibleInput input(STDIN_FILENO);
  g_input = &input;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  vh::VoiceHost host(args.options, std::cout, std::cerr);
  host.OnConnectionLost([] { input.Interrupt(); });
  if (const int code = host.Start(); code != vh::kExitOk) return code;
  std::istream commands(&input);
  return host.Run(commands);
}
