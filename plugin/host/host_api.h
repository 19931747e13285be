/* The contract between a voice host and the Cirrovox plugin.
 *
 * The host loads the plugin library with dlopen, hands it the table of host
 * functions with ts3plugin_setFunctionPointers, calls ts3plugin_init, then
 * delivers events on threads of its own until ts3plugin_shutdown.
 *
 * Every host function returns a CV_HOST_* code; 0 is success. Texts and
 * lists the host returns belong to the caller, who gives them back with
 * freeMemory. Plain C, so any host can implement it. */
#ifndef CIRROVOX_PLUGIN_HOST_HOST_API_H
#define CIRROVOX_PLUGIN_HOST_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CV_HOST_API_VERSION 23

typedef uint64_t cv_connection_t; /* one connection of the host to a voice server */
typedef uint16_t cv_client_t;     /* a client of that server; 0 is no client */
typedef uint64_t cv_channel_t;    /* a channel of that server */

typedef struct cv_vector {
  float x, y, z;
} cv_vector;

/* Variables of a client. */
enum cv_client_variable {
  CV_CLIENT_NICKNAME = 1,
  CV_CLIENT_META_DATA = 2 /* at most 127 characters */
};

/* Variables of a channel. */
enum cv_channel_variable {
  CV_CHANNEL_NAME = 1,
  CV_CHANNEL_DESCRIPTION = 2
};

/* Result codes of the host functions. */
enum cv_host_error {
  CV_HOST_OK = 0x0000,
  CV_HOST_UNDEFINED = 0x0001,
  CV_HOST_NOT_CONNECTED = 0x0701,
  CV_HOST_INVALID_CLIENT = 0x0200,
  CV_HOST_INVALID_CHANNEL = 0x0300,
  CV_HOST_INVALID_PARAMETER = 0x0601,
  CV_HOST_VALUE_TOO_LONG = 0x0602,
  CV_HOST_NO_MEMORY = 0x0604
};

/* Connection states given to ts3plugin_onConnectStatusChangeEvent. */
enum cv_connect_status {
  CV_STATUS_DISCONNECTED = 0,
  CV_STATUS_CONNECTING = 1,
  CV_STATUS_CONNECTED = 2,
  CV_STATUS_ESTABLISHING = 3,
  CV_STATUS_ESTABLISHED = 4
};

/* Talk states given to ts3plugin_onTalkStatusChangeEvent. */
enum cv_talk_status { CV_TALK_STOPPED = 0, CV_TALK_STARTED = 1 };

/* Kinds of information asked for by ts3plugin_infoData. */
enum cv_info_kind { CV_INFO_SERVER = 0, CV_INFO_CHANNEL = 1, CV_INFO_CLIENT = 2 };

/* Menu items offered by ts3plugin_initMenus. */
enum cv_menu_type { CV_MENU_GLOBAL = 0, CV_MENU_CHANNEL = 1, CV_MENU_CLIENT = 2 };
#define CV_MENU_TEXT_SIZE 128
#define CV_MENU_ICON_SIZE 128
typedef struct cv_menu_item {
  enum cv_menu_type type;
  int id;
  char text[CV_MENU_TEXT_SIZE];
  char icon[CV_MENU_ICON_SIZE];
} cv_menu_item;

/* The host's function table. */
typedef struct cv_host_functions {
  unsigned int (*getClientID)(cv_connection_t connection, cv_client_t* result);
  unsigned int (*getChannelOfClient)(cv_connection_t connection, cv_client_t client,
                                     cv_channel_t* result);
  unsigned int (*getChannelVariableAsString)(cv_connection_t connection, cv_channel_t channel,
                                             size_t variable, char** result);
  /* A list ended by a 0 entry. */
  unsigned int (*getChannelClientList)(cv_connection_t connection, cv_channel_t channel,
                                       cv_client_t** result);
  unsigned int (*getClientList)(cv_connection_t connection, cv_client_t** result);
  unsigned int (*getClientVariableAsString)(cv_connection_t connection, cv_client_t client,
                                            size_t variable, char** result);
  unsigned int (*setClientSelfVariableAsString)(cv_connection_t connection, size_t variable,
                                                const char* value);
  unsigned int (*flushClientSelfUpdates)(cv_connection_t connection, const char* return_code);
  unsigned int (*channelset3DAttributes)(cv_connection_t connection, cv_client_t client,
                                         const cv_vector* position);
  unsigned int (*systemset3DSettings)(cv_connection_t connection, float distance_factor,
                                      float rolloff_scale);
  unsigned int (*systemset3DListenerAttributes)(cv_connection_t connection,
                                                const cv_vector* position,
                                                const cv_vector* forward, const cv_vector* up);
  /* The folder of the plugin's files, in a buffer of `size` characters. */
  void (*getPluginPath)(char* path, size_t size, const char* plugin_id);
  unsigned int (*freeMemory)(void* pointer);
  /* Shows a message box: kind 0 error, 1 warning, 2 information. */
  void (*showMessageBox)(const char* caption, const char* text, int kind);
} cv_host_functions;

