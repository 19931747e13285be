/*
 * Decides whether the local station hears the ATIS transmitter, and starts or stops the ATIS
 * looping player to match. ReceiveAtis is a pure check. It tests frequency, connection, common
 * frequency, band and loss in that order and returns the first reason for silence. Play and
 * PlayATIS pass its result to the player. They rebuild the played WAV through CWave when the
 * bulletin or the needed modulation changes. All CATISClient state is guarded by mutex_, and the
 * local record is fetched before that lock is taken.
 */
#include "plugin/atis/atis_client.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "plugin/reception/common_frequency.h"
#include "plugin/reception/loss.h"
#include "plugin/reception/placement.h"

namespace cv::atis {
namespace {

constexpr const char* kSource = "CATISClient::PlayATIS";
constexpr const char* kPlaySource = "CATISClient::Play";
constexpr float kStopGain = 21.0f;
constexpr double kIntercomBandMhz = 924.975;

// The simulator has not placed the local station yet.
bool NotConnected(const station::CVDATA& local) { return local.lat_text == "089.0000"; }

}  // namespace

AtisReception ReceiveAtis(const station::CVDATA& local, const station::CVDATA& transmitter,
                          const reception::ITerrain* terrain, bool relief_cut, CLog* log) {
  AtisReception r;
  if (transmitter.radios[0].freq.IsOff()) {
    r.why = "ATIS frequency is not setted";
    return r;
  }
  if (NotConnected(local)) {
    r.why = "Force paused because DCS is not connected";
    return r;
  }
  const reception::Listener listener{local};
  // local_radio is range-checked as well as found, so the index into local.radios below cannot go
  // out of bounds.
  const reception::CommonFrequency c = reception::DoesHaveCommonFrequencyV2(listener, transmitter, false, log);
  if (!c.found || c.local_radio < 0 || c.local_radio >= station::kRadioCount) {
    r.why = "No common frequency";
    return r;
  }
  // Any common frequency above kIntercomBandMhz counts as intercom, conference or P2P, and the
  // bulletin is not played there.
  if (c.freq.Mhz() > kIntercomBandMhz) {
    r.why = "Force paused because remote is using Intercom, Conference or P2P";
    return r;
  }
  const station::Radio& radio = local.radios[c.local_radio];
  r.local_radio = c.local_radio;
  r.ear = radio.balance;
  r.volume = radio.volume;
  // A mismatch does not silence the bulletin; it makes RegenerateLocked write a garbled file
  // instead.
  r.modulation_correct = radio.modulation == transmitter.radios[0].modulation;
  // The loss is clamped at 20, so 20 doubles as the out-of-range mark: a computed 27.4 becomes 20
  // and is rejected below, while 19.9 is still heard.
  r.loss = static_cast<float>(
      std::min(reception::CalculateLossNG(terrain, transmitter, 0, local, 20.0, relief_cut, log).loss, 20.0f));
  if (r.loss >= 20.0f) {
    r.why = "Out of transmition";
    return r;
  }
  r.heard = true;
  return r;
}

void LogNotHeard(CLog& log, const char* source, const AtisReception& r) {
  // local_radio is set only once a usable common frequency was found, so a radio with loss at 20
  // means out of range and logs the mute message instead of r.why; an empty reason logs nothing.
  if (r.local_radio >= 0 && r.loss >= 20.0f) {
    log.Write(source, "Loss gain exceeded. Force mute", 5);
  } else if (*r.why) {
    log.Write(source, r.why, 5);
  }
}

bool RetuneStopsPlaying(CLog& log, const char* source, int radio, std::string_view freq,
                        station::RadioStatus status, int playing_radio, const station::FreqText& tx) {
  // Only a change on the playing radio stops it: with playing_radio 2, radio 2 retuned away from
  // tx or dropped below RC gives true, while a retune of radio 1 only logs.
  if (radio == playing_radio && (tx.View() != freq || status < station::RadioStatus::RC)) return true;
  log.Writef(6, source, "Stopping not needed : %d %d/%d %.*s/%s", radio, radio, playing_radio,
             static_cast<int>(freq.size()), freq.data(), tx.CStr());
  return false;
}

CATISClient::CATISClient(Deps deps) : d_(std::move(deps)) {
  transmitter_ = station::DefaultRecord(100);
  transmitter_.name.Assign("ATIS");
  transmitter_.alt_type = station::kAltTypeAtc;  // a ground transmitter at the airfield
}

void CATISClient::SetFiles(const std::filesystem::path& raw, const std::filesystem::path& final_file) {
  std::lock_guard lock(mutex_);
  raw_file_ = raw;
  final_file_ = final_file;
}

void CATISClient::SetFrequency(const station::FreqText& freq, char modulation) {
  std::lock_guard lock(mutex_);
  station::Radio& radio = transmitter_.radios[0];
  radio.freq = freq;
  radio.freq_mhz = static_cast<float>(freq.Mhz());
  radio.modulation = modulation;
  // An off frequency switches the radio off and clears transmitting, so ReceiveAtis rejects the
  // transmitter at its first check.
  radio.on = freq.IsOff() ? 0 : 1;
  radio.status = freq.IsOff() ? station::RadioStatus::Off : station::RadioStatus::TR;
  radio.transmitting = radio.on;
  // Clearing valid_ forces the next Play or PlayATIS to rebuild the played file.
  valid_ = false;  // a new bulletin
}

void CATISClient::SetMetar(const std::string& metar) {
  std::lock_guard lock(mutex_);
  metar_ = metar.substr(0, 511);
}

void CATISClient::PlaceTransmitter(float lat_deg, float lon_deg, float altitude_ft) {
  std::lock_guard lock(mutex_);
  char text[32];
  transmitter_.lat_deg = lat_deg;
  transmitter_.lon_deg = lon_deg;
  transmitter_.alt_ft = altitude_ft;
  // Six decimals, at least three characters wide: 41.5 becomes "41.500000". The altitude is
  // truncated toward zero, so 1234.9 ft is written "1234".
  std::snprintf(text, sizeof text, "%3.6f", static_cast<double>(lat_deg));
  transmitter_.lat_text.Assign(text);
  std::snprintf(text, sizeof text, "%3.6f", static_cast<double>(lon_deg));
  transmitter_.lon_text.Assign(text);
  std::snprintf(text, sizeof text, "%d", static_cast<int>(altitude_ft));
  transmitter_.alt_text.Assign(text);
}

station::CVDATA CATISClient::Transmitter() const {
  std::lock_guard lock(mutex_);
  return transmitter_;
}

station::FreqText CATISClient::Frequency() const {
  std::lock_guard lock(mutex_);
  return transmitter_.radios[0].freq;
}

std::string CATISClient::Metar() const {
  std::lock_guard lock(mutex_);
  return metar_;
}

// Caller must hold mutex_. made_for_modulation_ changes only on success, and the result becomes
// valid_, so a failed build is retried on the next call.
bool CATISClient::RegenerateLocked(const AtisReception& r) {
  CWave wave(d_.log);
  if (!wave.SetWaveData(raw_file_)) {
    d_.log.Write(kSource, "! Can not generate. Can not open file", 0);
    return false;
  }
  d_.log.Writef(5, kSource, "Duration of %s : %3.3f s", raw_file_.c_str(), wave.DurationSeconds());
  if (!wave.GenerateWaveFile(final_file_, r.modulation_correct)) return false;
  made_for_modulation_ = r.modulation_correct;
  d_.log.Writef(4, kSource, "Attenuated file has been generated for METAR : \"%s\" on {%s}", metar_.c_str(),
                transmitter_.radios[0].freq.CStr());
  return true;
}

void CATISClient::Notify(int radio) {
  link::FrameSender send(d_.out);
  // Radios are sent 1-based with 0 for none: -1 becomes 0 and radio 0 becomes 1.
  send.Talking(radio >= 0 ? radio + 1 : 0);
  send.Heading(radio >= 0 ? radio + 1 : 0, std::nullopt);
}

void CATISClient::PlayATIS() {
  const auto start = std::chrono::steady_clock::now();
  // Fetched before mutex_ is taken, so the local-record callback never runs under the client's
  // lock.
  const station::CVDATA local = d_.local();
  std::lock_guard lock(mutex_);
  // Returns without touching the player or playing_, unlike the not-heard path below, which stops
  // the player.
  if (transmitter_.radios[0].freq.IsOff()) {
    d_.log.Write(kSource, "ATIS frequency is not setted", 5);
    return;
  }
  // After a stop the stored gain restarts at the out-of-range value 20, so a strong first
  // reception counts as a large change and restarts the player.
  if (!playing_) stored_gain_ = 20.0f;
  const AtisReception r = ReceiveAtis(local, transmitter_, d_.terrain(), d_.relief_cut(), &d_.log);
  if (!r.heard) {
    d_.log.Write(kSource, r.why, 5);
    playing_ = false;
    d_.players.PlayATIS(1, 0, 0, kStopGain);
    return;
  }
  // The change is a percentage of the 0 to 20 range. Loss 8 against a stored 20 is 60 %, which
  // rebuilds. Loss 8.5 against a stored 8 is 2.5 %, which is left alone unless valid_ is false.
  const float change = std::fabs(r.loss - stored_gain_) / 20.0f * 100.0f;
  if (change > 5.0f || !valid_) {
    d_.log.Writef(5, kSource, "LossGain has changed more than 5%% : Calculated %0.3f , Stored %0.3f (%0.3f)",
                  static_cast<double>(r.loss), static_cast<double>(stored_gain_), static_cast<double>(change));
    stored_gain_ = r.loss;
    d_.log.Writef(5, kSource, "Generate %s attenuated Wave file", final_file_.c_str());
    valid_ = RegenerateLocked(r);
    // The player gets the new loss even when the rebuild failed; valid_ then stays false, so the
    // next call tries again.
    d_.players.PlayATIS(0, r.ear, r.volume, r.loss);
  } else {
    d_.log.Writef(5, kSource, "LossGain has changed less than 5%% : Calculated %0.3f , Stored %0.3f (%0.3f)",
                  static_cast<double>(r.loss), static_cast<double>(stored_gain_), static_cast<double>(change));
    // The player is not called here, so its volume and ear stay as last set.
    d_.log.Write(kSource, "Is playing, do not touch", 5);
  }
  playing_ = true;
  playing_radio_ = r.local_radio;
  Notify(r.local_radio);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  d_.log.Writef(6, kSource, "Delay of process : %lu ms", static_cast<unsigned long>(ms.count()));
}

void CATISClient::Play() {
  const station::CVDATA local = d_.local();
  std::lock_guard lock(mutex_);
  // Unlike PlayATIS there is no 5 % threshold: a heard transmitter always has its current loss,
  // ear and volume pushed to the player.
  const AtisReception r = ReceiveAtis(local, transmitter_, d_.terrain(), d_.relief_cut(), &d_.log);
  if (r.heard) {
    playing_radio_ = r.local_radio;
    stored_gain_ = r.loss;
    // The played file depends only on the bulletin and on the modulation:
    // a position update that changes neither does not write it again.
    if (!valid_ || made_for_modulation_ != r.modulation_correct) valid_ = RegenerateLocked(r);
    d_.log.Writef(4, kPlaySource, "Playing on Radio #%d (%s) with loss gain %.3f", r.local_radio + 1,
                  local.radios[r.local_radio].freq.CStr(), static_cast<double>(r.loss));
    d_.players.PlayATIS(0, r.ear, r.volume, r.loss);
    playing_ = true;
    Notify(r.local_radio);
    return;
  }
  LogNotHeard(d_.log, kPlaySource, r);
  playing_ = false;
  playing_radio_ = -1;
  d_.players.PlayATIS(1, 0, 0, kStopGain);
  d_.log.Write(kPlaySource, "Force stopping playing.", 5);
}

int CATISClient::Stop(int radio, std::string_view freq, station::RadioStatus status) {
  constexpr const char* kStopSource = "CATISClient::Stop";
  // A frequency that is not exactly seven characters is ignored before the lock is taken, with no
  // log line.
  if (freq.size() != 7) return 0;
  std::lock_guard lock(mutex_);
  if (!RetuneStopsPlaying(d_.log, kStopSource, radio, freq, status, playing_radio_, transmitter_.radios[0].freq)) {
    return 0;
  }
  // Pause 1 releases the player's sounds. Clearing playing_ makes the next PlayATIS reset the
  // stored gain.
  d_.players.PlayATIS(1, 0, 0, kStopGain);
  playing_ = false;
  playing_radio_ = -1;
  d_.log.Write(kStopSource, "Force stopping playing.", 5);
  return 1;
}

bool CATISClient::Playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

int CATISClient::PlayingRadio() const {
  std::lock_guard lock(mutex_);
  return playing_radio_;
}

bool CATISClient::AddATISserver(const std::string& address) {
  constexpr const char* kServerSource = "CATISClient::AddATISserver";
  // Addresses are cut to 15 characters before comparing, so two addresses that share their first
  // 15 characters count as one server.
  const std::string a = address.substr(0, 15);
  std::lock_guard lock(mutex_);
  for (AtisServer& s : servers_) {
    // A known address is only reactivated and keeps its id; false tells the caller nothing was
    // added.
    if (s.address == a) {
      s.active = true;
      d_.log.Writef(5, kServerSource, "Update ATIS server : %s (%d)", a.c_str(), s.id);
      return false;
    }
  }
  // The id is size + 1 at insertion, so the third server gets 3. ResetATISServers keeps ids, while
  // ClearATISServers empties the list and numbering restarts at 1.
  servers_.push_back({a, static_cast<int>(servers_.size()) + 1, true});
  d_.log.Writef(5, kServerSource, "New ATIS server : %s (%d)", a.c_str(), servers_.back().id);
  return true;
}

void CATISClient::ResetATISServers() {
  std::lock_guard lock(mutex_);
  for (AtisServer& s : servers_) s.active = false;
}

void CATISClient::ClearATISServers() {
  std::lock_guard lock(mutex_);
  servers_.clear();
}

int CATISClient::GetNumberOfATISServers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(servers_.size());
}

std::vector<AtisServer> CATISClient::Servers() const {
  std::lock_guard lock(mutex_);
  return servers_;
}

std::string CATISClient::GetLocalATISServerIPAddress() const {
  std::lock_guard lock(mutex_);
  return local_server_;
}

void CATISClient::SetLocalATISServerIPAddress(const std::string& address) {
  std::lock_guard lock(mutex_);
  local_server_ = address.substr(0, 15);
}

}  // namespace cv::atis
