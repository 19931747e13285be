/*
 * Keeps the desk's radio model and peer-to-peer lines behind one mutex and sends their frames to
 * the CV plugin through link_. Each action follows the same order: it takes the lock, asks the
 * model or the peers for frames, releases the lock, then sends. So UDP sends, logging of sends and
 * message boxes never run under the lock. Frames coming in through link_ reach OnFrame, which
 * updates the state and calls the change handler after the lock is released. Profile choices,
 * listen-only mode and the window's position are saved to the ini file at ini_path_.
 */
#include "desk/desk_core.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ini/ini.h"

namespace cv::desk {
namespace {
// The log source name used for the desk's own entries.
constexpr const char* kSource = "CATCRadioDesk";
}

DeskCore::DeskCore(CLog& log, const platform::IClock& clock, std::filesystem::path ini_path)
    : log_(log),
      clock_(clock),
      ini_path_(std::move(ini_path)),
      settings_(ReadDeskSettings(ini_path_)),
      model_(settings_.grid) {
  model_.SetListenOnly(settings_.listen_only);
  // A relative PROFILE_FILE is resolved against the ini file's folder; an absolute one is used as
  // it is.
  profile_ = std::filesystem::path(settings_.profile_file).is_absolute()
                 ? std::filesystem::path(settings_.profile_file)
                 : ini_path_.parent_path() / settings_.profile_file;
}

DeskCore::~DeskCore() { Stop(); }

void DeskCore::Load(const std::filesystem::path& airfield_db) {
  {
    std::lock_guard lock(mutex_);
    // The profile is loaded even when the airfield database cannot be read; then airfields_ keeps
    // its previous contents.
    LoadProfileLocked(profile_);
  }
  std::ifstream in(airfield_db, std::ios::binary);
  if (!in) {
    log_.Writef(1, kSource, "! Can not read the airfield database %s", airfield_db.string().c_str());
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto db = atis::ParseAirfieldDB(text.str());
  for (const auto& a : db) log_.Writef(5, kSource, "New AD: %s (#%08X)", a.code.c_str(), a.id);
  airfields_ = AirfieldChoices(db);
}

void DeskCore::LoadProfileLocked(const std::filesystem::path& path) {
  log_.Writef(1, kSource, "Loading radios configuration from %s", path.string().c_str());
  // The name ends in Locked because the caller must already hold mutex_. The model and the peers
  // are both loaded from the same file.
  model_.LoadProfile(path);
  log_.Writef(1, "CP2P::Load", "Loading 'Peer to peer' configuration from %s", path.string().c_str());
  peers_.Load(path);
}

bool DeskCore::Start(std::uint16_t listen_port, std::uint16_t plugin_port, std::string* error) {
  // link_ calls OnFrame for each incoming frame. On a bind failure, the text written to error is
  // logged.
  if (!link_.Start(listen_port, plugin_port, [this](const std::string& f) { OnFrame(f); }, error)) {
    log_.Write("Thread_UDPServer", error ? *error : "! bind failed", 0);
    return false;
  }
  log_.Write("Thread_UDPServer", "Listening udp/" + std::to_string(listen_port) + " an running...", 1);
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mutex_);
    frames = model_.AllFrames();
    frames.push_back(peers_.ShownFrame(settings_.peer_shown));
    // With reset_p2p, the status frames are held back so that ResetPeers sends them after the
    // reset frame.
    if (!settings_.reset_p2p) {
      auto status = peers_.AllStatusFrames();
      frames.insert(frames.end(), status.begin(), status.end());
    }
  }
  SendAll(frames, "CATCRadioDesk::Start");
  if (settings_.reset_p2p) ResetPeers();
  return true;
}

void DeskCore::Stop() { link_.Stop(); }

void DeskCore::SetChangedHandler(std::function<void()> handler) {
  // OnFrame copies changed_ under this lock before calling it.
  std::lock_guard lock(mutex_);
  changed_ = std::move(handler);
}

DeskModel DeskCore::Model() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so callers read it without holding the lock.
  return model_;
}

CP2P DeskCore::Peers() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

void DeskCore::SendAll(const std::vector<std::string>& frames, const char* source) {
  for (const std::string& f : frames) {
    // A failed frame is logged at level 0 and the rest are still sent; no message box is shown.
    if (!link_.Send(f)) {
      log_.Writef(0, source, "! Can not send UDP frame to CV plugin [%s]", f.c_str());
    } else {
      log_.Writef(5, source, "Sent [%s]", f.c_str());
    }
  }
}

void DeskCore::SendOrWarn(const std::string& frame, const char* title) {
  if (!link_.Send(frame)) {
    log_.Writef(0, title, "! Can not send UDP frame to CV plugin [%s]", frame.c_str());
    // Unlike SendAll, a failure here also shows an error box with the given title.
    platform::ShowMessageBox(platform::BoxKind::Error, title, "Can not send UDP frame to CV plugin");
  }
}

