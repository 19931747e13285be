// What the listener hears when someone starts or stops talking: the talker
// is placed by the ear of the receiving radio, or muted far away; while he
// talks a refresh thread keeps the reception current. The local user's own
// talk selects the transmitting radio and sounds the push-to-talk cues.
//
// OnTalkStatusChange runs on the host's client thread; the refresh threads
// (one per talking remote) run beside it and are joined when the talker
// stops, when a new refresh replaces them, and at shutdown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/log.h"
#include "common/platform/platform.h"
#include "plugin/host/voice_host.h"
#include "plugin/link/outgoing_frames.h"
#include "plugin/p2p/peer_to_peer.h"
#include "plugin/reception/blocking.h"
#include "plugin/reception/common_frequency.h"
#include "plugin/reception/forced_quality.h"
#include "plugin/reception/placement.h"
#include "plugin/station/cirrovox.h"
#include "plugin/station/cues.h"
#include "plugin/station/meta_publisher.h"
#include "plugin/station/remote_db.h"

namespace cv::reception {

using station::kCueBlocked;
using station::kCueEncryptedRx;
using station::kCueEncryptedTx;
using station::kCuePostPtt;
using station::kCuePrePtt;

// What the talk events ask of the sound side of the plugin.
class ITalkSeams {
 public:
  virtual ~ITalkSeams() = default;
  virtual void PlayCue(int /*cue*/, int /*volume*/, int /*ear*/) {}
  virtual void StopCue(int /*cue*/) {}
  virtual void StartSidetone(int /*ear*/, int /*volume*/) {}
  virtual void StartRecording(host::ClientId /*client*/, const station::FreqText& /*freq*/) {}
  virtual void StopRecording(host::ClientId /*client*/) {}
  virtual void PresetVoiceFilter(host::ClientId /*client*/, int /*alt_type*/, float /*freq_mhz*/,
                                 char /*modulation*/) {}
  // A remote talker is heard as `td` says; `starting` at the start of his talk.
  virtual void VoiceHeard(host::ClientId /*client*/, const TransmissionData& /*td*/,
                          const station::CVDATA& /*talker*/, const EncryptionCheck& /*encryption*/,
                          const Blocking& /*blocking*/, const std::optional<ForcedQuality>& /*forced*/,
                          bool /*starting*/) {}
  // The talker is no longer heard (stopped, muted, out of reach).
  virtual void VoiceGone(host::ClientId /*client*/) {}
  // The local user keys or releases a radio.
  virtual void LocalTalk(bool /*talking*/, const station::FreqText& /*freq*/, bool /*transmitting_cut*/) {}
};

struct TalkSettings {
  bool sound_effect = true;
  bool spectator = false;
  bool exclusive = false;
  bool blocking = true;
  bool blocking_alarm = true;
  bool cues = true;
  bool relief_cut = true;
  bool refresh = true;           // keep a talker's reception current while he talks
  int refresh_ms = 100;
  int refresh_window_ms = 20000;
  bool event_pauses = true;      // the short pauses around each event
  SoundPosition side = kDefaultSidePosition;
  int playback_volume_level = 3; // 0..4
  bool video_edition = false;
};

class CTalkEvents {
 public:
  struct Deps {
    CLog& log;
    host::HostSession& session;
    station::CCirrovox& local;
    station::CTS3ClientsBase& clients;
    station::CRemoteStations& remotes;
    station::CMetaPublisher& publisher;
    p2p::CPeerToPeer& peers;
    link::IFrameOut& out;
    ITalkSeams& seams;
    const platform::IClock& clock;
    std::function<TalkSettings()> settings;
    std::function<bool()> plugin_active;
    std::function<const ITerrain*()> terrain;
    // The instructor's table, read under its own lock by the caller's function.
    std::function<std::optional<ForcedQuality>(const station::FreqText&)> forced;
  };

  explicit CTalkEvents(Deps deps);
  ~CTalkEvents();  // StopAll()
  CTalkEvents(const CTalkEvents&) = delete;
  CTalkEvents& operator=(const CTalkEvents&) = delete;

  void OnTalkStatusChange(host::ConnectionId connection, int status, host::ClientId client);
  // Joins every refresh thread.
  void StopAll();

  BlockedRadios Blocked() const;

 private:
  void LocalTalk(int status);
  void RemoteTalk(int status, const station::ClientItem& entry);
  bool Audible(const station::CVDATA& talker, const station::CVDATA& local, TransmissionData& td,
               int& ear, const TalkSettings& s);
  void Place(host::ClientId client, SoundPosition p);
  void Mute(host::ClientId client);
  void MuteIfExclusive(host::ClientId client, const TalkSettings& s);
  void PublishVoice(host::ClientId client, const TransmissionData& td, const station::CVDATA& talker,
                    const station::CVDATA& local, const TalkSettings& s, bool starting);
  void Notify(const station::CVDATA& local, const station::CVDATA& talker, int local_radio, bool talking);
  std::vector<TalkerEntry> Entries(std::vector<station::ClientItem>& items) const;
  Listener ListenerOf(const station::CVDATA& local, std::vector<station::CVDATA>& remotes,
                      const TalkSettings& s) const;
  void StartRefresh(host::ClientId client);
  void StopRefresh(host::ClientId client);
  void RefreshLoop(std::stop_token stop, host::ClientId client);

  Deps d_;
  mutable std::mutex mutex_;
  BlockedRadios blocked_;
  struct Refresher {
    std::jthread thread;
  };
  std::map<host::ClientId, Refresher> refreshers_;
  std::mutex wake_mutex_;
  std::condition_variable_any wake_;
  int local_radio_ = -1;  // the radio of the local user's current transmission
};

}  // namespace cv::reception