/* The plugin's exports, called by the host. */
#define CV_PLUGIN_EXPORT __attribute__((visibility("default")))

CV_PLUGIN_EXPORT const char* ts3plugin_name(void);
CV_PLUGIN_EXPORT const char* ts3plugin_version(void);
CV_PLUGIN_EXPORT int ts3plugin_apiVersion(void);
CV_PLUGIN_EXPORT const char* ts3plugin_author(void);
CV_PLUGIN_EXPORT const char* ts3plugin_description(void);
CV_PLUGIN_EXPORT void ts3plugin_setFunctionPointers(const cv_host_functions functions);
CV_PLUGIN_EXPORT int ts3plugin_init(void);
CV_PLUGIN_EXPORT void ts3plugin_shutdown(void);
CV_PLUGIN_EXPORT void ts3plugin_registerPluginID(const char* id);
CV_PLUGIN_EXPORT int ts3plugin_offersConfigure(void);
/* A list of items ended by a NULL entry; the host gives it back with ts3plugin_freeMemory. */
CV_PLUGIN_EXPORT void ts3plugin_initMenus(cv_menu_item*** items, char** icon);
CV_PLUGIN_EXPORT void ts3plugin_onMenuItemEvent(cv_connection_t connection, enum cv_menu_type type,
                                                int item_id, uint64_t selected_id);
CV_PLUGIN_EXPORT const char* ts3plugin_infoTitle(void);
/* Sets *data to a text the host gives back with ts3plugin_freeMemory, or to NULL. */
CV_PLUGIN_EXPORT void ts3plugin_infoData(cv_connection_t connection, uint64_t id,
                                         enum cv_info_kind kind, char** data);
CV_PLUGIN_EXPORT void ts3plugin_freeMemory(void* data);
CV_PLUGIN_EXPORT void ts3plugin_onConnectStatusChangeEvent(cv_connection_t connection,
                                                           int new_status, unsigned int error);
CV_PLUGIN_EXPORT void ts3plugin_onClientMoveEvent(cv_connection_t connection, cv_client_t client,
                                                  cv_channel_t old_channel,
                                                  cv_channel_t new_channel, int visibility,
                                                  const char* move_message);
CV_PLUGIN_EXPORT void ts3plugin_onClientMoveMovedEvent(cv_connection_t connection,
                                                       cv_client_t client, cv_channel_t old_channel,
                                                       cv_channel_t new_channel, int visibility,
                                                       cv_client_t mover, const char* mover_name,
                                                       const char* mover_uid,
                                                       const char* move_message);
CV_PLUGIN_EXPORT void ts3plugin_onTalkStatusChangeEvent(cv_connection_t connection, int status,
                                                        int is_received_whisper,
                                                        cv_client_t client);
/* Called on the host's audio thread: edit the samples in place. */
CV_PLUGIN_EXPORT void ts3plugin_onEditPlaybackVoiceDataEvent(cv_connection_t connection,
                                                             cv_client_t client, short* samples,
                                                             int sample_count, int channels);
/* Called on the host's audio thread: edit the captured samples in place.
 * *edited holds flags: CV_VOICE_EDITED (set by the plugin when it changed the
 * samples) and CV_VOICE_SEND (set by the host before the call; the plugin
 * clears it to keep the block from being sent). */
#define CV_VOICE_EDITED 1
#define CV_VOICE_SEND 2
CV_PLUGIN_EXPORT void ts3plugin_onEditCapturedVoiceDataEvent(cv_connection_t connection,
                                                             short* samples, int sample_count,
                                                             int channels, int* edited);

#ifdef __cplusplus
}
#endif

#endif /* CIRROVOX_PLUGIN_HOST_HOST_API_H */
