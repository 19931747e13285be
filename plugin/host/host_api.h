/* The voice client's plugin interface, plugin API version 26, as the Linux
 * x86-64 client lays it out: our own declaration of its binary facts.
 *
 * The client loads the plugin library, looks the entry points up by name,
 * refuses it unless ts3plugin_apiVersion answers 26, hands it the host
 * function table by value with ts3plugin_setFunctionPointers, calls
 * ts3plugin_init, then delivers events on threads of its own until
 * ts3plugin_shutdown. cvhost, the stand-in host of the tests, implements the
 * same table from this same declaration.
 *
 * Every host function that returns an unsigned int returns a CV_HOST_* code;
 * 0 is success. Texts are NUL-terminated UTF-8 both ways. Texts and lists the
 * host returns through char**, cv_client_t** and uint64_t** belong to the
 * caller, who gives each back once with the table's freeMemory; what the
 * plugin hands the host (info texts, menus) comes back through
 * ts3plugin_freeMemory. Plain C, so any host can implement it. */
#ifndef CIRROVOX_PLUGIN_HOST_HOST_API_H
#define CIRROVOX_PLUGIN_HOST_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CV_HOST_API_VERSION 26

typedef uint64_t cv_connection_t; /* one server connection (a server tab) */
typedef uint16_t cv_client_t;     /* a client of that server; 0 is no client */
typedef uint64_t cv_channel_t;    /* a channel of that server; 0 is no channel */

typedef struct cv_vector {
  float x, y, z;
} cv_vector;

/* Properties of a client (the `variable` of the client variable functions). */
enum cv_client_variable {
  CV_CLIENT_UNIQUE_IDENTIFIER = 0,
  CV_CLIENT_NICKNAME = 1,
  CV_CLIENT_FLAG_TALKING = 4,
  CV_CLIENT_INPUT_MUTED = 5,
  CV_CLIENT_INPUT_DEACTIVATED = 10, /* own client: 1 while push-to-talk is released */
  CV_CLIENT_META_DATA = 15
};

/* Properties of a channel. The description must be asked for
 * (requestChannelDescription) before it can be read; its arrival is
 * announced by ts3plugin_onChannelDescriptionUpdateEvent. */
enum cv_channel_variable {
  CV_CHANNEL_NAME = 0,
  CV_CHANNEL_TOPIC = 1,
  CV_CHANNEL_DESCRIPTION = 2
};

