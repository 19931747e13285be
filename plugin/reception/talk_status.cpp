/*
 * Handles the voice host's talk-status events for the local user and for remote clients, deciding
 * whether each talker is heard, on which radio, and where the host should place the voice in 3D.
 * OnTalkStatusChange sends an event to LocalTalk for the own client or RemoteTalk for a client
 * found in the client table, and otherwise mutes or plainly places the client depending on
 * exclusive mode. RemoteTalk checks reception through Audible, publishes voice parameters, works
 * out encryption and blocking, places the voice and starts a per-client refresh thread. That
 * thread rechecks reception every refresh_ms until the refresh window ends, the talker stops, or
 * he goes out of reach. The refresher map, blocked radios and local_radio_ are guarded by mutex_,
 * and wake_ is notified on every stop so a waiting refresher ends early.
 */
#include "plugin/reception/talk_status.h"

#include <chrono>

#include "plugin/reception/propagation.h"
#include "plugin/station/iff.h"

namespace cv::reception {
namespace {

constexpr const char* kSource = "ts3plugin_onTalkStatusChangeEvent";
constexpr const char* kManager = "CTalkingManager";

// Only frequencies strictly above kIntercomBandMhz count as intercom; a frequency equal to the
// limit is still a radio, matching the <= test LocalTalk uses for not_intercom.
bool IsIntercomBand(double mhz) { return mhz > kIntercomBandMhz; }

}  // namespace

CTalkEvents::CTalkEvents(Deps deps) : d_(std::move(deps)) {}

// Stops and joins every refresh thread, since each one captures this and must not outlive the
// object.
CTalkEvents::~CTalkEvents() { StopAll(); }

void CTalkEvents::StopAll() {
  // The map is emptied under the lock and the threads are stopped and joined outside it, so other
  // callers are not held on mutex_ while threads finish.
  std::map<host::ClientId, Refresher> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(refreshers_);
  }
  // Stop is requested on all threads before any join, so they wind down together; the notify cuts
  // short any wait in progress.
  for (auto& [id, r] : threads) r.thread.request_stop();
  wake_.notify_all();
  // Destroying the std::jthread objects joins each thread.
  threads.clear();  // joins
}

BlockedRadios CTalkEvents::Blocked() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller never reads blocked_ while another thread
  // changes it.
  return blocked_;
}

// Refreshes items, a caller-owned output, with a snapshot of the client table and builds one
// TalkerEntry per client in the same order; a nonzero speaking value becomes true, and the own
// flag marks the local client.
std::vector<TalkerEntry> CTalkEvents::Entries(std::vector<station::ClientItem>& items) const {
  items = d_.clients.Items();
  const host::ClientId own = d_.session.own_client.load();
  std::vector<TalkerEntry> entries;
  entries.reserve(items.size());
  for (const auto& c : items) {
    entries.push_back({c.state, c.freq, c.modulation, c.gain, c.speaking != 0, c.id == own, c.id, c.name});
  }
  return entries;
}

Listener CTalkEvents::ListenerOf(const station::CVDATA& local, std::vector<station::CVDATA>& remotes,
                                 const TalkSettings& s) const {
  // remotes is caller-owned and cleared first, so repeated calls do not accumulate records.
  remotes.clear();
  for (const auto& r : d_.remotes.All()) remotes.push_back(r.record);
  // The terrain argument is null when no terrain provider is set.
  Listener l{local, remotes, d_.terrain ? d_.terrain() : nullptr, {s.spectator, s.relief_cut},
             d_.peers.NG_IsLocalPeerLinked(false)};
  return l;
}

// Does nothing when the host is not connected; the client must appear in the host's client list
// for the current connection before its 3D attributes are set, and the host's return code is only
// logged.
void CTalkEvents::Place(host::ClientId client, SoundPosition p) {
  host::IVoiceHost* host = d_.session.Connected();
  if (!host) return;
  const host::ConnectionId connection = d_.session.connection.load();
  std::vector<host::ClientId> all;
  host->GetClientList(connection, all);
  if (all.empty()) {
    d_.log.Write("SetClient3DPosition", "SetClient3DPosition : No Client !", 5);
    return;
  }
  if (std::find(all.begin(), all.end(), client) == all.end()) {
    d_.log.Write("SetClient3DPosition", "SetClient3DPosition : Client not found !", 5);
    return;
  }
  unsigned rc = host->Set3DAttributes(connection, client, {p.x, p.y, p.z});
  d_.log.Writef(6, "SetClient3DPosition", "3D position for TS3 Client #%04u {x=%2.3f,y=%2.3f,z=%2.3f} result : %u (0=ERROR_ok)",
                static_cast<unsigned>(client), static_cast<double>(p.x), static_cast<double>(p.y),
                static_cast<double>(p.z), rc);
}

