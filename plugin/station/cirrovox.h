// The local station: the record the frames change, the handlers that change
// it, and the queries other parts of the plugin ask of it.
//
// Handlers run on the frame workers, several at once; they take the
// station's lock while they read and change the record, then, with the lock
// released, publish the record and tell the rest of the plugin (cue sounds,
// reception, voice effects, voice services) through IStationSeams.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "plugin/station/ptt.h"
#include "common/platform/platform.h"
#include "plugin/link/frame_grammar.h"
#include "plugin/link/modes.h"
#include "plugin/link/outgoing_frames.h"
#include "plugin/station/cues.h"
#include "plugin/station/record.h"

namespace cv::station {


// What the station asks of the rest of the plugin. Every call comes after
// the station's lock is released, on the frame's worker thread.
class IStationSeams {
 public:
  virtual ~IStationSeams() = default;
  // Each seam runs on the worker of the frame that caused it, which holds the
  // frame's turn: the frames behind it wait. A seam that waits on slow work
  // (a download, a decoder) starts a thread of its own, or calls
  // link::FrameTurn::ReleaseCurrent() before it waits.

  // The record changed in a way other users must see.
  virtual void Publish(const CVDATA& /*record*/) {}
  virtual void PlayCue(int /*cue*/, int /*volume*/, int /*balance*/) {}
  virtual void StopCue(int /*cue*/) {}
  // A radio was tuned: voice effects, recording and voice services follow it.
  virtual void FrequencyChanged(int /*radio_index*/, const Radio& /*radio*/) {}
  // A radio came on to receive: the voice service may serve its frequency.
  virtual void VoiceServiceRequest(int /*radio_index*/, const Radio& /*radio*/) {}
  // Any other status change, for the reception model.
  virtual void StatusChanged(int /*radio_index*/, RadioStatus /*from*/, RadioStatus /*to*/) {}
  virtual void PositionChanged(const CVDATA& /*record*/) {}
  virtual void VolumesChanged(const CVDATA& /*record*/) {}
  virtual void CouplingChanged(const CVDATA& /*record*/) {}
  // A new aircraft model: its per-aircraft settings are read again.
  virtual void ModelChanged(std::string_view /*model*/) {}
  // Ground height in feet at a position; 0 without terrain.
  virtual float GroundHeightFt(float /*lat_deg*/, float /*lon_deg*/) { return 0.0f; }
};

struct StationSettings {
  int default_volume = 75;
  std::string mode4_key = "000";
  // The radios file with the channel tables ("RADIO%d" sections, "CHANNEL%02d" keys).
  std::filesystem::path radios_file;
};

struct LockedOnTarget {
  std::string lat_text = "000.000", lon_text = "000.000", alt_text = "0";
  float lat_deg = 0, lon_deg = 0, alt_ft = 0;
  std::uint32_t dcs_id = 0;
  std::string country = "--";
  std::string squawk = "----";
};

struct DataLinkServer {
  int channel = -1;  // 0..3 for channels A..D
  std::string address;
};

class CCirrovox {
 public:
  CCirrovox(CLog& log, link::LinkModes& modes, const platform::IClock& clock, IStationSeams& seams,
            link::IFrameOut& out, StationSettings settings);
  CCirrovox(const CCirrovox&) = delete;
  CCirrovox& operator=(const CCirrovox&) = delete;

  // A consistent copy of the local record.
  CVDATA Record() const;
  LockedOnTarget LockedOn() const;
  DataLinkServer DataLink() const;
  int MissionTimeSeconds() const;
  void UpdateSettings(const StationSettings& settings);

