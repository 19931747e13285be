/*
 * Declares cvhost's options on a CLI11 app. Each parsed value is written straight into the
 * HostCommandLine passed by reference, so that object must outlive the parse. ParseHostArgs and
 * HostUsage each build a fresh app around AddHostCommandLine. The first parses a word list and
 * copies the outcome's help flag and error. The second returns the help text, whose footer lists
 * the stdin commands, the environment and the exit codes.
 */
#include "voicehost/cvhost/host_args.h"

#include <charconv>

#include "common/cli/cli.h"
#include "common/input/input.h"
#include "voicehost/cvhost/commands.h"

namespace cv::voicehost {
namespace {

// "HOST:PORT", "[::1]:PORT"; the port 1 to 65535.
bool SplitServer(const std::string& text, std::string& host, std::uint16_t& port) {
  // rfind takes the last colon so that IPv6 literals keep theirs: "[::1]:8000" splits into "[::1]"
  // and "8000".
  const std::size_t colon = text.rfind(':');
  // A colon at position 0 means there is no host, as in ":8000".
  if (colon == std::string::npos || colon == 0) return false;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, port);
  // Parsing into a uint16_t makes from_chars reject anything above 65535 as out of range. An empty
  // port, trailing text such as "80x", and 0 are refused as well.
  if (first == last || ec != std::errc() || end != last || port == 0) return false;
  host = text.substr(0, colon);
  // Only a bracketed host longer than two characters is unwrapped: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !host.empty();
}

std::string Footer() {
  // The command list comes from CommandList over kCommandHelp, indented by two blanks. The port
  // shown is kStationCommandPort before any offset is added.
  return "Commands, one per line on standard input (unless --no-stdin):\n" +
         CommandList("  ") +
         "\n"
         "Environment (cvhost passes it on to the plugin unchanged):\n"
         "  CIRROVOX_PORT_OFFSET  added to every port of the station (default 0), so that\n"
         "                        several stations run on one machine; cvhost checks that\n"
         "                        the plugin's UDP port " +
         std::to_string(kStationCommandPort) +
         " + offset is free before loading it\n"
         "  CIRROVOX_USER_DIR     the station's data root: its settings, logs and\n"
         "                        recordings go to its Cirrovox folder (default\n"
         "                        $XDG_DATA_HOME, else ~/.local/share)\n"
         "  CIRROVOX_INSTALL_DIR  where the plugin finds its installed data (default: the\n"
         "                        program's folder, or its parent when that is bin)\n"
         "\n"
         "Exit codes: 0 done; 1 server unreachable, refused or lost; 2 bad command line,\n"
         "the station's port in use, --mic, --out or a sound device unusable, or a plugin error; 3 the\n"
         "plugin left threads running after its shutdown.";
}

}  // namespace

void AddHostCommandLine(CLI::App& app, HostCommandLine& line) {
  cli::Describe(app, "cvhost",
                "A stand-in voice client: loads a voice plugin, joins a cvchannel server as\n"
                "NAME and runs the commands read on standard input.");
  HostOptions& o = line.options;
  // CLI11 treats a non-empty returned string as the failure message. An explicitly empty value
  // such as --nickname= is therefore refused, while an omitted optional option is not checked.
  const CLI::Validator not_empty(
      [](std::string& v) { return v.empty() ? std::string("an empty value") : std::string(); },
      "");
  // add_option_function hands the raw text to the lambda, so SplitServer fills host and port
  // directly. Its failure becomes a ValidationError that quotes the rejected value.
  app.add_option_function<std::string>(
         "--server",
         [&o](const std::string& v) {
           if (!SplitServer(v, o.server_host, o.server_port))
             throw CLI::ValidationError("--server", "wants HOST:PORT, not '" + v + "'");
         },
         "the cvchannel server; [ADDRESS]:PORT for IPv6 addresses")
      ->type_name("HOST:PORT")
      ->required();
  app.add_option("--nickname", o.nickname, "the nickname to join with")
      ->type_name("NAME")
      ->required()
      ->check(not_empty);
  app.add_option("--plugin", o.plugin_path, "the plugin library (libcvplugin.so)")
      ->type_name("PATH")
      ->required()
      ->check(not_empty);
  app.add_option("--channel", o.channel, "the channel to join (default: the server's first)")
      ->type_name("NAME")
      ->check(not_empty);
  app.add_option("--mic", o.mic_path,
                 "what the microphone hears while talking: any sound file, from its start at "
                 "each talk on")
      ->type_name("FILE")
      ->check(not_empty);
  app.add_option("--out", o.out_path,
                 "what the station hears: a stereo 48 kHz 16-bit WAV file, written as it plays")
      ->type_name("FILE.wav")
      ->check(not_empty);
  app.add_option("--out-device", o.out_device,
                 "also play what the station hears on this sound device (a name --list-devices "
                 "shows, or 'default')")
      ->type_name("NAME")
      ->check(not_empty);
  app.add_option("--mic-device", o.mic_device,
                 "talk into this recording device instead of a --mic file: what it records is "
                 "sent for as long as the station talks")
      ->type_name("NAME")
      ->check(not_empty);
  app.add_option("--ptt", o.ptt,
                 "push-to-talk: the station talks while this input is held; MMMkKKK a key "
                 "(modifier and key, Windows virtual-key codes: 000k032 Space, 162k084 "
                 "left Control+T) read from the X display, BBBjDEVICE a joystick's button "
                 "(001jName its first)")
      ->type_name("INPUT")
      ->check(CLI::Validator(
          [](std::string& v) {
            // input::ReadInput decides what counts as an input. Only the kind None is rejected,
            // and the value is quoted back.
            return input::ReadInput(v).kind == input::InputKind::None
                       ? "wants MMMkKKK or BBBjDEVICE, not '" + v + "'"
                       : std::string();
          },
          ""));
  // Like --no-stdin below, this flag lands on `line` itself rather than on its HostOptions.
  app.add_flag("--list-devices", line.list_devices,
               "print the sound devices (output and recording) and exit; needs no other option");
  app.add_option("--trace-voice", o.trace_path,
                 "capture and play times of every voice block, written at the end")
      ->type_name("FILE")
      ->check(not_empty);
  app.add_flag("--no-stdin", line.no_stdin,
               "read no commands: run until SIGINT, SIGTERM or a lost server (for running in "
               "the background or from a script)");
  app.footer(Footer());
}

// `result` is returned even when error is set, holding whatever the option callbacks wrote before
// the failure, so callers must check ok() before using the options.
HostArgs ParseHostArgs(const std::vector<std::string>& args) {
  CLI::App app;
  HostArgs result;
  AddHostCommandLine(app, result);
  const cli::Outcome outcome = cli::ParseWords(app, args);
  result.help = outcome.help;
  result.error = outcome.error;
  return result;
}

// Binds a throwaway app to a local HostCommandLine only to render the help text; nothing is
// parsed.
std::string HostUsage() {
  CLI::App app;
  HostCommandLine line;
  AddHostCommandLine(app, line);
  return app.help();
}

}  // namespace cv::voicehost
