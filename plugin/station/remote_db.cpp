/*
 * Keeps two lists of the channel's other users, each behind its own mutex and handed out as
 * copies: the host's clients, filled by BuildDataBase and UpdateCDB_item, and the decoded station
 * records, filled by AddItem. Both are keyed by client id, so a rename updates an item in place
 * and a name seen under a new id drops the old item. BuildDataBase does its host calls before
 * taking the lock and applies all names under one lock.
 */
#include "plugin/station/remote_db.h"

#include <algorithm>

namespace cv::station {

int CTS3ClientsBase::BuildDataBase(host::IVoiceHost& host, host::ConnectionId connection,
                                   host::ChannelId channel, host::ClientId own_id,
                                   const std::function<void(const std::string&)>& on_own_name) {
  constexpr const char* kSource = "CTS3ClientsBase::BuildDataBase";
  std::vector<host::ClientId> ids;
  // A failed channel list returns -1 without touching the items or valid_.
  if (unsigned rc = host.GetChannelClientList(connection, channel, ids); rc != CV_HOST_OK) {
    log_.Writef(0, kSource, "Error getting channel list. TS3 Error = 0x%04x", rc);
    return -1;
  }
  if (ids.empty()) log_.Write(kSource, "CTS3ClientsBase::BuildDataBase : No Clients", 5);
  std::vector<std::pair<std::string, host::ClientId>> named;
  for (host::ClientId id : ids) {
    std::string name;
    // A failed nickname marks the list invalid but keeps the old items; names read so far are
    // discarded.
    if (unsigned rc = host.GetClientVariable(connection, id, CV_CLIENT_NICKNAME, name);
        rc != CV_HOST_OK) {
      log_.Writef(0, kSource, "Error getting Client nickname. TS3 Error = 0x%04x", rc);
      std::lock_guard lock(mutex_);
      valid_ = false;
      return -1;
    }
    if (name.size() > 127) name.resize(127);
    // Called before the lock is taken, so the callback may call back into this object without
    // deadlocking.
    if (id == own_id && on_own_name) on_own_name(name);
    named.emplace_back(std::move(name), id);
  }
  // All names go in under one lock, so readers never see half of a rebuild.
  std::lock_guard lock(mutex_);
  for (auto& [name, id] : named) UpdateLocked(name, id);
  valid_ = true;
  return static_cast<int>(items_.size());
}

void CTS3ClientsBase::UpdateCDB_item(const std::string& name, host::ClientId id) {
  std::lock_guard lock(mutex_);
  UpdateLocked(name, id);
}

void CTS3ClientsBase::UpdateLocked(const std::string& name, host::ClientId id) {
  constexpr const char* kSource = "CTS3ClientsBase::UpdateCDB_item";
  // One item per client id: a rename (or an id the host gives again) updates
  // the item, and a nickname seen under another id left with its old one.
  items_.remove_if([&](const ClientItem& c) { return c.name == name && c.id != id; });
  auto it = std::find_if(items_.begin(), items_.end(), [&](const ClientItem& c) { return c.id == id; });
  const char* verb = "Updating client";
  if (it == items_.end()) {
    ClientItem item;
    // The number is the list size plus one at insertion: with three items the new one is #4.
    item.number = static_cast<int>(items_.size()) + 1;
    item.name = name;
    items_.push_back(item);
    it = std::prev(items_.end());
    verb = "Adding client";
  }
  // Runs for new and existing items alike, so a known id takes the new name and is marked present
  // again.
  it->id = id;
  it->name = name;
  it->present = 1;
  // Checked first so the line is not formatted when level 5 is off.
  if (log_.Enabled(5)) {
    log_.Writef(5, kSource, "%s : [#%03d]\"%s\" , TS3ID=%d, Radio[%s(%d)%.3fNm]", verb, it->number,
                name.c_str(), id, it->freq.CStr(), it->local_radio,
                static_cast<double>(it->distance_nm));
  }
}

std::optional<ClientItem> CTS3ClientsBase::FindById(host::ClientId id) const {
  std::lock_guard lock(mutex_);
  // A copy: later changes to the list do not reach the caller's item.
  for (const auto& c : items_) if (c.id == id) return c;
  return std::nullopt;
}

std::optional<ClientItem> CTS3ClientsBase::FindByName(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : items_) if (c.name == name) return c;
  return std::nullopt;
}

std::vector<ClientItem> CTS3ClientsBase::Items() const {
  std::lock_guard lock(mutex_);
  return {items_.begin(), items_.end()};
}

int CTS3ClientsBase::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(items_.size());
}