void CTalkEvents::Mute(host::ClientId client) {
  d_.log.Write(kManager, "Mute this client. Can not be listened.", 5);
  // Muting is done by moving the voice to kMutedPosition rather than by changing its volume.
  Place(client, kMutedPosition);
}

// In exclusive mode a client that cannot be matched is muted; otherwise it is heard with no
// positioning at kPlainPosition.
void CTalkEvents::MuteIfExclusive(host::ClientId client, const TalkSettings& s) {
  d_.log.Write(kManager, "Exclusive mode condition", 5);
  if (s.exclusive) {
    Mute(client);
  } else {
    d_.log.Write(kManager, "Client can be plainly listened.", 5);
    Place(client, kPlainPosition);
  }
}

void CTalkEvents::Notify(const station::CVDATA& local, const station::CVDATA& talker, int local_radio,
                         bool talking) {
  link::FrameSender send(d_.out);
  // The radio is sent 1-based, with 0 meaning not talking or out of range: talking on local radio
  // 2 sends 3, while local_radio -1 or a stop sends 0.
  const int radio = talking && local_radio >= 0 && local_radio < station::kRadioCount ? local_radio + 1 : 0;
  send.Talking(radio);
  std::optional<int> bearing;
  // A bearing is sent only while talking and only when the talker's record is connected; otherwise
  // the heading frame carries no value.
  if (talking && !station::IsRemoteDisconnected(talker)) {
    bearing = InitialBearingDeg(local.lat_deg, local.lon_deg, talker.lat_deg, talker.lon_deg);
  }
  send.Heading(radio, bearing);
}

void CTalkEvents::PublishVoice(host::ClientId client, const TransmissionData& td, const station::CVDATA& talker,
                               const station::CVDATA& local, const TalkSettings& s, bool starting) {
  EncryptionCheck encryption;
  // Encryption is checked only for non-'D' modulation on a valid local radio; otherwise the
  // default EncryptionCheck is published.
  if (td.modulation != 'D' && td.local_radio >= 0 && td.local_radio < station::kRadioCount) {
    // Both coalitions are derived with the local mode 4 key, so the remote's answer is read as the
    // listener would decode it.
    const std::string local_coalition(station::AnswerOf(local.transponder.View(), local.mode4_key.View()).coalition);
    const std::string remote_coalition(station::AnswerOf(talker.transponder.View(), local.mode4_key.View()).coalition);
    encryption = IsEncryptedByID(local, td.local_radio, talker, td.remote_radio, local_coalition, remote_coalition,
                                 nullptr);
  }
  std::vector<station::ClientItem> items;
  std::vector<TalkerEntry> entries = Entries(items);
  const Blocking blocking = IsBlockedRemote(entries, td.freq, {s.blocking, s.blocking_alarm}, nullptr).blocking;
  // starting is true for the first publish from a talk event and false for refresh passes; a
  // forced quality is passed only when a provider is set.
  d_.seams.VoiceHeard(client, td, talker, encryption, blocking, d_.forced ? d_.forced(td.freq) : std::nullopt,
                      starting);
}

