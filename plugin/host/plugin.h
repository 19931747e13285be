// The plugin as the voice host sees it: one instance per loaded library,
// built by ts3plugin_init and torn down by ts3plugin_shutdown. It owns the
// log, the settings, the plugin core (command link and local station), the
// remote client lists and the publisher, and answers the host's events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/log/log.h"
#include "common/platform/platform.h"
#include "common/input/input.h"
#include "plugin/atis/atis_client.h"
#include "plugin/atis/atis_player.h"
#include "plugin/atis/metar.h"
#include "plugin/audio/cue_player.h"
#include "plugin/config/settings.h"
#include "plugin/host/info_text.h"
#include "plugin/host/plugin_core.h"
#include "plugin/host/voice_host.h"
#include "plugin/audio/recording.h"
#include "plugin/audio/talker_table.h"
#include "plugin/audio/voice_effects.h"
#include "plugin/p2p/peer_to_peer.h"
#include "plugin/reception/forced_quality.h"
#include "plugin/reception/propagation.h"
#include "plugin/reception/talk_status.h"
#include "plugin/reception/terrain.h"
#include "plugin/station/meta_publisher.h"
#include "plugin/station/remote_db.h"
#include "plugin/voiceservice/voice_service.h"

namespace cv::config {
class CInfoThread;
class StatusServer;
struct StatusSnapshot;
}  // namespace cv::config

namespace cv::host {

inline constexpr const char* kPluginName = "Cirrovox";
inline constexpr const char* kPluginAuthor = "Brevant, 2026";
inline constexpr const char* kPluginDescription = "Radio simulator for DCS-World";
inline constexpr const char* kInfoTitle = "Cirrovox status";

struct MenuEntry {
  int id;
  const char* text;
};
inline constexpr MenuEntry kMenu[] = {
    {1, "Enable plugin (ON/OFF)"},
    {2, "Switch Blocked comm. mode (ON/OFF)"},
    {3, "Switch Exclusive mode (ON/OFF)"},
    {4, "Return to Pilot use (reset)"},
};

// What a channel's description asks of the plugin.
struct ChannelKeywords {
  enum class Blocking { None, ForceOn, ForceOff } blocking = Blocking::None;
  bool instruction = false;
};
ChannelKeywords ParseChannelKeywords(std::string_view description);

class CPlugin final : public station::IStationSeams, public link::ICommandHandler {
 public:
  // `host` may be null (no host table handed over); the plugin then runs
  // its command link without publishing anything.
  explicit CPlugin(IVoiceHost* host, std::string plugin_id = "cvplugin");
  ~CPlugin() override;
  CPlugin(const CPlugin&) = delete;
  CPlugin& operator=(const CPlugin&) = delete;

  // ts3plugin_init: 0 on success.
  int Init();
  // ts3plugin_shutdown: every thread joined, the log closed last.
  void Shutdown();

  void OnConnectStatusChange(ConnectionId connection, int status);
  void OnClientMove(ConnectionId connection, ClientId client, ChannelId old_channel,
                    ChannelId new_channel);
  // The description of a channel arrived or changed (the own channel's
  // keywords are read again).
  void OnChannelDescriptionUpdate(ConnectionId connection, ChannelId channel);
  void OnMenuItem(int id);
  void OnTalkStatusChange(ConnectionId connection, int status, ClientId client);
  // Called on the host's audio thread: no lock, no allocation, no log.
  void OnPlaybackVoice(ClientId client, short* samples, int sample_count, int channels);
  void OnCapturedVoice(short* samples, int sample_count, int channels, int* edited);
  // The information text of a client; nothing for other kinds.
  std::optional<std::string> InfoData(ConnectionId connection, std::uint64_t id, int kind);

  // IStationSeams
  void Publish(const station::CVDATA& record) override;
  void PlayCue(int cue, int volume, int ear) override;
  void StopCue(int cue) override;
  void FrequencyChanged(int radio_index, const station::Radio& radio) override;
  void VoiceServiceRequest(int radio_index, const station::Radio& radio) override;
  void StatusChanged(int radio_index, station::RadioStatus from, station::RadioStatus to) override;
  void PositionChanged(const station::CVDATA& record) override;
  void VolumesChanged(const station::CVDATA& record) override;
  void ModelChanged(std::string_view model) override;
  float GroundHeightFt(float lat_deg, float lon_deg) override;

  // Keywords the station does not own: relay records and IFF queries.
  void Handle(const link::Keyword& keyword, const link::Frame& frame) override;

  // State, for the status page, the info text and tests.
  PluginCore& Core() { return *core_; }
  CLog& Log() { return log_; }
  const config::PluginSettings& Settings() const { return settings_; }
  const config::PluginPaths& Paths() const { return paths_; }
  station::CTS3ClientsBase& Clients() { return clients_; }
  station::CRemoteStations& Remotes() { return remotes_; }
  p2p::CPeerToPeer& Peers() { return *peers_; }
  std::optional<reception::ForcedQuality> Forced(const station::FreqText& freq) const;
  bool BlockingActive() const;
  bool BlockingForcedByChannel() const { return blocking_forced_.load() != 0; }
  bool InstructionMode() const { return instruction_mode_.load(); }
  bool Exclusive() const { return exclusive_.load(); }
  std::uint16_t StatusPort() const;