bool CTS3ClientsBase::Valid() const {
  std::lock_guard lock(mutex_);
  return valid_;
}

void CTS3ClientsBase::DeleteAll() {
  std::lock_guard lock(mutex_);
  // Each name is logged before the list is cleared, at level 6.
  for (const auto& c : items_) log_.Writef(6, "CTS3ClientsBase::deleteCDB", "Delete Nickname \"%s\"", c.name.c_str());
  items_.clear();
  valid_ = false;
  log_.Write("CTS3ClientsBase::deleteCDB", "Database erased", 5);
}

bool CTS3ClientsBase::Update(host::ClientId id, const std::function<void(ClientItem&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& c : items_) {
    // The change runs with the mutex held, so it must not call other members of this object or the
    // non-recursive lock deadlocks.
    if (c.id == id) {
      change(c);
      return true;
    }
  }
  log_.Write("CTS3ClientsBase::Update", "Client not found !", 1);
  return false;
}

void CTS3ClientsBase::SetBlocked(int radio, bool blocked) {
  // Checked before locking; an out-of-range radio is logged at level 0 and ignored.
  if (radio < 0 || radio >= kRadioCount) {
    log_.Writef(0, "CTS3ClientsBase::SetBlocked", "! Radio ID error : %d", radio);
    return;
  }
  std::lock_guard lock(mutex_);
  blocked_[radio] = blocked;
}

bool CTS3ClientsBase::Blocked(int radio) const {
  // An out-of-range radio reads as not blocked.
  if (radio < 0 || radio >= kRadioCount) return false;
  std::lock_guard lock(mutex_);
  return blocked_[radio];
}

// ---- station records ----------------------------------------------------------

RemoteStation CRemoteStations::AddItem(const CVDATA& decoded, std::uint64_t stamp, bool log) {
  std::lock_guard lock(mutex_);
  // Records are kept per client id (a rename updates the record; a lookup by
  // id never finds the record of the client's old name); by name only when
  // the id is not known.
  const host::ClientId id = decoded.client_id;
  // A client id of 0 is unknown, so no record is dropped by name and the lookup below falls back
  // to the name.
  if (id != 0) {
    items_.remove_if([&](const RemoteStation& s) {
      return s.record.name == decoded.name && s.record.client_id != id;
    });
  }
  auto it = std::find_if(items_.begin(), items_.end(), [&](const RemoteStation& s) {
    return id != 0 ? s.record.client_id == id : s.record.name == decoded.name;
  });
  if (it == items_.end()) {
    RemoteStation s;
    s.number = static_cast<int>(items_.size()) + 1;
    items_.push_back(s);
    it = std::prev(items_.end());
    if (log) log_.Writef(5, "CCirrovox::AddItem", "New CV item \"%s\"", decoded.name.CStr());
  }
  it->record = decoded;
  // Derived flags come from the stored text, not from the sender: 925.000 is intercom, above
  // 925.975 is conference, above 1.0 MHz is on; so 124.500 is only on and 926.000 is on and
  // conference.
  for (Radio& radio : it->record.radios) {
    radio.intercom = radio.freq == "925.000";
    radio.conference = radio.freq.Mhz() > 925.975;
    radio.on = radio.freq.Mhz() > 1.0;
  }
  it->refresh_stamp = stamp;
  // Returns a copy of what was stored, flags included.
  return *it;
}

std::optional<RemoteStation> CRemoteStations::FindByName(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : items_) if (s.record.name == name) return s;
  return std::nullopt;
}

std::optional<RemoteStation> CRemoteStations::FindByDcsId(std::uint32_t dcs_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : items_) if (s.record.dcs_id == dcs_id) return s;
  return std::nullopt;
}

std::optional<RemoteStation> CRemoteStations::FindByClientId(host::ClientId id) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : items_) if (s.record.client_id == id) return s;
  return std::nullopt;
}

std::vector<RemoteStation> CRemoteStations::All() const {
  std::lock_guard lock(mutex_);
  return {items_.begin(), items_.end()};
}

int CRemoteStations::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(items_.size());
}

void CRemoteStations::SetDistance(std::string_view name, float distance_nm) {
  std::lock_guard lock(mutex_);
  // Every item with that name is updated.
  for (auto& s : items_) if (s.record.name == name) s.distance_nm = distance_nm;
}

void CRemoteStations::DeleteAll() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

bool IsRemoteDisconnected(const CVDATA& r) {
  // "089.0000" is the record's default latitude, so a record that never received a position counts
  // as disconnected, as does "000.000".
  return r.lat_text == "089.0000" || r.lat_text == "000.000";
}

}  // namespace cv::station
