/*
 * Builds the plugin's file paths from the user folder and reads the shared ini file into plain
 * settings structures. Values out of range are clamped or replaced, so callers never see them.
 * ReadSettings gives the global settings, and LogOptionsFor turns their log level and mode into
 * log option bits. ReadModuleInfo's result feeds ReadAircraftInputs, which gives one aircraft's
 * radio-selection inputs, and OnlineVersionIsNewer compares version texts. No function keeps
 * state; each reads only the ini object it is passed.
 */
#include "plugin/config/settings.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common/log/log.h"

namespace cv::config {

// log_file and error_file are built from p.log_dir, so they follow it; only paths are composed,
// and nothing is touched on disk.
PluginPaths PluginPaths::FromUserDir(const std::filesystem::path& user_dir) {
  PluginPaths p;
  p.user_dir = user_dir;
  p.ini_file = user_dir / "Cirrovox.ini";
  p.modules_file = user_dir / "DCS Modules.dat";
  p.log_dir = user_dir / "Log";
  p.log_file = p.log_dir / "Cirrovox.log";
  p.error_file = p.log_dir / "CV_Error.log";
  p.temp_dir = user_dir / "temp";
  p.record_dir = user_dir / "record";
  return p;
}

PluginSettings ReadSettings(const ini::IniFile& ini) {
  // Flags are stored as integers: any non-zero value is true, and the default is passed to GetInt
  // as 1 or 0.
  auto flag = [&](const char* section, const char* key, bool def) {
    return ini.GetInt(section, key, def ? 1 : 0) != 0;
  };
  PluginSettings s;
  // Out-of-range levels are clamped rather than rejected: LOGLEVEL 12 becomes 9, and -3 becomes 0.
  s.log_level = std::clamp(ini.GetInt("LOG", "LOGLEVEL", 0), 0, 9);
  s.log_mode = ini.GetString("LOG", "LOGMODE", "AUTO");

  // A zero or negative REFRESHTIME becomes 1 ms, so the refresh period read here is never zero.
  s.refresh_time_ms = std::max(1, ini.GetInt("SYSTEM", "REFRESHTIME", 100));
  s.output_audio_device = ini.GetString("SYSTEM", "OUTPUT_AUDIODEVICE", "00:Default");
  s.lotatc_debug = flag("SYSTEM", "LotATCDebug", false);
  s.ignore_incoming = flag("SYSTEM", "IgnoreIncomingFrames", false);
  s.ignore_output = flag("SYSTEM", "IgnoreOutputFrames", false);
  // IgnoreFrames keeps only its first 60 characters; a shorter value is kept whole.
  s.ignore_frames = ini.GetString("SYSTEM", "IgnoreFrames", "").substr(0, 60);
  s.update_settings = flag("SYSTEM", "UpdateSettings", true);
  s.update_datalink = flag("SYSTEM", "UpdateDataLink", true);
  s.update_voice_services = flag("SYSTEM", "UpdateVoiceServices", true);
  s.update_peer_to_peer = flag("SYSTEM", "UpdatePeerToPeer", true);
  s.update_status = flag("SYSTEM", "UpdateStatus", true);
  s.default_volume = std::clamp(ini.GetInt("SYSTEM", "DEFAULTVOLUME", 75), 0, 100);
  s.playback = flag("SYSTEM", "PLAYBACK", true);
  s.blocked_communication = flag("SYSTEM", "BLOCKED_COMMUNICATION", true);
  s.pin_code = ini.GetString("SYSTEM", "PINCode", "3967");
  {
    // CUSTOM_3DPOSITION holds three blank-separated numbers. If any of the three fails to parse,
    // the default (1, 0, 0) stays whole, rather than a partly read vector.
    std::istringstream in(ini.GetString("SYSTEM", "CUSTOM_3DPOSITION", "1.0 0.0 0.0"));
    std::array<float, 3> v{1.0f, 0.0f, 0.0f};
    if (in >> v[0] >> v[1] >> v[2]) s.custom_3d_position = v;
  }
  s.recording = flag("SYSTEM", "RECORDING", false);
  s.meta2 = flag("SYSTEM", "META_2", false);
  s.continuous_talker_update = flag("SYSTEM", "ContiniousTalkerUpdate", true);
  s.sound_effect = flag("SYSTEM", "SOUND_EFFECT", true);
  s.level_voice_effect = ini.GetDouble("SYSTEM", "LEVEL_VOICEEFFECT", 3.0);
  s.exclusive = flag("SYSTEM", "EXCLUSIVE", false);
  s.box_width = ini.GetDouble("SYSTEM", "BOXWIDTH", 2000.0);
  s.force_cv_preset = flag("SYSTEM", "FORCECVPRESET", true);
  s.playback_latency_ms = ini.GetInt("SYSTEM", "PLAYBACK_LATENCY", 47);
  // PLAYBACK_VOLUME 5 turns on video edition and, clamped to 4, plays at 100 %. Levels 0..4 give
  // 20..100 % in steps of 20, so the default 3 gives 3*20+20 = 80 %; negative values give 20 %.
  int volume = ini.GetInt("SYSTEM", "PLAYBACK_VOLUME", 3);
  s.video_edition = volume == 5;
  s.playback_volume_percent = std::clamp(volume, 0, 4) * 20 + 20;
  s.relief_cut = flag("SYSTEM", "RELIEF_CUT", true);
  s.blocked_comm_alarm = flag("SYSTEM", "BLOCKEDCOMM_ALARM", true);
  s.relay_address = ini.GetString("SYSTEM", "CVS_ADRRESS", "127.0.0.1");
  // STATUS_TCP is kept within the TCP port range, so 0 becomes 1 and 70000 becomes 65535.
  s.status_port = std::clamp(ini.GetInt("SYSTEM", "STATUS_TCP", 10682), 1, 65535);
  s.status_bind = ini.GetString("SYSTEM", "STATUS_BIND", "127.0.0.1");
  s.version_host = ini.GetString("SYSTEM", "VERSION_HOST", "");
  s.vs_max_download_mb = std::clamp(ini.GetInt("SYSTEM", "VS_MAX_DOWNLOAD_MB", 50), 1, 1024);

  // A CODE outside 0..50 falls back to 10 instead of being clamped, so 51 gives 10, not 50.
  int code = ini.GetInt("SECURE", "CODE", 10);
  s.secure_code = code >= 0 && code <= 50 ? code : 10;
  // TRNSPDRKEY keeps at most three characters; a shorter text stays shorter.
  s.mode4_key = ini.GetString("SECURE", "TRNSPDRKEY", "000").substr(0, 3);
  s.hgt_path = ini.GetString("HGT", "Path", "");
  s.radios_file = ini.GetString("ER_SYSTEM", "RADIOSFILE", "defaultradio.ini");
  return s;
}

// A level of 0 or less means direct logging whatever the mode, even an unknown one. Otherwise the
// mode must be exactly AUTO, SYSLOG or THREAD; any other text, lowercase included, returns false
// and leaves *options untouched.
bool LogOptionsFor(int level, const std::string& mode, unsigned* options) {
  if (level <= 0) {
    *options = logopt::kDirect;
    return true;
  }
  if (mode == "AUTO") *options = logopt::kDirect | logopt::kStampIfVerbose;
  else if (mode == "SYSLOG") *options = logopt::kSyslog;
  else if (mode == "THREAD") *options = logopt::kQueue;
  else return false;
  return true;
}

ModuleInfo ReadModuleInfo(const ini::IniFile& modules, const std::string& model) {
  ModuleInfo m;
  // A model absent from the modules file gets the defaults passed to GetInt: three radios, a
  // selector and no multicrew.
  m.radios = modules.GetInt(model, "N", 3);
  m.selector = modules.GetInt(model, "SELECTOR", 1) != 0;
  m.multicrew = modules.GetInt(model, "MULTICREW", 0) != 0;
  return m;
}

AircraftInputs ReadAircraftInputs(const ini::IniFile& ini, const ModuleInfo& module,
                                  const std::string& model, int altitude_type) {
  AircraftInputs a;
  a.section = model;
  // The model's own section is used only if it has INPUT_RADIO1; otherwise every key comes from
  // the shared "! Default !" section, and defaulted records that.
  if (!ini.HasKey(model, "INPUT_RADIO1")) {
    a.section = "! Default !";
    a.defaulted = true;
  }
  const int n = module.radios;
  // Slots are read only for aircraft with a selector, for at most four radios. Multicrew adds
  // radio r's push-to-talk input in slot r+3, so radio 2 fills slots 1 and 5.
  if (module.selector) {
    for (int r = 1; r <= std::min(n, 4); ++r) {
      const std::string k = std::to_string(r);
      a.slots[r - 1] = {ini.GetString(a.section, "RADIO" + k, ""),
                        ini.GetString(a.section, "INPUT_RADIO" + k, "999n999"), true};
      if (module.multicrew) {
        a.slots[r + 3] = {ini.GetString(a.section, "PTTRADIO" + k, ""),
                          ini.GetString(a.section, "INPUT_PTTRADIO" + k, "999n999"), true};
      }
    }
  }
  // Radios the aircraft does not have select nothing.
  for (int r = std::max(n, 0) + 1; r <= 4; ++r) {
    // With n radios, slots n..3 and n+4..7 are reset to empty InputSlots: n = 2 clears slots 2, 3,
    // 6 and 7. A negative n clears all eight, and n of 4 or more clears none.
    a.slots[r - 1] = {};
    a.slots[r + 3] = {};
  }
  // For altitude types 200 and 500 listening is not read and stays 0; every other type reads
  // LISTENING_RADIO1..4, clamped to -1..1.
  a.read_listening = altitude_type != 200 && altitude_type != 500;
  if (a.read_listening) {
    for (int r = 1; r <= 4; ++r) {
      a.listening[r - 1] =
          std::clamp(ini.GetInt(a.section, "LISTENING_RADIO" + std::to_string(r), 0), -1, 1);
    }
  }
  return a;
}

bool OnlineVersionIsNewer(const std::string& online, const std::string& own) {
  if (online.empty() || online == "0.0.0.0-AA" || online[0] < '0' || online[0] > '9') return false;
  for (std::size_t i = 0; i < 11; ++i) {
    auto a = static_cast<unsigned char>(i < online.size() ? online[i] : '\0');
    auto b = static_cast<unsigned char>(i < own.size() ? own[i] : '\0');
    if (a != b) return a > b;
  }
  return false;
}

}  // namespace cv::config
