// The entry points the voice host calls. They only translate and forward to
// the one CPlugin of this library; nothing throws across them.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/config/settings.h"
#include "plugin/host/host_api.h"
#include "plugin/host/plugin.h"
#include "plugin/host/voice_host.h"

namespace {

// The library's global state, as the host drives it: one table, one plugin.
std::mutex g_mutex;
std::unique_ptr<cv::host::HostTable> g_host;
std::unique_ptr<cv::host::CPlugin> g_plugin;
// What the event threads read: set once the plugin is built, cleared before it
// is torn down.
std::atomic<cv::host::CPlugin*> g_live{nullptr};
// Events inside the plugin right now. A voice client may keep its audio
// thread running while it shuts a plugin down: shutdown clears g_live, then
// waits until no event that saw the plugin live is still inside it. The
// events take no lock for it, only this counter.
std::atomic<int> g_inside{0};
std::string g_plugin_id = "cvplugin";

// An event's hold on the plugin, from its entry until it returns.
class EventScope {
 public:
  EventScope() {
    // Counted before g_live is read (both sequentially consistent): either
    // shutdown sees this event inside, or this event sees the plugin gone.
    g_inside.fetch_add(1);
    plugin_ = g_live.load();
  }
  ~EventScope() { g_inside.fetch_sub(1); }
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;
  cv::host::CPlugin* operator->() const { return plugin_; }
  explicit operator bool() const { return plugin_ != nullptr; }

