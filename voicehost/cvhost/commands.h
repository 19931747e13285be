// The command lines cvhost reads on its standard input, parsed once into
// typed commands. Pure logic.
//
//   move CHANNEL      talk on | talk off    menu N        info NICKNAME
//   meta NICKNAME     setmeta TEXT          clients       help      quit
//
// A command word is followed by one blank and its argument, taken as it is
// (names and TEXT may hold blanks). Blank lines do nothing.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace cv::voicehost {

struct MoveCommand {
  std::string channel;
  friend bool operator==(const MoveCommand&, const MoveCommand&) = default;
};
struct TalkCommand {
  bool on = false;
  friend bool operator==(const TalkCommand&, const TalkCommand&) = default;
};
struct MenuCommand {
  int item = 0;
  friend bool operator==(const MenuCommand&, const MenuCommand&) = default;
};
struct InfoCommand {
  std::string nickname;
  friend bool operator==(const InfoCommand&, const InfoCommand&) = default;
};
struct MetaCommand {
  std::string nickname;
  friend bool operator==(const MetaCommand&, const MetaCommand&) = default;
};
struct SetMetaCommand {
  std::string text;  // may be empty: clears the metadata
  friend bool operator==(const SetMetaCommand&, const SetMetaCommand&) = default;
};
struct ClientsCommand {
  friend bool operator==(const ClientsCommand&, const ClientsCommand&) = default;
};
struct HelpCommand {
  friend bool operator==(const HelpCommand&, const HelpCommand&) = default;
};
struct QuitCommand {
  friend bool operator==(const QuitCommand&, const QuitCommand&) = default;
};
struct NoCommand {
  friend bool operator==(const NoCommand&, const NoCommand&) = default;
};
// A line that is no command; `error` is printed after "error: ".
struct BadCommand {
  std::string error;
  friend bool operator==(const BadCommand&, const BadCommand&) = default;
};

using Command =
    std::variant<NoCommand, MoveCommand, TalkCommand, MenuCommand, InfoCommand, MetaCommand,
                 SetMetaCommand, ClientsCommand, HelpCommand, QuitCommand, BadCommand>;

// `line` without its newline; a trailing carriage return is ignored.
Command ParseCommand(std::string_view line);

// Every command with one line on what it does, for `help` and --help.
struct CommandHelp {
  std::string_view form;
  std::string_view does;
};
inline constexpr CommandHelp kCommandHelp[] = {
    {"move CHANNEL", "move to the channel of that name"},
    {"talk on|off", "start or stop talking (with --mic, the file plays from its start)"},
    {"menu N", "run the plugin's global menu item N"},
    {"info NICKNAME", "the plugin's information text on that client"},
    {"meta NICKNAME", "that client's metadata: its station record field by field, in hex"},
    {"setmeta TEXT", "set the own metadata to TEXT (the rest of the line)"},
    {"clients", "the clients of the own channel"},
    {"help", "this list"},
    {"quit", "stop cvhost (so do the end of the input, SIGINT and SIGTERM)"},
};

// The list above, one command a line, each line starting with `indent`.
std::string CommandList(std::string_view indent);

}  // namespace cv::voicehost
