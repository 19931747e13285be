// cvxpdr: the transponder control box beside the simulator. Reads the suite's
// ini file, talks to the plugin over UDP (listening on 10605) and docks under
// cvpanel while it runs.
#include <QApplication>

#include <iostream>
#include <memory>

#include "common/cli/cli.h"
#include "common/ini/ini.h"
#include "common/log/log.h"
#include "common/platform/platform.h"
#include "transponder/desktop/desktop.h"
#include "transponder/xpdr_window.h"

int main(int argc, char** argv) {
  CLI::App app;
  cv::cli::Describe(app, "cvxpdr",
                    "The transponder panel: Mode 1, Mode 3/A, Mode 4, IDENT, EMER and the IFF query, "
                    "sent to the Cirrovox plugin; docks under cvpanel.");
  int log_level = -1;
  app.add_option("--log-level", log_level, "log level, instead of the ini file's [LOG] LOGLEVEL")
      ->check(CLI::Range(0, 9));
  int exit_code = 0;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;

  const std::filesystem::path user = cv::platform::UserDir();
  const std::filesystem::path ini_path = user / "Cirrovox.ini";
  const cv::ini::IniFile ini = cv::ini::IniFile::Load(ini_path);
  const cv::xpdr::XpdrSettings settings = cv::xpdr::ReadXpdrSettings(ini);

  cv::CLog log;
  const int level = log_level >= 0 ? log_level : settings.log_level;
  cv::desktop::OpenPanelLog(log, user / "Log" / "CV_Transponder.log", level, "CV Transponder");

  QApplication qt(argc, argv);
  // The handler set here keeps a reference to `log`, which is declared before it and lives until
  // main returns.
  cv::desktop::ShowMessageBoxesWithoutWaiting(log);

  cv::desktop::PanelSounds sounds(log, user / "temp",
                                  {cv::xpdr::kClickSound, "EN_ALARM.wav", "FR_ALARM.wav", "UN_ALARM.wav"});
  cv::desktop::FocusGiver focus(log, settings.focus);

  cv::xpdr::XpdrWindowOptions options;
  options.settings = settings;
  options.listen_port = cv::platform::Port(cv::xpdr::kListenPort);
  options.plugin_port = cv::platform::Port(cv::xpdr::kPluginPort);
  options.ini = ini_path;
  options.modules = user / "DCS Modules.dat";
  options.play = [&sounds](const std::string& name) { sounds.Play(name); };
  options.give_focus = [&focus] { focus.Give(); };

  std::unique_ptr<cv::desktop::PanelInputs> inputs;
  options.load_inputs = [&inputs](const cv::xpdr::ModuleSettings& m) {
    if (!inputs) return;
    for (std::size_t id = 0; id < m.inputs.size(); ++id) {
      // The id is an index into both kInputs and m.inputs, pairing each action's name with its
      // binding string.
      inputs->Load(static_cast<int>(id), cv::xpdr::kInputs[id].first, m.inputs[id]);
    }
    inputs->Show();
  };
  cv::xpdr::XpdrWindow window(log, options);
  // The input layer is built after the window because the window is the receiver whose thread runs
  // every action.
  inputs = std::make_unique<cv::desktop::PanelInputs>(
      log, static_cast<int>(cv::xpdr::kInputs.size()), &window,
      [&window](int pressed, int id) { window.OnAction(pressed, id); });
  window.ReloadModule();  // now with the input layer to bind
  window.show();
  const int result = qt.exec();
  // `inputs` is declared before `window`, so without this reset it would be destroyed after the
  // window. Resetting it stops the listener and scanner while the window still exists.
  inputs.reset();
  return result;
}
