/*
 * Checks, normalises, hashes and stores voice services, and turns them into lines of the store
 * file and back. Validate is the gate every item passes, whether it arrives through UpdateItem or
 * ParseStoreLine, and it rewrites the location fields into their stored form. ServiceStore keeps
 * the items in a vector behind a shared_mutex. UpdateItem validates the item and hashes its file
 * before taking the exclusive lock. Save takes a snapshot through Items() after that lock is
 * released, writes it to a temporary file and renames that into place. Load feeds each parsed line
 * back through UpdateItem without saving.
 */
#include "voiced/store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

namespace cv::voiced {
namespace fs = std::filesystem;

namespace {
constexpr const char* kSource = "CVoiceServiceData";

// Only ASCII controls (0 to 31) and DEL count; bytes from 0x80 up pass, so UTF-8 text is allowed.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// strtod must consume the whole text, so "42.5x" fails because `end` stops at 'x'; "nan" and "inf"
// parse but are rejected by isfinite.
bool ParseNumber(const std::string& text, double& value) {
  if (text.empty() || text.size() > kMaxLocation) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

// The 64-byte buffer is enough because Validate calls this only after bounding the value to at
// most 1e6 in magnitude.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Both ';' and ' ' separate fields, and empty fields are dropped, so ";;" or "; " count as one
// separator and a field can never contain a blank.
std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : text) {
    if (c == ';' || c == ' ') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// Frees the EVP context on every return path, including the early kNoMd5 returns.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Two lowercase digits per byte, high nibble first: 0xA5 gives "a5", so an MD5 yields 32
// characters.
std::string Hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}
}  // namespace

bool IsFileKind(Kind kind) { return kind == Kind::File || kind == Kind::FileRange || kind == Kind::TimedFile; }
bool IsUrlKind(Kind kind) { return kind == Kind::Url || kind == Kind::UrlRange || kind == Kind::TimedUrl; }
bool IsRangeKind(Kind kind) { return kind == Kind::FileRange || kind == Kind::UrlRange; }
bool IsTimedKind(Kind kind) { return kind == Kind::TimedFile || kind == Kind::TimedUrl; }

// "124.000" passes; "124.00" fails on size and "1240000" fails on the point; no range of values is
// checked.
bool IsFrequencyText(std::string_view text) {
  if (text.size() != 7 || text[3] != '.') return false;
  for (std::size_t i = 0; i < 7; ++i) {
    if (i != 3 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// Separators, ':' and the dot names keep the name inside the Voices folder; square brackets are
// refused because the store file encloses the path in them.
bool IsSafeVoiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPath || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (IsControl(c) || c == '/' || c == '\\' || c == ':' || c == '[' || c == ']') return false;
  }
  return true;
}

bool IsSafeUrl(std::string_view url) {
  if (url.size() > kMaxPath) return false;
  const bool scheme = url.starts_with("http://") || url.starts_with("https://");
  if (!scheme || url.size() <= (url[4] == 's' ? 8u : 7u)) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return IsControl(u) || u == ' ' || u == '[' || u == ']';
  });
}

