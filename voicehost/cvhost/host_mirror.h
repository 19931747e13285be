// cvhost's copy of the server's state, as the server's messages describe it,
// and the host functions that only read or edit that copy.
//
// The connection's reader thread applies the server's messages; the plugin
// calls the host functions from any thread it likes; the command interpreter
// reads too. One mutex guards everything, held only for copies.
//
// The server is the only source of truth: even the own client's variables,
// channel and talk status change here only when the server reports them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/host/host_api.h"
#include "voicehost/protocol/wire.h"

namespace cv::voicehost {

// cvhost has one server connection, with this handle.
inline constexpr cv_connection_t kConnection = 1;

// The `visibility` of ts3plugin_onClientMoveEvent. cvhost sees every
// channel, so a client enters sight when it joins the server and leaves it
// when it leaves; moves keep it in sight.
inline constexpr int kVisibilityEnter = 0;
inline constexpr int kVisibilityRetain = 1;
inline constexpr int kVisibilityLeave = 2;

struct MirrorClient {
  cv_client_t id = 0;
  cv_channel_t channel = 0;
  bool talking = false;
  std::string nickname;
  std::string metadata;
};

class HostMirror {
 public:
  // --- applying the server's messages (reader thread) ---
  void Establish(const wire::Welcome& welcome);
  void Add(const wire::ClientEntry& client);
  // The channel the client was in, or nothing for an unknown client.
  std::optional<cv_channel_t> Remove(cv_client_t client);
  std::optional<cv_channel_t> Move(cv_client_t client, cv_channel_t to);
  void SetVariables(cv_client_t client, const std::vector<wire::VariableValue>& values);
  void SetTalking(cv_client_t client, bool talking);
  // The connection is gone: every connection function answers
  // CV_HOST_NOT_CONNECTED from now on.
  void Disconnect();

  // --- reading (any thread) ---
  bool Connected() const;
  cv_client_t OwnId() const;
  std::optional<MirrorClient> Client(cv_client_t id) const;
  std::optional<MirrorClient> ClientByNickname(std::string_view nickname) const;
  std::optional<cv_channel_t> ChannelByName(std::string_view name) const;
  std::string ChannelName(cv_channel_t id) const;
  // The nicknames of the own channel's clients, by client id.
  std::vector<std::string> OwnChannelNicknames() const;
  // True when `client` is in the own client's channel.
  bool InOwnChannel(cv_client_t client) const;

  // --- host functions (any thread; CV_HOST_* codes) ---
  unsigned int GetClientID(cv_connection_t connection, cv_client_t* result) const;
  unsigned int GetChannelOfClient(cv_connection_t connection, cv_client_t client,
                                  cv_channel_t* result) const;
  unsigned int GetChannelVariableAsString(cv_connection_t connection, cv_channel_t channel,
                                          std::size_t variable, char** result) const;
  // Every description is held from the start, as the voice client holds one
  // once asked: asking only checks the channel.
  unsigned int RequestChannelDescription(cv_connection_t connection, cv_channel_t channel) const;
  unsigned int GetChannelClientList(cv_connection_t connection, cv_channel_t channel,
                                    cv_client_t** result) const;
  unsigned int GetClientList(cv_connection_t connection, cv_client_t** result) const;
  unsigned int GetClientVariableAsString(cv_connection_t connection, cv_client_t client,
                                         std::size_t variable, char** result) const;
  // Kept here until TakePendingSelfVariables.
  unsigned int SetClientSelfVariableAsString(cv_connection_t connection, std::size_t variable,
                                             const char* value);
  // Hands over, and forgets, the variables set since the last flush.
  unsigned int TakePendingSelfVariables(cv_connection_t connection,
                                        std::vector<wire::VariableValue>& values);
  // Remembers the position; `nickname` receives the client's nickname.
  unsigned int Set3DAttributes(cv_connection_t connection, cv_client_t client,
                               const cv_vector* position, std::string& nickname);
  unsigned int Set3DSettings(cv_connection_t connection, float distance_factor,
                             float rolloff_scale);
  // A null vector leaves that one as it was.
  unsigned int SetListenerAttributes(cv_connection_t connection, const cv_vector* position,
                                     const cv_vector* forward, const cv_vector* up);

  struct Sound3D {
    float distance_factor = 1.0f;
    float rolloff_scale = 1.0f;
    cv_vector listener_position{};
    cv_vector listener_forward{};
    cv_vector listener_up{};
    std::map<cv_client_t, cv_vector> positions;
  };
  Sound3D Sound() const;

 private:
  struct Channel {
    std::string name;
    std::string description;
  };

  // Requires the lock. CV_HOST_OK when `connection` is the live connection.
  unsigned int CheckConnection(cv_connection_t connection) const;

  mutable std::mutex mutex_;
  bool connected_ = false;
  cv_client_t own_id_ = 0;
  std::map<cv_channel_t, Channel> channels_;
  std::map<cv_client_t, MirrorClient> clients_;
  std::map<wire::Variable, std::string> pending_;
  Sound3D sound_;
};

}  // namespace cv::voicehost
