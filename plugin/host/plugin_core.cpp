/*
 * Builds the plugin core from the settings and paths. The one modes_ object is shared by reference
 * with the link, the station and the command router, so they are built in the header's member
 * order: modes, link, station, commands. ApplySettings copies the link-mode flags into modes_ and
 * hands the station fresh settings. The destructor stops the link before any member it uses is
 * destroyed.
 */
#include "plugin/host/plugin_core.h"

namespace cv::host {

// The radios file is joined under the user directory, e.g. user_dir .../Cirrovox and radios_file
// defaultradio.ini give .../Cirrovox/defaultradio.ini.
station::StationSettings StationSettingsFrom(const config::PluginSettings& settings,
                                             const config::PluginPaths& paths) {
  station::StationSettings s;
  s.default_volume = settings.default_volume;
  s.mode4_key = settings.mode4_key;
  s.radios_file = paths.user_dir / settings.radios_file;
  return s;
}

PluginCore::PluginCore(CLog& log, const config::PluginSettings& settings,
                       const config::PluginPaths& paths, station::IStationSeams& seams,
                       const platform::IClock& clock, link::LinkOptions link_options)
    : link_(log, modes_, clock, std::move(link_options)),
      station_(log, modes_, clock, seams, link_, StationSettingsFrom(settings, paths)),
      commands_(log, station_, modes_, link_) {
  // The station already received these settings in its constructor; this call also fills modes_
  // from them.
  ApplySettings(settings, paths);
  link_.SetHandler(&commands_);
}

PluginCore::~PluginCore() { Stop(); }

bool PluginCore::Start() { return link_.Start(); }

void PluginCore::Stop() { link_.Stop(); }

void PluginCore::ApplySettings(const config::PluginSettings& settings,
                               const config::PluginPaths& paths) {
  modes_.ignore_incoming = settings.ignore_incoming;
  modes_.ignore_output = settings.ignore_output;
  modes_.SetIgnoreFrames(settings.ignore_frames);
  modes_.cv_preset = settings.force_cv_preset;
  modes_.meta2 = settings.meta2;
  station_.UpdateSettings(StationSettingsFrom(settings, paths));
}

}  // namespace cv::host
