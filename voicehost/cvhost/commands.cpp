/*
 * Turns one standard-input line into a Command variant. It drops a trailing carriage return and
 * leading blanks, then splits at the first blank into a word and its argument. The word picks the
 * command, which then checks its argument. CommandList formats kCommandHelp as aligned help text.
 */
#include "voicehost/cvhost/commands.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace cv::voicehost {

Command ParseCommand(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return NoCommand{};
  line.remove_prefix(start);

  const std::size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  const bool has_argument = blank != std::string_view::npos;
  // Everything after the first blank is the argument, blanks included: "move  A" yields the
  // channel " A", while "move " yields an empty argument and so the usage error.
  const std::string argument(has_argument ? line.substr(blank + 1) : std::string_view());

  const auto usage = [](std::string_view form) {
    return BadCommand{"usage: " + std::string(form)};
  };

  if (word == "move") {
    if (argument.empty()) return usage("move CHANNEL");
    return MoveCommand{argument};
  }
  if (word == "talk") {
    if (argument == "on") return TalkCommand{true};
    if (argument == "off") return TalkCommand{false};
    return usage("talk on|off");
  }
  if (word == "menu") {
    int item = 0;
    const auto [end, ec] =
        std::from_chars(argument.data(), argument.data() + argument.size(), item);
    // from_chars must consume the whole argument: "menu 3x" and a bare "menu" fail, while "menu
    // -2" parses to -2.
    if (argument.empty() || ec != std::errc() || end != argument.data() + argument.size())
      return usage("menu N");
    return MenuCommand{item};
  }
  if (word == "info") {
    if (argument.empty()) return usage("info NICKNAME");
    return InfoCommand{argument};
  }
  if (word == "meta") {
    if (argument.empty()) return usage("meta NICKNAME");
    return MetaCommand{argument};
  }
  // No argument check: "setmeta" alone or with nothing after the blank gives empty text.
  if (word == "setmeta") return SetMetaCommand{argument};
  if (word == "clients") {
    if (has_argument) return usage("clients");
    return ClientsCommand{};
  }
  if (word == "help") {
    if (has_argument) return usage("help");
    return HelpCommand{};
  }
  if (word == "quit") {
    if (has_argument) return usage("quit");
    return QuitCommand{};
  }
  return BadCommand{"unknown command " + std::string(word)};
}

std::string CommandList(std::string_view indent) {
  std::string text;
  for (const CommandHelp& c : kCommandHelp) {
    std::string form(c.form);
    // Pads the form to at least 16 columns, and always to two blanks past its end: "help" and
    // "info NICKNAME" (13) both become 16 wide, and a 15-character form would become 17.
    form.resize(std::max<std::size_t>(form.size() + 2, 16), ' ');
    text += std::string(indent) + form + std::string(c.does) + "\n";
  }
  return text;
}

}  // namespace cv::voicehost
