// The plugin's core put together: modes, command link, local station and
// the routing between them. The host's entry points, the runners and the
// tests all build on it.
//
// Start order: the link (its reaper, then its receive thread). Stop order:
// the link's receive thread, its reaper and every worker, all joined, before
// the station they use goes away.
#pragma once

#include <memory>

#include "common/log/log.h"
#include "common/platform/platform.h"
#include "plugin/config/settings.h"
#include "plugin/link/command_link.h"
#include "plugin/link/modes.h"
#include "plugin/station/cirrovox.h"
#include "plugin/station/station_commands.h"

namespace cv::host {

class PluginCore {
 public:
  PluginCore(CLog& log, const config::PluginSettings& settings, const config::PluginPaths& paths,
             station::IStationSeams& seams, const platform::IClock& clock,
             link::LinkOptions link_options);
  ~PluginCore();
  PluginCore(const PluginCore&) = delete;
  PluginCore& operator=(const PluginCore&) = delete;

  // Starts the command link; false when its port cannot be bound (the
  // station then runs without it).
  bool Start();
  void Stop();

  void ApplySettings(const config::PluginSettings& settings, const config::PluginPaths& paths);

  // Receives the keywords the station does not own; set before Start().
  void SetNextHandler(link::ICommandHandler* next) { commands_.SetNext(next); }

  link::LinkModes& Modes() { return modes_; }
  link::CommandLink& Link() { return link_; }
  station::CCirrovox& Station() { return station_; }

 private:
  link::LinkModes modes_;
  link::CommandLink link_;
  station::CCirrovox station_;
  station::StationCommands commands_;
};

station::StationSettings StationSettingsFrom(const config::PluginSettings& settings,
                                             const config::PluginPaths& paths);

}  // namespace cv::host
