/*
 * Keeps cvhost's copy of the server's channels and clients behind one mutex and answers the
 * plugin's host-API queries from it. Establish fills the maps from a welcome message and marks the
 * connection up. Add, Remove, Move, SetVariables and SetTalking then apply later changes, and
 * Disconnect marks the connection down and drops unsent self-variables. The query methods check
 * the connection first, then their pointers and ids, and return CV_HOST_ codes, handing texts and
 * id lists back as malloc'd copies. Self-variable writes wait in pending_ until
 * TakePendingSelfVariables collects them, and the 3D calls fill the state that Sound copies out.
 */
#include "voicehost/cvhost/host_mirror.h"

#include <cstdlib>
#include <cstring>

namespace cv::voicehost {
namespace {

// A malloc'd copy the caller gives back with freeMemory; nullptr when
// memory runs out.
char* CopyText(const std::string& text) {
  // The +1 also copies the terminating zero that c_str supplies.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A malloc'd list ended by a 0 entry.
unsigned int CopyList(const std::vector<cv_client_t>& ids, cv_client_t** result) {
  // One extra slot holds the closing 0, so an empty id list becomes a single 0 entry.
  auto* list = static_cast<cv_client_t*>(std::malloc((ids.size() + 1) * sizeof(cv_client_t)));
  // On failure, *result is left as the caller passed it.
  if (!list) return CV_HOST_NO_MEMORY;
  for (std::size_t i = 0; i < ids.size(); ++i) list[i] = ids[i];
  list[ids.size()] = 0;
  *result = list;
  return CV_HOST_OK;
}

// Maps the plugin API's client variable numbers to the two variables the wire carries. Callers
// report any other number as CV_HOST_INVALID_PARAMETER.
std::optional<wire::Variable> ClientVariable(std::size_t variable) {
  if (variable == CV_CLIENT_NICKNAME) return wire::Variable::kNickname;
  if (variable == CV_CLIENT_META_DATA) return wire::Variable::kMetadata;
  return std::nullopt;
}

}  // namespace

void HostMirror::Establish(const wire::Welcome& welcome) {
  std::lock_guard lock(mutex_);
  // Cleared first, so a new welcome replaces the previous state instead of merging with it.
  // pending_ and the 3D sound state are not touched here.
  channels_.clear();
  clients_.clear();
  for (const wire::ChannelEntry& c : welcome.channels) channels_[c.id] = {c.name, c.description};
  for (const wire::ClientEntry& c : welcome.clients)
    clients_[c.id] = {c.id, c.channel, c.talking, c.nickname, c.metadata};
  own_id_ = welcome.own_id;
  connected_ = true;
}

void HostMirror::Add(const wire::ClientEntry& c) {
  std::lock_guard lock(mutex_);
  // An id that is already known is overwritten with the new entry.
  clients_[c.id] = {c.id, c.channel, c.talking, c.nickname, c.metadata};
}

// Returns the channel the client was in, or nullopt for an unknown id.
std::optional<cv_channel_t> HostMirror::Remove(cv_client_t client) {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(client);
  if (it == clients_.end()) return std::nullopt;
  const cv_channel_t channel = it->second.channel;
  clients_.erase(it);
  // The client's 3D position goes with it, so Sound no longer lists a departed client.
  sound_.positions.erase(client);
  return channel;
}

// Returns the channel left, or nullopt for an unknown client. The target is not checked against
// channels_.
std::optional<cv_channel_t> HostMirror::Move(cv_client_t client, cv_channel_t to) {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(client);
  if (it == clients_.end()) return std::nullopt;
  const cv_channel_t from = it->second.channel;
  it->second.channel = to;
  return from;
}

void HostMirror::SetVariables(cv_client_t client, const std::vector<wire::VariableValue>& values) {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // Unknown clients are ignored. Any variable other than the nickname is written to metadata.
  for (const wire::VariableValue& v : values)
    (v.variable == wire::Variable::kNickname ? it->second.nickname : it->second.metadata) = v.value;
}

void HostMirror::SetTalking(cv_client_t client, bool talking) {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(client);
  if (it != clients_.end()) it->second.talking = talking;
}

void HostMirror::Disconnect() {
  std::lock_guard lock(mutex_);
  // Self-variables not yet taken are discarded. The channel and client maps stay as they are until
  // the next Establish.
  connected_ = false;
  pending_.clear();
}

bool HostMirror::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

cv_client_t HostMirror::OwnId() const {
  std::lock_guard lock(mutex_);
  return own_id_;
}

std::optional<MirrorClient> HostMirror::Client(cv_client_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

std::optional<MirrorClient> HostMirror::ClientByNickname(std::string_view nickname) const {
  std::lock_guard lock(mutex_);
  // Returns the first match in the map's iteration order, so with duplicate nicknames the others
  // are never found.
  for (const auto& [id, c] : clients_)
    if (c.nickname == nickname) return c;
  return std::nullopt;
}

std::optional<cv_channel_t> HostMirror::ChannelByName(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, c] : channels_)
    if (c.name == name) return id;
  return std::nullopt;
}

std::string HostMirror::ChannelName(cv_channel_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(id);
  return it == channels_.end() ? std::string() : it->second.name;
}

std::vector<std::string> HostMirror::OwnChannelNicknames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // Empty when the own client is not in the map, for example before Establish. The own nickname is
  // included in the list.
  const auto own = clients_.find(own_id_);
  if (own == clients_.end()) return names;
  for (const auto& [id, c] : clients_)
    if (c.channel == own->second.channel) names.push_back(c.nickname);
  return names;
}

