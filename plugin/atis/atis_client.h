// The ATIS on the local radios: the ATIS transmitter placed at its airfield,
// the decision to play its bulletin on the local radio that receives it,
// with the propagation loss of any other transmitter, and the list of the
// voice-service servers the plugin knows.
//
// Threads: called from frame workers, the info thread and the host's event
// thread; one lock keeps the state whole. The players lock on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "plugin/atis/atis_player.h"
#include "plugin/link/outgoing_frames.h"
#include "plugin/reception/propagation.h"
#include "plugin/station/record.h"

namespace cv::atis {

// What the local station makes of the ATIS transmitter now.
struct AtisReception {
  bool heard = false;
  int local_radio = -1;
  float loss = 21.0f;
  int ear = 0;
  int volume = 0;
  bool modulation_correct = true;
  const char* why = "";  // why not heard, for the log
};
// Pure: the local radio that receives `transmitter` (its radio 0) and how.
AtisReception ReceiveAtis(const station::CVDATA& local, const station::CVDATA& transmitter,
                          const reception::ITerrain* terrain, bool relief_cut, CLog* log);
// Says under `source` why a transmitter that `r` does not hear is silent.
void LogNotHeard(CLog& log, const char* source, const AtisReception& r);
// A local radio was retuned or switched (`radio`, now on `freq` with
// `status`) while `playing_radio` plays the transmitter on `tx`: whether that
// stops the playing. Says under `source` when it does not.
bool RetuneStopsPlaying(CLog& log, const char* source, int radio, std::string_view freq,
                        station::RadioStatus status, int playing_radio, const station::FreqText& tx);

struct AtisServer {
  std::string address;  // at most 15 characters
  int id = 0;           // 1-based, in order of insertion
  bool active = false;
};

class CATISClient {
 public:
  struct Deps {
    CLog& log;
    CFMod& players;
    link::IFrameOut& out;
    std::function<station::CVDATA()> local;
    std::function<const reception::ITerrain*()> terrain;
    std::function<bool()> relief_cut;
  };
  explicit CATISClient(Deps deps);

  // The bulletin files: the raw one the decoder writes, the one that plays.
  void SetFiles(const std::filesystem::path& raw, const std::filesystem::path& final_file);

  // A new bulletin: its frequency and modulation, and its METAR.
  void SetFrequency(const station::FreqText& freq, char modulation);
  void SetMetar(const std::string& metar);
  // The ATIS transmitter stands at the airfield, `altitude_ft` above the sea.
  void PlaceTransmitter(float lat_deg, float lon_deg, float altitude_ft);
  station::CVDATA Transmitter() const;
  station::FreqText Frequency() const;
  std::string Metar() const;

  // A new bulletin, or the local station moved: play it on the radio that
  // receives it, or stop.
  void Play();
  // Re-evaluates reception; regenerates the played file only when the loss
  // changed by more than 5 % of the range.
  void PlayATIS();
  // A local radio was retuned or switched: 1 when that stopped the bulletin.
  int Stop(int radio, std::string_view freq, station::RadioStatus status);
  bool Playing() const;
  int PlayingRadio() const;

  // The voice-service servers.
  bool AddATISserver(const std::string& address);
  void ResetATISServers();
  void ClearATISServers();
  int GetNumberOfATISServers() const;
  std::vector<AtisServer> Servers() const;
  std::string GetLocalATISServerIPAddress() const;
  void SetLocalATISServerIPAddress(const std::string& address);

 private:
  bool RegenerateLocked(const AtisReception& r);
  void Notify(int radio);

  Deps d_;
  mutable std::mutex mutex_;
  std::filesystem::path raw_file_, final_file_;
  station::CVDATA transmitter_;
  std::string metar_;
  float stored_gain_ = 20.0f;
  bool valid_ = false;                // the played file is that of the current bulletin
  bool made_for_modulation_ = true;   // ... garbled or not for the receiving radio
  bool playing_ = false;
  int playing_radio_ = -1;
  std::vector<AtisServer> servers_;
  std::string local_server_ = "unset";
};

}  // namespace cv::atis
