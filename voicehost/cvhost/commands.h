// The command lines cvhost reads on its standard input, parsed once into
// typed commands. Pure logic.
//
//   move CHANNEL      talk on | talk off    menu N        info NICKNAME
//   meta NICKNAME     setmeta TEXT          clients       quit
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

using Command = std::variant<NoCommand, MoveCommand, TalkCommand, MenuCommand, InfoCommand,
                             MetaCommand, SetMetaCommand, ClientsCommand, QuitCommand, BadCommand>;

// `line` without its newline; a trailing carriage return is ignored.
Command ParseCommand(std::string_view line);

}  // namespace cv::voicehost