void DeskCore::ApplyRadio(int index, const AtcRadio& radio) {
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mutex_);
    frames = model_.SetRadio(index, radio);
    if (!frames.empty()) {
      const AtcRadio& r = model_.Radio(index);
      // The radio is logged only when SetRadio produced frames to send.
      log_.Writef(3, kSource, "Radio #%d : %s %s%c", index + 1, r.name.c_str(), r.freq.c_str(), r.modulation);
    }
  }
  SendAll(frames, "CATCRadioDesk::RadioChange");
}

void DeskCore::ApplyVolume(int index, int volume_pos) {
  std::string frame;
  {
    std::lock_guard lock(mutex_);
    // An index outside the model is ignored without a message.
    if (index < 0 || index >= model_.Count()) return;
    AtcRadio r = model_.Radio(index);
    r.volume_pos = volume_pos;
    model_.SetRadio(index, r);
    // The frame covers a group of three radios: radio index 4 sends VolumeFrame(1).
    frame = model_.VolumeFrame(index / 3);
  }
  SendOrWarn(frame, "NetSendingVolume");
}

void DeskCore::ApplyEar(int index, int ear) {
  std::string frame;
  {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= model_.Count()) return;
    AtcRadio r = model_.Radio(index);
    r.ear = ear;
    model_.SetRadio(index, r);
    frame = model_.EarFrame(index / 3);
  }
  SendOrWarn(frame, "NetSendingEarListening");
}

bool DeskCore::ApplyCoupler(int c, const Coupler& coupler) {
  std::optional<std::vector<std::string>> frames;
  {
    std::lock_guard lock(mutex_);
    frames = model_.SetCoupler(c, coupler);
  }
  // When SetCoupler rejects the coupler, nothing is sent and the caller gets false.
  if (!frames) return false;
  SendAll(*frames, "CATCRadioDesk::Coupler");
  return true;
}

void DeskCore::KeyRadio(int index, bool pressed) {
  std::optional<std::string> frame;
  {
    std::lock_guard lock(mutex_);
    frame = model_.KeyRadio(index, pressed);
  }
  // The key is logged even when the model gives no frame.
  log_.Writef(3, "Thread_get_keys", "Radio #%d key %s", index + 1, pressed ? "pressed" : "released");
  if (frame) SendAll({*frame}, "Thread_get_keys");
}

void DeskCore::SetListenOnly(bool on) {
  std::optional<std::string> frame;
  {
    std::lock_guard lock(mutex_);
    frame = model_.SetListenOnly(on);
  }
  // The ini file is updated even when no frame results.
  ini::WriteString(ini_path_, "ATC_SYSTEM", "LISTEN_ONLY", on ? "1" : "0");
  log_.Writef(1, kSource, "Listen only %s", on ? "on" : "off");
  if (frame) SendAll({*frame}, "CATCRadioDesk::ListenOnly");
}

std::optional<AirfieldChoice> DeskCore::FindAirfield(std::string_view code) const {
  // The first airfield with that code wins.
  for (const auto& a : airfields_)
    if (a.code == code) return a;
  return std::nullopt;
}

// Sends the frames for the current choice again; with no choice it only logs.
void DeskCore::RefreshLocation() { ChooseAirfield(Chosen()); }

std::optional<AirfieldChoice> DeskCore::Chosen() const {
  std::lock_guard lock(mutex_);
  return chosen_;
}

void DeskCore::ChooseAirfield(const std::optional<AirfieldChoice>& airfield) {
  {
    std::lock_guard lock(mutex_);
    // The choice is stored before sending, so it is kept even when a send fails.
    chosen_ = airfield;
  }
  if (!airfield) {
    log_.Write("CATCRadioDesk::Location", "Updating or holding location", 3);
    return;
  }
  for (const std::string& f : LocationFrames(airfield)) {
    // The first failed frame stops the rest and shows the error box.
    if (!link_.Send(f)) {
      log_.Write("CATCRadioDesk::Location", "! Can send UDP frame to CV plugin", 0);
      platform::ShowMessageBox(platform::BoxKind::Error, "NetSendingLocation", "Can send UDP frame to CV plugin");
      return;
    }
  }
  log_.Writef(3, "CATCRadioDesk::Location", "Desk at %s (#%08X)", airfield->code.c_str(), airfield->id);
}

// The frame comes from a fresh CP2P rather than peers_, so no lock is taken.
void DeskCore::ShowPeers(bool shown) { SendAll({CP2P().ShownFrame(shown)}, "CP2P::Show"); }

void DeskCore::ToggleLocal(int line) {
  std::optional<std::vector<std::string>> frames;
  {
    std::lock_guard lock(mutex_);
    frames = peers_.ToggleLocal(line, clock_.TickMs());
  }
  if (frames) SendAll(*frames, "NetSendingP2PCommand");
}

PressOutcome DeskCore::PressLine(int line) {
  std::vector<std::string> frames;
  PressOutcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Press fills frames; they are sent after the lock is released, and an empty list sends
    // nothing.
    outcome = peers_.Press(line, clock_.TickMs(), frames);
  }
  SendAll(frames, "NetSendingP2PCommand");
  return outcome;
}