void CTalkEvents::OnTalkStatusChange(host::ConnectionId connection, int status, host::ClientId client) {
  Guarded(d_.log, kSource, [&] {
    // Settings are read fresh on each event, falling back to defaults when no provider is set.
    const TalkSettings s = d_.settings ? d_.settings() : TalkSettings{};
    d_.log.Writef(3, kSource, status == CV_TALK_STARTED ? "Event from %08d, Status TALKING"
                                                        : "Event from %08d, Status : %d (not talking)",
                  client, status);
    if (s.event_pauses) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Checked after the optional pause, so an event is also dropped if the connection changed
    // during the pause.
    if (connection != d_.session.connection.load()) return;

    // With no plugin_active provider the plugin counts as active.
    const bool active = !d_.plugin_active || d_.plugin_active();
    const station::CVDATA local = d_.local.Record();
    const bool connected = !station::IsRemoteDisconnected(local);
    if (client == d_.session.own_client.load()) {
      if (active && connected) LocalTalk(status);
      else d_.log.Write(kSource, "Local is not CV connected", 4);
    } else if (auto entry = d_.clients.FindById(client)) {
      RemoteTalk(status, *entry);
    } else {
      d_.log.Write(kSource, "Remote is unknown in TS DB !", 4);
      MuteIfExclusive(client, s);
      d_.log.Write(kSource, "(no TS3 db)...End", 4);
    }
    if (s.event_pauses) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
}

void CTalkEvents::LocalTalk(int status) {
  const TalkSettings s = d_.settings ? d_.settings() : TalkSettings{};
  const station::CVDATA local = d_.local.Record();
  const host::ClientId own = d_.session.own_client.load();
  // Stop branch: the recorded radio is taken and reset to -1 together with clearing all blocked
  // radios under one lock, so a later start sees a clean state.
  if (status != CV_TALK_STARTED) {
    int radio;
    {
      std::lock_guard lock(mutex_);
      radio = local_radio_;
      local_radio_ = -1;
      blocked_.ClearAll();
    }
    d_.seams.StopRecording(own);
    d_.seams.StopCue(kCueBlocked);
    // radio may be -1 when no radio was recorded; the log then shows radio 0 and the plain test
    // below fails, so no cue plays.
    const int ear = GetEarOfARadio(local, radio, nullptr);
    d_.log.Writef(4, kManager, "Local has stopped to talk on radio ID #%d , on %s MHz and hearing with %d ear",
                  radio + 1, GetFrequencyV2(local, radio, nullptr).CStr(), ear);
    // The post-PTT cue is only for a valid, unencrypted, non-intercom radio.
    const bool plain = radio >= 0 && radio < station::kRadioCount && !local.radios[radio].encrypted &&
                       !IsIntercomBand(local.radios[radio].freq.Mhz());
    if (plain && s.cues) d_.seams.PlayCue(kCuePostPtt, local.radios[radio].volume, ear);
    d_.clients.Update(own, [](station::ClientItem& c) { c.speaking = 0; });
    d_.seams.LocalTalk(false, station::FreqText(), false);
    d_.log.Write(kManager, "Local has stopped to talk", 5);
    return;
  }

  // The peer line first: a linked line with the talk flag set carries the voice.
  if (d_.peers.NG_IsLocalPeerLinked(false) && local.p2p_can_talk) {
    d_.clients.Update(own, [](station::ClientItem& c) {
      c.speaking = 1;
      // The peer line always uses the fixed 950.000 frequency with modulation 'P' and the
      // kRadioPeerLine slot, bypassing radio selection.
      c.freq = *station::FreqText::Parse("950.000");
      c.modulation = 'P';
      c.local_radio = station::kRadioPeerLine;
    });
    d_.log.Writef(4, kManager, "Local is talking on Peer and hearing with %d ear", d_.peers.Ear());
    d_.seams.LocalTalk(true, *station::FreqText::Parse("950.000"), false);
    return;
  }
  const int radio = GetFirstActiveRadio(local, nullptr);
  // A negative index means no radio is transmitting, and the client entry is left unchanged.
  if (radio < 0) {
    d_.log.Write(kManager, "Local has no talking radio", 4);
    return;
  }
  const station::Radio& r = local.radios[radio];
  if (d_.forced) {
    // An instructor cut marks the client silent with state -1 and tells the seams through the
    // third argument; local_radio_ is not recorded for this talk.
    if (auto q = d_.forced(r.freq); q && q->transmitting_cut) {
      d_.clients.Update(own, [](station::ClientItem& c) {
        c.speaking = 0;
        c.state = -1;
      });
      d_.log.Write(kManager, "This frequency is set as NO TALKING by Instructor", 4);
      d_.seams.LocalTalk(true, r.freq, true);
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded so the stop branch knows which radio to cue and log.
    local_radio_ = radio;
  }
  d_.clients.Update(own, [&](station::ClientItem& c) {
    c.speaking = 1;
    c.state = 1;
    c.not_intercom = r.freq.Mhz() <= kIntercomBandMhz;
    c.freq = r.freq;
    c.modulation = r.modulation;
    c.local_radio = radio;
  });
  d_.log.Writef(4, kManager, "Local is talking on radio ID #%d , on %s MHz and hearing with %d ear", radio + 1,
                r.freq.CStr(), r.balance);
  d_.seams.LocalTalk(true, r.freq, false);
  // Intercom talk starts recording at once, with no cues, sidetone or blocking check.
  if (IsIntercomBand(r.freq.Mhz())) {
    d_.log.Write(kManager, "Local is talking on Intercom or in a conference", 4);
    d_.seams.StartRecording(own, r.freq);
    return;
  }
  if (r.encrypted) {
    d_.log.Write(kManager, "Local is talking on encrypted radio", 4);
    if (s.cues) d_.seams.PlayCue(kCueEncryptedTx, r.volume, r.balance);
  } else {
    d_.log.Write(kManager, "Local is talking on plain radio", 4);
    if (s.cues) d_.seams.PlayCue(kCuePrePtt, r.volume, r.balance);
  }
  if (s.cues) {
    // Integer scaling: volume 80 at level 4 gives 80*5/5 = 80, at level 1 gives 80*2/5 = 32;
    // video_edition forces 100.
    const int volume = s.video_edition ? 100 : r.volume * (s.playback_volume_level + 1) / 5;
    d_.seams.StartSidetone(r.balance, volume);
  }
  std::vector<station::ClientItem> items;
  std::vector<TalkerEntry> entries = Entries(items);
  LocalBlocking lb = IsBlockedLocal(entries, r.freq, r.modulation, {s.blocking, s.blocking_alarm}, &d_.log);
  // A blocked transmission plays the blocked cue and marks the radio in blocked_, and recording is
  // started only when not blocked.
  if (lb.blocked) {
    d_.seams.PlayCue(kCueBlocked, r.volume, r.balance);
    std::lock_guard lock(mutex_);
    blocked_.Set(radio, true, &d_.log);
  } else {
    d_.seams.StartRecording(own, r.freq);
  }
  d_.log.Write(kManager, "UpdateDataBases done", 6);
}

bool CTalkEvents::Audible(const station::CVDATA& talker, const station::CVDATA& local, TransmissionData& td,
                          int& ear, const TalkSettings& s) {
  const host::ClientId client = talker.client_id;
  // The entry is reset first, so every failing path below leaves the client silent with state -1
  // and no frequency.
  d_.clients.Update(client, [](station::ClientItem& c) {
    c.speaking = 0;
    c.modulation = 'A';
    c.freq = station::FreqText();
    c.local_radio = c.remote_radio = -1;
    c.state = -1;
  });
  const bool peer = d_.peers.IsLocalPeerConnected(talker, false);
  // A linked peer with its talk flag set is heard on the fixed peer line at distance 0 without any
  // propagation check.
  if (peer) {
    if (talker.p2p_can_talk) {
      td = {};
      td.freq = *station::FreqText::Parse("950.000");
      td.modulation = 'P';
      td.local_radio = td.remote_radio = kRadioPeerLine;
      td.heard = true;
      ear = d_.peers.Ear();
      d_.clients.Update(client, [&](station::ClientItem& c) {
        c.distance_nm = 0;
        c.gain = 0;
        c.speaking = 1;
        c.state = 1;
        c.modulation = 'P';
        c.freq = td.freq;
        c.local_radio = c.remote_radio = 0;
        c.ear = ear;
      });
      d_.log.Write(kManager, "CanReceived by peer", 5);
      return true;
    }
    // A linked peer without the talk flag falls through to the normal radio check.
    d_.log.Write(kManager, "Can not be audible, remote P2P is linked but out of peer window", 5);
  }
  std::vector<station::CVDATA> remotes;
  const Listener listener = ListenerOf(local, remotes, s);
  td = GetTransmittionData(listener, talker, peer && talker.p2p_can_talk, &d_.log);
  d_.log.Writef(5, kManager, "CanReceived (%d) \"%s\" ; %s MHz (%c) ; RID#%d , TID#%d ; Method : %d ; Gain %3.3f ; Distance=%4.fnm",
                td.heard ? 1 : 0, talker.name.CStr(), td.freq.CStr(), td.modulation, td.local_radio + 1,
                td.remote_radio + 1, static_cast<int>(td.path), static_cast<double>(td.loss),
                static_cast<double>(td.distance_nm));
  std::optional<ForcedQuality> forced = d_.forced ? d_.forced(td.freq) : std::nullopt;
  // Not heard, or an instructor receiving cut on that frequency, makes the talker inaudible; td is
  // still filled for the caller's logs.
  if (!td.heard || (forced && forced->receiving_cut)) {
    d_.log.Write(kManager, "Can not be audible", 5);
    return false;
  }
  IsHFRadio(td, &d_.log);
  ear = ListeningEar(local, td.local_radio, d_.peers.Ear());
  // On success the entry takes the chosen radios, frequency, gain and ear, which RemoteTalk's stop
  // branch later reads for its cue.
  d_.clients.Update(client, [&](station::ClientItem& c) {
    c.distance_nm = td.distance_nm;
    c.gain = td.loss;
    c.speaking = 1;
    c.state = 1;
    c.ear = ear;
    c.modulation = td.modulation;
    c.freq = td.freq;
    c.freq_mhz = td.freq_mhz;
    c.local_radio = td.local_radio;
    c.remote_radio = td.remote_radio;
  });
  if (forced && IsDegraded(*forced)) d_.log.Write(kManager, "Quality of transmission is forced to be degraded", 5);
  d_.log.Write(kManager, "Transmitter is audible", 5);
  return true;
}

void CTalkEvents::RemoteTalk(int status, const station::ClientItem& entry) {
  const TalkSettings s = d_.settings ? d_.settings() : TalkSettings{};
  const host::ClientId client = entry.id;
  auto stored = d_.publisher.GetClientCVMETA(client, d_.remotes, d_.clock.TickMs(), true);
  // A talker with no stored record, or a disconnected one, is treated like an unknown client and
  // any refresher for him is stopped.
  if (!stored || station::IsRemoteDisconnected(stored->record)) {
    d_.log.Write(kSource, "Remote is unknown in CV DB, or has not CV plugin", 4);
    MuteIfExclusive(client, s);
    StopRefresh(client);
    d_.log.Write(kSource, "(no CV db)...End", 4);
    return;
  }
  const station::CVDATA& talker = stored->record;
  const station::CVDATA local = d_.local.Record();

  if (status != CV_TALK_STARTED) {
    d_.log.Write(kManager, "Remote has stopped talking", 4);
    // No post-PTT cue after state 3, intercom, 'D' or peer-line talk; otherwise the cue plays only
    // if he was heard (state 1) on a valid local radio, at that radio's volume and the saved ear.
    const bool quiet_end = entry.state == 3 || IsIntercomBand(entry.freq.Mhz()) || entry.modulation == 'D' ||
                           entry.modulation == 'P';
    if (!quiet_end && entry.state == 1 && s.cues && entry.local_radio >= 0 && entry.local_radio < station::kRadioCount) {
      d_.seams.PlayCue(kCuePostPtt, local.radios[entry.local_radio].volume, entry.ear);
    }
    StopRefresh(client);
    d_.seams.VoiceGone(client);
    d_.clients.Update(client, [](station::ClientItem& c) { c.speaking = 0; });
    d_.seams.StopRecording(client);
    // A stop with radio -1 sends radio 0 and no bearing, clearing the display only if he had been
    // heard.
    if (entry.state == 1) Notify(local, talker, -1, false);
    d_.log.Write(kManager, "Remote has stopped to talk", 5);
    return;
  }

  StopRefresh(client);  // a refresh of an earlier talk must not race this one
  TransmissionData td;
  int ear = 0;
  // When he is not audible, his voice is dropped and muted, and any refresher is stopped again.
  if (!Audible(talker, local, td, ear, s)) {
    d_.log.Write(kManager, "Remote is over range or has not a common transmitting frequency.", 4);
    d_.seams.VoiceGone(client);
    Mute(client);
    StopRefresh(client);
    return;
  }
  // Without sound effects he is heard plainly, with no filter or published voice data, but a
  // refresher is still started.
  if (!s.sound_effect) {
    d_.log.Write(kManager, "Sound Effect has to be aborted", 4);
    d_.seams.VoiceGone(client);  // heard plainly, with no effect
    Place(client, kPlainPosition);
    StartRefresh(client);
    return;
  }
  d_.seams.PresetVoiceFilter(client, talker.alt_type, td.freq_mhz, td.modulation);
  PublishVoice(client, td, talker, local, s, true);
  // The peer line is placed, refreshed and recorded at once, skipping encryption, blocking, cues
  // and Notify.
  if (td.local_radio == kRadioPeerLine) {
    Place(client, PlaceTalker(Placement::OnRadio, local, td.local_radio, d_.peers.Ear(), s.side, &d_.log));
    StartRefresh(client);
    d_.seams.StartRecording(client, td.freq);
    return;
  }

  // Encryption as the listener hears it: 0 clear, 2 scrambled, 3 readable.
  int encryption = 0;
  if (td.modulation != 'D' && td.local_radio >= 0 && td.local_radio < station::kRadioCount) {
    const std::string_view local_coalition =
        station::AnswerOf(local.transponder.View(), local.mode4_key.View()).coalition;
    const std::string remote_coalition =
        station::AnswerOf(talker.transponder.View(), local.mode4_key.View()).coalition;
    EncryptionCheck e = IsEncryptedByID(local, td.local_radio, talker, td.remote_radio, local_coalition,
                                        remote_coalition, &d_.log);
    // An unencrypted result gives 0; an encrypted one gives 3 when its cause is
    // kEncryptionReadable and 2 otherwise.
    encryption = !e.encrypted ? 0 : e.cause == kEncryptionReadable ? 3 : 2;
  }
  std::vector<station::ClientItem> items;
  std::vector<TalkerEntry> entries = Entries(items);
  RemoteBlocking rb = IsBlockedRemote(entries, td.freq, {s.blocking, s.blocking_alarm}, &d_.log);
  // The alarm cue plays at volume 100 and balance 0, independent of any radio.
  if (rb.alarm) d_.seams.PlayCue(kCueBlocked, 100, 0);
  d_.clients.Update(client, [&](station::ClientItem& c) {
    c.encryption = encryption;
    c.gray_gain = rb.blocking.gray_gain;
    c.blocking = rb.blocking.bits;
  });

  // The index is clamped into 0..11, so -1 reads radio 0 for the cue volume.
  const station::Radio& radio = local.radios[static_cast<std::size_t>(std::clamp(td.local_radio, 0, 11))];
  if (encryption == 3) {
    d_.log.Write(kManager, "Remote is talking with readable encryption", 4);
    if (s.cues) d_.seams.PlayCue(kCueEncryptedRx, radio.volume, ear);
  } else {
    d_.log.Write(kManager, "Remote is talking", 4);
    // Only this branch starts recording; readable encryption plays its own cue without recording.
    if (s.cues && !IsIntercomBand(td.freq_mhz) && td.modulation != 'D') d_.seams.PlayCue(kCuePrePtt, radio.volume, ear);
    d_.seams.StartRecording(client, td.freq);
  }
  Place(client, PlaceTalker(Placement::OnRadio, local, td.local_radio, d_.peers.Ear(), s.side, &d_.log));
  Notify(local, talker, td.local_radio, true);
  StartRefresh(client);
}

// ---- refresh threads ----------------------------------------------------------------

void CTalkEvents::StartRefresh(host::ClientId client) {
  const TalkSettings s = d_.settings ? d_.settings() : TalkSettings{};
  // Disabled refresh makes this a no-op, so no thread exists to stop later.
  if (!s.refresh) return;
  // Any thread left for this client is stopped and joined first, so at most one refresher per
  // client runs.
  StopRefresh(client);
  std::lock_guard lock(mutex_);
  // The new thread is stored under the lock before the log lookup.
  refreshers_[client].thread = std::jthread([this, client](std::stop_token stop) { RefreshLoop(stop, client); });
  if (auto c = d_.clients.FindById(client)) {
    d_.log.Writef(5, "CTS3ClientsBase::CreateRefreshDataThread", "Refresh Data for \"%s\" is launched", c->name.c_str());
  }
}

void CTalkEvents::StopRefresh(host::ClientId client) {
  // The entry is removed under the lock and the thread is joined outside it; a missing entry
  // returns at once.
  std::jthread old;
  {
    std::lock_guard lock(mutex_);
    auto it = refreshers_.find(client);
    if (it == refreshers_.end()) return;
    old = std::move(it->second.thread);
    refreshers_.erase(it);
  }
  if (!old.joinable()) return;
  const auto begin = std::chrono::steady_clock::now();
  old.request_stop();
  // Wakes the loop's wait so the join does not have to wait out a full refresh period; the
  // measured close time is logged.
  wake_.notify_all();
  old.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  d_.log.Writef(5, "CTS3ClientsBase::TerminateRefreshDataThread", "Refresh thread of %u is terminated (closing in %ld ms)",
                static_cast<unsigned>(client), static_cast<long>(ms.count()));
}

void CTalkEvents::RefreshLoop(std::stop_token stop, host::ClientId client) {
  constexpr const char* kThread = "Thread_RefreshDataClient";
  // Settings are read once at thread start, so changes apply only to the next refresher.
  const TalkSettings s = d_.settings ? d_.settings() : TalkSettings{};
  d_.log.Writef(5, kThread, "Is running. Refresh time %dms for %dms.", s.refresh_ms, s.refresh_window_ms);
  const auto begin = std::chrono::steady_clock::now();
  const auto window = std::chrono::milliseconds(s.refresh_window_ms);
  // placed holds the position the talk event already gave, so the loop re-places only when the
  // result differs.
  std::optional<SoundPosition> placed = [&]() -> std::optional<SoundPosition> {
    auto entry = d_.clients.FindById(client);
    if (!entry) return std::nullopt;
    return PlaceTalker(Placement::OnRadio, d_.local.Record(), entry->modulation == 'P' ? kRadioPeerLine : entry->local_radio,
                       d_.peers.Ear(), s.side, nullptr);
  }();
  while (!stop.stop_requested() && std::chrono::steady_clock::now() - begin < window) {
    {
      std::unique_lock lock(wake_mutex_);
      // The predicate is always false, so the wait ends only on timeout or a stop request: in
      // effect a stoppable sleep of refresh_ms.
      wake_.wait_for(lock, stop, std::chrono::milliseconds(s.refresh_ms), [] { return false; });
    }
    if (stop.stop_requested()) break;
    // pass starts as Lost, so a pass that returns before reaching Heard treats the talker as out
    // of reach.
    enum class Pass { Heard, Lost, Gone } pass = Pass::Lost;
    Guarded(d_.log, kThread, [&] {
      auto stored = d_.remotes.FindByClientId(client);
      auto entry = d_.clients.FindById(client);
      // A missing record, a missing entry or speaking cleared means he stopped or left, and the
      // loop ends without muting.
      if (!stored || !entry || !entry->speaking) {
        pass = Pass::Gone;  // he stopped or left: nothing more to keep current
        return;
      }
      const station::CVDATA local = d_.local.Record();
      std::vector<station::CVDATA> remotes;
      const Listener listener = ListenerOf(local, remotes, s);
      const bool peer = d_.peers.IsLocalPeerConnected(stored->record, false);
      TransmissionData td = GetTransmittionData(listener, stored->record, peer && stored->record.p2p_can_talk,
                                                d_.log.Enabled(8) ? &d_.log : nullptr);
      if (!td.heard) return;
      pass = Pass::Heard;
      IsHFRadio(td, nullptr);
      d_.log.Write(kThread, "Remote is still audible", 6);
      d_.clients.Update(client, [&](station::ClientItem& c) {
        c.local_radio = td.local_radio;
        c.remote_radio = td.remote_radio;
        c.modulation = td.modulation;
        c.freq = td.freq;
        c.distance_nm = td.distance_nm;
        c.gain = td.loss;
      });
      // With sound effects off, the loop only keeps the client table current.
      if (s.sound_effect) PublishVoice(client, td, stored->record, local, s, false);
      const int radio = td.modulation == 'P' ? kRadioPeerLine : td.local_radio;
      if (s.sound_effect) {
        // Only a change of ear goes to the host; the talk event placed him already.
        const SoundPosition p = PlaceTalker(Placement::OnRadio, local, radio, d_.peers.Ear(), s.side, nullptr);
        if (!placed || !(*placed == p)) Place(client, p);
        placed = p;
      }
    });
    // Gone exits quietly; Lost stops recording and mutes before exiting.
    if (pass == Pass::Gone) break;
    if (pass == Pass::Lost) {
      d_.seams.StopRecording(client);
      d_.log.Write(kThread, "! Remote isn't any more audible", 5);
      d_.seams.VoiceGone(client);
      // Out of reach now: he must not go on being heard where he was placed.
      Mute(client);
      break;
    }
  }
  // Every exit, including the window running out, marks him silent with state 0; with refresh_ms
  // 500 and a 3000 ms window this is after about six passes.
  d_.clients.Update(client, [](station::ClientItem& c) {
    c.speaking = 0;
    c.state = 0;
  });
  d_.log.Write(kThread, "Timeover exit.", 5);
}

}  // namespace cv::reception