/* Result codes of the host functions. */
enum cv_host_error {
  CV_HOST_OK = 0x0000,
  CV_HOST_UNDEFINED = 0x0001,
  CV_HOST_NOT_IMPLEMENTED = 0x0002,
  CV_HOST_OK_NO_UPDATE = 0x0003,
  CV_HOST_NO_MEMORY = 0x0006,
  CV_HOST_INVALID_CLIENT = 0x0200,
  CV_HOST_INVALID_CHANNEL = 0x0300,
  CV_HOST_INVALID_PARAMETER_COUNT = 0x0601, /* a flush with nothing set since the last */
  CV_HOST_INVALID_PARAMETER = 0x0602,
  CV_HOST_VALUE_TOO_LONG = 0x0605, /* invalid parameter size */
  CV_HOST_CONNECTION_LOST = 0x0701,
  CV_HOST_NOT_CONNECTED = 0x0702,
  CV_HOST_NOT_POSSIBLE = 0x0704, /* data not available yet */
  CV_HOST_INVALID_CONNECTION = 0x0707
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
enum cv_talk_status {
  CV_TALK_STOPPED = 0,
  CV_TALK_STARTED = 1,
  CV_TALK_STARTED_MUTED = 2 /* own client, microphone muted */
};

/* The `visibility` of the move events. */
enum cv_visibility { CV_VISIBILITY_ENTER = 0, CV_VISIBILITY_RETAIN = 1, CV_VISIBILITY_LEAVE = 2 };

/* Kinds of item asked for by ts3plugin_infoData. */
enum cv_info_kind { CV_INFO_SERVER = 0, CV_INFO_CHANNEL = 1, CV_INFO_CLIENT = 2 };

/* Levels of the client log (logMessage). */
enum cv_log_level {
  CV_LOG_CRITICAL = 0,
  CV_LOG_ERROR = 1,
  CV_LOG_WARNING = 2,
  CV_LOG_DEBUG = 3,
  CV_LOG_INFO = 4,
  CV_LOG_DEVEL = 5
};

/* Where printMessage writes. */
enum cv_message_target { CV_TARGET_SERVER_TAB = 0, CV_TARGET_CHANNEL_TAB = 1 };

/* Menu items offered by ts3plugin_initMenus: 264 bytes each. */
enum cv_menu_type { CV_MENU_GLOBAL = 0, CV_MENU_CHANNEL = 1, CV_MENU_CLIENT = 2 };
#define CV_MENU_TEXT_SIZE 128
#define CV_MENU_ICON_SIZE 128
typedef struct cv_menu_item {
  enum cv_menu_type type;
  int id;
  char text[CV_MENU_TEXT_SIZE];
  char icon[CV_MENU_ICON_SIZE];
} cv_menu_item;

/* Flags of ts3plugin_onEditCapturedVoiceDataEvent's *edited: the plugin sets
 * CV_VOICE_EDITED when it changed the samples; the host sets CV_VOICE_SEND
 * before the call when the block is to be sent, and the plugin clears it to
 * keep the block from being sent. */
#define CV_VOICE_EDITED 1
#define CV_VOICE_SEND 2

/* A slot of the table this plugin never calls. */
typedef void (*cv_unused_slot)(void);

/* The host's function table: 230 pointer-sized slots, slot n at byte 8n,
 * 1840 bytes in all, handed over by value. Only the slots the plugin calls
 * are named; the numbers in the comments are the slots. The first 210 slots
 * are those of the client's API 23 as well; the table only grew at its end. */
typedef struct cv_host_functions {
  cv_unused_slot unused_0[4]; /* 0-3 */
  unsigned int (*getErrorMessage)(unsigned int code, char** text);                       /* 4 */
  unsigned int (*freeMemory)(void* pointer);                                             /* 5 */
  unsigned int (*logMessage)(const char* text, enum cv_log_level level, const char* channel,
                             uint64_t log_id);                                           /* 6 */
  cv_unused_slot unused_7[35]; /* 7-41 */
  unsigned int (*systemset3DListenerAttributes)(cv_connection_t connection,
                                                const cv_vector* position,
                                                const cv_vector* forward,
                                                const cv_vector* up);                    /* 42 */
  cv_unused_slot unused_43[1]; /* 43 */
  unsigned int (*systemset3DSettings)(cv_connection_t connection, float distance_factor,
                                      float rolloff_scale);                              /* 44 */
  unsigned int (*channelset3DAttributes)(cv_connection_t connection, cv_client_t client,
                                         const cv_vector* position);                     /* 45 */
  cv_unused_slot unused_46[17]; /* 46-62 */
  unsigned int (*requestChannelDescription)(cv_connection_t connection, cv_channel_t channel,
                                            const char* return_code);                    /* 63 */
  cv_unused_slot unused_64[9]; /* 64-72 */
  unsigned int (*getClientID)(cv_connection_t connection, cv_client_t* result);          /* 73 */
  unsigned int (*getClientSelfVariableAsInt)(cv_connection_t connection, size_t variable,
                                             int* result);                               /* 74 */
  unsigned int (*getClientSelfVariableAsString)(cv_connection_t connection, size_t variable,
                                                char** result);                          /* 75 */
  unsigned int (*setClientSelfVariableAsInt)(cv_connection_t connection, size_t variable,
                                             int value);                                 /* 76 */
  unsigned int (*setClientSelfVariableAsString)(cv_connection_t connection, size_t variable,
                                                const char* value);                      /* 77 */
  unsigned int (*flushClientSelfUpdates)(cv_connection_t connection,
                                         const char* return_code);                       /* 78 */
  unsigned int (*getClientVariableAsInt)(cv_connection_t connection, cv_client_t client,
                                         size_t variable, int* result);                  /* 79 */
  cv_unused_slot unused_80[1]; /* 80 */
  unsigned int (*getClientVariableAsString)(cv_connection_t connection, cv_client_t client,
                                            size_t variable, char** result);             /* 81 */
  /* A list ended by a 0 entry. */
  unsigned int (*getClientList)(cv_connection_t connection, cv_client_t** result);       /* 82 */
  unsigned int (*getChannelOfClient)(cv_connection_t connection, cv_client_t client,
                                     cv_channel_t* result);                              /* 83 */
  cv_unused_slot unused_84[2]; /* 84-85 */
  unsigned int (*getChannelVariableAsString)(cv_connection_t connection, cv_channel_t channel,
                                             size_t variable, char** result);            /* 86 */
  cv_unused_slot unused_87[6]; /* 87-92 */
  unsigned int (*getChannelList)(cv_connection_t connection, cv_channel_t** result);     /* 93 */
  unsigned int (*getChannelClientList)(cv_connection_t connection, cv_channel_t channel,
                                       cv_client_t** result);                            /* 94 */
  cv_unused_slot unused_95[1]; /* 95 */
  unsigned int (*getServerConnectionHandlerList)(cv_connection_t** result);              /* 96 */
  cv_unused_slot unused_97[4]; /* 97-100 */
  unsigned int (*getConnectionStatus)(cv_connection_t connection, int* result);          /* 101 */
  cv_unused_slot unused_102[77]; /* 102-178 */
  void (*getAppPath)(char* path, size_t size);                                           /* 179 */
  cv_unused_slot unused_180[1]; /* 180 */
  void (*getConfigPath)(char* path, size_t size);                                        /* 181 */
  /* The client's plugin folder, in a buffer of `size` bytes. */
  void (*getPluginPath)(char* path, size_t size, const char* plugin_id);                 /* 182 */
  uint64_t (*getCurrentServerConnectionHandlerID)(void);                                 /* 183 */
  void (*printMessage)(cv_connection_t connection, const char* text,
                       enum cv_message_target target);                                   /* 184 */
  void (*printMessageToCurrentTab)(const char* text);                                    /* 185 */
  cv_unused_slot unused_186[5]; /* 186-190 */
  void (*createReturnCode)(const char* plugin_id, char* code, size_t size);              /* 191 */
  unsigned int (*requestInfoUpdate)(cv_connection_t connection, enum cv_info_kind kind,
                                    uint64_t id);                                        /* 192 */
  cv_unused_slot unused_193[4]; /* 193-196 */
  void (*setPluginMenuEnabled)(const char* plugin_id, int menu_id, int enabled);         /* 197 */
  cv_unused_slot unused_198[3]; /* 198-200 */
  unsigned int (*getClientDisplayName)(cv_connection_t connection, cv_client_t client,
                                       char* name, size_t size);                         /* 201 */
  cv_unused_slot unused_202[28]; /* 202-229 */
} cv_host_functions;

#define CV_HOST_SLOT_COUNT 230

/* The plugin's exports, called by the host. */
#define CV_PLUGIN_EXPORT __attribute__((visibility("default")))

/* Required. */
CV_PLUGIN_EXPORT const char* ts3plugin_name(void);
CV_PLUGIN_EXPORT const char* ts3plugin_version(void);
CV_PLUGIN_EXPORT int ts3plugin_apiVersion(void);
CV_PLUGIN_EXPORT const char* ts3plugin_author(void);
CV_PLUGIN_EXPORT const char* ts3plugin_description(void);
CV_PLUGIN_EXPORT void ts3plugin_setFunctionPointers(const cv_host_functions functions);
CV_PLUGIN_EXPORT int ts3plugin_init(void);
/* Nothing of the plugin runs after it returns. */
CV_PLUGIN_EXPORT void ts3plugin_shutdown(void);

/* Optional. */
CV_PLUGIN_EXPORT void ts3plugin_registerPluginID(const char* id);
CV_PLUGIN_EXPORT int ts3plugin_offersConfigure(void);
/* A list of items ended by a NULL entry; the host gives each item, the list
 * and the icon text back with ts3plugin_freeMemory. */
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

/* Every way a client enters or leaves a channel. */
CV_PLUGIN_EXPORT void ts3plugin_onClientMoveEvent(cv_connection_t connection, cv_client_t client,
                                                  cv_channel_t old_channel,
                                                  cv_channel_t new_channel, int visibility,
                                                  const char* move_message);
CV_PLUGIN_EXPORT void ts3plugin_onClientMoveSubscriptionEvent(cv_connection_t connection,
                                                              cv_client_t client,
                                                              cv_channel_t old_channel,
                                                              cv_channel_t new_channel,
                                                              int visibility);
CV_PLUGIN_EXPORT void ts3plugin_onClientMoveTimeoutEvent(cv_connection_t connection,
                                                         cv_client_t client,
                                                         cv_channel_t old_channel,
                                                         cv_channel_t new_channel, int visibility,
                                                         const char* timeout_message);
CV_PLUGIN_EXPORT void ts3plugin_onClientMoveMovedEvent(cv_connection_t connection,
                                                       cv_client_t client, cv_channel_t old_channel,
                                                       cv_channel_t new_channel, int visibility,
                                                       cv_client_t mover, const char* mover_name,
                                                       const char* mover_uid,
                                                       const char* move_message);
CV_PLUGIN_EXPORT void ts3plugin_onClientKickFromChannelEvent(
    cv_connection_t connection, cv_client_t client, cv_channel_t old_channel,
    cv_channel_t new_channel, int visibility, cv_client_t kicker, const char* kicker_name,
    const char* kicker_uid, const char* kick_message);
CV_PLUGIN_EXPORT void ts3plugin_onClientKickFromServerEvent(
    cv_connection_t connection, cv_client_t client, cv_channel_t old_channel,
    cv_channel_t new_channel, int visibility, cv_client_t kicker, const char* kicker_name,
    const char* kicker_uid, const char* kick_message);
CV_PLUGIN_EXPORT void ts3plugin_onClientBanFromServerEvent(
    cv_connection_t connection, cv_client_t client, cv_channel_t old_channel,
    cv_channel_t new_channel, int visibility, cv_client_t kicker, const char* kicker_name,
    const char* kicker_uid, uint64_t ban_seconds, const char* kick_message);
/* A channel's description arrived or changed. */
CV_PLUGIN_EXPORT void ts3plugin_onChannelDescriptionUpdateEvent(cv_connection_t connection,
                                                                cv_channel_t channel);

CV_PLUGIN_EXPORT void ts3plugin_onTalkStatusChangeEvent(cv_connection_t connection, int status,
                                                        int is_received_whisper,
                                                        cv_client_t client);
/* Called on the host's audio path: edit the samples in place. `frames`
 * counts sample frames; a block holds frames x channels interleaved values. */
CV_PLUGIN_EXPORT void ts3plugin_onEditPlaybackVoiceDataEvent(cv_connection_t connection,
                                                             cv_client_t client, short* samples,
                                                             int frames, int channels);
CV_PLUGIN_EXPORT void ts3plugin_onEditCapturedVoiceDataEvent(cv_connection_t connection,
                                                             short* samples, int frames,
                                                             int channels, int* edited);

#ifdef __cplusplus
}

