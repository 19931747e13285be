// The plugin's folders and the settings it reads from the shared ini file.
#pragma once

#include <filesystem>
#include <string>

#include "common/ini/ini.h"

namespace cv::config {

inline constexpr const char* kPluginVersion = "0.2.3.0-QB";

// Where the plugin keeps its files, below the user's Cirrovox folder.
struct PluginPaths {
  std::filesystem::path user_dir;      // .../Cirrovox
  std::filesystem::path ini_file;      // Cirrovox.ini
  std::filesystem::path modules_file;  // DCS Modules.dat
  std::filesystem::path log_dir;       // Log
  std::filesystem::path log_file;      // Log/Cirrovox.log
  std::filesystem::path error_file;    // Log/CV_Error.log
  std::filesystem::path temp_dir;      // temp
  std::filesystem::path record_dir;    // record

  static PluginPaths FromUserDir(const std::filesystem::path& user_dir);
};

struct PluginSettings {
  int log_level = 0;
  std::string log_mode = "AUTO";
  bool ignore_incoming = false;
  bool ignore_output = false;
  std::string ignore_frames;       // up to 60 characters
  int default_volume = 75;         // 0..100
  bool force_cv_preset = true;
  bool meta2 = false;
  std::string mode4_key = "000";   // three characters
  std::string radios_file = "defaultradio.ini";
  std::string relay_address = "127.0.0.1";
};

PluginSettings ReadSettings(const ini::IniFile& ini);

// The log's option bits for a level and a "LOGMODE"; false when the mode
// is unknown (the log is then not started at all).
bool LogOptionsFor(int level, const std::string& mode, unsigned* options);

}  // namespace cv::config