void DeskCore::Call(int from, int called) {
  std::optional<std::vector<std::string>> frames;
  {
    std::lock_guard lock(mutex_);
    frames = peers_.Call(from, called, clock_.TickMs());
  }
  if (frames) SendAll(*frames, "NetSendingP2PCommand");
}

void DeskCore::HangUp() {
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mutex_);
    frames = peers_.HangUp(clock_.TickMs());
  }
  SendAll(frames, "CP2P::HangUpAction");
}

void DeskCore::ResetPeers() {
  // The reset frame also comes from a fresh CP2P, so no lock is needed.
  SendAll({CP2P().ResetFrame()}, "CP2P::Reset");
  // The plugin empties its lines first; the lines we hold are declared after.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mutex_);
    frames = peers_.AllStatusFrames();
  }
  SendAll(frames, "NetSendingAllP2PStatus");
}

void DeskCore::SetPeerVolume(int percent) {
  std::optional<std::string> frame;
  {
    std::lock_guard lock(mutex_);
    frame = peers_.VolumeFrame(percent);
  }
  if (frame) SendOrWarn(*frame, "NetSendingPeerVolume");
}

void DeskCore::SetPeerEar(int ear) {
  std::optional<std::string> frame;
  {
    std::lock_guard lock(mutex_);
    frame = peers_.EarFrame(ear);
  }
  if (frame) SendOrWarn(*frame, "NetSendingPeerListening");
}

void DeskCore::RenamePeer(int line, const std::string& name) {
  std::lock_guard lock(mutex_);
  // Only the held name changes; nothing is sent here.
  peers_.Rename(line, name);
}

bool DeskCore::SendEffect(const std::string& ipv4, std::uint16_t port, const std::string& frame) {
  // The frame goes to the given address and port, not to the plugin, and is logged at level 3 when
  // sent or 0 when not.
  const bool ok = link_.SendTo(ipv4, port, frame);
  log_.Writef(ok ? 3 : 0, "CATCRadioDesk::Instructor", ok ? "Sent [%s] to %s" : "! Can not send [%s] to %s",
              frame.c_str(), ipv4.c_str());
  return ok;
}

std::filesystem::path DeskCore::ProfilePath() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

std::string DeskCore::ServerAddress() const {
  std::lock_guard lock(mutex_);
  return model_.server_address;
}

void DeskCore::OpenProfile(const std::filesystem::path& path) {
  std::vector<std::string> frames;
  std::string server;
  {
    std::lock_guard lock(mutex_);
    profile_ = path;
    LoadProfileLocked(path);
    frames = model_.AllFrames();
    // Loading a profile resends the whole state: every model frame, then every peer status frame.
    auto status = peers_.AllStatusFrames();
    frames.insert(frames.end(), status.begin(), status.end());
    server = model_.server_address;
  }
  // A profile in the ini file's folder is stored by file name alone, which the constructor
  // resolves against that folder again.
  const std::string name = path.parent_path() == ini_path_.parent_path() ? path.filename().string() : path.string();
  ini::WriteString(ini_path_, "ATC_SYSTEM", "PROFILE_FILE", name);
  // The server address saved is the one from the newly loaded model.
  ini::WriteString(ini_path_, "SYSTEM", "CVS_ADRRESS", server);
  SendAll(frames, "CATCRadioDesk::OpenProfile");
}

bool DeskCore::SaveProfile(const std::filesystem::path& path, std::string* error) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // One file holds the model's text followed by the peers' text.
    text = model_.ProfileText() + peers_.ProfileText();
  }
  log_.Writef(1, "CP2P::Store", "Saving 'Peer to peer' configuration to %s", path.string().c_str());
  // On a failed write, profile_ and PROFILE_FILE stay as they were.
  if (!WriteFileReplacing(path, text, error)) {
    log_.Writef(0, kSource, "! Can not save the profile %s", path.string().c_str());
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    profile_ = path;
  }
  const std::string name = path.parent_path() == ini_path_.parent_path() ? path.filename().string() : path.string();
  ini::WriteString(ini_path_, "ATC_SYSTEM", "PROFILE_FILE", name);
  return true;
}

void DeskCore::SaveWindow(const std::array<int, 4>& r) {
  // The four values are joined with spaces: {10, 20, 800, 600} is stored as "10 20 800 600".
  ini::WriteString(ini_path_, "ATC_SYSTEM", "LOCATION",
                   std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) + " " +
                       std::to_string(r[3]));
}

void DeskCore::OnFrame(const std::string& frame) {
  bool changed = false;
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    // rfind at position 0 is a prefix test: only frames starting with SET_HEADG go to the model,
    // and all others go to the peers.
    if (frame.rfind("SET_HEADG", 0) == 0) {
      changed = model_.OnHeading(frame, clock_.TickMs());
      if (!changed) log_.Writef(1, "CommandSetHeading", "! Bad format of UDP frame [%s]", frame.c_str());
    } else {
      changed = peers_.OnFrame(frame, clock_.TickMs());
    }
    // The handler is copied under the lock and called after it is released, so it may call Model()
    // or Peers(), which take the same mutex.
    notify = changed_;
  }
  if (changed && notify) notify();
}

}  // namespace cv::desk
