// The voice services of cvvoiced: each an ATIS (a METAR), a voice file in the
// Voices folder or the URL of a sound file, bound to a radio frequency, kept in
// insertion order and saved to a text file (VoiceService.dat).
//
// The store is shared by every thread of the server (TCP and UDP requests, the
// administration, the window): readers take a shared lock, writers an
// exclusive one, and files are hashed and written outside the lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace cv::voiced {

// What a service gives a client tuned to its frequency.
enum class Kind : int {
  Atis = 0,       // a METAR text; exact frequency
  File = 1,       // a voice file; exact frequency
  Url = 2,        // the URL of a sound file; exact frequency
  FileRange = 3,  // a voice file on low..high
  UrlRange = 4,   // a URL on low..high
  TimedFile = 5,  // a voice file with a time of day, several per frequency
  TimedUrl = 6,   // a URL with a time of day, several per frequency
};

bool IsFileKind(Kind kind);   // 1, 3, 5
bool IsUrlKind(Kind kind);    // 2, 4, 6
bool IsRangeKind(Kind kind);  // 3, 4
bool IsTimedKind(Kind kind);  // 5, 6

inline constexpr std::string_view kNoMd5 = "00000000000000000000000000000000";
inline constexpr std::size_t kMaxMetar = 512;
inline constexpr std::size_t kMaxPath = 260;
inline constexpr std::size_t kMaxLocation = 32;

struct ServiceItem {
  int id = 0;  // 1-based, given by the store, never reused
  Kind kind = Kind::Atis;
  std::string frequency;  // "DDD.DDD"; the low end for a range
  char modulation = 'A';  // 'A', 'F' or 'S'
  std::string metar;      // Atis
  char letter = '-';      // Atis: information letter, '-' when none
  int metar_version = 1;  // Atis: 2 when the letter came with the METAR
  std::string path;       // file kinds: a name in the Voices folder; URL kinds: the URL
  std::string md5 = std::string(kNoMd5);  // file kinds
  std::string lat = "0.000000", lon = "0.000000", alt = "0";
  std::string low, high;       // range kinds
  std::string time = "--:--";  // timed kinds

  bool operator==(const ServiceItem&) const = default;
};

// "DDD.DDD": three digits, a point, three digits.
bool IsFrequencyText(std::string_view text);
// A plain file name inside the Voices folder: not empty, at most 260
// characters, no separator, no "." or "..", no control character, no drive.
bool IsSafeVoiceName(std::string_view name);
// An http or https URL of at most 260 characters without blanks or controls.
bool IsSafeUrl(std::string_view url);

// Checks an item before it enters the store (the identifier and MD5 aside)
// and brings its location to the stored form ("%3.6f", "%3.6f", "%d").
// Returns an empty text when it is good, else why it is refused.
std::string Validate(ServiceItem& item);

// The 32 lowercase hexadecimal digits of the MD5 of `bytes`.
std::string Md5Hex(std::string_view bytes);
// The MD5 of a file, read in 1024-byte pieces; kNoMd5 when it cannot be read.
std::string FileMd5(const std::filesystem::path& file);

// The store file's text for `items` ("Start of VSS DB" ... "End of VSS DB",
// no newline after the last line).
std::string FormatStoreText(const std::vector<ServiceItem>& items);
// One line of the store file as an item (no identifier, no MD5); nullopt for
// a line that is no item (a header, a short line), with `error` set when it
// looked like an item but was broken.
std::optional<ServiceItem> ParseStoreLine(std::string_view line, std::string* error);

enum class UpdateResult { Added, Updated, Unchanged, Refused };

class ServiceStore {
 public:
  // `file`: the store file; `voices`: the folder of the voice files;
  // `airfields`: the station codes an ATIS may be given for.
  ServiceStore(CLog& log, std::filesystem::path file, std::filesystem::path voices,
               std::vector<std::string> airfields);

  // Adds or updates a service: an ATIS needs a known station code as the
  // METAR's first four characters; timed kinds always add; a frequency
  // without a service adds; an existing service of the same family (ATIS, or
  // file and URL on one frequency) is updated; another is left as it is.
  // With `save`, a change rewrites the store file.
  UpdateResult UpdateItem(ServiceItem item, bool save);

  // The first service, in list order, whose frequency equals `frequency`, or
  // whose range holds it (by text comparison).
  std::optional<ServiceItem> FindItem(std::string_view frequency) const;
  // The identifiers of every timed service on exactly `frequency`.
  std::vector<int> FindItemByFrequency(std::string_view frequency) const;
  // Removes every service of exactly `frequency` and saves; returns how many.
  int DeleteByFrequency(std::string_view frequency);
  // Removes the service `id` and saves; false when there is none.
  bool DeleteById(int id);

  std::vector<ServiceItem> Items() const;
  // Whether `code` is a station code an ATIS may be given for.
  bool KnowsAirfield(std::string_view code) const;
  const std::filesystem::path& VoicesDir() const { return voices_; }
  const std::filesystem::path& File() const { return file_; }

  // Writes the store file to a temporary name and renames it into place.
  bool Save();
  // Reads the store file: good lines are added (without saving), broken ones
  // logged. Returns the number of services added.
  int Load();

 private:
  // The index of FindItem's service, items_.size() when none; under the lock.
  std::size_t FindLocked(std::string_view frequency) const;

  CLog& log_;
  const std::filesystem::path file_;
  const std::filesystem::path voices_;
  const std::vector<std::string> airfields_;
  mutable std::shared_mutex mutex_;
  std::vector<ServiceItem> items_;
  int next_id_ = 1;
  std::mutex save_mutex_;  // one save at a time (they share the temporary name)
};

}  // namespace cv::voiced
