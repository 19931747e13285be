// The plugin library. The voice host's entry points join it as the host
// layer grows; for now it carries the plugin's core and its version.
#include "plugin/config/settings.h"

extern "C" __attribute__((visibility("default"))) const char* cvplugin_version() {
  return cv::config::kPluginVersion;
}
