// The local status page: the local user's station, the other users and the
// plugin's settings as one small HTML page for a browser on this machine.
//
// Pure: the caller copies everything the page shows into a StatusSnapshot
// (on whatever thread it likes) and BuildStatusPage formats it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/station/record.h"

namespace cv::config {

// One other user, as the page lists it.
struct RemoteSummary {
  std::string name;  // the user's nickname, as the voice host gives it
  std::uint16_t client_id = 0;
  std::string lat_text = "089.0000";  // "089.0000": no data from that user
  std::string lon_text = "089.0000";
};

struct StatusSnapshot {
  station::CVDATA local;        // identity, position, radios, couplers, peer-to-peer line
  std::string coalition;
  std::vector<RemoteSummary> remotes;
  // The instructor's forced transmission quality entries, one plain-text
  // line each (no markup; the page escapes them and ends each with a break).
  std::vector<std::string> constraint_effects;

  std::string version;          // the plugin's version text
  std::string settings_file;    // path of the ini file
  bool atc_desk = false;
  bool force_cv_preset = false;
  bool blocking = false;
  bool blocking_alarm = false;
  bool instruction = false;
  bool playback = false;
  int playback_latency_ms = 0;
  int playback_volume_percent = 0;
  bool video_edition = false;
  std::string peer_address = "0.0.0.0";  // the external peer that sets the radios
  std::uint16_t peer_port = 0;
  std::string server;           // relay or voice server; empty: TeamSpeak itself
  bool recording_capable = false;
  bool recording = false;
  int recording_seconds = 0;    // shown as hh:mm:ss
  std::int64_t frames_received = 0;
};

// The map service the position links to (the page only links to it).
inline constexpr const char* kMapLinkFormat = "https://www.openstreetmap.org/?mlat=%s&mlon=%s&zoom=9";

std::string BuildStatusPage(const StatusSnapshot& s);

// Text made safe to stand inside HTML, as element content or as a quoted
// attribute value: markup characters become entities, and every character
// beyond ASCII (read as UTF-8) becomes a numeric reference, so names show
// correctly whatever character set the browser assumes; bytes that are not
// UTF-8 become U+FFFD.
std::string HtmlEscape(std::string_view text);

}  // namespace cv::config
