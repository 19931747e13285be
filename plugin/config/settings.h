// The plugin's folders and the settings it reads from the shared ini file.
#pragma once

#include <array>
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
  // [LOG]
  int log_level = 0;
  std::string log_mode = "AUTO";
  // [SYSTEM]
  int refresh_time_ms = 100;
  std::string output_audio_device = "00:Default";
  bool lotatc_debug = false;
  bool ignore_incoming = false;
  bool ignore_output = false;
  std::string ignore_frames;       // up to 60 characters
  bool update_settings = true;
  bool update_datalink = true;
  bool update_voice_services = true;
  bool update_peer_to_peer = true;
  bool update_status = true;
  int default_volume = 75;         // 0..100
  bool playback = true;
  bool blocked_communication = true;
  std::string pin_code = "3967";
  std::array<float, 3> custom_3d_position{1.0f, 0.0f, 0.0f};
  bool recording = false;
  bool meta2 = false;
  bool continuous_talker_update = true;
  bool sound_effect = true;
  double level_voice_effect = 3.0;
  bool exclusive = false;
  double box_width = 2000.0;
  bool force_cv_preset = true;
  int playback_latency_ms = 47;
  int playback_volume_percent = 80;  // PLAYBACK_VOLUME 0..4 gives 20..100 %
  bool video_edition = false;        // PLAYBACK_VOLUME 5
  bool relief_cut = true;
  bool blocked_comm_alarm = true;
  std::string relay_address = "127.0.0.1";
  int status_port = 10682;               // before the port offset
  std::string status_bind = "127.0.0.1"; // the status page is for this machine unless opened wider
  std::string version_host;              // empty: no online version check
  int vs_max_download_mb = 50;           // the largest voice-service file downloaded, 1..1024 MB
  // [SECURE]
  int secure_code = 10;            // 0..50
  std::string mode4_key = "000";   // three characters
  // [HGT]
  std::string hgt_path;
  // [ER_SYSTEM]
  std::string radios_file = "defaultradio.ini";
};

PluginSettings ReadSettings(const ini::IniFile& ini);

// The log's option bits for a level and a "LOGMODE"; false when the mode
// is unknown (the log is then not started at all).
bool LogOptionsFor(int level, const std::string& mode, unsigned* options);

// What "DCS Modules.dat" says of one aircraft model.
struct ModuleInfo {
  int radios = 3;
  bool selector = true;
  bool multicrew = false;
};
ModuleInfo ReadModuleInfo(const ini::IniFile& modules, const std::string& model);

// The inputs bound to the aircraft: slots 0..3 select radios 1..4, slots
// 4..7 are the push-to-talk of radios 1..4 in multicrew aircraft. An input is
// a hot-key text ("999n999" for none).
struct InputSlot {
  std::string label;
  std::string input = "999n999";
  bool set = false;
};
struct AircraftInputs {
  std::string section;  // the ini section the inputs came from
  bool defaulted = false;  // "! Default !" stood in for the model's own section
  std::array<InputSlot, 8> slots{};
  std::array<int, 4> listening{};  // ears of radios 1..4; kept at 0 for AWACS and ATC
  bool read_listening = true;
};
AircraftInputs ReadAircraftInputs(const ini::IniFile& ini, const ModuleInfo& module,
                                  const std::string& model, int altitude_type);

// Version texts compare byte by byte over eleven characters, as stored.
bool OnlineVersionIsNewer(const std::string& online, const std::string& own);

}  // namespace cv::config