bool HostMirror::InOwnChannel(cv_client_t client) const {
  std::lock_guard lock(mutex_);
  const auto own = clients_.find(own_id_);
  const auto it = clients_.find(client);
  // True for the own client as well, since it is in its own channel.
  return own != clients_.end() && it != clients_.end() && it->second.channel == own->second.channel;
}

// Takes no lock itself; every caller already holds mutex_. Only the single handle kConnection is
// accepted.
unsigned int HostMirror::CheckConnection(cv_connection_t connection) const {
  return connected_ && connection == kConnection ? CV_HOST_OK : CV_HOST_NOT_CONNECTED;
}

unsigned int HostMirror::GetClientID(cv_connection_t connection, cv_client_t* result) const {
  std::lock_guard lock(mutex_);
  // The connection is checked before the pointer, so a disconnected host reports
  // CV_HOST_NOT_CONNECTED even for a null result.
  if (unsigned int e = CheckConnection(connection)) return e;
  if (!result) return CV_HOST_INVALID_PARAMETER;
  *result = own_id_;
  return CV_HOST_OK;
}

unsigned int HostMirror::GetChannelOfClient(cv_connection_t connection, cv_client_t client,
                                            cv_channel_t* result) const {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  if (!result) return CV_HOST_INVALID_PARAMETER;
  const auto it = clients_.find(client);
  if (it == clients_.end()) return CV_HOST_INVALID_CLIENT;
  *result = it->second.channel;
  return CV_HOST_OK;
}

unsigned int HostMirror::GetChannelVariableAsString(cv_connection_t connection,
                                                    cv_channel_t channel, std::size_t variable,
                                                    char** result) const {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  if (!result) return CV_HOST_INVALID_PARAMETER;
  const auto it = channels_.find(channel);
  if (it == channels_.end()) return CV_HOST_INVALID_CHANNEL;
  // Only the name and the description are kept per channel; any other variable number gets
  // CV_HOST_INVALID_PARAMETER.
  const std::string* text = variable == CV_CHANNEL_NAME          ? &it->second.name
                            : variable == CV_CHANNEL_DESCRIPTION ? &it->second.description
                                                                 : nullptr;
  if (!text) return CV_HOST_INVALID_PARAMETER;
  *result = CopyText(*text);
  // When the copy fails, *result is nullptr and the code is CV_HOST_NO_MEMORY.
  return *result ? CV_HOST_OK : CV_HOST_NO_MEMORY;
}

unsigned int HostMirror::RequestChannelDescription(cv_connection_t connection,
                                                   cv_channel_t channel) const {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  // Answers at once for a known channel, because the description is already held here.
  return channels_.contains(channel) ? CV_HOST_OK : CV_HOST_INVALID_CHANNEL;
}

unsigned int HostMirror::GetChannelClientList(cv_connection_t connection, cv_channel_t channel,
                                              cv_client_t** result) const {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  if (!result) return CV_HOST_INVALID_PARAMETER;
  // The channel must be known even though an empty known channel simply yields a list holding only
  // the 0 terminator.
  if (!channels_.contains(channel)) return CV_HOST_INVALID_CHANNEL;
  std::vector<cv_client_t> ids;
  for (const auto& [id, c] : clients_)
    if (c.channel == channel) ids.push_back(id);
  return CopyList(ids, result);
}

