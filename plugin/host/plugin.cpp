/*
 * Runs the plugin inside the voice host. Init reads the settings, then builds the cues, the
 * station core, ATIS, voice services, the publisher, the inputs, peer-to-peer, the recorder, the
 * talk events, the info thread and the status server, each after the pieces it uses. Shutdown
 * stops the threads before freeing what they read. Host events, menu items, frames passed on
 * through Handle and the audio callbacks reach this object from several threads, so shared values
 * are atomics or sit under settings_mutex_, ini_mutex_, forced_mutex_ or atis_mutex_. Sounds and
 * InputBindings give the talk events and the station their access to the plugin's sound and input
 * state.
 */
#include "plugin/host/plugin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/ini/ini.h"
#include "plugin/config/info_thread.h"
#include "plugin/station/compress_meta.h"
#include "plugin/config/status_page.h"
#include "plugin/config/status_server.h"
#include "plugin/config/version_check.h"
#include "plugin/link/outgoing_frames.h"
#include "plugin/station/frequency.h"
#include "plugin/station/iff.h"

namespace cv::host {
namespace {

constexpr const char* kSource = "CPlugin";

// Splits the argument text of a frame into fields by the link's rules; the P2P and squawk commands
// read their numbers from these.
std::vector<std::string_view> Fields(std::string_view args) { return link::SplitFields(args); }

}  // namespace

// Only the first 127 characters count, lowercased, so "+Blocking" also matches. "+blocking" wins
// when both signs appear, and "+instruction" is read on its own: "Lesson +Instruction -blocking"
// gives ForceOff with instruction on.
ChannelKeywords ParseChannelKeywords(std::string_view description) {
  std::string lower(description.substr(0, 127));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  ChannelKeywords k;
  if (lower.find("+blocking") != std::string::npos) k.blocking = ChannelKeywords::Blocking::ForceOn;
  else if (lower.find("-blocking") != std::string::npos) k.blocking = ChannelKeywords::Blocking::ForceOff;
  k.instruction = lower.find("+instruction") != std::string::npos;
  return k;
}

// The host pointer goes into the shared session, where event handlers, threads and Init's path
// lookup read it.
CPlugin::CPlugin(IVoiceHost* host, std::string plugin_id) : plugin_id_(std::move(plugin_id)) {
  session_.host = host;
}

// Shutdown returns at once if Init never completed or teardown already ran, so destroying an
// unstarted plugin is harmless.
CPlugin::~CPlugin() { Shutdown(); }

// ---- start and stop ------------------------------------------------------------

int CPlugin::Init() {
  // Any earlier core is dropped first, so a second Init starts from nothing.
  return Guarded(log_, "ts3plugin_init", 1, [&] {
    core_.reset();
    // The plugin path is needed before ReadIniFile, which reaches DataDir for the default HGT
    // folder.
    if (IVoiceHost* host = session_.host.load()) plugin_path_ = host->PluginPath(plugin_id_);
    // A failed ini write ends the start with 1 and leaves initialised_ false, so a later Shutdown
    // skips the teardown.
    if (!ReadIniFile()) return 1;
    // Cues come first because StartAtis attaches the sound players to the cue sound system, or to
    // none if it failed.
    StartCues();
    link::LinkOptions options;
    options.ports = link::LinkPorts::FromEnvironment();
    // The core receives this object for the station seams and as the next handler of frames it
    // does not own. ATIS and voice services, built next, capture its link and station.
    core_ = std::make_unique<PluginCore>(log_, settings_, paths_, *this, clock_, options);
    core_->SetNextHandler(this);
    StartAtis();
    StartVoiceService();
    // The publisher reads the relay address through a callback under settings_mutex_, so later
    // reloads reach it without a rebuild.
    publisher_ = std::make_unique<station::CMetaPublisher>(
        log_, core_->Modes(), core_->Link(), session_, [this] {
          std::lock_guard lock(settings_mutex_);
          return settings_.relay_address;
        });
    StartInputs();  // inputs reach the station and the publisher: only once they exist
    // Applies the inputs and per-aircraft keys for the model the station holds now.
    UpdatePluginInfo(core_->Station().Record().model.Str());
    peers_ = std::make_unique<p2p::CPeerToPeer>(log_, core_->Station());
    audio::RecorderOptions recording;
    recording.enabled = settings_.recording;
    recording.folder = paths_.record_dir;
    // When the recorder asks who talks on a frequency, it gets each listed client marked speaking
    // on exactly that frequency, with its name.
    recorder_ = std::make_unique<audio::CWaveFile>(log_, recording, [this](const station::FreqText& freq) {
      std::vector<std::pair<audio::RecClientId, std::string>> talkers;
      for (const auto& c : clients_.Items()) {
        if (c.speaking && c.freq == freq) talkers.emplace_back(c.id, c.name);
      }
      return talkers;
    });
    // recording_on_ is what the audio callbacks read without taking a lock.
    recording_on_ = settings_.recording;
    // The talk events read settings, plugin state, terrain and forced qualities through callbacks
    // at each use rather than as copies. They need publisher_ and peers_, so they are built after
    // both.
    talk_ = std::make_unique<reception::CTalkEvents>(reception::CTalkEvents::Deps{
        log_, session_, core_->Station(), clients_, remotes_, *publisher_, *peers_, core_->Link(), sounds_,
        clock_, [this] { return TalkSettingsNow(); },
        [this] { return core_->Modes().plugin_enabled.load(); }, [this] { return terrain_; },
        [this](const station::FreqText& f) { return Forced(f); }});

    log_.Write(kSource, "Launch Thread_DCS_External", 4);

    // The info thread's tasks call back into this object. The switches, taken from the settings
    // read at start, choose which of them it runs.
    config::InfoTasks tasks;
    tasks.plugin_enabled = [this] { return core_->Modes().plugin_enabled.load(); };
    tasks.altitude_type = [this] { return core_->Station().Record().alt_type; };
    tasks.last_position_tick = [this] { return core_->Link().LastPositionTick(); };
    tasks.position_received = [this] { return core_->Link().PositionReceived(); };
    tasks.republish = [this] { Publish(core_->Station().Record()); };
    tasks.reload_settings = [this] {
      if (!core_->Modes().atc_desk.load()) UpdatePluginInfo(core_->Station().Record().model.Str());
    };
    tasks.browse_voice_services = [this] {
      RefreshRemoteRecords(false);
      BrowseVoiceServices();
    };
    tasks.position_lost = [this] { PositionLost(); };
    tasks.peer_to_peer = [this] { PeerToPeerPass(); };
    config::InfoSwitches switches;
    switches.update_settings = settings_.update_settings;
    switches.update_datalink = settings_.update_datalink;
    switches.update_voice_services = settings_.update_voice_services;
    switches.update_peer_to_peer = settings_.update_peer_to_peer;
    switches.update_status = settings_.update_status;
    info_ = std::make_unique<config::CInfoThread>(log_, clock_, std::move(tasks), switches);
    info_->Start();

    // The info thread is already running before the receive thread starts, and its tasks only
    // touch pieces made above.
    core_->Start();  // the registry's reaper, then the receive thread
    // Each status page is built from a fresh Snapshot.
    status_ = std::make_unique<config::StatusServer>(
        log_, [this] { return config::BuildStatusPage(Snapshot()); });
    status_->Start(settings_.status_bind, StatusPort());

    // Set only after every piece exists, so Shutdown tears down only a full start.
    initialised_ = true;
    log_.Write(kSource, "Cirrovox plugin is initialized", 0);
    return 0;
  });
}

void CPlugin::Shutdown() {
  // The exchange makes the teardown run once even though both the export and the destructor call
  // Shutdown.
  if (!initialised_.exchange(false)) return;
  Guarded(log_, "ts3plugin_shutdown", [&] {
    log_.Write(kSource, "Plugin is shuting down", 0);
    StopInputs();  // no input reaches the station from here on
    if (status_) status_->Stop();
    if (core_) core_->Stop();  // receive thread, reaper and every worker, joined
    log_.Write("Thread_DCS_External", "Thread DCS External is terminated", 5);
    if (vs_) vs_->Shutdown();  // every voice-service request stopped and joined
    if (info_) info_->Stop();
    // info_ goes before the rest because its tasks call into the core, the publisher, ATIS and the
    // peers.
    info_.reset();
    if (talk_) talk_->StopAll();  // every refresh thread joined
    talk_.reset();
    // peers_ is freed only after talk_, which was handed a reference to it.
    peers_.reset();
    talkers_.Clear();
    players_.Terminate();  // before the sound system they play through
    vs_.reset();
    atis_.reset();
    if (cues_) cues_->Terminate();  // the sidetone joined, the device closed
    cues_.reset();
    if (recorder_) recorder_->Terminate();  // every recording completed on disk
    recorder_.reset();
    status_.reset();
    // The client and remote lists are emptied after every thread that reads them has stopped.
    clients_.DeleteAll();
    remotes_.DeleteAll();
    publisher_.reset();
    // core_ goes after the publisher, ATIS and voice services, all of which were built on its
    // modes, link or station.
    core_.reset();
    // The raw terrain_ pointer is cleared before the store it points into is freed.
    terrain_ = nullptr;
    terrain_store_.reset();
  });
  // The log closes last and outside the guard, so every message above is still written.
  log_.Terminate();
}

std::filesystem::path CPlugin::DataDir() const {
  // Inside the voice client the running program is the client itself: the
  // plugin's files lie in the "cirrovox" folder beside the plugin library,
  // where the plugin package puts them. CIRROVOX_INSTALL_DIR names another.
  if (const char* dir = std::getenv("CIRROVOX_INSTALL_DIR"); dir && *dir) return dir;
  // plugin_path_ stays empty when Init had no host; the platform install folder is used then.
  if (!plugin_path_.empty()) return std::filesystem::path(plugin_path_) / "cirrovox";
  return platform::InstallDir();
}

bool CPlugin::ReadIniFile() {
  // The ini, log and error files live under the user folder rather than DataDir.
  paths_ = config::PluginPaths::FromUserDir(platform::UserDir());
  std::string error;
  // Writing the version key first also shows that the ini file can be written; the plugin does not
  // start otherwise.
  if (!ini::WriteString(paths_.ini_file, "VERSION", "CURRENT", config::kPluginVersion, &error)) {
    // The log is not open yet: the box is the only way to say it.
    platform::ShowMessageBox(platform::BoxKind::Error, "Cirrovox TeamSpeak plugin ERROR", error);
    return false;
  }
  // Reads the file that was just written; ReadSettings takes what keys it finds.
  settings_ = config::ReadSettings(ini::IniFile::Load(paths_.ini_file));
  unsigned options = 0;
  // The log opens only for a level and mode that LogOptionsFor accepts; otherwise it stays
  // unopened.
  if (config::LogOptionsFor(settings_.log_level, settings_.log_mode, &options)) {
    log_.Initialize(paths_.log_file, settings_.log_level, options);
  }
  log_.SetErrorFile(paths_.error_file, config::kPluginVersion);
  // The context added to the error file lists each client's name and id, then describes each
  // remote record.
  log_.SetErrorContext([this] {
    std::string text;
    for (const auto& c : clients_.Items()) {
      text += "CTS3ClientsBase::LogItems_Error : Client Data \"" + c.name + "\" TS3ID=" + std::to_string(c.id) + "\n";
    }
    for (const auto& r : remotes_.All()) text += station::DescribeRecord(r.record);
    return text;
  });
  log_.Write(kSource, "Cirrovox plugin is initializing", 0);
  log_.Writef(0, kSource, "Running version : %s (%s %s)", config::kPluginVersion, __DATE__, __TIME__);
  log_.Write(kSource, "Reading configuration", 1);

  // Message boxes from the version check go through the host when there is one, otherwise through
  // the platform.
  config::CheckOnlineVersion(log_, settings_.version_host, config::kPluginVersion,
                             [this](platform::BoxKind kind, std::string_view caption, std::string_view text) {
                               if (IVoiceHost* host = session_.host.load()) host->ShowMessageBox(kind, caption, text);
                               else platform::ShowMessageBox(kind, caption, text);
                             });

  // An empty HGT path in the settings means the HGT folder under DataDir.
  std::filesystem::path hgt = settings_.hgt_path.empty() ? DataDir() / "HGT"
                                                         : std::filesystem::path(settings_.hgt_path);
  log_.Writef(1, kSource, "HGT Files path : %s", hgt.c_str());
  // terrain_ is a raw view of this store, read by threads and seams; Shutdown clears both
  // together.
  terrain_store_ = std::make_unique<reception::CHGTFiles>(log_, hgt, settings_.relief_cut, paths_.log_dir);
  terrain_ = terrain_store_.get();
  log_.Writef(1, kSource, "Refresh time : %d ms", settings_.refresh_time_ms);
  log_.Writef(1, kSource, "Radios file : %s", settings_.radios_file.c_str());
  if (settings_.lotatc_debug) log_.Write(kSource, "DEBUG / logs for LotATC is activated", 0);
  if (settings_.ignore_incoming) log_.Write(kSource, "DEBUG / Ignore all incoming frame of command", 0);
  if (settings_.ignore_output) log_.Write(kSource, "DEBUG / Ignore all output frames from plugin", 0);
  log_.Writef(1, kSource, "Ignored frames : %s ", settings_.ignore_frames.c_str());
  log_.Writef(1, kSource, "Playback status : %d (0:disabled,1:enabled)", settings_.playback ? 1 : 0);
  log_.Writef(1, kSource, "ReadIniFile : Custom 3D Position : %.2f %.2f %.2f",
              static_cast<double>(settings_.custom_3d_position[0]),
              static_cast<double>(settings_.custom_3d_position[1]),
              static_cast<double>(settings_.custom_3d_position[2]));
  if (!settings_.continuous_talker_update) {
    log_.Write(kSource, "ReadIniFile : Continious refreshing remote talker is disabled", 1);
  }
  // The user's blocking and exclusive choices are copied into atomics that the audio and event
  // threads read.
  blocked_communication_ = settings_.blocked_communication;
  exclusive_ = settings_.exclusive;
  return true;
}

// Reloads the ini and modules files for a model and applies them: radio count, input bindings,
// listening balances, then the settings that follow the aircraft. Called from Init, on a model
// change, and by the info thread's reload unless the ATC desk mode is on.
void CPlugin::UpdatePluginInfo(const std::string& model) {
  constexpr const char* kInfo = "CPluginInformation::UpdatePluginInfo";
  // Reading the file and applying it is one step against the menu's writes.
  std::lock_guard ini_lock(ini_mutex_);
  const auto ini = ini::IniFile::Load(paths_.ini_file);
  const auto modules = ini::IniFile::Load(paths_.modules_file);
  // Module facts (radio count, multicrew, selector) come from the model's entry in the modules
  // file.
  const config::ModuleInfo module = config::ReadModuleInfo(modules, model);
  log_.Writef(4, kInfo, "Number of radio for {%s} : %d ; Multicrew : %d , has selector : %d, from %s",
              model.c_str(), module.radios, module.multicrew ? 1 : 0, module.selector ? 1 : 0,
              paths_.modules_file.c_str());
  const int alt_type = core_->Station().Record().alt_type;
  // The station's current altitude type takes part in choosing the inputs along with the module
  // and model.
  const config::AircraftInputs inputs = config::ReadAircraftInputs(ini, module, model, alt_type);
  if (inputs.defaulted) {
    log_.Writef(1, kInfo, "! Can find input configuration for {%s}. Force with default configuration.",
                model.c_str());
  }
  // Listening balances change only when the ini provided them.
  if (inputs.read_listening) core_->Station().SetBalances(inputs.listening);
  LoadInputs(inputs);

  // Runs a full ReadSettings, but only the keys copied below are kept.
  config::PluginSettings fresh = config::ReadSettings(ini);
  {
    std::lock_guard lock(settings_mutex_);
    // The keys that follow the aircraft; the rest stay as read at start.
    settings_.sound_effect = fresh.sound_effect;
    settings_.level_voice_effect = fresh.level_voice_effect;
    settings_.exclusive = fresh.exclusive;
    settings_.box_width = fresh.box_width;
    settings_.force_cv_preset = fresh.force_cv_preset;
    settings_.playback_latency_ms = fresh.playback_latency_ms;
    settings_.playback_volume_percent = fresh.playback_volume_percent;
    settings_.video_edition = fresh.video_edition;
    settings_.relief_cut = fresh.relief_cut;
    settings_.blocked_comm_alarm = fresh.blocked_comm_alarm;
    settings_.relay_address = fresh.relay_address;
    settings_.secure_code = fresh.secure_code;
    settings_.mode4_key = fresh.mode4_key;
    // The core gets the merged settings while settings_mutex_ is still held.
    core_->ApplySettings(settings_, paths_);
  }
  // The atomics and the terrain relief flag are updated outside the lock, from the same fresh
  // values.
  if (terrain_store_) terrain_store_->SetReliefEnabled(fresh.relief_cut);
  exclusive_ = fresh.exclusive;
  effects_on_ = fresh.sound_effect;
  filter_level_ = fresh.level_voice_effect;
  log_.Writef(4, kInfo, "Level voice effect : %1.1f", fresh.level_voice_effect);
  log_.Write(kInfo, fresh.sound_effect ? "Attenuation is ON" : "Attenuation is OFF", 4);
  log_.Write(kInfo, exclusive_ ? "Exclusive mode is ON" : "Exclusive mode is OFF", 4);
  log_.Write(kInfo, core_->Modes().source_mode.load() == link::SourceMode::Aircraft ? "Pilot mode is ON"
                                                                                     : "Pilot mode is OFF",
             4);
  log_.Write(kInfo, core_->Modes().atc_desk.load() ? "ATC RadioDesk mode is ON" : "ATC RadioDesk mode is OFF", 4);
  log_.Writef(4, kInfo, "Info : Blocked communication (0=No, 1=Yes) : %d", BlockingActive() ? 1 : 0);
}

std::uint16_t CPlugin::StatusPort() const {
  return platform::Port(static_cast<std::uint16_t>(settings_.status_port));
}

// ---- seams of the station ----------------------------------------------------

void CPlugin::Publish(const station::CVDATA& record) {
  // Without a publisher, before Init builds it or after Shutdown, the record is not published.
  if (publisher_) publisher_->SetCVMETAV2(record);
}

void CPlugin::ModelChanged(std::string_view model) {
  // A model change from the station reloads the per-aircraft inputs and settings; it is ignored
  // while there is no core.
  if (core_) UpdatePluginInfo(std::string(model));
}

float CPlugin::GroundHeightFt(float lat_deg, float lon_deg) {
  // With no terrain store, every ground height is 0 ft.
  return terrain_ ? terrain_->GroundHeightFt(lat_deg, lon_deg) : 0.0f;
}

// ---- host events ---------------------------------------------------------------

void CPlugin::OnConnectStatusChange(ConnectionId connection, int status) {
  Guarded(log_, "ts3plugin_onConnectStatusChangeEvent", [&] {
    // A disconnect only forgets the connection; own client and channel keep their last values
    // until the next established connection.
    if (status == CV_STATUS_DISCONNECTED) {
      log_.Write(kSource, "Client disconnected", 1);
      session_.connection = 0;
      return;
    }
    // Connecting, connected and establishing are ignored; only the established state sets up the
    // session.
    if (status != CV_STATUS_ESTABLISHED) return;
    IVoiceHost* host = session_.host.load();
    if (!host || !core_) return;
    log_.Write(kSource, "Client is now connected", 1);
    ClientId own = 0;
    // Both the own id and the channel must be read before anything in the session changes; either
    // failure leaves it untouched.
    if (unsigned rc = host->GetClientId(connection, own); rc != CV_HOST_OK) {
      log_.Writef(0, kSource, "! Error getting own client ID. TS3 Error = 0x%04x", rc);
      return;
    }
    ChannelId channel = 0;
    if (unsigned rc = host->GetChannelOfClient(connection, own, channel); rc != CV_HOST_OK) {
      log_.Writef(0, kSource, "! Error getting own channel. TS3 Error = 0x%04x", rc);
      return;
    }
    session_.own_client = own;
    session_.own_channel = channel;
    session_.connection = connection;
    // The name is empty for now; RebuildClientList passes the nickname to the station through its
    // callback.
    core_->Station().SetIdentity({}, own);
    RebuildClientList();
    // The description the host holds now is applied at once; the requested one arrives later
    // through OnChannelDescriptionUpdate.
    host->RequestChannelDescription(connection, channel);
    ApplyChannel(channel);
    Publish(core_->Station().Record());
    // The 3D defaults are distance factor 1, rolloff scale 1, and the listener at zero position
    // and orientation.
    host->Set3DSettings(connection, 1.0f, 1.0f);
    host->Set3DListener(connection, {}, {}, {});
  });
}

void CPlugin::OnClientMove(ConnectionId connection, ClientId client, ChannelId /*old_channel*/,
                           ChannelId new_channel) {
  Guarded(log_, "ts3plugin_onClientMoveEvent", [&] {
    // Events of other connections, or arriving before the core exists, are dropped.
    if (!core_ || connection != session_.connection.load()) return;
    if (client == session_.own_client.load()) {
      core_->Station().SetIdentity({}, client);
      session_.own_channel = new_channel;
      log_.Writef(4, kSource, "newChannelID 0x%08llx", static_cast<unsigned long long>(new_channel));
      // The voice client holds a channel's description only once asked for
      // it; what it holds now applies at once, the answer when it comes.
      if (IVoiceHost* host = session_.Connected(); host && new_channel != 0) {
        host->RequestChannelDescription(connection, new_channel);
      }
      ApplyChannel(new_channel);
      Publish(core_->Station().Record());
    }
    // Any client's move can change who is listed, so the list is rebuilt on every move, own or
    // not.
    RebuildClientList();
  });
}

void CPlugin::OnChannelDescriptionUpdate(ConnectionId connection, ChannelId channel) {
  Guarded(log_, "ts3plugin_onChannelDescriptionUpdateEvent", [&] {
    if (!core_ || connection != session_.connection.load()) return;
    // Only the description of the channel this client sits in matters; 0 is no channel.
    if (channel == 0 || channel != session_.own_channel.load()) return;
    ApplyChannel(channel);
  });
}

void CPlugin::RebuildClientList() {
  // Clears the list and rebuilds it from the host for the current connection and channel; the own
  // nickname reaches the station through the callback.
  IVoiceHost* host = session_.Connected();
  if (!host) return;
  clients_.DeleteAll();
  log_.Writef(5, kSource, "Number of clients = %d (after delete)", clients_.Count());
  clients_.BuildDataBase(*host, session_.connection.load(), session_.own_channel.load(),
                         session_.own_client.load(), [this](const std::string& name) {
                           core_->Station().SetIdentity(name, session_.own_client.load());
                         });
  log_.Writef(5, kSource, "Number of clients = %d (after build)", clients_.Count());
}

void CPlugin::ApplyChannel(ChannelId channel) {
  IVoiceHost* host = session_.Connected();
  if (!host) return;
  std::string description;
  // A failed read leaves forced blocking and instruction mode as they were.
  if (unsigned rc = host->GetChannelVariable(session_.connection.load(), channel,
                                             CV_CHANNEL_DESCRIPTION, description);
      rc != CV_HOST_OK) {
    log_.Writef(1, kSource, "! Error getting channel description. TS3 Error = 0x%04x", rc);
    return;
  }
  const ChannelKeywords k = ParseChannelKeywords(description);
  // blocking_forced_ is 1 to force on, -1 to force off and 0 to follow the user's setting. Leaving
  // a channel without a keyword logs a release only when a force was in place.
  switch (k.blocking) {
    case ChannelKeywords::Blocking::ForceOn:
      blocking_forced_ = 1;
      log_.Write(kSource, "Forcing blocking communication", 1);
      break;
    case ChannelKeywords::Blocking::ForceOff:
      blocking_forced_ = -1;
      log_.Write(kSource, "Releasing blocking communication", 1);
      break;
    case ChannelKeywords::Blocking::None:
      if (blocking_forced_.exchange(0) != 0) log_.Write(kSource, "Releasing blocking communication", 1);
      break;
  }
  // The exchanges log only when instruction mode actually changes.
  if (k.instruction && !instruction_mode_.exchange(true)) {
    log_.Write(kSource, "Forcing instruction mode when Remote player is in Spectator role", 1);
  } else if (!k.instruction && instruction_mode_.exchange(false)) {
    log_.Write(kSource, "Releasing instruction mode when Remote player is in Spectator role", 1);
  }
}

bool CPlugin::BlockingActive() const {
  const int forced = blocking_forced_.load();
  // With the user's setting on and a "-blocking" channel, forced is -1 and the answer is false; a
  // "+blocking" channel gives true whatever the user chose.
  return forced == 0 ? blocked_communication_.load() : forced > 0;
}

// Ids 1 to 4 are plugin on/off, the blocking switch, exclusive mode and station reset; other ids
// do nothing.
void CPlugin::OnMenuItem(int id) {
  Guarded(log_, "ts3plugin_onMenuItemEvent", [&] {
    if (!core_) return;
    IVoiceHost* host = session_.host.load();
    auto box = [&](platform::BoxKind kind, const char* caption, const char* text) {
      if (host) host->ShowMessageBox(kind, caption, text);
      else platform::ShowMessageBox(kind, caption, text);
    };
    link::LinkModes& modes = core_->Modes();
    switch (id) {
      case 1:
        // When switching off, the station drops and publishes its position before the flag falls,
        // then ATIS replays with no position.
        if (modes.plugin_enabled.load()) {
          core_->Station().SwitchedOff();  // publishes the dropped position
          modes.plugin_enabled = false;
          if (atis_) atis_->PlayATIS();  // no position: the bulletin stops
          box(platform::BoxKind::Error, "Cirrovox Enable plugin (ON/OFF)", "Cirrovox is now OFF");
        } else {
          modes.plugin_enabled = true;
          box(platform::BoxKind::Information, "Cirrovox Enable plugin (ON/OFF)", "Cirrovox is now ON");
        }
        break;
      case 2:
        // While the channel forces blocking, the user's choice cannot be toggled.
        if (blocking_forced_.load() != 0) {
          box(platform::BoxKind::Information, "Cirrovox Blocked comm switching (ON/OFF)",
              "This menu is unavailable in this channel");
        } else if (!blocked_communication_.exchange(!blocked_communication_.load())) {
          box(platform::BoxKind::Information, "Cirrovox Blocked comm switching (ON/OFF)",
              "Blocked communication is now ON");
        } else {
          box(platform::BoxKind::Error, "Cirrovox Blocked comm switching (ON/OFF)",
              "Blocked communication is now OFF");
        }
        break;
      case 3: {
        // ini_mutex_ keeps this write from interleaving with UpdatePluginInfo's read of the same
        // file.
        std::lock_guard ini_lock(ini_mutex_);
        const bool on = !exclusive_.load();
        exclusive_ = on;
        {
          std::lock_guard lock(settings_mutex_);
          settings_.exclusive = on;
        }
        std::string error;
        // A failed write is only logged; the in-memory mode stays switched.
        if (!ini::WriteString(paths_.ini_file, "SYSTEM", "EXCLUSIVE", on ? "1" : "0", &error)) {
          log_.Writef(0, "SetBOOLValueFromPluginInfo", "! %s", error.c_str());
        }
        log_.Writef(4, "SetBOOLValueFromPluginInfo", "%s : [%s]%s=%d", paths_.ini_file.c_str(),
                    "SYSTEM", "EXCLUSIVE", on ? 1 : 0);
        break;
      }
      case 4:
        core_->Station().Reset();  // also back to an aircraft station
        Publish(core_->Station().Record());
        break;
      default: break;
    }
  });
}

std::optional<std::string> CPlugin::InfoData(ConnectionId connection, std::uint64_t id, int kind) {
  // Only client items get text; server and channel kinds, or no core, give none.
  return Guarded(log_, "ts3plugin_infoData", std::optional<std::string>{}, [&]() -> std::optional<std::string> {
    if (kind != CV_INFO_CLIENT || !core_) return std::nullopt;
    InfoContext c;
    c.plugin_enabled = core_->Modes().plugin_enabled.load();
    const station::CVDATA local = core_->Station().Record();
    c.local_dcs_id = local.dcs_id;
    c.instruction_mode = instruction_mode_.load();
    c.fix_3d = core_->Modes().fix_3d.load();
    c.logging_active = log_.Verbose();
    c.exclusive = exclusive_.load();
    c.position_received = core_->Link().PositionReceived();
    const auto client = static_cast<ClientId>(id);
    // The own client, and any id asked about on a connection other than the current one, is shown
    // with the local record.
    if (client == session_.own_client.load() || connection != session_.connection.load()) {
      c.own = true;
      return FormatInfoString(local, c);
    }
    log_.Write(kSource, "Try to find NickName", 6);
    // Any other client must be in the list and have a record from the publisher; otherwise no
    // text.
    if (!clients_.FindById(client)) return std::nullopt;
    log_.Write(kSource, "Local Client NickName Found", 6);
    auto record = publisher_->GetClientCVMETA(client, remotes_, clock_.TickMs(), false);
    if (!record) return std::nullopt;
    log_.Write(kSource, "CV Data Found", 6);
    std::string text = FormatInfoString(record->record, c);
    // Logs the length against the host's 127-byte field; FormatInfoString already keeps it to 126.
    log_.Writef(6, kSource, "Length of string %d/%d", static_cast<int>(text.size()), 127);
    return text;
  });
}

// ---- the info thread's tasks ----------------------------------------------------

void CPlugin::RefreshRemoteRecords(bool log) {
  // Only the lookups matter here; their results are dropped.
  const ClientId own = session_.own_client.load();
  for (const auto& c : clients_.Items()) {
    if (c.id == own) continue;
    publisher_->GetClientCVMETA(c.id, remotes_, clock_.TickMs(), log);
  }
}

void CPlugin::Reset3DSoundForAllClients() {
  IVoiceHost* host = session_.Connected();
  if (!host) return;
  log_.Write("CTS3ClientsBase::Reset3DSoundForAllClients", "Reset clients 3D Sound", 5);
  // Each listed client's 3D position goes back to the zero vector.
  for (const auto& c : clients_.Items()) host->Set3DAttributes(session_.connection.load(), c.id, {});
}

// After losing positions, state is cleared in order: the received flag, the station (which
// publishes), 3D positions, the bad-frequency cue, the ATIS and voice-service players, then the
// 3D-fix mode and its frame out.
void CPlugin::PositionLost() {
  log_.Write("Thread_UpdateInfoPlugin", "! Plugin did not receive 3D positions for 5500ms !", 0);
  core_->Link().ClearPositionReceived();
  core_->Station().SwitchedOff();  // drops the position and publishes
  Reset3DSoundForAllClients();
  StopCue(station::kCueBadFrequency);
  players_.PlayATIS(1, 0, 0, 21.0f);
  players_.PlayVS(1, 0, 0, 21.0f);
  core_->Modes().fix_3d = false;
  link::FrameSender(core_->Link()).Fix3D(false);
}

config::StatusSnapshot CPlugin::Snapshot() {
  config::StatusSnapshot s;
  s.local = core_->Station().Record();
  // The coalition comes from the own transponder text and mode-4 key.
  s.coalition = station::AnswerOf(s.local.transponder.View(), s.local.mode4_key.View()).coalition;
  for (const auto& r : remotes_.All()) {
    s.remotes.push_back({r.record.name.Str(), r.record.client_id, r.record.lat_text.Str(), r.record.lon_text.Str()});
  }
  s.version = config::kPluginVersion;
  s.settings_file = paths_.ini_file.string();
  s.atc_desk = core_->Modes().atc_desk.load();
  s.force_cv_preset = core_->Modes().cv_preset.load();
  s.blocking = BlockingActive();
  s.instruction = instruction_mode_.load();
  {
    std::lock_guard lock(settings_mutex_);
    s.blocking_alarm = settings_.blocked_comm_alarm;
    s.playback = settings_.playback;
    s.playback_latency_ms = settings_.playback_latency_ms;
    s.playback_volume_percent = settings_.playback_volume_percent;
    s.video_edition = settings_.video_edition;
    s.recording_capable = settings_.recording;
    // The relay address is shown only while the meta2 mode is on.
    if (core_->Modes().meta2.load()) s.server = settings_.relay_address;
  }
  const net::Ipv4Address peer = core_->Link().ExternalPeer();
  std::string text = peer.ToString();
  s.peer_address = text.substr(0, text.find(':'));
  s.peer_port = peer.port;
  s.frames_received = static_cast<std::int64_t>(core_->Link().Stats().received);
  {
    std::lock_guard lock(forced_mutex_);
    for (const auto& q : forced_.Items()) {
      char line[160];
      // One line per forced frequency; snprintf cuts anything past 159 characters.
      std::snprintf(line, sizeof line, "Frequency : %s - Reception (%d 1_CUT) Vol: %d , Quality : %d - Transmission (%d 1_CUT)",
                    q.freq.CStr(), q.receiving_cut ? 1 : 0, q.volume, q.quality, q.transmitting_cut ? 1 : 0);
      s.constraint_effects.push_back(line);
    }
  }
  return s;
}

// ---- keywords the station does not own ----------------------------------------------

void CPlugin::Handle(const link::Keyword& keyword, const link::Frame& frame) {
  // Handles keywords the station does not own; those not listed are dropped.
  switch (keyword.action) {
    case link::Action::SetMeta2:
      publisher_->CommandSetMETA_2(frame.text, clients_, remotes_, clock_.TickMs());
      break;
    case link::Action::GetSquawk: CommandGetSquawk(frame, false); break;
    case link::Action::GetSquawkById: CommandGetSquawk(frame, true); break;
    case link::Action::GetQuery: CommandGetQuery(frame); break;
    case link::Action::CheckIffForId: CommandGetCheckIFFforID(frame); break;
    case link::Action::SetAtisData: CommandSetATISData(frame.text); break;
    case link::Action::SetAtisServer: CommandSetATISServer(frame.text); break;
    case link::Action::SetDataLinkServer:
      // Runs only with a publisher and with a data-link address set in the station.
      if (const station::DataLinkServer d = core_->Station().DataLink(); publisher_ && !d.address.empty()) {
        publisher_->SetUDMETA(d.channel, d.address);
      }
      break;
    case link::Action::SetEffect: {
      std::lock_guard lock(forced_mutex_);
      forced_.AddForceTransmissionQuality(frame.Arguments(), &log_);
      break;
    }
    case link::Action::P2PSetLocal: {
      auto f = Fields(frame.Arguments());
      // With fewer than two fields the frame is ignored.
      if (f.size() >= 2) peers_->SetLocal(station::ToInt(f[0]), station::ToInt(f[1]) != 0);
      break;
    }
    case link::Action::P2PCall:
    case link::Action::P2PPickUp: {
      auto f = Fields(frame.Arguments());
      // Call and pick-up share parsing and differ only in the peer method.
      if (f.size() < 2) break;
      const int a = station::ToInt(f[0]), b = station::ToInt(f[1]);
      if (keyword.action == link::Action::P2PCall) peers_->NG_MakeACall(a, b);
      else peers_->NG_PickUp(a, b);
      break;
    }
    case link::Action::P2PFree: peers_->HangUp(); break;
    case link::Action::P2PVolume: peers_->SetVolume(station::ToInt(frame.Arguments())); break;
    case link::Action::P2PListening: peers_->SetEar(station::ToInt(frame.Arguments())); break;
    case link::Action::P2PCanTalk: peers_->SetCanTalk(station::ToInt(frame.Arguments())); break;
    case link::Action::P2PReset: peers_->ResetPeerToPeer(); break;
    default: break;
  }
}

// Returns a copy taken under forced_mutex_, so the caller holds no lock afterwards.
std::optional<reception::ForcedQuality> CPlugin::Forced(const station::FreqText& freq) const {
  std::lock_guard lock(forced_mutex_);
  return forced_.GetItemByFrequency(freq, nullptr);
}

// A snapshot for the talk events, built under settings_mutex_; the atomics are read inside the
// same lock.
reception::TalkSettings CPlugin::TalkSettingsNow() {
  reception::TalkSettings t;
  std::lock_guard lock(settings_mutex_);
  t.sound_effect = settings_.sound_effect;
  t.exclusive = exclusive_.load();
  t.blocking = BlockingActive();
  t.blocking_alarm = settings_.blocked_comm_alarm;
  t.cues = settings_.playback;
  t.relief_cut = settings_.relief_cut;
  t.refresh = settings_.continuous_talker_update;
  t.refresh_ms = settings_.refresh_time_ms;
  t.side = {settings_.custom_3d_position[0], settings_.custom_3d_position[1], settings_.custom_3d_position[2]};
  // Converts the volume percent to a level: 100 gives 4, 20 gives 0.
  t.playback_volume_level = (settings_.playback_volume_percent - 20) / 20;
  t.video_edition = settings_.video_edition;
  t.spectator = instruction_mode_.load();
  return t;
}

void CPlugin::OnTalkStatusChange(ConnectionId connection, int status, ClientId client) {
  if (talk_) talk_->OnTalkStatusChange(connection, status, client);
}

// ---- the sound side ---------------------------------------------------------------

namespace {
// Packs the frequency text one byte per character into a 64-bit value so the audio thread reads it
// from one atomic. "121.500" fills the low seven bytes, first character highest.
std::uint64_t PackFreq(const station::FreqText& f) {
  std::uint64_t v = 0;
  for (char c : f.View()) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}
// Reverses PackFreq for exactly seven characters with text[7] left NUL; an unparsable text gives a
// default FreqText.
station::FreqText UnpackFreq(std::uint64_t v) {
  char text[8] = {};
  for (int i = 6; i >= 0; --i) {
    text[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return station::FreqText::Parse(std::string_view(text, 7)).value_or(station::FreqText());
}
}  // namespace

// Nothing is recorded on a frequency that is off, or while recording is disabled.
void CPlugin::Sounds::StartRecording(ClientId client, const station::FreqText& freq) {
  if (p_.recorder_ && p_.recording_on_.load() && !freq.IsOff()) p_.recorder_->Create(freq, client);
}

void CPlugin::Sounds::StopRecording(ClientId client) {
  if (p_.recorder_ && p_.recording_on_.load()) p_.recorder_->Close(client);
}

void CPlugin::Sounds::VoiceHeard(ClientId client, const reception::TransmissionData& td,
                                 const station::CVDATA& talker, const reception::EncryptionCheck& encryption,
                                 const reception::Blocking& blocking,
                                 const std::optional<reception::ForcedQuality>& forced, bool starting) {
  const station::CVDATA local = p_.core_->Station().Record();
  // Without peer-to-peer the volume passed is 100.
  audio::VoiceSources sources{td, local, talker, encryption, blocking, forced,
                              p_.peers_ ? p_.peers_->Volume() : 100};
  // A voice that talkers_ has no room for is only logged; its block then plays without these
  // parameters.
  if (!p_.talkers_.Publish(client, audio::MakeVoiceParams(sources), starting)) {
    p_.log_.Writef(1, "CPlugin::VoiceHeard", "! No room for the voice of client %u", static_cast<unsigned>(client));
  }
}

void CPlugin::Sounds::VoiceGone(ClientId client) { p_.talkers_.Remove(client); }

// Written for OnCapturedVoice, which reads these on the audio thread without a lock.
void CPlugin::Sounds::LocalTalk(bool talking, const station::FreqText& freq, bool transmitting_cut) {
  p_.local_freq_code_ = PackFreq(freq);
  p_.local_freq_mhz_ = static_cast<float>(freq.Mhz());
  p_.local_cut_ = transmitting_cut;
  p_.local_talking_ = talking;
  // Releasing the talk also stops the sidetone.
  if (!talking && p_.cues_) p_.cues_->StopPlayback();
}

void CPlugin::Sounds::StartSidetone(int ear, int volume) {
  if (!p_.cues_) return;
  audio::SidetoneSettings s;
  {
    std::lock_guard lock(p_.settings_mutex_);
    // With playback off in the settings, no sidetone is started.
    if (!p_.settings_.playback) return;
    s.latency_ms = p_.settings_.playback_latency_ms;
    s.filter_level = p_.settings_.level_voice_effect;
  }
  s.output_device = p_.output_device_;
  p_.cues_->StartPlayback(ear, volume, s);
}

void CPlugin::PlayCue(int cue, int volume, int ear) {
  if (!cues_) return;
  {
    std::lock_guard lock(settings_mutex_);
    if (!settings_.playback) return;
  }
  // PlaySoundTrack takes the ear before the volume.
  cues_->PlaySoundTrack(cue, ear, volume);
}

void CPlugin::StopCue(int cue) {
  if (cues_) cues_->StopSoundTrack(cue);
}

// Keyboard and joystick bindings each answer for their own source; any other source counts as
// having no PTT.
bool CPlugin::InputBindings::IsPttNone(int radio, int source) const {
  if (source == input::kSourceKeyboard) return keys_.IsPTTnone(radio);
  if (source == input::kSourceJoystick) return joysticks_.IsPTTnone(radio);
  return true;
}

bool CPlugin::InputBindings::IsUniquePtt(int source) const {
  if (source == input::kSourceKeyboard) return keys_.IsUniquePTT();
  if (source == input::kSourceJoystick) return joysticks_.IsUniquePTT();
  // For an unknown source there is no unique PTT, and no two inputs are the same.
  return false;
}

bool CPlugin::InputBindings::SameInput(int a, int b, int source) const {
  if (source == input::kSourceKeyboard) return keys_.SameKey(a, b);
  if (source == input::kSourceJoystick) return joysticks_.JoyBtncmp(a, b);
  return false;
}

void CPlugin::OnInput(int pressed, int action, int source) {
  // On the key listener's or the joystick scanner's thread; both are
  // stopped before the station goes.
  Guarded(log_, "CPlugin::OnInput", [&] {
    // Negative actions are ignored.
    if (core_ && action >= 0) core_->Station().ActionOnInput({pressed, action, source}, bindings_);
  });
}

void CPlugin::StartInputs() {
  auto handler = [this](int pressed, int action, int source) { OnInput(pressed, action, source); };
  // Key and joystick events share one handler into OnInput.
  hotkeys_.Initialize(8, handler);
  key_listener_ = input::MakeX11KeyListener(log_);
  // A listener that fails to start is dropped; keys then never arrive from it, while joysticks
  // still can.
  if (!key_listener_->Start([this](bool down, std::uint16_t vk) { hotkeys_.OnKeyEvent(down, vk); })) {
    key_listener_.reset();
  }
  // The scanner starts only if the backend initialised.
  if (joysticks_.Initialize(input::MakeSdlJoystickBackend(log_), handler)) joysticks_.StartScanner();
}

void CPlugin::StopInputs() {
  // The listener stops first, so no key event reaches hotkeys_ after it is terminated.
  if (key_listener_) key_listener_->Stop();
  key_listener_.reset();
  joysticks_.Terminate();
  hotkeys_.Terminate();
}

void CPlugin::LoadInputs(const config::AircraftInputs& inputs) {
  for (int id = 0; id < static_cast<int>(inputs.slots.size()); ++id) {
    const config::InputSlot& slot = inputs.slots[static_cast<std::size_t>(id)];
    // The slot index is the input id; an unset slot is loaded with kNoInput rather than its stored
    // input.
    input::LoadInput(hotkeys_, joysticks_, id, slot.label, slot.set ? slot.input : input::kNoInput);
  }
  joysticks_.ShowButtons();
  hotkeys_.ShowKeys();
}

void CPlugin::StartAtis() {
  constexpr const char* kAtisSource = "CPlugin::ReadIniFile";
  const std::filesystem::path atis_dir = DataDir() / "ATIS";
  decoder_ = std::make_unique<atis::CMETAR_Decod>(log_);
  // Airfields and sound files come from the ATIS folder under DataDir.
  decoder_->LoadAirfieldDB(atis_dir / "AirfieldDB.dat");
  decoder_->SetSoundDBPath(atis_dir);
  std::error_code ec;
  std::filesystem::create_directories(paths_.temp_dir, ec);
  decoder_->SetATISPreFileName(paths_.temp_dir / "preATIS.wav");
  decoder_->SetATISFileName(paths_.temp_dir / "ATIS.wav");
  // If StartCues failed there is no cue system, and the players are attached to none.
  players_.Attach(cues_ ? &cues_->System() : nullptr);
  // Mission time in milliseconds; 0 while there is no core.
  players_.SetSimTime([this] { return core_ ? core_->Station().MissionTimeSeconds() * 1000LL : 0LL; });
  players_.atis.SetFiles(paths_.temp_dir / "ATIS.wav", DataDir() / "WhiteNoise.wav");
  players_.vs.SetFiles(paths_.temp_dir / "VoiceService.wav", DataDir() / "WhiteNoise.wav");
  // The ATIS client reads the record, terrain and relief flag through callbacks at each use.
  atis_ = std::make_unique<atis::CATISClient>(atis::CATISClient::Deps{
      log_, players_, core_->Link(),
      [this] { return core_ ? core_->Station().Record() : station::DefaultRecord(75); },
      [this] { return terrain_; },
      [this] {
        std::lock_guard lock(settings_mutex_);
        return settings_.relief_cut;
      }});
  atis_->SetFiles(paths_.temp_dir / "preATIS.wav", paths_.temp_dir / "ATIS.wav");
  log_.Writef(4, kAtisSource, "ATIS ready with %d airfields", static_cast<int>(decoder_->Airfields().size()));
}

void CPlugin::CommandSetATISData(std::string_view frame) {
  constexpr const char* kAtisSource = "CommandSetATISData";
  // The first 11 characters are skipped, and a frame of 11 characters or fewer leaves an empty
  // payload.
  const std::string payload(frame.size() >= 12 ? frame.substr(11) : std::string_view());
  if (log_.Enabled(5)) log_.Writef(5, kAtisSource, "%s", payload.c_str());
  // One bulletin is decoded and written at a time. A second one waits for
  // the first; its frame lets the frames behind it go on meanwhile.
  std::unique_lock lock(atis_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    log_.Write(kAtisSource, "! ATIS decoder is already busy", 0);
    link::FrameTurn::ReleaseCurrent();
    lock.lock();
  }
  // Checked after any wait, so a bulletin that waited runs only if the decoder and client still
  // exist.
  if (!decoder_ || !atis_) return;
  if (!link::CheckFrameIntegrity(payload, 128, link::CharClass::Text)) {
    log_.Write("CheckFrameIntegrity", "! Bad format of UDP frame", 0);
    return;
  }
  log_.Write("CheckFrameIntegrity", "Good format of UDP frame", 6);
  // Characters 0-6 are the frequency, 7 the modulation ('A' when absent), 8 is skipped and 9
  // onward is the METAR; "251.000A xyz" gives 251.000, A and "xyz".
  const std::optional<station::FreqText> freq = station::FreqText::Parse(std::string_view(payload).substr(0, 7));
  const char modulation = payload.size() > 7 ? payload[7] : 'A';
  const std::string metar = payload.size() > 9 ? payload.substr(9) : std::string();
  // A bulletin that is refused leaves the one that plays untouched.
  if (!freq || decoder_->Decode(metar) != 1) {
    log_.Writef(0, kAtisSource, "Bad METAR format ! [%s]", metar.c_str());
    return;
  }
  if (log_.Enabled(6)) {
    for (const std::string& w : decoder_->Words()) log_.Write("CMETAR_Decod:LogAllItem", w, 6);
  }
  const atis::Metar decoded = decoder_->Decoded();
  // A failed wave write returns before the ATIS client is touched.
  if (!decoder_->GenerateWaveFile()) return;
  atis_->SetFrequency(*freq, modulation);
  // The transmitter is placed 100 ft above the decoded airfield elevation.
  atis_->PlaceTransmitter(decoded.lat_deg, decoded.lon_deg, decoded.elevation_ft + 100.0f);
  atis_->SetMetar(metar);
  if (log_.Enabled(5)) log_.Write(kAtisSource, station::GlobalStatus(atis_->Transmitter()), 5);
  atis_->Play();
}

void CPlugin::CommandSetATISServer(std::string_view frame) {
  // Uses the same 11-character skip; the payload is checked as numeric text with 16 as its limit.
  const std::string_view payload = frame.size() >= 12 ? frame.substr(11) : std::string_view();
  if (!link::CheckFrameIntegrity(payload, 16, link::CharClass::Numeric)) {
    log_.Write("CheckFrameIntegrity", "! Bad format of UDP frame", 0);
    return;
  }
  if (!atis_) return;
  atis_->SetLocalATISServerIPAddress(std::string(payload));
  // This machine's server is asked from now on, not only after the next browse.
  atis_->AddATISserver("127.0.0.1");
  // The address also goes to the publisher; BrowseVoiceServices finds other clients' servers in
  // the UA tag of their metadata.
  if (publisher_) publisher_->SetUAMETA(std::string(payload));
}

void CPlugin::StartVoiceService() {
  constexpr const char* kVsSource = "CPlugin::ReadIniFile";
  // The played file starts as a copy of the squelch tail, as every plugin's does,
  // written under a temporary name so the player never reads half of it.
  const std::filesystem::path vs_file = paths_.temp_dir / "VoiceService.wav";
  const std::filesystem::path part = paths_.temp_dir / "VoiceService.wav.start.part";
  std::error_code ec;
  std::filesystem::copy_file(DataDir() / "postPTT.wav", part, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(part, vs_file, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    log_.Writef(1, kVsSource, "? No starting VoiceService file: %s", (DataDir() / "postPTT.wav").c_str());
  }
  voiceservice::VoiceServiceOptions options;
  options.vs_file = vs_file;
  // Port 10600 passes through platform::Port like the status port.
  options.port = platform::Port(10600);
  // Converts megabytes to bytes: 5 MB gives 5 << 20 = 5242880.
  options.limits.max_file_bytes = static_cast<std::uint64_t>(settings_.vs_max_download_mb) << 20;
  vs_ = std::make_unique<voiceservice::CVoiceService>(
      voiceservice::CVoiceService::Deps{
          log_, players_, [this] { return core_ ? core_->Station().Record() : station::DefaultRecord(75); },
          [this] { return terrain_; },
          [this] {
            std::lock_guard lock(settings_mutex_);
            return settings_.relief_cut;
          },
          [this]() -> std::optional<std::string> {
            if (!atis_) return std::nullopt;
            const std::vector<atis::AtisServer> servers = atis_->Servers();
            log_.Writef(5, "ThreadSendVoiceServiceRequest", "Number of VS servers : %d",
                        static_cast<int>(servers.size()));
            for (const atis::AtisServer& s : servers) {
              if (s.active) return s.address;
            }
            return std::nullopt;
          },
          [this](std::string_view frame) { CommandSetATISData(frame); }},
      options);
  log_.Writef(4, kVsSource, "Voice services: downloads up to %d MB", settings_.vs_max_download_mb);
}

void CPlugin::BrowseVoiceServices() {
  constexpr const char* kInfo = "Thread_UpdateInfoPlugin";
  log_.Write(kInfo, "Browsing Voice Services server", 6);
  if (!atis_) return;
  // The server list is rebuilt on each pass: this machine first when it serves, then each other
  // client advertising a UA address.
  atis_->ResetATISServers();
  const std::string local = atis_->GetLocalATISServerIPAddress();
  // Any local address other than "unset" means this client serves, reached through loopback.
  if (local != "unset") {
    atis_->AddATISserver("127.0.0.1");
    log_.Writef(6, kInfo, "This CV provides VSS with IP address: %s", local.c_str());
  } else {
    log_.Write(kInfo, "This CV does not provide VSS", 6);
  }
  bool found = false;
  IVoiceHost* host = session_.Connected();
  for (const auto& c : clients_.Items()) {
    if (!host || c.id == session_.own_client.load()) continue;
    std::string meta;
    // Clients whose metadata cannot be read, or whose UA tag is missing or empty, are skipped.
    if (host->GetClientVariable(session_.connection.load(), c.id, CV_CLIENT_META_DATA, meta) != CV_HOST_OK) continue;
    const std::optional<std::string> address = station::ExtractTag(meta, "UA");
    if (!address || address->empty()) continue;
    atis_->AddATISserver(*address);
    log_.Writef(6, kInfo, "VS server has been found. %s provides VS from %s", c.name.c_str(), address->c_str());
    found = true;
  }
  if (!found) log_.Write(kInfo, "No Voice Services server found", 6);
}

void CPlugin::FrequencyChanged(int radio_index, const station::Radio& radio) {
  if (atis_) atis_->Stop(radio_index, radio.freq.View(), radio.status);
  // Without voice services only ATIS hears of the change.
  if (!vs_) return;
  vs_->Stop(radio_index, radio.freq.View(), radio.status);
  // A receiving radio tuned to a new frequency asks for that frequency's service.
  if (radio.status >= station::RadioStatus::RC) vs_->SendVoiceServiceRequest(radio_index, radio);
}

void CPlugin::VoiceServiceRequest(int radio_index, const station::Radio& radio) {
  if (vs_) vs_->SendVoiceServiceRequest(radio_index, radio);
}

void CPlugin::StatusChanged(int radio_index, station::RadioStatus /*from*/, station::RadioStatus to) {
  // Indexes outside the radio range are ignored; the frequency is read from the current station
  // record.
  if (!core_ || radio_index < 0 || radio_index >= station::kRadioCount) return;
  const station::FreqText freq = core_->Station().Record().radios[radio_index].freq;
  if (atis_) atis_->Stop(radio_index, freq.View(), to);
  if (vs_) vs_->Stop(radio_index, freq.View(), to);
}

void CPlugin::PositionChanged(const station::CVDATA& /*record*/) {
  // ATIS replays after a move only when it has a frequency set.
  if (atis_ && atis_->Frequency().IsOff() == false) atis_->Play();
  if (vs_) vs_->Play();
}

void CPlugin::VolumesChanged(const station::CVDATA& record) {
  if (vs_) vs_->Volume(record);
  if (!atis_) return;
  // The ATIS volume follows the radio it plays on; with no playing radio nothing changes.
  const int radio = atis_->PlayingRadio();
  if (radio < 0 || radio >= station::kRadioCount) return;
  players_.atis.Volume(record.radios[radio].volume, record.radios[radio].balance);
}

void CPlugin::StartCues() {
  constexpr const char* kCueSource = "CPlugin::ReadIniFile";
  const std::vector<std::string> devices = sound::OutputDevices();
  log_.Writef(1, kCueSource, "Configured Sound device {%s}", settings_.output_audio_device.c_str());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    log_.Writef(1, kCueSource, "Sound device ID: %d {%s}", static_cast<int>(i), devices[i].c_str());
  }
  // No devices gives -1; otherwise it is the index of the configured name among them.
  output_device_ = devices.empty() ? -1 : audio::DeviceIndexFor(settings_.output_audio_device, devices);
  const std::string name = output_device_ >= 0 ? devices[static_cast<std::size_t>(output_device_)] : "default";
  log_.Writef(1, kCueSource, "According to INI file, CV Playback will be initialized with the sound device ID: %d {%s}",
              output_device_, name.c_str());
  auto cues = std::make_unique<audio::CFMOD_NG>(log_);
  // A failed start leaves cues_ null, so cues, the sidetone and the players' sound system are
  // absent, and the user is warned.
  if (!cues->Initialize(output_device_)) {
    const std::string id = std::to_string(output_device_);
    log_.Writef(0, kCueSource, "CV Playback can not be initialized with the sound device ID: %s.", id.c_str());
    const std::string text = "CV Playback can not be initialized with the sound device ID " + id +
                             ".\n\nPlease, check and select a connected sound device from Cirrovox ControlPanel.";
    if (IVoiceHost* host = session_.host.load()) host->ShowMessageBox(platform::BoxKind::Warning, "Cirrovox", text);
    else platform::ShowMessageBox(platform::BoxKind::Warning, "Cirrovox", text);
    return;
  }
  log_.Writef(1, kCueSource, "CV sounds effets have been initialized with audio device %d", output_device_);
  cues->LoadCues(DataDir());
  // Moved in only once fully loaded, so other threads never see a half-loaded cue system.
  cues_ = std::move(cues);
}

void CPlugin::OnPlaybackVoice(ClientId client, short* samples, int sample_count, int channels) {
  if (!samples || sample_count <= 0 || !core_) return;
  // Several channels are edited as one block of samples.
  const auto n = static_cast<std::size_t>(sample_count) * static_cast<std::size_t>(std::max(channels, 1));
  audio::EffectSettings settings;
  settings.effects_on = effects_on_.load(std::memory_order_relaxed) &&
                        core_->Modes().plugin_enabled.load(std::memory_order_relaxed);
  settings.filter_level = filter_level_.load(std::memory_order_relaxed);
  settings.recording = recording_on_.load(std::memory_order_relaxed);
  // With effects off or the plugin disabled, the block passes unchanged and none of it is
  // recorded.
  if (!settings.effects_on) return;
  const audio::PlaybackResult result =
      dsp_.Process(talkers_, client, std::span<std::int16_t>(samples, n), settings, platform::TickMs());
  if (result.record && recorder_) recorder_->Fill(result.record_freq, result.record_samples, audio::Lane::Playback);
}

void CPlugin::OnCapturedVoice(short* samples, int sample_count, int channels, int* edited) {
  if (!samples || sample_count <= 0 || !core_) return;
  const auto n = static_cast<std::size_t>(sample_count) * static_cast<std::size_t>(std::max(channels, 1));
  audio::CaptureParams c;
  c.connected = session_.connection.load(std::memory_order_relaxed) != 0;
  c.has_local_entry = true;
  c.freq_mhz = local_freq_mhz_.load(std::memory_order_relaxed);
  c.transmitting_cut = local_cut_.load(std::memory_order_relaxed);
  c.local_peer_linked = false;
  c.local_talking = local_talking_.load(std::memory_order_relaxed);
  c.recording = recording_on_.load(std::memory_order_relaxed);
  const audio::CapturedDecision d = audio::CapturedBlockDecision(c);
  // edited may be null. Its flags are read, changed by the decision, then written back.
  unsigned flags = edited ? static_cast<unsigned>(*edited) : 0u;
  audio::ApplyCapturedDecision(d, std::span<std::int16_t>(samples, n), flags);
  // Silenced and also kept from the channel: nobody is to hear a cut transmission.
  if (d.silence) flags &= ~static_cast<unsigned>(CV_VOICE_SEND);
  if (edited) *edited = static_cast<int>(flags);
  if (d.record && recorder_) {
    // The recorded frequency is unpacked from the code that LocalTalk stored.
    recorder_->Fill(UnpackFreq(local_freq_code_.load(std::memory_order_relaxed)),
                    std::span<const std::int16_t>(samples, n), audio::Lane::Capture);
  }
}

void CPlugin::PeerToPeerPass() {
  // Refreshes the remotes, hands the peers logic copies of every remote record, and sends each
  // frame it returns to the external side.
  RefreshRemoteRecords(false);
  std::vector<station::CVDATA> remotes;
  for (const auto& r : remotes_.All()) remotes.push_back(r.record);
  p2p::PeerEvents events = peers_->Update(remotes);
  link::FrameSender send(core_->Link());
  for (const auto& f : events.frames) send.ToExternal(f);
  // A ring plays the call cue at volume 100 in ear 0.
  if (events.ring) sounds_.PlayCue(p2p::kCuePeerCall, 100, 0);
}

void CPlugin::CommandGetSquawk(const link::Frame& frame, bool by_id) {
  const char* source = by_id ? "CCirrovox::CommandGetSquawkByID" : "CCirrovox::CommandGetSquawk";
  auto f = Fields(frame.Arguments());
  // Missing bounds default to 0 and 359, a window taking every bearing.
  const int low = f.size() > 0 ? station::ToInt(f[0]) : 0;
  const int high = f.size() > 1 ? station::ToInt(f[1]) : 359;
  RefreshRemoteRecords(false);
  const station::CVDATA local = core_->Station().Record();
  link::FrameSender sender(core_->Link());
  for (const auto& remote : remotes_.All()) {
    const station::CVDATA& r = remote.record;
    // Own and disconnected records are skipped.
    if (r.client_id == session_.own_client.load() || station::IsRemoteDisconnected(r)) continue;
    const int bearing = reception::InitialBearingDeg(local.lat_deg, local.lon_deg, r.lat_deg, r.lon_deg);
    // A window that crosses north (350 to 10) wraps.
    const bool inside = low <= high ? bearing >= low && bearing <= high : bearing >= low || bearing <= high;
    if (!inside) continue;
    // Remotes whose transponder would not answer from here are skipped.
    if (!reception::CalculateTransponderRange(local, r, terrain_).answers) continue;
    const station::IffAnswer a = station::AnswerOf(r.transponder.View(), local.mode4_key.View());
    char text[200];
    if (by_id) {
      std::snprintf(text, sizeof text, "SET_SQKID: %08X %c%s%s%s", r.dcs_id, a.mode_letter,
                    a.mode1.c_str(), a.mode3.c_str(), a.coalition.c_str());
    } else {
      std::snprintf(text, sizeof text, "SET_SQAWK: %08X %3.6f %3.6f %d %c%s%s%s", r.dcs_id,
                    static_cast<double>(r.lat_deg), static_cast<double>(r.lon_deg),
                    static_cast<int>(r.alt_ft), a.mode_letter, a.mode1.c_str(), a.mode3.c_str(),
                    a.coalition.c_str());
    }
    log_.Writef(4, source, "Remote found \"%s\" : %s", r.name.CStr(), text);
    // One answer frame goes out per remote that passes; none when no remote does.
    sender.Answer(frame.sender, text);
  }
}

void CPlugin::CommandGetQuery(const link::Frame& frame) {
  constexpr const char* kQuery = "CCirrovox::CommandGetQuery";
  const station::LockedOnTarget target = core_->Station().LockedOn();
  log_.Writef(4, kQuery, "Research Aircraft locked on %3.6f %3.6f %5.0f (DCSID:%08X,%d) [%s,%s]",
              static_cast<double>(target.lat_deg), static_cast<double>(target.lon_deg),
              static_cast<double>(target.alt_ft), target.dcs_id, static_cast<int>(target.dcs_id),
              target.country.c_str(), target.squawk.c_str());
  RefreshRemoteRecords(false);
  // The default answer when nothing better is known.
  std::string answer = "SET_SQWQY: -- ---- --";
  // A zero DCS id is not looked up.
  const auto found = target.dcs_id ? remotes_.FindByDcsId(target.dcs_id) : std::nullopt;
  if (!found) {
    log_.Write(kQuery, "Transponder is not found in Cirrovox database", 4);
    // When the target is not in the database, the answer comes from its country and squawk, with
    // "37" as the first field for FR.
    if (target.country == "UN") answer = "SET_SQWQY: -- " + target.squawk + " " + target.country;
    else if (target.country == "FR") answer = "SET_SQWQY: 37 " + target.squawk + " " + target.country;
    else answer = "SET_SQWQY: -- ---- " + target.country;
  } else {
    const station::CVDATA local = core_->Station().Record();
    const station::CVDATA& r = found->record;
    log_.Writef(4, kQuery, "Check aircraft of %s ID:%08X (DCSID:%08X)", r.name.CStr(), r.client_id, r.dcs_id);
    log_.Write(kQuery, "CV and DCSID found", 4);
    const reception::TransponderRange range = reception::CalculateTransponderRange(local, r, terrain_);
    if (range.hidden_by_relief) log_.Write(kQuery, "Transponder is hidden by relief", 4);
    // A target found but out of transponder range keeps the default answer.
    if (range.answers) {
      const station::IffAnswer a = station::AnswerOf(r.transponder.View(), local.mode4_key.View());
      answer = "SET_SQWQY: " + a.mode1 + " " + a.mode3 + " " + a.coalition;
      log_.Writef(4, kQuery, "Aircraft found : %s", answer.c_str());
    }
  }
  link::FrameSender(core_->Link()).Answer(frame.sender, answer);
}

void CPlugin::CommandGetCheckIFFforID(const link::Frame& frame) {
  const std::string hex(frame.Arguments());
  // The argument is read as hex; an unparsable one gives 0.
  const auto id = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
  RefreshRemoteRecords(false);
  bool found = false;
  for (const auto& remote : remotes_.All()) {
    const station::CVDATA& r = remote.record;
    // Only ATC or AWACS records with that DCS id count; the first match ends the search.
    if (r.dcs_id == id && (r.alt_type == station::kAltTypeAtc || r.alt_type == station::kAltTypeAwacs)) {
      log_.Writef(4, "CCirrovox::CommandGetCheckIFFforID", "ATC found \"%s\" : %08X", r.name.CStr(), id);
      found = true;
      break;
    }
  }
  link::FrameSender(core_->Link()).Answer(frame.sender, link::FormatCheckIff(id, found));
}

}  // namespace cv::host
