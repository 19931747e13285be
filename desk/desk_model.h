// The ATC radio desk's state with no window: the grid of radios, the
// frequency rule, the couplers, the profile (".atc") and the desk's keys of
// the main ini file, the frames that tell the plugin about a change, the
// bearings the plugin reports and the airfield the desk stands at.
//
// Pure: nothing here opens a socket or reads a clock; the caller hands in
// the time and sends the frames it gets back.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/atis/metar.h"

namespace cv::desk {

inline constexpr int kMaxRadios = 12;
inline constexpr int kCouplers = 2;
inline constexpr const char* kNoFrequency = "000.000";
inline constexpr const char* kEmergencyName = "EMERGENCY GUARD";
inline constexpr const char* kEmergencyFrequency = "243.000";
inline constexpr std::string_view kModulations = "AFWSD";

struct AtcRadio {
  std::string name = "NO_NAME";  // at most 15 characters
  std::string freq = kNoFrequency;  // always "DDD.DDD"
  char modulation = 'A';
  int ear = 0;         // -1 left, 0 both, +1 right
  int volume_pos = 0;  // trackbar 0..10; the plugin gets 100 - 10 x pos percent
  bool on = true;
  bool transmitting = false;
  bool secured = false;
  int code = 1;        // secure code, 1..6 when secured

  int VolumePercent() const { return 100 - 10 * volume_pos; }
  bool operator==(const AtcRadio&) const = default;
};

struct Coupler {
  bool active = false;
  int a = 0, b = 0;  // radio indexes, 0-based
  bool operator==(const Coupler&) const = default;
};

// The frequency rule: intercom, conferences and "000.000" (no frequency) stay; anything else is
// rounded down to 25 kHz and must lie in 2.000..399.975 MHz, else it is
// "118.000". The result is always seven characters "DDD.DDD".
std::string NormalizeFrequency(std::string_view typed);
// "925.000" .. "929.000".
bool IsIntercomOrConference(std::string_view freq);
// "INTERCOM", "CONFERENCE_1".."CONFERENCE_4", or empty.
std::string SpecialCaption(std::string_view freq);

struct Grid {
  int rows = 3, cols = 3;
  int Count() const { return rows * cols; }
};
// "DISPLAY" of the main ini: "%d %d"; a missing, unreadable or oversized
// value (more than twelve radios, fewer than one) gives 3 x 3.
Grid ParseGrid(std::string_view text);

// The desk's keys of the main ini file, read once at start.
struct DeskSettings {
  int log_level = 0;
  std::string profile_file = "Default.atc";
  Grid grid;
  std::array<int, 4> window{100, 100, 700, 500};  // left top right bottom
  int qdm_delay_ms = 2000;
  bool reset_p2p = false;
  bool peer_shown = true;
  bool second_pass = false;
  std::string merge_folder;  // empty: <user dir>/record/merge
  std::string mp3_folder;    // empty: the merge folder
  int max_time_min = 45;
  bool recording = false;
  std::string scanner_path;  // the outside scanner program
  // LISTEN_ONLY: the plugin is told every radio that is on only receives
  // ('R' for 'T' in "SET_ARATC"); the desk still shows its transmit switches.
  bool listen_only = false;
  // Section ATC_RADIO_KEYS, RADIO_01..RADIO_12: each radio's push-to-talk
  // key, "device,button" ("0,0" none) or an input string (desk_keys.h).
  std::array<std::string, kMaxRadios> radio_keys{};
};
DeskSettings ReadDeskSettings(const std::filesystem::path& ini_path);
// "LOCATION": "left top right bottom"; anything else gives the default.
std::array<int, 4> ParseLocation(std::string_view text);

// One bearing the plugin reported for a radio, shown for a while.
struct Bearing {
  std::string text;          // up to three characters, as received
  std::uint64_t since_ms = 0;
};

// An airfield the desk may stand at; the first choice is "LotATC" (none).
struct AirfieldChoice {
  std::string code;
  std::uint32_t id = 0;
  double lat_deg = 0, lon_deg = 0;
  int elevation_m = 0;
};

class DeskModel {
 public:
  explicit DeskModel(Grid grid = {});

