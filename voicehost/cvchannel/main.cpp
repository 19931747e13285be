// cvchannel front: reads the command line, starts the server, prints the
// ready line and waits for SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/cli/cli.h"
#include "voicehost/cvchannel/channel_server.h"

int main(int argc, char** argv) {
  namespace vh = cv::voicehost;
  CLI::App app;
  vh::ChannelServerOptions options;
  vh::AddChannelCommandLine(app, options);
  int exit_code = 0;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;

  // Blocked before the network thread starts, so that it inherits the mask
  // and the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that vanishes mid-write must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  vh::ChannelServer server(options, [](const std::string& line) {
    std::fprintf(stderr, "cvchannel: %s\n", line.c_str());
  });
  std::string error;
  if (!server.Start(error)) {
    std::cerr << "cvchannel: " << error << "\n";
    return 1;
  }
  std::cout << "cvchannel: listening on " << server.Port() << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.Stop();
  std::cout << "cvchannel: stopped" << std::endl;
  return 0;
}
