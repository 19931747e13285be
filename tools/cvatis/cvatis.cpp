/*
 * Runs the ATIS decoder outside the plugin. InstallDir picks the folder from which AddCommandLine
 * derives the --db and --sounds defaults. Run then opens the optional log, checks that the
 * database can be read, and has the decoder load it and decode the METAR. It prints the bulletin's
 * words, writes the WAV, and reports each word it left out for lack of a recording. Every failure
 * in Run returns kExitRefused with a reason on err.
 */
#include "tools/cvatis/cvatis.h"

#include <fstream>
#include <ostream>
#include <string>

#include "common/cli/cli.h"
#include "common/log/log.h"
#include "plugin/atis/metar.h"

namespace cv::cvatis {

namespace fs = std::filesystem;

fs::path InstallDir(const char* env_install_dir, const fs::path& program) {
  // An empty variable counts as unset, as does a null one.
  if (env_install_dir && *env_install_dir) return env_install_dir;
  return program.parent_path() / "cirrovox";
}

void AddCommandLine(CLI::App& app, Options& options, const fs::path& install_dir) {
  cli::Describe(app, "cvatis",
                "Speaks a METAR as the plugin's ATIS does: decodes it against the airfield\n"
                "database, prints the bulletin's words on one line and writes the bulletin\n"
                "(16-bit PCM mono 48000 Hz) from the word recordings.");
  // The defaults are set before parsing, so a given option overrides them, and capture_default_str
  // shows them in the help.
  options.db = install_dir / "ATIS" / "AirfieldDB.dat";
  options.sounds = install_dir / "ATIS";
  // Validators signal success with an empty string; any other string is the error shown.
  const auto not_empty = [](const std::string& v) { return v.empty() ? std::string("needs a value") : std::string(); };
  app.add_option("--metar", options.metar, "the METAR text, in quotes")->type_name("TEXT")->required()->check(not_empty);
  app.add_option("--out", options.out, "the bulletin WAV file to write")->type_name("FILE")->required()->check(not_empty);
  app.add_option("--db", options.db, "the airfield database")->type_name("FILE")->capture_default_str();
  app.add_option("--sounds", options.sounds, "the folder holding SoundDB, the word recordings")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_option("--log", options.log, "write the decoder's log to FILE")->type_name("FILE");
  app.add_option("--log-level", options.log_level, "the log's level (default 5)")
      ->type_name("N")
      ->check(CLI::Range(0, 9));
  app.footer(
      "The install dir is CIRROVOX_INSTALL_DIR, else the cirrovox folder beside the program.\n"
      "Exit status: 0 written, 1 the METAR was refused or a file could not be read or\n"
      "written, 2 bad arguments.");
}

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  CLog log;
  // A log is opened only when --log is given; if it cannot be written, the run stops before
  // decoding.
  if (!options.log.empty() && !log.Initialize(options.log, options.log_level, logopt::kDirect)) {
    err << "cvatis: cannot write the log " << options.log << "\n";
    return kExitRefused;
  }
  // Probing the file first gives an unreadable database its own message, apart from a METAR
  // refusal.
  if (!std::ifstream(options.db)) {
    err << "cvatis: cannot read the airfield database " << options.db << "\n";
    return kExitRefused;
  }
  atis::CMETAR_Decod decoder(log);
  decoder.LoadAirfieldDB(options.db);
  decoder.SetSoundDBPath(options.sounds);
  decoder.SetATISPreFileName(options.out);
  // Only a result of 1 counts as accepted; a refusal stops before any WAV is written, and the
  // reason comes from Refusal().
  if (decoder.Decode(options.metar) != 1) {
    err << "cvatis: METAR refused: " << decoder.Refusal() << "\n";
    return kExitRefused;
  }
  std::string line;
  // Joins the words with single spaces, with no leading blank.
  for (const std::string& word : decoder.Words()) line += (line.empty() ? "" : " ") + word;
  out << line << "\n";
  // The words are printed before the WAV is written, so they appear even when writing fails.
  if (!decoder.GenerateWaveFile()) {
    err << "cvatis: cannot write " << options.out << "\n";
    return kExitRefused;
  }
  // Missing recordings are only reported; the bulletin is written without those words and the exit
  // status stays 0.
  for (const std::string& word : decoder.LastBulletin().skipped) {
    err << "cvatis: no usable recording of \"" << word << "\" in " << (options.sounds / "SoundDB")
        << ", left out\n";
  }
  return kExitOk;
}

}  // namespace cv::cvatis
