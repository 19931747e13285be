// The desk as one object with no window: its settings, the radio grid, the
// peer-line panel and the link to the plugin, with the log and the clock
// handed in. The window only paints snapshots of it and forwards clicks; a
// test drives it the same way against a real plugin.
//
// Threads: the caller's (the window's) for every call; the link's receive
// thread for the plugin's frames. One lock guards the state; snapshots are
// copies taken under it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/platform/platform.h"
#include "desk/desk_link.h"
#include "desk/desk_model.h"
#include "desk/peer_panel.h"

namespace cv::desk {

class DeskCore {
 public:
  // `ini_path`: the main settings; profiles are relative to its folder.
  DeskCore(CLog& log, const platform::IClock& clock, std::filesystem::path ini_path);
  ~DeskCore();

  const DeskSettings& Settings() const { return settings_; }
  CLog& Log() const { return log_; }
  // Loads the current profile and the airfields of `airfield_db` (a missing
  // file leaves the list empty).
  void Load(const std::filesystem::path& airfield_db);
  // Binds the desk port and sends the whole state once. False with `error`
  // (the message the user sees) when the port is taken.
  bool Start(std::uint16_t listen_port, std::uint16_t plugin_port, std::string* error);
  void Stop();
  std::uint16_t Port() const { return link_.Port(); }

  // Called on the receive thread after a frame changed what is shown.
  void SetChangedHandler(std::function<void()> handler);

  // Snapshots.
  DeskModel Model() const;
  CP2P Peers() const;
  std::uint64_t Now() const { return clock_.TickMs(); }

  // Radios.
  void ApplyRadio(int index, const AtcRadio& radio);
  void ApplyVolume(int index, int volume_pos);
  void ApplyEar(int index, int ear);
  bool ApplyCoupler(int c, const Coupler& coupler);
  // A radio's push-to-talk key pressed or released: "SET_ARATC" when the
  // radio's letter changes. Called on the window's thread (the key threads
  // hand their actions over to it).
  void KeyRadio(int index, bool pressed);
  // The listen-only option, kept in the ini file (LISTEN_ONLY).
  void SetListenOnly(bool on);

  // Airfield: nothing for "LotATC".
  const std::vector<AirfieldChoice>& Airfields() const { return airfields_; }
  void ChooseAirfield(const std::optional<AirfieldChoice>& airfield);
  // Sends the chosen airfield's position again: the plugin drops a position
  // that stops coming, so the window's timer calls this every two seconds.
  void RefreshLocation();
  std::optional<AirfieldChoice> Chosen() const;
  std::optional<AirfieldChoice> FindAirfield(std::string_view code) const;

  // Peer lines.
  void ShowPeers(bool shown);
  void ToggleLocal(int line);
  PressOutcome PressLine(int line);
  void Call(int from, int called);
  void HangUp();
  void ResetPeers();  // "SET_P2PRS", 50 ms, the status of every line
  void SetPeerVolume(int percent);
  void SetPeerEar(int ear);
  void RenamePeer(int line, const std::string& name);

  // Instructor: "SET_EFFEC" to port 10602 (+ offset) of another station.
  bool SendEffect(const std::string& ipv4, std::uint16_t port, const std::string& frame);

  // Profiles: the current one's path; open makes another current (and
  // writes PROFILE_FILE), save writes radios, couplers, server and lines.
  std::filesystem::path ProfilePath() const;
  void OpenProfile(const std::filesystem::path& path);
  bool SaveProfile(const std::filesystem::path& path, std::string* error);
  std::string ServerAddress() const;

  // Keeps the window rectangle for the next start.
  void SaveWindow(const std::array<int, 4>& rect);

  // Handles one frame from the plugin (as the receive thread does).
  void OnFrame(const std::string& frame);

 private:
  void SendAll(const std::vector<std::string>& frames, const char* source);
  void SendOrWarn(const std::string& frame, const char* title);
  void LoadProfileLocked(const std::filesystem::path& path);

  CLog& log_;
  const platform::IClock& clock_;
  std::filesystem::path ini_path_;
  DeskSettings settings_;
  mutable std::mutex mutex_;
  DeskModel model_;
  CP2P peers_;
  std::filesystem::path profile_;
  std::vector<AirfieldChoice> airfields_;
  std::optional<AirfieldChoice> chosen_;
  std::function<void()> changed_;
  DeskLink link_;
};

}  // namespace cv::desk