// The kind is checked against 0..6 first because it may come from a cast integer, as
// ParseStoreLine does with the line's first digit.
std::string Validate(ServiceItem& item) {
  const int kind = static_cast<int>(item.kind);
  if (kind < 0 || kind > 6) return "unknown kind " + std::to_string(kind);
  if (!IsFrequencyText(item.frequency)) return "bad frequency \"" + item.frequency + "\"";
  if (item.modulation != 'A' && item.modulation != 'F' && item.modulation != 'S') {
    return std::string("bad modulation '") + item.modulation + "'";
  }
  // An ATIS returns here, so its path, location, range and time are neither checked nor
  // normalised.
  if (item.kind == Kind::Atis) {
    if (item.metar.size() < 4 || item.metar.size() > kMaxMetar) return "METAR of a bad length";
    for (unsigned char c : item.metar) {
      if (IsControl(c)) return "control character in the METAR";
    }
    const bool letter = (item.letter >= 'A' && item.letter <= 'Z') || item.letter == '-';
    if (!letter) return std::string("bad information letter '") + item.letter + "'";
    if (item.metar_version != 1 && item.metar_version != 2) return "bad METAR version";
    return {};
  }
  if (IsFileKind(item.kind) && !IsSafeVoiceName(item.path)) {
    return "\"" + item.path + "\" is not a file name inside the Voices folder";
  }
  if (IsUrlKind(item.kind) && !IsSafeUrl(item.path)) return "\"" + item.path + "\" is not an http or https URL";
  double lat = 0, lon = 0, alt = 0;
  if (!ParseNumber(item.lat, lat) || !ParseNumber(item.lon, lon) || !ParseNumber(item.alt, alt) ||
      std::fabs(lat) > 90 || std::fabs(lon) > 180 || std::fabs(alt) > 1e6) {
    return "bad location " + item.lat + " " + item.lon + " " + item.alt;
  }
  // Example: lat "42.1766" becomes "42.176600"; alt "148.9" is truncated to "148"; alt "-0.4"
  // truncates to -0.0, which "%.0f" prints as "-0", hence the next line.
  item.lat = Format("%3.6f", lat);
  item.lon = Format("%3.6f", lon);
  item.alt = Format("%.0f", std::trunc(alt));
  if (item.alt == "-0") item.alt = "0";
  if (IsRangeKind(item.kind)) {
    // Text comparison works only because every frequency has the fixed DDD.DDD form, so "118.000"
    // < "120.000" matches the numeric order.
    if (!IsFrequencyText(item.low) || !IsFrequencyText(item.high) || item.low > item.high) {
      return "bad frequency range " + item.low + " - " + item.high;
    }
    // A range is keyed by its low end, which is what DeleteByFrequency and the store file's
    // frequency field then see.
    item.frequency = item.low;
  }
  if (IsTimedKind(item.kind)) {
    const std::string& t = item.time;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Hours are compared as two characters ("00" to "23") and minutes need a first digit below
    // '6': "12:30" passes, "24:00" and "12:60" fail; "--:--" stands for no time.
    const bool ok = t == "--:--" || (t.size() == 5 && digit(t[0]) && digit(t[1]) && t[2] == ':' && digit(t[3]) &&
                                     digit(t[4]) && t.substr(0, 2) < "24" && t[3] < '6');
    if (!ok) return "bad time \"" + t + "\"";
  }
  return {};
}

// Any EVP failure gives kNoMd5, the same text as an unreadable file in FileMd5.
std::string Md5Hex(std::string_view bytes) {
  Digest ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return std::string(kNoMd5);
  }
  return Hex(digest, size);
}

// The final short read sets failbit but leaves gcount at the bytes read, which are still hashed:
// 2500 bytes go in as 1024, 1024 and 452.
std::string FileMd5(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Digest ctx(EVP_MD_CTX_new());
  if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::string(kNoMd5);
  std::array<char, 1024> piece;
  while (in) {
    in.read(piece.data(), piece.size());
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return std::string(kNoMd5);
    }
  }
  // bad() tells a read error from the normal end of file, which only sets eofbit and failbit.
  if (in.bad()) return std::string(kNoMd5);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::string(kNoMd5);
  return Hex(digest, size);
}

// The ATIS line has fixed positions ("0;124.000;A;K;METAR") that ParseStoreLine relies on; id, MD5
// and METAR version are not written.
std::string FormatStoreText(const std::vector<ServiceItem>& items) {
  std::string text = "Start of VSS DB\n";
  for (const ServiceItem& i : items) {
    const std::string head = std::to_string(static_cast<int>(i.kind)) + ";" + i.frequency + ";" + i.modulation + ";";
    const std::string where = i.lat + ";" + i.lon + ";" + i.alt + ";";
    switch (i.kind) {
      case Kind::Atis: text += head + i.letter + ";" + i.metar; break;
      case Kind::File:
      case Kind::Url: text += head + where + "[" + i.path + "]"; break;
      case Kind::FileRange:
      case Kind::UrlRange: text += head + where + i.low + ";" + i.high + "[" + i.path + "]"; break;
      case Kind::TimedFile:
      case Kind::TimedUrl: text += head + where + i.time + ";[" + i.path + "]"; break;
    }
    text += "\n";
  }
  return text + "End of VSS DB";
}

