/*
 * Adapts the host's C function table to IVoiceHost. Each method first checks its slot: an empty
 * slot answers CV_HOST_NOT_IMPLEMENTED, or gives an empty path or a platform box. Texts and client
 * lists that the host allocates are copied into C++ containers by TakeText and TakeList, then
 * given back through the table's freeMemory. The 3D calls convert Vec3 to cv_vector on the stack
 * and pass pointers to them.
 */
#include "plugin/host/voice_host.h"

namespace cv::host {
namespace {
cv_vector ToC(Vec3 v) { return {v.x, v.y, v.z}; }
}  // namespace

// Copies only when the host succeeded and gave text, so on failure out keeps its old value. The
// host's buffer is freed whenever one was returned, even together with an error code.
unsigned HostTable::TakeText(unsigned rc, char* text, std::string& out) {
  if (rc == CV_HOST_OK && text) out.assign(text);
  if (text) t_.freeMemory(text);
  return rc;
}

// out is cleared first, so a failed call leaves an empty list. The host's list ends with a zero
// id: {5, 9, 0} becomes {5, 9}. A valid id of 0 could not be listed.
unsigned HostTable::TakeList(unsigned rc, ClientId* list, std::vector<ClientId>& out) {
  out.clear();
  if (rc == CV_HOST_OK && list) {
    for (ClientId* p = list; *p != 0; ++p) out.push_back(*p);
  }
  if (list) t_.freeMemory(list);
  return rc;
}

unsigned HostTable::GetClientId(ConnectionId c, ClientId& out) {
  // The same slot check opens every wrapper. A host that leaves a function out gets an error code
  // instead of a call through a null pointer.
  if (!t_.getClientID) return CV_HOST_NOT_IMPLEMENTED;
  return t_.getClientID(c, &out);
}

unsigned HostTable::GetChannelOfClient(ConnectionId c, ClientId client, ChannelId& out) {
  if (!t_.getChannelOfClient) return CV_HOST_NOT_IMPLEMENTED;
  return t_.getChannelOfClient(c, client, &out);
}

unsigned HostTable::GetChannelVariable(ConnectionId c, ChannelId channel, int variable,
                                       std::string& out) {
  if (!t_.getChannelVariableAsString) return CV_HOST_NOT_IMPLEMENTED;
  char* text = nullptr;
  unsigned rc = t_.getChannelVariableAsString(c, channel, static_cast<std::size_t>(variable), &text);
  return TakeText(rc, text, out);
}

unsigned HostTable::GetChannelClientList(ConnectionId c, ChannelId channel,
                                         std::vector<ClientId>& out) {
  if (!t_.getChannelClientList) return CV_HOST_NOT_IMPLEMENTED;
  ClientId* list = nullptr;
  const unsigned rc = t_.getChannelClientList(c, channel, &list);  // before `list` is read
  return TakeList(rc, list, out);
}

unsigned HostTable::GetClientList(ConnectionId c, std::vector<ClientId>& out) {
  if (!t_.getClientList) return CV_HOST_NOT_IMPLEMENTED;
  ClientId* list = nullptr;
  const unsigned rc = t_.getClientList(c, &list);  // before `list` is read
  return TakeList(rc, list, out);
}

unsigned HostTable::GetClientVariable(ConnectionId c, ClientId client, int variable,
                                      std::string& out) {
  if (!t_.getClientVariableAsString) return CV_HOST_NOT_IMPLEMENTED;
  char* text = nullptr;
  unsigned rc = t_.getClientVariableAsString(c, client, static_cast<std::size_t>(variable), &text);
  return TakeText(rc, text, out);
}

unsigned HostTable::SetSelfVariable(ConnectionId c, int variable, std::string_view value) {
  if (!t_.setClientSelfVariableAsString) return CV_HOST_NOT_IMPLEMENTED;
  // The value is copied because a string_view need not be null-terminated, and the C call expects
  // a C string.
  std::string text(value);
  return t_.setClientSelfVariableAsString(c, static_cast<std::size_t>(variable), text.c_str());
}

unsigned HostTable::FlushSelfUpdates(ConnectionId c) {
  if (!t_.flushClientSelfUpdates) return CV_HOST_NOT_IMPLEMENTED;
  return t_.flushClientSelfUpdates(c, nullptr);
}

unsigned HostTable::Set3DAttributes(ConnectionId c, ClientId client, Vec3 position) {
  if (!t_.channelset3DAttributes) return CV_HOST_NOT_IMPLEMENTED;
  cv_vector p = ToC(position);
  return t_.channelset3DAttributes(c, client, &p);
}

unsigned HostTable::Set3DSettings(ConnectionId c, float distance_factor, float rolloff_scale) {
  if (!t_.systemset3DSettings) return CV_HOST_NOT_IMPLEMENTED;
  return t_.systemset3DSettings(c, distance_factor, rolloff_scale);
}

unsigned HostTable::Set3DListener(ConnectionId c, Vec3 position, Vec3 forward, Vec3 up) {
  if (!t_.systemset3DListenerAttributes) return CV_HOST_NOT_IMPLEMENTED;
  cv_vector p = ToC(position), f = ToC(forward), u = ToC(up);
  return t_.systemset3DListenerAttributes(c, &p, &f, &u);
}

unsigned HostTable::RequestChannelDescription(ConnectionId c, ChannelId channel) {
  if (!t_.requestChannelDescription) return CV_HOST_NOT_IMPLEMENTED;
  return t_.requestChannelDescription(c, channel, nullptr);
}

std::string HostTable::PluginPath(const std::string& plugin_id) {
  if (!t_.getPluginPath) return {};
  // Zero-filled and then terminated at the last byte, so the copy below stays inside the buffer
  // even if the host fills it completely.
  char path[1024] = {};
  t_.getPluginPath(path, sizeof path, plugin_id.c_str());
  path[sizeof path - 1] = '\0';
  std::string folder = path;
  // Adds the separator that IVoiceHost promises: "/x/plugins" becomes "/x/plugins/". An empty
  // answer stays empty.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void HostTable::ShowMessageBox(platform::BoxKind kind, std::string_view caption,
                               std::string_view text) {
  // The platform's own box is used only when the host offers neither the chat tab nor the log.
  // Otherwise the text goes to whichever of the two exist.
  if (!t_.printMessageToCurrentTab && !t_.logMessage) {
    platform::ShowMessageBox(kind, caption, text);
    return;
  }
  const std::string line = std::string(caption) + ": " + std::string(text);
  if (t_.printMessageToCurrentTab) t_.printMessageToCurrentTab(line.c_str());
  if (t_.logMessage) {
    // Error and Warning map to the host's matching log levels. Any other kind is logged as
    // information.
    const cv_log_level level = kind == platform::BoxKind::Error     ? CV_LOG_ERROR
                               : kind == platform::BoxKind::Warning ? CV_LOG_WARNING
                                                                    : CV_LOG_INFO;
    t_.logMessage(line.c_str(), level, "Cirrovox", 0);
  }
}

}  // namespace cv::host
