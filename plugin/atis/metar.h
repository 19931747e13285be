// The spoken ATIS: a METAR text decoded into a bulletin of words, each word
// a recorded WAV file, concatenated into one WAV file that the ATIS player
// loops on the ATIS frequency. The airfield database (ATIS/AirfieldDB.dat)
// gives each station's position, elevation and main runway.
//
// Pure apart from its files: no clock, no socket, no global. One decoder
// serves one bulletin at a time; the caller keeps two payloads from
// decoding at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace cv::atis {

struct AirfieldRecord {
  std::string code;         // station code, at most 15 characters
  int reserved = 0;         // first numeric column, kept, never used
  int runway = 36;          // 1..36: heading of one end of the main runway, tens of degrees
  int elevation_m = 0;
  float lat_deg = 0.0f;
  float lon_deg = 0.0f;
  std::uint32_t id = 0;     // fourth numeric column + 0x0DC50000
};

// Parses the airfield database text: the first line is a header; lines of
// 20 characters or less are ignored; ';' separates columns like a space.
// The columns: code, reserved, runway, elevation in metres, latitude,
// longitude, airfield number. Lines with missing or non-numeric columns, or a
// runway outside 1..36, are skipped (each counted in `skipped` when given).
std::vector<AirfieldRecord> ParseAirfieldDB(std::string_view text, int* skipped = nullptr);

// The runway in use for the database runway `runway`, the wind from
// `wind_dir_deg` at `wind_kt`: the reverse end when the wind blows from
// 90 degrees or more off the runway's heading at more than 5 knots. The
// result is 1..36 (a direction of 0 reads as 360).
int SelectRunway(int runway, int wind_dir_deg, int wind_kt);

// The decoded fields of one METAR.
struct Metar {
  int version = 1;
  std::string station;       // ICAO location indicator
  bool airfield_found = false;
  float lat_deg = 0.0f, lon_deg = 0.0f, elevation_ft = 0.0f;
  int runway = 36;           // of the database (36 when the station is not in it)
  int hour = 0, minute = 0;
  char information = 'A';
  int wind_dir_deg = 0, wind_kt = 0;
  bool statute_miles = false;
  int visibility = 0xFFFF;   // metres, or the statute-mile code; 0xFFFF: not given (CAVOK)
  struct Layer {
    int height_hft = 0;      // hundreds of feet, 0..200
    int kind = 0;            // -6 CAVOK -5 FG -4 BR -3 RA -2 SN -1 TS 0 NSC 1 FEW 3 SCT 5 BKN 8 OVC
  };
  std::vector<Layer> layers;
  int temperature = 0;
  bool temperature_negative = false;
  int dew_point = 0xFFFF;    // 0xFFFF: not given
  bool dew_point_negative = false;
  bool inches = false;       // the METAR gave an A group
  int qnh_hpa = 1013, qfe_hpa = 1013;
};

class CMETAR_Decod {
 public:
  explicit CMETAR_Decod(CLog& log) : log_(log) {}

  // The database file; a file that cannot be opened leaves the list empty.
  void LoadAirfieldDB(const std::filesystem::path& file);
  void AddAirfield(const AirfieldRecord& record);
  const std::vector<AirfieldRecord>& Airfields() const { return airfields_; }

  // The folder holding "SoundDB" (the word files).
  void SetSoundDBPath(const std::filesystem::path& folder);
  // The attenuated file the player loops (ATIS.wav) and the raw bulletin (preATIS.wav).
  void SetATISFileName(const std::filesystem::path& file);
  void SetATISPreFileName(const std::filesystem::path& file);
  const std::filesystem::path& ATISFileName() const { return final_file_; }
  const std::filesystem::path& ATISPreFileName() const { return raw_file_; }

  // 1 when the METAR was understood and the word list built, 0 otherwise
  // (with the refusal logged: unknown station, no QNH, an unreadable layer
  // section). A METAR of any length or bytes never overruns a field.
  int Decode(std::string_view metar);
  // The last decoded METAR (a refused one leaves it as it was).
  const Metar& Decoded() const { return metar_; }
  // Why the last Decode refused its text, as logged without the "! "
  // (empty after a success).
  const std::string& Refusal() const { return refusal_; }
  // The bulletin's words, in speaking order (each the base name of a WAV
  // file in SoundDB).
  const std::vector<std::string>& Words() const { return words_; }
  void GenerateStack();
  // Writes the raw bulletin from the word list (to a temporary name, then
  // renamed into place, so a player never reads half a file), then clears
  // the list. A word file that is missing, truncated or whose header lies
  // is skipped with its message. False when the file cannot be written.
  bool GenerateWaveFile();
  void ClearGeneratedItem();

  // What the last GenerateWaveFile put together.
  struct Bulletin {
    std::uint32_t data_bytes = 0;       // samples' bytes after the 44-byte header
    std::vector<std::string> skipped;   // words left out (no usable recording)
    std::size_t buffer_bytes = 0;       // the copy buffer: the longest word read
  };
  const Bulletin& LastBulletin() const { return bulletin_; }

 private:
  CLog& log_;
  std::vector<AirfieldRecord> airfields_;
  std::filesystem::path sound_db_, final_file_, raw_file_;
  Metar metar_;
  std::vector<std::string> words_;
  std::string refusal_;
  Bulletin bulletin_;
};

// The bulletin's words for decoded fields, as GenerateStack lists them.
std::vector<std::string> BulletinWords(const Metar& metar);

}  // namespace cv::atis
