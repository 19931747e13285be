/*
 * Loads a plugin with dlopen and fills PluginExports through dlsym. All eight required ts3plugin_*
 * symbols are looked up before failing, so the error names every missing one; the optional symbols
 * follow and stay null when absent. The handle lives in a unique_ptr whose Closer calls dlclose,
 * so each early return unloads the library again.
 */
#include "voicehost/cvhost/plugin_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace cv::voicehost {
namespace {

// Looks `name` up into `slot`; returns false when it is missing.
template <class F>
bool Resolve(void* handle, const char* name, F& slot) {
  void* symbol = ::dlsym(handle, name);
  // The slot is written even when the symbol is missing, which leaves it null.
  slot = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

}  // namespace

void PluginLibrary::Closer::operator()(void* handle) const {
  if (handle) ::dlclose(handle);
}

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path, std::string& error) {
  std::error_code ec;
  // absolute only joins the path to the working directory and does not require the file to exist;
  // a missing file is reported by dlopen instead.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    error = "cannot load plugin " + path + ": " + ec.message();
    return nullptr;
  }
  std::unique_ptr<PluginLibrary> library(new PluginLibrary());
  library->path_ = absolute.lexically_normal().string();
  // RTLD_NOW resolves all of the plugin's symbols at load, so an unresolved dependency fails here
  // rather than on a later call. RTLD_LOCAL keeps the plugin's symbols out of the process's global
  // lookup.
  library->handle_.reset(::dlopen(library->path_.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library->handle_) {
    const char* why = ::dlerror();
    error = "cannot load plugin " + library->path_ + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  void* h = library->handle_.get();
  PluginExports& e = library->exports_;
  std::string missing;
  const auto need = [&](const char* name, auto& slot) {
    // Missing names are joined with ", ", for example "ts3plugin_init, ts3plugin_shutdown".
    if (!Resolve(h, name, slot)) missing += missing.empty() ? name : std::string(", ") + name;
  };
  need("ts3plugin_name", e.name);
  need("ts3plugin_version", e.version);
  need("ts3plugin_apiVersion", e.api_version);
  need("ts3plugin_author", e.author);
  need("ts3plugin_description", e.description);
  need("ts3plugin_setFunctionPointers", e.set_function_pointers);
  need("ts3plugin_init", e.init);
  need("ts3plugin_shutdown", e.shutdown);
  if (!missing.empty()) {
    error = "plugin " + library->path_ + " lacks " + missing;
    return nullptr;
  }
  Resolve(h, "ts3plugin_registerPluginID", e.register_plugin_id);
  Resolve(h, "ts3plugin_offersConfigure", e.offers_configure);
  Resolve(h, "ts3plugin_initMenus", e.init_menus);
  Resolve(h, "ts3plugin_onMenuItemEvent", e.on_menu_item);
  Resolve(h, "ts3plugin_infoTitle", e.info_title);
  Resolve(h, "ts3plugin_infoData", e.info_data);
  Resolve(h, "ts3plugin_freeMemory", e.free_memory);
  Resolve(h, "ts3plugin_onConnectStatusChangeEvent", e.on_connect_status);
  Resolve(h, "ts3plugin_onClientMoveEvent", e.on_client_move);
  Resolve(h, "ts3plugin_onClientMoveMovedEvent", e.on_client_move_moved);
  Resolve(h, "ts3plugin_onTalkStatusChangeEvent", e.on_talk_status);
  Resolve(h, "ts3plugin_onEditPlaybackVoiceDataEvent", e.on_edit_playback);
  Resolve(h, "ts3plugin_onEditCapturedVoiceDataEvent", e.on_edit_captured);
  if ((e.info_data || e.init_menus) && !e.free_memory) {
    error = "plugin " + library->path_ +
            " hands out memory (ts3plugin_infoData or ts3plugin_initMenus) but lacks "
            "ts3plugin_freeMemory";
    return nullptr;
  }
  return library;
}

std::string PluginLibrary::Folder() const {
  // A library at "/a/b/p.so" gives "/a/b/".
  return std::filesystem::path(path_).parent_path().string() + "/";
}

}  // namespace cv::voicehost
