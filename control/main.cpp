// cvcontrol: the control panel. Without options it opens its window; with
// --diagnose it prints the auto-diagnostic, with --install-hook it installs
// the export hook, for users without a desktop session.
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "common/cli/cli.h"
#include "common/ini/ini.h"
#include "common/platform/platform.h"
#include "common/sound/sound.h"
#include "control/control_window.h"
#include "control/session.h"

namespace {
namespace fs = std::filesystem;
using namespace cv::control;

// Black has no code and returns "", so its line is printed without a reset sequence.
const char* Ansi(Colour c) {
  switch (c) {
    case Colour::Red: return "\033[31m";
    case Colour::Orange: return "\033[33m";
    case Colour::Green: return "\033[32m";
    case Colour::Blue: return "\033[34m";
    case Colour::Black: break;
  }
  return "";
}

// Prints the results; exit code 1 when any is red.
int PrintDiagnostic(Session& session) {
  // Colours only when stdout is a terminal; piped or redirected output stays plain.
  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  int code = 0;
  for (const CheckResult& r : RunDiagnostic(session.DiagnosticInput(), session.Log())) {
    // A result with an empty heading prints a blank line in its place.
    if (r.heading.empty()) std::cout << "\n";
    else std::cout << r.heading << "\n";
    const char* on = colour ? Ansi(r.colour) : "";
    // The reset code is written only after an actual colour code, so Black lines and plain output
    // get none.
    std::cout << "    " << on << r.text << (colour && *on ? "\033[0m" : "") << "\n";
    // Any red result gives exit code 1, whatever else follows.
    if (r.colour == Colour::Red) code = 1;
  }
  return code;
}

// Exit codes: 2 for an unknown variant name, 1 when nothing usable is found or the install fails,
// 0 when installed or already installed.
int InstallFromTerminal(Session& session, const std::string& variant) {
  if (!variant.empty()) {
    const auto v = VariantNamed(variant);
    if (!v) {
      std::cerr << "cvcontrol: --install-hook: no variant \"" << variant << "\" (DCS or DCS.openbeta)\n";
      return 2;
    }
    // A variant counts as installed here when its Saved Games folder was found.
    if (session.Of(*v).user_dir.empty()) {
      std::cerr << "cvcontrol: " << variant << " is not installed here\n";
      return 1;
    }
    session.Select(v);
  } else if (!session.Selected()) {
    // The hook needs only the Saved Games folder: take it even without an install folder.
    for (Variant v : {Variant::Release, Variant::OpenBeta})
      if (!session.Selected() && !session.Of(v).user_dir.empty()) session.Select(v);
    if (!session.Selected()) {
      std::cerr << "cvcontrol: No version of DCS has been found !!!\n";
      return 1;
    }
  }
  // Nothing is written when the hook and files are already in place.
  if (session.UpToDate()) {
    std::cout << "Export for Cirrovox is already installed: " << ExportLua(session.Of(*session.Selected()).user_dir).string() << "\n";
    return 0;
  }
  const InstallResult r = session.Install();
  (r.ok ? std::cout : std::cerr) << r.text << (r.ok ? ": " + ExportLua(session.Of(*session.Selected()).user_dir).string() : "") << "\n";
  // A note goes to stderr but does not change the exit code, which follows only r.ok.
  if (!r.note.empty()) std::cerr << "cvcontrol: " << r.note << "\n";
  return r.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app;
  cv::cli::Describe(app, "cvcontrol",
                    "The control panel: settings, bindings, the simulator's export hook, presets and kneeboards, "
                    "and the auto-diagnostic");
  bool diagnose = false;
  std::string variant;
  int log_level = -1;
  app.add_flag("--diagnose", diagnose, "print the auto-diagnostic's results and exit (1 when one is red)");
  auto* install = app.add_option("--install-hook", variant, "install the export hook into VARIANT (DCS or DCS.openbeta; "
                                                            "the first one found when left out) and exit")
                      ->expected(0, 1);
  app.add_option("--log-level", log_level, "log level of CVControlPanel.log (default: [LOG] LOGLEVEL)")->check(CLI::Range(0, 9));
  int exit_code = 0;
  // Parse returns false when the program must stop right away, with exit_code set for that case.
  if (!cv::cli::Parse(app, argc, argv, exit_code)) return exit_code;

  cv::control::SessionPaths paths;
  const char* home = std::getenv("HOME");
  paths.home = home ? home : "/";
  paths.env = cv::simfinder::ProcessEnvironment();
  paths.suite_dir = cv::platform::UserDir();
  paths.install_dir = cv::platform::InstallDir();

  cv::CLog log;
  const fs::path ini = paths.suite_dir / "Cirrovox.ini";
  // Without --log-level, the level comes from the ini's [LOG] LOGLEVEL, clamped to 0..9, or 0 when
  // missing.
  if (log_level < 0) log_level = std::clamp(cv::ini::ReadInt(ini, "LOG", "LOGLEVEL", 0), 0, 9);
  std::error_code ec;
  // A failure to create the folder is ignored here; it shows up as the log's failure to open,
  // which exits with 3.
  fs::create_directories(paths.suite_dir / "Log", ec);
  if (!log.Initialize(paths.suite_dir / "Log" / "CVControlPanel.log", log_level, cv::logopt::kDirect)) {
    std::cerr << "Cirrovox Control Panel, fatal error !: Can not initialize Log file\n";
    return 3;
  }
  log.Write("_tWinMain", "Cirrovox 0.2.1.3", 0);
  Session session(paths, log);

  // The terminal modes run without Qt; detection gets no folder callback, so it cannot ask for a
  // folder.
  if (diagnose || install->count() > 0) {
    session.Detect({});
    int code = 0;
    if (install->count() > 0) code = InstallFromTerminal(session, variant);
    // With both options, the higher exit code of the two wins.
    if (diagnose) code = std::max(code, PrintDiagnostic(session));
    return code;
  }

  QApplication qt(argc, argv);
  cv::control::WindowSeams seams;
  seams.box = [](const std::string& caption, const std::string& text) {
    QMessageBox::information(nullptr, QString::fromStdString(caption), QString::fromStdString(text));
  };
  seams.ask = [](const std::string& caption, const std::string& text) {
    return QMessageBox::question(nullptr, QString::fromStdString(caption), QString::fromStdString(text)) == QMessageBox::Yes;
  };
  seams.folder = [](const std::string& title) {
    return QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(title)).toStdString();
  };
  // In the window, detection may ask for an install folder through the folder dialog; cancelling
  // gives an empty path.
  session.Detect([&](Variant, const std::string& title) { return fs::path(seams.folder(title)); });

  std::vector<std::string> devices;
  const auto outputs = cv::sound::OutputDevices();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    char index[8];
    // Each device gets its two-digit index and a colon in front, so the fourth is "03:Name"; the
    // 8-byte buffer holds these with room to spare.
    std::snprintf(index, sizeof index, "%02d:", static_cast<int>(i));
    devices.push_back(index + outputs[i]);
    log.Writef(5, "GetSoundDeviceList", "%s", devices.back().c_str());
  }
  auto joysticks = std::make_unique<cv::input::CJoystickDX>(log);
  // Joystick events are ignored; the window only reads button states while learning a binding.
  joysticks->Initialize(cv::input::MakeSdlJoystickBackend(log), [](int, int, int) {});
  cv::control::ControlWindow window(session, devices, std::move(joysticks), seams);
  window.show();
  return qt.exec();
}
