// A plugin library loaded with dlopen, and its ts3plugin_* exports.
//
// The eight exports every plugin must have are checked at load; the others
// are optional and null when absent. A plugin that hands the host memory
// (infoData, initMenus) must also export ts3plugin_freeMemory to take it back.
#pragma once

#include <memory>
#include <string>

#include "plugin/host/host_api.h"

namespace cv::voicehost {

struct PluginExports {
  // Required.
  decltype(&ts3plugin_name) name = nullptr;
  decltype(&ts3plugin_version) version = nullptr;
  decltype(&ts3plugin_apiVersion) api_version = nullptr;
  decltype(&ts3plugin_author) author = nullptr;
  decltype(&ts3plugin_description) description = nullptr;
  decltype(&ts3plugin_setFunctionPointers) set_function_pointers = nullptr;
  decltype(&ts3plugin_init) init = nullptr;
  decltype(&ts3plugin_shutdown) shutdown = nullptr;
  // Optional.
  decltype(&ts3plugin_registerPluginID) register_plugin_id = nullptr;
  decltype(&ts3plugin_offersConfigure) offers_configure = nullptr;
  decltype(&ts3plugin_initMenus) init_menus = nullptr;
  decltype(&ts3plugin_onMenuItemEvent) on_menu_item = nullptr;
  decltype(&ts3plugin_infoTitle) info_title = nullptr;
  decltype(&ts3plugin_infoData) info_data = nullptr;
  decltype(&ts3plugin_freeMemory) free_memory = nullptr;
  decltype(&ts3plugin_onConnectStatusChangeEvent) on_connect_status = nullptr;
  decltype(&ts3plugin_onClientMoveEvent) on_client_move = nullptr;
  decltype(&ts3plugin_onClientMoveMovedEvent) on_client_move_moved = nullptr;
  decltype(&ts3plugin_onTalkStatusChangeEvent) on_talk_status = nullptr;
  decltype(&ts3plugin_onEditPlaybackVoiceDataEvent) on_edit_playback = nullptr;
  decltype(&ts3plugin_onEditCapturedVoiceDataEvent) on_edit_captured = nullptr;
};

class PluginLibrary {
 public:
  // Loads the library at `path` (made absolute first, so no search path is
  // involved). On failure returns nullptr and says why in `error`.
  static std::unique_ptr<PluginLibrary> Load(const std::string& path, std::string& error);

  const PluginExports& Exports() const { return exports_; }
  const std::string& Path() const { return path_; }
  // The folder of the library file, with a trailing "/".
  std::string Folder() const;
  // Keeps the library mapped for the rest of the process: used when plugin
  // threads may still run its code.
  void KeepLoaded() { handle_.release(); }

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  PluginLibrary() = default;

  std::unique_ptr<void, Closer> handle_;
  std::string path_;
  PluginExports exports_;
};

}  // namespace cv::voicehost