  int Count() const { return count_; }
  const Grid& GetGrid() const { return grid_; }
  const AtcRadio& Radio(int index) const { return radios_.at(static_cast<std::size_t>(index)); }
  bool IsEmergency(int index) const { return index == count_ - 1; }
  const Coupler& GetCoupler(int c) const { return couplers_.at(static_cast<std::size_t>(c)); }

  // Takes a radio as the dialog left it: the frequency is normalised, the
  // emergency radio keeps its frequency, modulation and secure settings, a
  // coupler on a radio now set to intercom or a conference is released.
  // Returns the frames that tell the plugin (see RadioFrames); an index out
  // of the grid changes nothing and gives none.
  std::vector<std::string> SetRadio(int index, AtcRadio radio);
  // A coupler between two radios of the grid; a radio on intercom or a
  // conference, the same radio twice, or an index outside refuses it.
  std::optional<std::vector<std::string>> SetCoupler(int c, Coupler coupler);

  // The frames for a change of radio `index`: "SET_ARATC", the "SET_SECID"
  // of the three radios of its line, its line's "SET_RATCn", "SET_COUPL".
  std::vector<std::string> RadioFrames(int index) const;
  // Every frame of the desk's state, as sent once at start.
  std::vector<std::string> AllFrames() const;
  std::string ActiveFrame() const;
  std::string CouplerFrame() const;
  std::string VolumeFrame(int line) const;  // line 0..3
  std::string EarFrame(int line) const;
  int Lines() const { return (count_ + 2) / 3; }

  // Bearings: "SET_HEADG" text after the keyword; false when refused.
  bool OnHeading(std::string_view frame, std::uint64_t now_ms);
  // The bearing shown on a radio at `now_ms`, or nothing once `delay_ms` passed.
  std::optional<std::string> BearingAt(int index, std::uint64_t now_ms, int delay_ms) const;
  // Push-to-talk: a radio's key held makes it transmit ('T') while the radio
  // is on. The "SET_ARATC" frame when what the plugin is told changes,
  // nothing otherwise (a key on a radio that is off or already transmits,
  // a repeat, an index outside the grid).
  std::optional<std::string> KeyRadio(int index, bool pressed);
  bool Keyed(int index) const;
  // The listen-only option: the "SET_ARATC" frame when it changes what the
  // plugin is told.
  std::optional<std::string> SetListenOnly(bool on);
  bool ListenOnly() const { return listen_only_; }
  // What the plugin is told of a radio: 'T', 'R' or '_'.
  char ActiveLetter(int index) const;

  // Reception light: the last "SET_HEADG" named this radio and was not "stop".
  int Receiving() const { return receiving_; }

  // Profile (".atc"): radios, couplers. Missing or nonsense keys take
  // their defaults. The server address is kept beside.
  void LoadProfile(const std::filesystem::path& path);
  std::string ProfileText() const;  // the radio and server sections
  std::string server_address = "127.0.0.1";

 private:
  void Normalise(int index, AtcRadio& radio) const;
  void ReleaseCouplersOf(int index);

  Grid grid_;
  int count_;
  std::array<AtcRadio, kMaxRadios> radios_{};
  std::array<Coupler, kCouplers> couplers_{};
  std::array<Bearing, kMaxRadios> bearings_{};
  std::array<bool, kMaxRadios> keyed_{};
  bool listen_only_ = false;
  int receiving_ = 0;
};

// The location frames for an airfield: "SET_LLALT: lat lon alt_ft 500 "
// then "SET_ATCID: %08X"; nothing for "LotATC" (no airfield).
std::vector<std::string> LocationFrames(const std::optional<AirfieldChoice>& airfield);
std::vector<AirfieldChoice> AirfieldChoices(const std::vector<atis::AirfieldRecord>& db);

// The instructor's forced quality for one frequency, sent to another
// station: "SET_EFFEC: 251.000A 53 1 " (volume digit, quality digit,
// transmission allowed). Nothing for digits out of 0..9.
std::optional<std::string> EffectFrame(std::string_view freq, char modulation, int volume_digit,
                                       int quality_digit, bool may_transmit);

// Writes `text` to `path` through a temporary name in the same folder.
bool WriteFileReplacing(const std::filesystem::path& path, std::string_view text, std::string* error);

}  // namespace cv::desk