 private:
  cv::host::CPlugin* plugin_;
};

char* CopyForHost(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void OnMove(cv_connection_t connection, cv_client_t client, cv_channel_t old_channel,
            cv_channel_t new_channel, const char* event) {
  if (EventScope p; p) {
    p->Log().Write(event, event, 4);
    p->OnClientMove(connection, client, old_channel, new_channel);
  }
}

}  // namespace

extern "C" {

const char* ts3plugin_name(void) { return cv::host::kPluginName; }
const char* ts3plugin_version(void) { return cv::config::kPluginVersion; }
int ts3plugin_apiVersion(void) { return CV_HOST_API_VERSION; }
const char* ts3plugin_author(void) { return cv::host::kPluginAuthor; }
const char* ts3plugin_description(void) { return cv::host::kPluginDescription; }
const char* ts3plugin_infoTitle(void) { return cv::host::kInfoTitle; }
int ts3plugin_offersConfigure(void) { return 0; }

void ts3plugin_setFunctionPointers(const cv_host_functions functions) {
  std::lock_guard lock(g_mutex);
  g_host = std::make_unique<cv::host::HostTable>(functions);
}

void ts3plugin_registerPluginID(const char* id) {
  std::lock_guard lock(g_mutex);
  g_plugin_id = id ? id : "";
}

int ts3plugin_init(void) {
  std::lock_guard lock(g_mutex);
  try {
    g_plugin = std::make_unique<cv::host::CPlugin>(g_host.get(), g_plugin_id);
    const int rc = g_plugin->Init();
    g_live.store(g_plugin.get(), std::memory_order_release);
    return rc;
  } catch (...) {
    return 1;
  }
}

void ts3plugin_shutdown(void) {
  std::unique_ptr<cv::host::CPlugin> plugin;
  {
    std::lock_guard lock(g_mutex);
    g_live.store(nullptr);
    plugin = std::move(g_plugin);
  }
  // No event may still run in what is about to go. They are short; a voice
  // block is a few microseconds.
  while (g_inside.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (plugin) plugin->Shutdown();
}

void ts3plugin_initMenus(cv_menu_item*** items, char** icon) {
  if (icon) *icon = nullptr;
  if (!items) return;
  constexpr std::size_t n = std::size(cv::host::kMenu);
  auto** list = static_cast<cv_menu_item**>(std::calloc(n + 1, sizeof(cv_menu_item*)));
  if (!list) {
    *items = nullptr;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto* item = static_cast<cv_menu_item*>(std::calloc(1, sizeof(cv_menu_item)));
    if (!item) break;
    item->type = CV_MENU_GLOBAL;
    item->id = cv::host::kMenu[i].id;
    std::strncpy(item->text, cv::host::kMenu[i].text, CV_MENU_TEXT_SIZE - 1);
    list[i] = item;
  }
  *items = list;
}

void ts3plugin_onMenuItemEvent(cv_connection_t, enum cv_menu_type type, int item_id, uint64_t) {
  if (type != CV_MENU_GLOBAL) return;
  if (EventScope p; p) p->OnMenuItem(item_id);
}

void ts3plugin_infoData(cv_connection_t connection, uint64_t id, enum cv_info_kind kind, char** data) {
  if (!data) return;
  *data = nullptr;
  EventScope p;
  if (!p) return;
  if (auto text = p->InfoData(connection, id, kind)) *data = CopyForHost(*text);
}

void ts3plugin_freeMemory(void* data) { std::free(data); }

void ts3plugin_onConnectStatusChangeEvent(cv_connection_t connection, int new_status, unsigned int) {
  if (EventScope p; p) p->OnConnectStatusChange(connection, new_status);
}

void ts3plugin_onClientMoveEvent(cv_connection_t connection, cv_client_t client, cv_channel_t old_channel,
                                 cv_channel_t new_channel, int, const char*) {
  if (EventScope p; p) p->OnClientMove(connection, client, old_channel, new_channel);
}

// Every other way a client enters or leaves a channel counts as a move.
void ts3plugin_onClientMoveSubscriptionEvent(cv_connection_t connection, cv_client_t client,
                                             cv_channel_t old_channel, cv_channel_t new_channel, int) {
  OnMove(connection, client, old_channel, new_channel, "ts3plugin_onClientMoveSubscriptionEvent");
}

void ts3plugin_onClientMoveTimeoutEvent(cv_connection_t connection, cv_client_t client,
                                        cv_channel_t old_channel, cv_channel_t new_channel, int,
                                        const char*) {
  OnMove(connection, client, old_channel, new_channel, "ts3plugin_onClientMoveTimeoutEvent");
}

void ts3plugin_onClientMoveMovedEvent(cv_connection_t connection, cv_client_t client,
                                      cv_channel_t old_channel, cv_channel_t new_channel, int,
                                      cv_client_t, const char*, const char*, const char*) {
  OnMove(connection, client, old_channel, new_channel, "ts3plugin_onClientMoveMovedEvent");
}

void ts3plugin_onClientKickFromChannelEvent(cv_connection_t connection, cv_client_t client,
                                            cv_channel_t old_channel, cv_channel_t new_channel, int,
                                            cv_client_t, const char*, const char*, const char*) {
  OnMove(connection, client, old_channel, new_channel, "ts3plugin_onClientKickFromChannelEvent");
}

void ts3plugin_onClientKickFromServerEvent(cv_connection_t connection, cv_client_t client,
                                           cv_channel_t old_channel, cv_channel_t new_channel, int,
                                           cv_client_t, const char*, const char*, const char*) {
  OnMove(connection, client, old_channel, new_channel, "ts3plugin_onClientKickFromServerEvent");
}

void ts3plugin_onClientBanFromServerEvent(cv_connection_t connection, cv_client_t client,
                                          cv_channel_t old_channel, cv_channel_t new_channel, int,
                                          cv_client_t, const char*, const char*, uint64_t, const char*) {
  OnMove(connection, client, old_channel, new_channel, "ts3plugin_onClientBanFromServerEvent");
}

void ts3plugin_onChannelDescriptionUpdateEvent(cv_connection_t connection, cv_channel_t channel) {
  if (EventScope p; p) p->OnChannelDescriptionUpdate(connection, channel);
}

void ts3plugin_onTalkStatusChangeEvent(cv_connection_t connection, int status, int, cv_client_t client) {
  if (EventScope p; p) p->OnTalkStatusChange(connection, status, client);
}

void ts3plugin_onEditPlaybackVoiceDataEvent(cv_connection_t, cv_client_t client, short* samples,
                                            int frames, int channels) {
  if (EventScope p; p) p->OnPlaybackVoice(client, samples, frames, channels);
}

void ts3plugin_onEditCapturedVoiceDataEvent(cv_connection_t, short* samples, int frames, int channels,
                                            int* edited) {
  if (EventScope p; p) p->OnCapturedVoice(samples, frames, channels, edited);
}

}  // extern "C"
