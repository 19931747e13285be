/*
 * Holds one control panel run: the folders it works from, the log, both detected simulator
 * variants and which one is selected. Status, UpToDate and Install act only on the selected
 * variant, so Detect or Select must come first. With nothing selected they report NotInstalled or
 * refuse. DiagnosticInput copies this state along with voice client settings read from the ini
 * file.
 */
#include "control/session.h"

#include "common/ini/ini.h"

namespace cv::control {
namespace fs = std::filesystem;

void Session::Detect(const FolderQuestion& ask) {
  const auto found = simfinder::FindInstallations(paths_.home, paths_.env);
  openbeta_ = DetectVariant(Variant::OpenBeta, found, Ini(), log_, ask);
  release_ = DetectVariant(Variant::Release, found, Ini(), log_, ask);
  // With neither variant installed the selection is cleared, so Status then reports NotInstalled.
  if (release_.installed) selected_ = Variant::Release;
  else if (openbeta_.installed) selected_ = Variant::OpenBeta;
  else selected_.reset();
}

ExportStatus Session::Status() const {
  if (!selected_) return ExportStatus::NotInstalled;
  return ScanExport(ExportLua(Of(*selected_).user_dir)).status;
}

bool Session::UpToDate() const {
  if (Status() != ExportStatus::Installed) return false;
  std::error_code ec;
  // A filesystem error on the profiles source goes into ec and counts as having no profiles to
  // install, so the result is then true.
  return !InstalledProfiles(Of(*selected_).user_dir).empty() || !fs::is_regular_file(ProfilesSource(), ec);
}

InstallResult Session::Install() {
  if (!selected_) return {false, "Install export", "No DCS version selected yet.", ""};
  return InstallHook(Of(*selected_).user_dir, ScriptSource(), ProfilesSource(), log_);
}

DiagnosticInputs Session::DiagnosticInput() const {
  DiagnosticInputs in;
  in.selected = selected_;
  in.release = release_;
  in.openbeta = openbeta_;
  in.suite_dir = paths_.suite_dir;
  in.script_source = ScriptSource();
  in.user_plugin_dirs = {paths_.home / ".ts3client" / "plugins"};
  in.all_plugin_dirs = {fs::path(ini::ReadString(Ini(), "CONTROL", kVoiceClientDirKey, kVoiceClientDir)) / "plugins"};
  in.voice_clients = CountProcesses(ini::ReadString(Ini(), "CONTROL", kVoiceClientProcessKey, kVoiceClientProcess), paths_.proc);
  in.log_file = LogFile();
  return in;
}

std::optional<Variant> VariantNamed(std::string_view name) {
  for (Variant v : {Variant::Release, Variant::OpenBeta})
    if (name == simfinder::VariantFolder(v)) return v;
  return std::nullopt;
}

}  // namespace cv::control