/* The layout the client expects, slot by slot. */
#define CV_HOST_SLOT_AT(field, slot) \
  static_assert(offsetof(cv_host_functions, field) == 8 * (slot), #field " is not slot " #slot)
CV_HOST_SLOT_AT(getErrorMessage, 4);
CV_HOST_SLOT_AT(freeMemory, 5);
CV_HOST_SLOT_AT(logMessage, 6);
CV_HOST_SLOT_AT(systemset3DListenerAttributes, 42);
CV_HOST_SLOT_AT(systemset3DSettings, 44);
CV_HOST_SLOT_AT(channelset3DAttributes, 45);
CV_HOST_SLOT_AT(requestChannelDescription, 63);
CV_HOST_SLOT_AT(getClientID, 73);
CV_HOST_SLOT_AT(getClientSelfVariableAsInt, 74);
CV_HOST_SLOT_AT(getClientSelfVariableAsString, 75);
CV_HOST_SLOT_AT(setClientSelfVariableAsInt, 76);
CV_HOST_SLOT_AT(setClientSelfVariableAsString, 77);
CV_HOST_SLOT_AT(flushClientSelfUpdates, 78);
CV_HOST_SLOT_AT(getClientVariableAsInt, 79);
CV_HOST_SLOT_AT(getClientVariableAsString, 81);
CV_HOST_SLOT_AT(getClientList, 82);
CV_HOST_SLOT_AT(getChannelOfClient, 83);
CV_HOST_SLOT_AT(getChannelVariableAsString, 86);
CV_HOST_SLOT_AT(getChannelList, 93);
CV_HOST_SLOT_AT(getChannelClientList, 94);
CV_HOST_SLOT_AT(getServerConnectionHandlerList, 96);
CV_HOST_SLOT_AT(getConnectionStatus, 101);
CV_HOST_SLOT_AT(getAppPath, 179);
CV_HOST_SLOT_AT(getConfigPath, 181);
CV_HOST_SLOT_AT(getPluginPath, 182);
CV_HOST_SLOT_AT(getCurrentServerConnectionHandlerID, 183);
CV_HOST_SLOT_AT(printMessage, 184);
CV_HOST_SLOT_AT(printMessageToCurrentTab, 185);
CV_HOST_SLOT_AT(createReturnCode, 191);
CV_HOST_SLOT_AT(requestInfoUpdate, 192);
CV_HOST_SLOT_AT(setPluginMenuEnabled, 197);
CV_HOST_SLOT_AT(getClientDisplayName, 201);
#undef CV_HOST_SLOT_AT
static_assert(sizeof(cv_host_functions) == 8 * CV_HOST_SLOT_COUNT, "the table has 230 slots");
static_assert(sizeof(cv_menu_item) == 264, "a menu item is 264 bytes");
static_assert(offsetof(cv_menu_item, text) == 8 && offsetof(cv_menu_item, icon) == 136,
              "menu item layout");
static_assert(sizeof(cv_client_t) == 2 && sizeof(cv_connection_t) == 8 && sizeof(cv_vector) == 12,
              "basic types");
static_assert(CV_CLIENT_NICKNAME == 1 && CV_CLIENT_FLAG_TALKING == 4 &&
                  CV_CLIENT_INPUT_DEACTIVATED == 10 && CV_CLIENT_META_DATA == 15,
              "client properties");
static_assert(CV_CHANNEL_NAME == 0 && CV_CHANNEL_DESCRIPTION == 2, "channel properties");
static_assert(CV_HOST_NOT_IMPLEMENTED == 2 && CV_HOST_NOT_CONNECTED == 0x702 &&
                  CV_HOST_INVALID_PARAMETER == 0x602 && CV_HOST_VALUE_TOO_LONG == 0x605,
              "error codes");
#endif

#endif /* CIRROVOX_PLUGIN_HOST_HOST_API_H */
