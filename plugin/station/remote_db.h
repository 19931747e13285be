// What the plugin knows of the other users of its channel: the voice host's
// clients (CTS3ClientsBase) and the station records decoded from their
// metadata (CRemoteStations). Both are read by many threads (talk events,
// voice blocks, refresh threads, the info thread, frame workers); each
// keeps its list under a lock of its own and hands out copies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "plugin/host/voice_host.h"
#include "plugin/station/record.h"

namespace cv::station {

struct ClientItem {
  int number = 0;
  host::ClientId id = 0;
  std::string name;  // at most 127 characters
  int speaking = 0;
  int encrypted = 0;
  FreqText freq;
  char modulation = 'A';
  float freq_mhz = 0;
  float gain = 0;
  float distance_nm = 0;
  int local_radio = -1;   // the local receiver, -1 when none
  int remote_radio = -1;  // the remote transmitter, -1 when none
  int released_ptt_noise = 0;
  int can_be_received = 0;
  int present = 0;
  // Reception of this client while it talks, for the voice effects.
  int state = 0;            // -1 reset, 1 audible, 0 idle after the refresh window
  int encryption = 0;       // 0 clear, 2 unreadable, 3 readable
  int ear = 0;              // of the receiving local radio
  float gray_gain = 0;      // noise of other talkers on the frequency
  unsigned blocking = 0;    // blocking bits
  int not_intercom = 0;     // local talk: the radio is not on the intercom band
};

class CTS3ClientsBase {
 public:
  explicit CTS3ClientsBase(CLog& log) : log_(log) {}

  // Lists the clients of `channel`, reading each one's nickname. Returns the
  // number of items, or -1 on a host error (the previous items stay).
  // `on_own_name` is told the nickname of the own client.
  int BuildDataBase(host::IVoiceHost& host, host::ConnectionId connection, host::ChannelId channel,
                    host::ClientId own_id, const std::function<void(const std::string&)>& on_own_name);
  void UpdateCDB_item(const std::string& name, host::ClientId id);

  std::optional<ClientItem> FindById(host::ClientId id) const;
  std::optional<ClientItem> FindByName(const std::string& name) const;
  std::vector<ClientItem> Items() const;
  int Count() const;
  bool Valid() const;
  void DeleteAll();

  // Changes one item in place (the reception model's per-talker fields);
  // false, with "Client not found !" logged, when there is none.
  bool Update(host::ClientId id, const std::function<void(ClientItem&)>& change);

  void SetBlocked(int radio, bool blocked);
  bool Blocked(int radio) const;

 private:
  void UpdateLocked(const std::string& name, host::ClientId id);

  CLog& log_;
  mutable std::mutex mutex_;
  std::list<ClientItem> items_;
  std::array<bool, kRadioCount> blocked_{};
  bool valid_ = false;
};

struct RemoteStation {
  CVDATA record;
  int number = 0;
  float distance_nm = 0;
  std::uint64_t refresh_stamp = 0;
};

class CRemoteStations {
 public:
  explicit CRemoteStations(CLog& log) : log_(log) {}

  // Stores a decoded record under its client id (under its name when the id
  // is 0; a new item when unknown) and returns what is stored. A record
  // of the same name under another id is dropped: that client left. The derived flags (intercom,
  // conference, on) are recomputed from the frequencies.
  RemoteStation AddItem(const CVDATA& decoded, std::uint64_t stamp, bool log);

  std::optional<RemoteStation> FindByName(std::string_view name) const;
  std::optional<RemoteStation> FindByDcsId(std::uint32_t dcs_id) const;
  std::optional<RemoteStation> FindByClientId(host::ClientId id) const;
  std::vector<RemoteStation> All() const;
  int Count() const;
  void SetDistance(std::string_view name, float distance_nm);
  void DeleteAll();

 private:
  CLog& log_;
  mutable std::mutex mutex_;
  std::list<RemoteStation> items_;
};

// A record counts as disconnected while it has no position.
bool IsRemoteDisconnected(const CVDATA& r);

}  // namespace cv::station
