// One run of the control panel: where the suite's files are, what the
// finder and the detection found, and what the auto-diagnostic is given.
// The window and the terminal commands both work through it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "control/simsetup.h"

namespace cv::control {

// The voice client's program and folder on Linux ([CONTROL] keys of the ini file).
inline constexpr const char* kVoiceClientProcessKey = "VOICE_CLIENT_PROCESS";
inline constexpr const char* kVoiceClientProcess = "ts3client_linux_amd64";
inline constexpr const char* kVoiceClientDirKey = "VOICE_CLIENT_DIR";
inline constexpr const char* kVoiceClientDir = "/opt/teamspeak3-client";

struct SessionPaths {
  std::filesystem::path home;         // the user's home folder
  simfinder::Environment env;         // what the finder reads
  std::filesystem::path suite_dir;    // the suite's folder (Cirrovox.ini, DCS Modules.dat, Log)
  std::filesystem::path install_dir;  // the suite's installation (keyname.dat, Scripts/)
  std::filesystem::path proc = "/proc";
};

class Session {
 public:
  Session(SessionPaths paths, CLog& log) : paths_(std::move(paths)), log_(log) {}

  std::filesystem::path Ini() const { return paths_.suite_dir / "Cirrovox.ini"; }
  std::filesystem::path ModulesFile() const { return paths_.suite_dir / "DCS Modules.dat"; }
  std::filesystem::path ScriptSource() const { return paths_.install_dir / "Scripts" / "Quillmark_CV_DCSW.lua"; }
  std::filesystem::path ProfilesSource() const { return paths_.install_dir / "Scripts" / kProfilesName; }
  std::filesystem::path KeyNamesFile() const { return paths_.install_dir / "keyname.dat"; }
  std::filesystem::path LogFile() const { return paths_.suite_dir / "Log" / "CVControlPanel.log"; }
  const SessionPaths& Paths() const { return paths_; }
  CLog& Log() { return log_; }

  // Runs the finder and detects both variants (OpenBeta first, as the list
  // is filled); selects the release when found, else OpenBeta.
  void Detect(const FolderQuestion& ask);
  const SimVariant& Of(Variant v) const { return v == Variant::Release ? release_ : openbeta_; }
  std::optional<Variant> Selected() const { return selected_; }
  void Select(std::optional<Variant> v) { selected_ = v; }
  // The selected variant's export status.
  ExportStatus Status() const;
  // Nothing left to install: the hook is in place and so are the aircraft
  // profiles (or there are none to install).
  bool UpToDate() const;
  InstallResult Install();

  DiagnosticInputs DiagnosticInput() const;

 private:
  SessionPaths paths_;
  CLog& log_;
  SimVariant release_, openbeta_;
  std::optional<Variant> selected_;
};

// "DCS" / "DCS.openbeta" to a variant.
std::optional<Variant> VariantNamed(std::string_view name);

}  // namespace cv::control