 private:
  bool ReadIniFile();
  void UpdatePluginInfo(const std::string& model);
  void RefreshRemoteRecords(bool log);
  void RebuildClientList();
  void ApplyChannel(ChannelId channel);
  // Where the plugin's own files are (terrain tiles, sounds).
  std::filesystem::path DataDir() const;
  void PositionLost();
  void Reset3DSoundForAllClients();
  config::StatusSnapshot Snapshot();

  reception::TalkSettings TalkSettingsNow();
  void PeerToPeerPass();
  void CommandGetSquawk(const link::Frame& frame, bool by_id);
  void CommandGetQuery(const link::Frame& frame);
  void CommandGetCheckIFFforID(const link::Frame& frame);

  CLog log_;
  HostSession session_;
  std::string plugin_id_;
  std::string plugin_path_;
  config::PluginPaths paths_;
  config::PluginSettings settings_;
  platform::SystemClock clock_;

  std::unique_ptr<PluginCore> core_;
  station::CTS3ClientsBase clients_{log_};
  station::CRemoteStations remotes_{log_};
  std::unique_ptr<station::CMetaPublisher> publisher_;
  std::unique_ptr<config::CInfoThread> info_;
  std::unique_ptr<config::StatusServer> status_;
  std::unique_ptr<reception::CHGTFiles> terrain_store_;
  const reception::ITerrain* terrain_ = nullptr;
  std::unique_ptr<p2p::CPeerToPeer> peers_;
  std::unique_ptr<reception::CTalkEvents> talk_;
  // What the talk events tell the sound side: talkers heard, recordings, the local talk.
  class Sounds final : public reception::ITalkSeams {
   public:
    explicit Sounds(CPlugin& plugin) : p_(plugin) {}
    void StartRecording(ClientId client, const station::FreqText& freq) override;
    void StopRecording(ClientId client) override;
    void VoiceHeard(ClientId client, const reception::TransmissionData& td, const station::CVDATA& talker,
                    const reception::EncryptionCheck& encryption, const reception::Blocking& blocking,
                    const std::optional<reception::ForcedQuality>& forced, bool starting) override;
    void VoiceGone(ClientId client) override;
    void LocalTalk(bool talking, const station::FreqText& freq, bool transmitting_cut) override;
    void PlayCue(int cue, int volume, int ear) override { p_.PlayCue(cue, volume, ear); }
    void StopCue(int cue) override { p_.StopCue(cue); }
    void StartSidetone(int ear, int volume) override;

   private:
    CPlugin& p_;
  };
  Sounds sounds_{*this};
  // The audio thread's view: published by the talk events, read without locks.
  audio::TalkerTable talkers_;
  audio::TalkerDspBank dsp_;
  std::unique_ptr<audio::CWaveFile> recorder_;
  // The cue sounds and the sidetone; null when no output device could be opened.
  // Selector and push-to-talk inputs: the keyboard through a system-wide
  // key listener, game controllers through the joystick scanner.
  class InputBindings final : public station::IPttBindings {
   public:
    InputBindings(const input::CHotkey& keys, const input::CJoystickDX& joysticks)
        : keys_(keys), joysticks_(joysticks) {}
    bool IsPttNone(int radio, int source) const override;
    bool IsUniquePtt(int source) const override;
    bool SameInput(int a, int b, int source) const override;

   private:
    const input::CHotkey& keys_;
    const input::CJoystickDX& joysticks_;
  };
  input::CHotkey hotkeys_{log_};
  input::CJoystickDX joysticks_{log_};
  InputBindings bindings_{hotkeys_, joysticks_};
  std::unique_ptr<input::IKeyListener> key_listener_;
  void StartInputs();
  void StopInputs();
  void LoadInputs(const config::AircraftInputs& inputs);
  void OnInput(int pressed, int action, int source);
  std::unique_ptr<audio::CFMOD_NG> cues_;
  // The spoken ATIS: the decoder (one bulletin at a time: atis_mutex_), the
  // looping players and the reception decision.
  std::mutex atis_mutex_;
  std::unique_ptr<atis::CMETAR_Decod> decoder_;
  atis::CFMod players_{log_};
  std::unique_ptr<atis::CATISClient> atis_;
  void StartAtis();
  void CommandSetATISData(std::string_view frame);
  void CommandSetATISServer(std::string_view frame);
  void BrowseVoiceServices();
  // The voice-service client: asks the first known server for a tuned
  // frequency's service, downloads its file and plays it on players_.vs.
  std::unique_ptr<voiceservice::CVoiceService> vs_;
  void StartVoiceService();
  int output_device_ = -1;  // into sound::OutputDevices(); -1 the default
  void StartCues();
  std::atomic<bool> effects_on_{true};
  std::atomic<bool> recording_on_{false};
  std::atomic<double> filter_level_{3.0};
  std::atomic<bool> local_talking_{false};
  std::atomic<bool> local_cut_{false};
  std::atomic<float> local_freq_mhz_{0.0f};
  std::atomic<std::uint64_t> local_freq_code_{0};  // the local talk's frequency text, packed

  mutable std::mutex forced_mutex_;
  reception::CForceTransmissionQuality forced_;

  std::mutex settings_mutex_;
  std::mutex ini_mutex_;  // reading the ini file and applying it, against writing it
  std::atomic<bool> blocked_communication_{true};
  std::atomic<int> blocking_forced_{0};  // 0 none, 1 forced on, -1 forced off
  std::atomic<bool> instruction_mode_{false};
  std::atomic<bool> exclusive_{false};
  std::atomic<bool> initialised_{false};
};

}  // namespace cv::host