unsigned int HostMirror::GetClientList(cv_connection_t connection, cv_client_t** result) const {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  if (!result) return CV_HOST_INVALID_PARAMETER;
  std::vector<cv_client_t> ids;
  for (const auto& [id, c] : clients_) ids.push_back(id);
  return CopyList(ids, result);
}

unsigned int HostMirror::GetClientVariableAsString(cv_connection_t connection, cv_client_t client,
                                                   std::size_t variable, char** result) const {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  if (!result) return CV_HOST_INVALID_PARAMETER;
  const auto it = clients_.find(client);
  if (it == clients_.end()) return CV_HOST_INVALID_CLIENT;
  const std::optional<wire::Variable> v = ClientVariable(variable);
  if (!v) return CV_HOST_INVALID_PARAMETER;
  *result = CopyText(*v == wire::Variable::kNickname ? it->second.nickname : it->second.metadata);
  return *result ? CV_HOST_OK : CV_HOST_NO_MEMORY;
}

unsigned int HostMirror::SetClientSelfVariableAsString(cv_connection_t connection,
                                                       std::size_t variable, const char* value) {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  const std::optional<wire::Variable> v = ClientVariable(variable);
  // A null value is refused rather than read as empty text.
  if (!v || !value) return CV_HOST_INVALID_PARAMETER;
  // Refused here rather than at the flush: nicknames travel as UTF-8 (metadata
  // as the plugins' own bytes), and a text field holds at most 65535 bytes.
  const std::string_view text(value);
  if (*v == wire::Variable::kNickname && !wire::IsValidUtf8(text)) return CV_HOST_INVALID_PARAMETER;
  // 65535 bytes are accepted and 65536 give CV_HOST_VALUE_TOO_LONG. An invalid nickname is
  // reported as INVALID_PARAMETER before its length is considered.
  if (text.size() > 0xFFFF) return CV_HOST_VALUE_TOO_LONG;
  // Setting the same variable again before the flush replaces the earlier value, so only the
  // latest one is sent.
  pending_[*v] = text;
  return CV_HOST_OK;
}

unsigned int HostMirror::TakePendingSelfVariables(cv_connection_t connection,
                                                  std::vector<wire::VariableValue>& values) {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  // `values` is cleared only once the connection check passes, so on CV_HOST_NOT_CONNECTED the
  // caller's vector is left as given.
  values.clear();
  for (auto& [variable, value] : pending_) values.push_back({variable, std::move(value)});
  pending_.clear();
  return CV_HOST_OK;
}

unsigned int HostMirror::Set3DAttributes(cv_connection_t connection, cv_client_t client,
                                         const cv_vector* position, std::string& nickname) {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  if (!position) return CV_HOST_INVALID_PARAMETER;
  const auto it = clients_.find(client);
  if (it == clients_.end()) return CV_HOST_INVALID_CLIENT;
  // Replaces any earlier position of that client. The nickname is copied out under the same lock,
  // so it matches the client that was found.
  sound_.positions[client] = *position;
  nickname = it->second.nickname;
  return CV_HOST_OK;
}

unsigned int HostMirror::Set3DSettings(cv_connection_t connection, float distance_factor,
                                       float rolloff_scale) {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  // Both factors are stored as given, without range checks.
  sound_.distance_factor = distance_factor;
  sound_.rolloff_scale = rolloff_scale;
  return CV_HOST_OK;
}

unsigned int HostMirror::SetListenerAttributes(cv_connection_t connection,
                                               const cv_vector* position, const cv_vector* forward,
                                               const cv_vector* up) {
  std::lock_guard lock(mutex_);
  if (unsigned int e = CheckConnection(connection)) return e;
  // Each null vector leaves that part of the listener unchanged, so a caller can update only the
  // position.
  if (position) sound_.listener_position = *position;
  if (forward) sound_.listener_forward = *forward;
  if (up) sound_.listener_up = *up;
  return CV_HOST_OK;
}

HostMirror::Sound3D HostMirror::Sound() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, so the caller gets positions and settings from one consistent
  // moment.
  return sound_;
}

}  // namespace cv::voicehost
