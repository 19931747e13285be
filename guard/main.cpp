// cvguard: the ejected pilot's emergency radio beside the simulator. Reads the
// suite's ini file, listens on UDP 10603 for the reception indicator and the
// pilot's position, and tells the plugin its frequency, volume and modes.
#include <QApplication>
#include <QMessageBox>

#include <memory>

#include "common/cli/cli.h"
#include "common/ini/ini.h"
#include "common/log/log.h"
#include "common/platform/platform.h"
#include "guard/guard_window.h"
#include "transponder/desktop/desktop.h"

int main(int argc, char** argv) {
  CLI::App app;
  cv::cli::Describe(app, "cvguard",
                    "The emergency radio of an ejected pilot: the guard frequencies, manual entry, volume, "
                    "AM/FM and secure voice, sent to the Cirrovox plugin, and the position fix shown.");
  // -1 means the option was not given, so the ini file's level is used. Given values must lie in
  // 0–9.
  int log_level = -1;
  app.add_option("--log-level", log_level, "log level, instead of the ini file's [LOG] LOGLEVEL")
      ->check(CLI::Range(0, 9));
  int exit_code = 0;
  // A false result means --help or a parse error, with `exit_code` already set.
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;

  const std::filesystem::path user = cv::platform::UserDir();
  const cv::guard::GuardSettings settings = cv::guard::ReadGuardSettings(cv::ini::IniFile::Load(user / "Cirrovox.ini"));
  cv::CLog log;
  const int level = log_level >= 0 ? log_level : settings.log_level;
  cv::desktop::OpenPanelLog(log, user / "Log" / "CV_EmergencyRadio.log", level, "CV Emergency");

  // The log is opened before QApplication exists so that startup can be logged. QApplication must
  // exist before any widget or message box.
  QApplication qt(argc, argv);
  cv::desktop::ShowMessageBoxesWithoutWaiting(log);  // cvguard's own boxes are all errors

  cv::desktop::PanelSounds sounds(log, user / "temp", {cv::guard::kClickSound});
  cv::desktop::FocusGiver focus(log, settings.focus);
  cv::guard::GuardWindowOptions options;
  options.settings = settings;
  // Port moves the fixed ports by the suite's offset so that several stations can share one
  // machine.
  options.listen_port = cv::platform::Port(cv::guard::kListenPort);
  options.plugin_port = cv::platform::Port(cv::guard::kPluginPort);
  options.play = [&sounds](const std::string& name) { sounds.Play(name); };
  options.give_focus = [&focus] { focus.Give(); };
  cv::guard::GuardWindow window(log, options);
  auto inputs = std::make_unique<cv::desktop::PanelInputs>(
      log, 1, &window, [&window](int pressed, int id) { window.OnAction(pressed, id); });
  inputs->Load(0, "TOP_HIDE", settings.top_hide_input);
  inputs->Show();
  window.show();
  // The loop ends once the window closes, for example on a quit effect. The reminder is shown
  // after that.
  const int result = qt.exec();

  QMessageBox::information(nullptr, "Cirrovox Emergency Radio",
                           "Don't forget to disable Emergency mode (Ejected pilot) from\n"
                           "TS/Plugin/Cirrovox/'Return to Pilot use'");
  // The input layer is torn down while the window still exists, so no action can reach a destroyed
  // window.
  inputs.reset();
  return result;
}
