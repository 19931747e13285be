// The command line of every program of the suite: CLI11 with the same
// --help and --version, and the same wording for a missing or bad value.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace cv::cli {

// The suite's version, as every program's --version prints it.
inline constexpr const char* kVersion = CIRROVOX_VERSION_TEXT;

// A program's argument parser: `name` is the program, `about` one line on
// what it does (shown first by --help). --version prints "NAME VERSION".
inline void Describe(CLI::App& app, const std::string& name, const std::string& about) {
  app.name(name);
  app.description(about);
  app.set_version_flag("--version", name + " " + kVersion, "print the version and exit");
  app.get_formatter()->column_width(34);
}

// Parses argv; on --help/--version prints and returns 0 through `exit_code`,
// on a bad command line prints the error (with the program's name and a hint
// to --help) and returns 2. Returns true when the program should go on.
inline bool Parse(CLI::App& app, int argc, char** argv, int& exit_code) {
  try {
    app.parse(argc, argv);
    return true;
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    exit_code = 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    exit_code = 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    exit_code = 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.get_name() << ": " << e.what() << "\n"
              << "Run with --help for more information.\n";
    exit_code = 2;
  }
  return false;
}

// A decimal number from `lo` to `hi`: CLI::Range for fractions, worded as it
// is for whole numbers ("Value 21 not in range 0 to 20"), and refusing "nan".
inline CLI::Validator Between(double lo, double hi) {
  const auto shown = [](double v) {
    std::ostringstream text;
    text << v;
    return text.str();
  };
  const std::string range = shown(lo) + " to " + shown(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& text) {
        double value = 0;
        const bool ok = CLI::detail::lexical_cast(text, value) && std::isfinite(value) && value >= lo && value <= hi;
        return ok ? std::string() : "Value " + text + " not in range " + range;
      },
      "FLOAT in [" + shown(lo) + " - " + shown(hi) + "]");
}

// What ParseWords found.
struct Outcome {
  bool help = false;     // --help was asked for
  bool version = false;  // --version was asked for
  std::string error;     // the refusal as Parse prints it after "NAME: "; empty when accepted
};

// Parses `words` (what follows the program's name) as Parse does, printing
// nothing: for the tests of a program's command line.
inline Outcome ParseWords(CLI::App& app, std::vector<std::string> words) {
  Outcome outcome;
  std::reverse(words.begin(), words.end());  // CLI11 takes the words last first
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    outcome.help = true;
  } catch (const CLI::CallForAllHelp&) {
    outcome.help = true;
  } catch (const CLI::CallForVersion&) {
    outcome.version = true;
  } catch (const CLI::ParseError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

}  // namespace cv::cli
