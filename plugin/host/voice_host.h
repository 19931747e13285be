// What the plugin asks of its voice host, in C++ terms. The exported entry
// points hand the host's C function table to HostTable; the rest of the
// plugin sees only IVoiceHost, and tests hand in a fake.
//
// Every call returns the host's result code, 0 for success. Calls may come
// from any of the plugin's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.h"
#include "plugin/host/host_api.h"

namespace cv::host {

using ConnectionId = cv_connection_t;
using ClientId = cv_client_t;
using ChannelId = cv_channel_t;

struct Vec3 {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

class IVoiceHost {
 public:
  virtual ~IVoiceHost() = default;
  virtual unsigned GetClientId(ConnectionId c, ClientId& out) = 0;
  virtual unsigned GetChannelOfClient(ConnectionId c, ClientId client, ChannelId& out) = 0;
  virtual unsigned GetChannelVariable(ConnectionId c, ChannelId channel, int variable,
                                      std::string& out) = 0;
  virtual unsigned GetChannelClientList(ConnectionId c, ChannelId channel,
                                        std::vector<ClientId>& out) = 0;
  virtual unsigned GetClientList(ConnectionId c, std::vector<ClientId>& out) = 0;
  virtual unsigned GetClientVariable(ConnectionId c, ClientId client, int variable,
                                     std::string& out) = 0;
  virtual unsigned SetSelfVariable(ConnectionId c, int variable, std::string_view value) = 0;
  virtual unsigned FlushSelfUpdates(ConnectionId c) = 0;
  virtual unsigned Set3DAttributes(ConnectionId c, ClientId client, Vec3 position) = 0;
  virtual unsigned Set3DSettings(ConnectionId c, float distance_factor, float rolloff_scale) = 0;
  virtual unsigned Set3DListener(ConnectionId c, Vec3 position, Vec3 forward, Vec3 up) = 0;
  // Asks the server for a channel's description; the host announces its
  // arrival with the channel description event.
  virtual unsigned RequestChannelDescription(ConnectionId c, ChannelId channel) = 0;
  // The host's plugin folder, ending in a separator; empty when unknown.
  virtual std::string PluginPath(const std::string& plugin_id) = 0;
  // What the user must see. The voice client has no message box: the text
  // becomes a line in the chat tab the user looks at, and one in its log.
  virtual void ShowMessageBox(platform::BoxKind kind, std::string_view caption,
                              std::string_view text) = 0;
};

// The plugin's link to its host: the host itself (null until the host has
// handed over its table) and the connection the plugin works on (0 until
// the host reports it established).
struct HostSession {
  std::atomic<IVoiceHost*> host{nullptr};
  std::atomic<ConnectionId> connection{0};
  std::atomic<ClientId> own_client{0};
  std::atomic<ChannelId> own_channel{0};

  // The host when connected, else null.
  IVoiceHost* Connected() const { return connection.load() ? host.load() : nullptr; }
};

// IVoiceHost over the host's C function table. Texts and lists the host
// returns are copied and given back to it at once. A slot the host left
// empty answers CV_HOST_NOT_IMPLEMENTED.
class HostTable final : public IVoiceHost {
 public:
  explicit HostTable(const cv_host_functions& table) : t_(table) {}

  unsigned GetClientId(ConnectionId c, ClientId& out) override;
  unsigned GetChannelOfClient(ConnectionId c, ClientId client, ChannelId& out) override;
  unsigned GetChannelVariable(ConnectionId c, ChannelId channel, int variable,
                              std::string& out) override;
  unsigned GetChannelClientList(ConnectionId c, ChannelId channel,
                                std::vector<ClientId>& out) override;
  unsigned GetClientList(ConnectionId c, std::vector<ClientId>& out) override;
  unsigned GetClientVariable(ConnectionId c, ClientId client, int variable,
                             std::string& out) override;
  unsigned SetSelfVariable(ConnectionId c, int variable, std::string_view value) override;
  unsigned FlushSelfUpdates(ConnectionId c) override;
  unsigned Set3DAttributes(ConnectionId c, ClientId client, Vec3 position) override;
  unsigned Set3DSettings(ConnectionId c, float distance_factor, float rolloff_scale) override;
  unsigned Set3DListener(ConnectionId c, Vec3 position, Vec3 forward, Vec3 up) override;
  unsigned RequestChannelDescription(ConnectionId c, ChannelId channel) override;
  std::string PluginPath(const std::string& plugin_id) override;
  void ShowMessageBox(platform::BoxKind kind, std::string_view caption,
                      std::string_view text) override;

 private:
  unsigned TakeText(unsigned rc, char* text, std::string& out);
  unsigned TakeList(unsigned rc, ClientId* list, std::vector<ClientId>& out);

  cv_host_functions t_;
};

}  // namespace cv::host