  // Handlers. Each takes the whole frame text; its argument text has passed
  // its character class and length already.
  void CommandSetRadio(std::string_view frame);
  void CommandSetRadioByIDV2(std::string_view frame);
  void CommandSetActive(std::string_view frame);
  void CommandSetLLAltType(std::string_view frame);
  void CommandSetVolume(std::string_view frame, bool emergency);
  void CommandSetATCVolumes(std::string_view frame, int line);
  void CommandSetListeningATC(std::string_view frame, int line);
  void CommandSetATCRadios(std::string_view frame, int line);
  void CommandSetRadioChannel(std::string_view frame);
  void CommandSetSecuredRadio(std::string_view frame);
  void CommandSetSecuredRadioID(std::string_view frame);
  // A selector or push-to-talk input pressed or released (on the key
  // listener's or the joystick scanner's thread): the radios' state, then
  // the record is published.
  void ActionOnInput(const InputAction& input, const IPttBindings& bindings);
  void CommandSetCoupling(std::string_view frame);
  void CommandSetDCSID(std::string_view frame);
  // Returns the model name the dispatcher then announces.
  std::string CommandSetModel(std::string_view frame);
  void CommandSetTransponder(std::string_view frame);
  void CommandSetLockedOn(std::string_view frame);
  void CommandSetTimeSecond(std::string_view frame);
  void CommandSetDataLinkServer(std::string_view frame);

  // Queries (radio indexes 0..11; -1 for none).
  int GetUHFRadio() const;
  int GetVHFRadio() const;
  int GetFirstActiveRadio() const;
  // Radio number 0..11, 97 (sound) or 98 (peer line); anything else counts as 100.
  int GetRadioVolume(int radio) const;
  void SetP2PVolume(int volume);

  // The own nickname and client identifier, as the voice host knows them.
  void SetIdentity(std::string_view name, std::uint16_t client_id);
  // The peer-to-peer fields other users read; publishes when they change.
  struct PeerFields {
    int local_line = 0, remote_line = 0, busy = 0, can_talk = 0;
  };
  void SetPeerFields(const std::function<void(PeerFields&)>& change);

  // Ears of radios 1..4 from the aircraft's settings.
  void SetBalances(const std::array<int, 4>& ears);

  // The menu's reset: every default back, altitude type pilot.
  void Reset();
  // The plugin was switched off: the position is dropped and published.
  void SwitchedOff();

 private:
  using Effects = std::vector<std::function<void()>>;
  void RunEffects(Effects& effects);
  // Runs `body` under the lock, then its effects after the lock is released.
  template <class F>
  void WithEffects(F&& body) {
    Effects fx;
    {
      std::lock_guard lock(mutex_);
      body(fx);
    }
    RunEffects(fx);
  }
  void PublishLater(Effects& fx);
  void SetRadioByIdLocked(std::string_view frame, Effects& fx);
  void SetSecuredRadioIdLocked(std::string_view frame, Effects& fx);
  void CueForBadFrequencies(int radio_index, int volume, Effects& fx);
  bool Unchanged(std::string& copy, std::string_view frame, const char* source, const char* message);
  std::string CheckedShort(std::string_view text, const char* source);
  std::string CheckedFull(std::string_view text, const char* source);
  int IsARadioHasABadAeronauticalFrequency(int* first_faulty);

  CLog& log_;
  link::LinkModes& modes_;
  const platform::IClock& clock_;
  IStationSeams& seams_;
  link::IFrameOut& out_;

  mutable std::mutex mutex_;
  StationSettings settings_;
  CVDATA record_;
  LockedOnTarget locked_on_;
  DataLinkServer data_link_;
  int mission_time_s_ = 0;
  int p2p_volume_ = 100;

  // Copies of the last frame each handler accepted, for the "unchanged" test.
  std::string last_radio_, last_active_, last_position_, last_volume_, last_coupling_,
      last_secured_, last_secured_id_, last_atc_volumes_, last_listening_;
  std::array<std::string, kRadioCount> last_radio_by_id_, last_channel_;

  // Rate limits, one per handler (and per ATC line).
  link::RateGate gate_position_, gate_volume_, gate_time_;
  std::array<link::RateGate, 4> gate_atc_volumes_, gate_listening_;
};

// Queries over any record (radio indexes 0..11; -1 for none).
int FirstRadioInBand(const CVDATA& r, double low_mhz, double high_mhz);
int FirstActiveRadio(const CVDATA& r, bool* intercom_or_conference);

}  // namespace cv::station
