// cvpanel: the external radio panel. Reads Cirrovox.ini in the user folder,
// listens for the plugin on UDP 10604 (+ CIRROVOX_PORT_OFFSET), shows the
// panel and publishes its position to the transponder on the dock socket.
#include <QApplication>
#include <QMessageBox>

#include "common/cli/cli.h"
#include "common/ini/ini.h"
#include "common/log/log.h"
#include "common/platform/platform.h"
#include "panel/dock_message.h"
#include "panel/panel_runtime.h"
#include "panel/panel_window.h"

int main(int argc, char** argv) {
  CLI::App app;
  cv::cli::Describe(app, "cvpanel", "External radio panel: tunes and selects the radios of the plugin");
  int log_level = -1;
  app.add_option("--log-level", log_level, "log level, instead of [LOG] LOGLEVEL")->check(CLI::Range(0, 9));
  int exit_code = 0;
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;

  QApplication qt(argc, argv);
  const auto user_dir = cv::platform::UserDir();
  cv::CLog log;
  if (log_level < 0) log_level = cv::ini::ReadInt(user_dir / "Cirrovox.ini", "LOG", "LOGLEVEL", 0);
  if (log_level > 0) log.Initialize(user_dir / "Log" / "CV_VazizavoRidur.log", log_level, cv::logopt::kDirect);
  log.Write("_tWinMain", "CV VazizavoRidur 0.2.0.0", 1);
  cv::platform::SetMessageBoxHandler([](cv::platform::BoxKind, std::string_view caption, std::string_view text) {
    QMessageBox::critical(nullptr, QString::fromUtf8(caption.data(), static_cast<int>(caption.size())),
                          QString::fromUtf8(text.data(), static_cast<int>(text.size())));
  });

  cv::platform::SystemClock clock;
  const int offset = cv::platform::PortOffset();
  cv::panel::PanelRuntime runtime(log, clock, {user_dir, cv::platform::InstallDir(), offset, true});
  runtime.Start();  // a failed bind has shown its box; the next 2-second tick ends the program
  log.Write("_tWinMain", "? Hiding the taskbar and the Start button has no equivalent on this desktop: skipped", 1);

  int code = 0;
  {
    cv::panel::PanelWindow window(runtime, log, QString::fromStdString(cv::panel::DockSocketName(offset)));
    if (runtime.View().minimised) {
      window.showMinimized();
    } else {
      window.show();
    }
    code = qt.exec();
  }
  runtime.Stop();
  log.Write("_tWinMain", "Terminated", 1);
  return code;
}
