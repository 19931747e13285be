// A plugin for testing voice hosts: it prints every call it receives as a
// "probe: ..." line on standard output and, once connected, exercises the
// host functions the way the radio plugin does.
//
// Voice: the first played block of each remote talk spurt and the first
// captured block of each own one are reported, with the thread they came on
// (playback belongs on the host's audio thread, never on its event thread);
// menu item 10 cuts the microphone (the captured blocks are silenced and
// kept from being sent); a voice call after ts3plugin_shutdown is reported.
//
// Three builds of this file stand for broken plugins: CV_PROBE_API_VERSION
// claims another API version, CV_PROBE_WITHOUT_SHUTDOWN lacks a required
// export, CV_PROBE_LEAVES_A_THREAD forgets a thread at its shutdown.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "plugin/host/host_api.h"

#ifndef CV_PROBE_API_VERSION
#define CV_PROBE_API_VERSION CV_HOST_API_VERSION
#endif

namespace {

cv_host_functions g_host{};
std::string g_plugin_id;

enum MenuItem { kMenuBox = 8, kMenuLongMetadata = 9, kMenuCutMic = 10 };

// Threads are told apart by what called them.
std::atomic<std::thread::id> g_event_thread{};
std::atomic<std::thread::id> g_audio_thread{};
// Set by a talk start, cleared by the first block that reports it.
std::array<std::atomic<bool>, 65536> g_announce_playback{};
std::atomic<bool> g_announce_capture{false};
std::atomic<bool> g_mic_cut{false};
std::atomic<bool> g_shut_down{false};

void OnEventThread() { g_event_thread.store(std::this_thread::get_id()); }

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // One call per line keeps the line whole beside the host's own output.
  std::printf("probe: %s\n", line);
  std::fflush(stdout);
}

std::string TakeText(char* text) {
  std::string copy = text ? text : "";
  if (text) g_host.freeMemory(text);
  return copy;
}

int CountList(cv_client_t* list) {
  int n = 0;
  while (list && list[n] != 0) ++n;
  if (list) g_host.freeMemory(list);
  return n;
}

// What the radio plugin does once connected: who am I, where, what does the
// channel say; publish the own record; place the voice; set up 3D sound.
void OnEstablished(cv_connection_t connection) {
  cv_client_t self = 0;
  cv_channel_t channel = 0;
  char* description = nullptr;
  const unsigned id_error = g_host.getClientID(connection, &self);
  const unsigned channel_error = g_host.getChannelOfClient(connection, self, &channel);
  const unsigned description_error =
      g_host.getChannelVariableAsString(connection, channel, CV_CHANNEL_DESCRIPTION, &description);
  Say("self %u channel %llu description \"%s\" (0x%04x 0x%04x 0x%04x)", self,
      static_cast<unsigned long long>(channel), TakeText(description).c_str(), id_error,
      channel_error, description_error);

  cv_client_t* here = nullptr;
  cv_client_t* all = nullptr;
  g_host.getChannelClientList(connection, channel, &here);
  g_host.getClientList(connection, &all);
  const int here_count = CountList(here);
  const int all_count = CountList(all);
  Say("clients %d here %d in all", here_count, all_count);

  g_host.setClientSelfVariableAsString(connection, CV_CLIENT_META_DATA, "<U2>probe</U2>");
  Say("flush 0x%04x", g_host.flushClientSelfUpdates(connection, nullptr));

  g_host.systemset3DSettings(connection, 1.0f, 1.0f);
  const cv_vector zero{0, 0, 0};
  g_host.systemset3DListenerAttributes(connection, &zero, &zero, &zero);
  const cv_vector position{1, 0, 0};
  g_host.channelset3DAttributes(connection, self, &position);
}

char* Copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

