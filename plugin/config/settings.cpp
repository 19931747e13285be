#include "plugin/config/settings.h"

#include <algorithm>

#include "common/log/log.h"

namespace cv::config {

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
  PluginSettings s;
  s.log_level = std::clamp(ini.GetInt("LOG", "LOGLEVEL", 0), 0, 9);
  s.log_mode = ini.GetString("LOG", "LOGMODE", "AUTO");
  s.ignore_incoming = ini.GetInt("SYSTEM", "IgnoreIncomingFrames", 0) != 0;
  s.ignore_output = ini.GetInt("SYSTEM", "IgnoreOutputFrames", 0) != 0;
  s.ignore_frames = ini.GetString("SYSTEM", "IgnoreFrames", "").substr(0, 60);
  s.default_volume = std::clamp(ini.GetInt("SYSTEM", "DEFAULTVOLUME", 75), 0, 100);
  s.force_cv_preset = ini.GetInt("SYSTEM", "FORCECVPRESET", 1) != 0;
  s.meta2 = ini.GetInt("SYSTEM", "META_2", 0) != 0;
  s.mode4_key = ini.GetString("SECURE", "TRNSPDRKEY", "000").substr(0, 3);
  s.radios_file = ini.GetString("ER_SYSTEM", "RADIOSFILE", "defaultradio.ini");
  s.relay_address = ini.GetString("SYSTEM", "CVS_ADRRESS", "127.0.0.1");
  return s;
}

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

}  // namespace cv::config