std::optional<ServiceItem> ParseStoreLine(std::string_view line, std::string* error) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Lines of 20 characters or fewer, or not starting with a digit 0 to 6, such as the header and
  // the "End of VSS DB" line, give nullopt without an error.
  if (line.size() <= 20 || line[0] < '0' || line[0] > '6') return std::nullopt;
  const auto broken = [&](std::string why) -> std::optional<ServiceItem> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (line.size() > 1023) return broken("line longer than 1023 characters");
  ServiceItem item;
  item.kind = static_cast<Kind>(line[0] - '0');
  if (item.kind == Kind::Atis) {
    // Fixed layout: ';' at 1, frequency at 2..8, ';' at 9, modulation at 10, ';' at 11, letter at
    // 12, ';' at 13, METAR from 14; length above 20 guarantees these indexes exist.
    if (line[1] != ';' || line[9] != ';' || line[11] != ';' || line[13] != ';') return broken("bad ATIS fields");
    item.frequency = std::string(line.substr(2, 7));
    item.modulation = line[10];
    item.letter = line[12];
    // A METAR longer than kMaxMetar is cut here before Validate sees it.
    item.metar = std::string(line.substr(14, kMaxMetar));
    // A reloaded ATIS is always version 1, even if it was stored as version 2.
    item.metar_version = 1;  // the file does not keep it
  } else {
    // The path runs from the first '[' to the final ']'; `open + 1 >= size` refuses "[" at the
    // very end and leaves "[]" to Validate as an empty path.
    const std::size_t open = line.find('[');
    if (open == std::string_view::npos || line.back() != ']' || open + 1 >= line.size()) {
      return broken("no path or URL in square brackets");
    }
    item.path = std::string(line.substr(open + 1, line.size() - open - 2));
    const std::vector<std::string> f = SplitFields(line.substr(0, open));
    // Six fields are kind, frequency, modulation, lat, lon and alt; a range adds low and high (8),
    // a timed item adds its time (7).
    const std::size_t want = IsRangeKind(item.kind) ? 8 : IsTimedKind(item.kind) ? 7 : 6;
    if (f.size() != want || f[2].size() != 1) return broken("wrong number of fields");
    item.frequency = f[1];
    item.modulation = f[2][0];
    item.lat = f[3];
    item.lon = f[4];
    item.alt = f[5];
    if (IsRangeKind(item.kind)) {
      item.low = f[6];
      item.high = f[7];
    }
    if (IsTimedKind(item.kind)) item.time = f[6];
  }
  if (std::string why = Validate(item); !why.empty()) return broken(why);
  return item;
}

ServiceStore::ServiceStore(CLog& log, fs::path file, fs::path voices, std::vector<std::string> airfields)
    : log_(log), file_(std::move(file)), voices_(std::move(voices)), airfields_(std::move(airfields)) {}

// The first match in insertion order wins, so a range added before an exact service on a frequency
// inside it hides that service. The caller holds mutex_, shared or exclusive.
std::size_t ServiceStore::FindLocked(std::string_view frequency) const {
  for (std::size_t n = 0; n < items_.size(); ++n) {
    const ServiceItem& i = items_[n];
    if (IsRangeKind(i.kind) ? (i.low <= frequency && frequency <= i.high) : i.frequency == frequency) return n;
  }
  return items_.size();
}

UpdateResult ServiceStore::UpdateItem(ServiceItem item, bool save) {
  if (std::string why = Validate(item); !why.empty()) {
    log_.Writef(1, kSource, "! Service refused: %s", why.c_str());
    return UpdateResult::Refused;
  }
  // The station code is the METAR's first four characters: "UGKO 181000Z ..." gives "UGKO",
  // compared case-sensitively.
  if (item.kind == Kind::Atis && !KnowsAirfield(std::string_view(item.metar).substr(0, 4))) {
    log_.Writef(1, kSource, "! Can not Update ATIS service on : %s with %s /// Bad or unknown airflied",
                item.frequency.c_str(), item.metar.c_str());
    return UpdateResult::Refused;
  }
  // The file is read outside the lock: a large file never holds up a request.
  if (IsFileKind(item.kind)) item.md5 = FileMd5(voices_ / item.path);
  UpdateResult result = UpdateResult::Unchanged;
  {
    std::unique_lock lock(mutex_);
    // Timed kinds skip the lookup and are always appended, so several can share one frequency.
    const std::size_t found = IsTimedKind(item.kind) ? items_.size() : FindLocked(item.frequency);
    if (found == items_.size()) {
      // next_id_ only grows, so a deleted item's id is never given again.
      item.id = next_id_++;
      items_.push_back(item);
      result = UpdateResult::Added;
    } else {
      ServiceItem& existing = items_[found];
      // An ATIS update keeps the existing id and location; File and Url may replace each other.
      // Any other pairing, such as a file on a frequency inside a range, stays Unchanged.
      if (item.kind == Kind::Atis && existing.kind == Kind::Atis) {
        existing.metar = item.metar;
        existing.letter = item.letter;
        existing.modulation = item.modulation;
        existing.metar_version = item.metar_version;
        result = UpdateResult::Updated;
      } else if ((item.kind == Kind::File || item.kind == Kind::Url) &&
                 (existing.kind == Kind::File || existing.kind == Kind::Url)) {
        existing.kind = item.kind;
        existing.modulation = item.modulation;
        existing.path = item.path;
        existing.md5 = item.md5;
        existing.lat = item.lat;
        existing.lon = item.lon;
        existing.alt = item.alt;
        result = UpdateResult::Updated;
      }
    }
  }
  const bool atis = item.kind == Kind::Atis;
  if (result == UpdateResult::Added) {
    if (atis) {
      log_.Writef(2, kSource, "Add new ATIS service on : %s with %s", item.frequency.c_str(), item.metar.c_str());
    } else {
      log_.Writef(2, kSource, "Add new voice file service on : %s with file : %s", item.frequency.c_str(),
                  item.path.c_str());
    }
  } else if (result == UpdateResult::Updated) {
    if (atis) {
      log_.Writef(2, kSource, "Update ATIS service on : %s with %s", item.frequency.c_str(), item.metar.c_str());
    } else {
      log_.Writef(2, kSource, "Update voice file service on : %s", item.frequency.c_str());
    }
  } else {
    log_.Writef(2, kSource, "? A service of another kind is already on %s: left as it is", item.frequency.c_str());
  }
  // Save runs after the lock is released and takes its own snapshot, so a concurrent writer's
  // change may be saved too.
  if (save && result != UpdateResult::Unchanged) Save();
  return result;
}

