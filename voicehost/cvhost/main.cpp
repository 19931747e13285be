// cvhost front: reads the command line and the environment, wires the core
// to the process's standard streams, and turns SIGINT, SIGTERM and a lost
// server into the end of the command input.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>

#include "common/cli/cli.h"
#include "common/platform/platform.h"
#include "common/sound/sound.h"
#include "voicehost/cvhost/host_args.h"
#include "voicehost/cvhost/interruptible_input.h"
#include "voicehost/cvhost/sound_devices.h"
#include "voicehost/cvhost/voice_host.h"

namespace {

cv::voicehost::InterruptibleInput* g_input = nullptr;

extern "C" void OnStopSignal(int) {
  if (g_input) g_input->Interrupt();
}

}  // namespace

int main(int argc, char** argv) {
  namespace vh = cv::voicehost;
  // --list-devices needs none of the options the station needs.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--list-devices") {
      std::cout << vh::DeviceListing(cv::sound::OutputDevices(), cv::sound::RecordDevices());
      return vh::kExitOk;
    }
  }
  CLI::App app;
  vh::HostCommandLine line;
  vh::AddHostCommandLine(app, line);
  int exit_code = vh::kExitOk;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;
  try {
    line.options.station_port = cv::platform::Port(vh::kStationCommandPort);
  } catch (const std::exception& e) {
    std::cerr << "cvhost: " << e.what() << "\n";
    return vh::kExitSetup;
  }

  // With --no-stdin the input is nothing at all: it ends only when a
  // signal or the lost server interrupts it.
  static vh::InterruptibleInput input(line.no_stdin ? -1 : STDIN_FILENO);
  g_input = &input;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  vh::VoiceHost host(line.options, std::cout, std::cerr);
  host.OnConnectionLost([] { input.Interrupt(); });
  if (const int code = host.Start(); code != vh::kExitOk) return code;
  std::istream commands(&input);
  return host.Run(commands);
}