extern "C" {

const char* ts3plugin_name(void) { return "Probe"; }
const char* ts3plugin_version(void) { return "1.0"; }
int ts3plugin_apiVersion(void) { return CV_PROBE_API_VERSION; }
const char* ts3plugin_author(void) { return "Cirrovox"; }
const char* ts3plugin_description(void) { return "Prints what its host does"; }

void ts3plugin_setFunctionPointers(const cv_host_functions functions) { g_host = functions; }

int ts3plugin_init(void) {
  g_shut_down = false;
  char path[512];
  g_host.getPluginPath(path, sizeof path, g_plugin_id.c_str());
  const char* user_dir = std::getenv("CIRROVOX_USER_DIR");
  Say("init id %s path %s user dir %s", g_plugin_id.c_str(), path, user_dir ? user_dir : "-");
#ifdef CV_PROBE_LEAVES_A_THREAD
  std::thread([] {
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }).detach();
#endif
  return 0;
}

#ifndef CV_PROBE_WITHOUT_SHUTDOWN
void ts3plugin_shutdown(void) {
  g_shut_down = true;
  // The host functions must still answer here.
  cv_client_t self = 0;
  const unsigned error = g_host.getClientID(1, &self);
  Say("shutdown self %u (0x%04x)", self, error);
}
#endif

void ts3plugin_registerPluginID(const char* id) { g_plugin_id = id ? id : ""; }

int ts3plugin_offersConfigure(void) { return 0; }

void ts3plugin_initMenus(cv_menu_item*** items, char** icon) {
  static const struct {
    int id;
    const char* text;
  } kItems[] = {{kMenuBox, "Show a box"},
                {kMenuLongMetadata, "Publish too long a record"},
                {kMenuCutMic, "Cut the microphone (again: restore it)"}};
  constexpr int kCount = 3;
  auto** list = static_cast<cv_menu_item**>(std::malloc((kCount + 1) * sizeof(cv_menu_item*)));
  for (int i = 0; i < kCount; ++i) {
    auto* item = static_cast<cv_menu_item*>(std::calloc(1, sizeof(cv_menu_item)));
    item->type = CV_MENU_GLOBAL;
    item->id = kItems[i].id;
    std::snprintf(item->text, sizeof item->text, "%s", kItems[i].text);
    list[i] = item;
  }
  list[kCount] = nullptr;
  *items = list;
  *icon = nullptr;
}

void ts3plugin_onMenuItemEvent(cv_connection_t connection, enum cv_menu_type type, int item_id,
                               uint64_t) {
  OnEventThread();
  Say("menu %d", item_id);
  if (type != CV_MENU_GLOBAL) return;
  if (item_id == kMenuCutMic) {
    Say("mic cut %s", g_mic_cut.exchange(!g_mic_cut.load()) ? "off" : "on");
    return;
  }
  if (item_id == kMenuBox) {
    g_host.printMessageToCurrentTab("Probe: first line\nsecond line");
  } else if (item_id == kMenuLongMetadata) {
    const std::string record = "<U2>" + std::string(200 - 9, 'x') + "</U2>";
    g_host.setClientSelfVariableAsString(connection, CV_CLIENT_META_DATA, record.c_str());
    Say("long metadata %zu 0x%04x", record.size(),
        g_host.flushClientSelfUpdates(connection, nullptr));
  }
}

const char* ts3plugin_infoTitle(void) { return "Probe status"; }

void ts3plugin_infoData(cv_connection_t connection, uint64_t id, enum cv_info_kind kind,
                        char** data) {
  *data = nullptr;
  if (kind != CV_INFO_CLIENT) return;
  char* nickname = nullptr;
  char* metadata = nullptr;
  const auto client = static_cast<cv_client_t>(id);
  if (g_host.getClientVariableAsString(connection, client, CV_CLIENT_NICKNAME, &nickname) != 0)
    return;
  g_host.getClientVariableAsString(connection, client, CV_CLIENT_META_DATA, &metadata);
  *data = Copy("nickname " + TakeText(nickname) + "\nmetadata " + TakeText(metadata));
}

void ts3plugin_freeMemory(void* data) { std::free(data); }

void ts3plugin_onConnectStatusChangeEvent(cv_connection_t connection, int new_status,
                                          unsigned int error) {
  OnEventThread();
  Say("connect %d (0x%04x)", new_status, error);
  if (new_status == CV_STATUS_ESTABLISHED) OnEstablished(connection);
}

void ts3plugin_onClientMoveEvent(cv_connection_t, cv_client_t client, cv_channel_t old_channel,
                                 cv_channel_t new_channel, int visibility, const char*) {
  OnEventThread();
  Say("move %u %llu %llu %d", client, static_cast<unsigned long long>(old_channel),
      static_cast<unsigned long long>(new_channel), visibility);
}

void ts3plugin_onClientMoveMovedEvent(cv_connection_t, cv_client_t client, cv_channel_t old_channel,
                                      cv_channel_t new_channel, int visibility, cv_client_t,
                                      const char*, const char*, const char*) {
  Say("moved %u %llu %llu %d", client, static_cast<unsigned long long>(old_channel),
      static_cast<unsigned long long>(new_channel), visibility);
}

void ts3plugin_onTalkStatusChangeEvent(cv_connection_t connection, int status, int,
                                       cv_client_t client) {
  OnEventThread();
  Say("talk %u %d", client, status);
  if (status != CV_TALK_STARTED) return;
  cv_client_t self = 0;
  g_host.getClientID(connection, &self);
  if (client == self)
    g_announce_capture = true;
  else
    g_announce_playback[client] = true;
}

void ts3plugin_onEditPlaybackVoiceDataEvent(cv_connection_t, cv_client_t client, short*,
                                            int sample_count, int channels) {
  if (g_shut_down) Say("voice after shutdown");
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id none{};
  g_audio_thread.compare_exchange_strong(none, self);
  if (!g_announce_playback[client].exchange(false)) return;
  Say("playback from %u: %d x %d, %s", client, sample_count, channels,
      self == g_event_thread.load()   ? "on the event thread"
      : self == g_audio_thread.load() ? "on the audio thread"
                                      : "on a second audio thread");
}

void ts3plugin_onEditCapturedVoiceDataEvent(cv_connection_t, short* samples, int sample_count,
                                            int channels, int* edited) {
  if (g_shut_down) Say("voice after shutdown");
  if (g_announce_capture.exchange(false))
    Say("captured %d x %d, flags %d, %s", sample_count, channels, edited ? *edited : -1,
        std::this_thread::get_id() == g_event_thread.load() ? "on the event thread"
                                                            : "off the event thread");
  if (g_mic_cut && edited) {
    for (int i = 0; i < sample_count * channels; ++i) samples[i] = 0;
    *edited = (*edited | CV_VOICE_EDITED) & ~CV_VOICE_SEND;
  }
}

}  // extern "C"
