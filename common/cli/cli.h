// The command line of every program of the suite: CLI11 with the same
// --help and --version, and the same wording for a missing or bad value.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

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

}  // namespace cv::cli