std::optional<ServiceItem> ServiceStore::FindItem(std::string_view frequency) const {
  std::shared_lock lock(mutex_);
  const std::size_t found = FindLocked(frequency);
  return found < items_.size() ? std::optional<ServiceItem>(items_[found]) : std::nullopt;
}

std::vector<int> ServiceStore::FindItemByFrequency(std::string_view frequency) const {
  std::vector<int> ids;
  {
    std::shared_lock lock(mutex_);
    for (const ServiceItem& i : items_) {
      if (IsTimedKind(i.kind) && i.frequency == frequency) ids.push_back(i.id);
    }
  }
  const std::string key(frequency);
  // Logs the count and the first id, 0 when there is none.
  log_.Writef(5, kSource, "%s:%d (%d)", key.c_str(), static_cast<int>(ids.size()), ids.empty() ? 0 : ids.front());
  return ids;
}

// Matches the frequency field exactly, so a range is removed only by its low end. The store file
// is rewritten even when nothing was removed.
int ServiceStore::DeleteByFrequency(std::string_view frequency) {
  std::size_t removed = 0;
  {
    std::unique_lock lock(mutex_);
    removed = std::erase_if(items_, [&](const ServiceItem& i) { return i.frequency == frequency; });
  }
  Save();
  return static_cast<int>(removed);
}

bool ServiceStore::DeleteById(int id) {
  std::size_t removed = 0;
  {
    std::unique_lock lock(mutex_);
    removed = std::erase_if(items_, [&](const ServiceItem& i) { return i.id == id; });
  }
  if (removed) Save();
  return removed > 0;
}

// No lock is needed because airfields_ is const after construction.
bool ServiceStore::KnowsAirfield(std::string_view code) const {
  return std::find(airfields_.begin(), airfields_.end(), code) != airfields_.end();
}

std::vector<ServiceItem> ServiceStore::Items() const {
  std::shared_lock lock(mutex_);
  return items_;
}

// Save takes the shared lock through Items(), so it must never be called while mutex_ is held.
bool ServiceStore::Save() {
  std::lock_guard saving(save_mutex_);
  const std::string text = FormatStoreText(Items());
  fs::path temporary = file_;
  temporary += ".tmp";
  std::error_code ec;
  // A directory error is ignored here; it shows up when the temporary file cannot be written.
  if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      log_.Writef(0, kSource, "! Can not write the store file %s", temporary.string().c_str());
      fs::remove(temporary, ec);
      return false;
    }
  }
  // If the rename fails, the temporary file is removed and the previous store file is left as it
  // was.
  fs::rename(temporary, file_, ec);
  if (ec) {
    log_.Writef(0, kSource, "! Can not replace the store file %s: %s", file_.string().c_str(), ec.message().c_str());
    fs::remove(temporary, ec);
    return false;
  }
  log_.Write(kSource, "VS database is saved", 3);
  return true;
}

// Each line goes through UpdateItem, so it is validated again and its file hashed. A second line
// on the same frequency becomes an update or is left unchanged, and only Added results are
// counted.
int ServiceStore::Load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    log_.Writef(1, kSource, "? No store file %s: no service yet", file_.string().c_str());
    return 0;
  }
  int added = 0, number = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++number;
    std::string why;
    std::optional<ServiceItem> item = ParseStoreLine(line, &why);
    if (!item) {
      // An empty reason marks a header or short line, which is skipped without a log entry.
      if (!why.empty()) log_.Writef(1, kSource, "! Line %d of the store file is skipped: %s", number, why.c_str());
      continue;
    }
    if (UpdateItem(*item, false) == UpdateResult::Added) ++added;
  }
  log_.Writef(2, kSource, "%d services loaded from %s", added, file_.string().c_str());
  return added;
}

}  // namespace cv::voiced
