/*
 * Builds the administration's HTML pages from the service store and answers each request's method
 * and target with a status and a body. Answer is the router: it handles the delete links, which
 * change the store before the home page is rebuilt, and the add-service form, whose query passes
 * through QueryValue, PercentDecode and NormalizeFrequency into AddFromQuery. AddFromQuery and the
 * two dialog adders meet in Store, which validates an item, adds or updates it in the store and
 * words the outcome. Every page opens with Head and closes with kTail, and each text taken from
 * the store or a request is escaped with HtmlEscape before it goes into a page.
 */
#include "voiced/admin.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace cv::voiced {
namespace fs = std::filesystem;

namespace {
// Source name given to every log line this file writes.
constexpr const char* kSource = "HTTPProcess";
constexpr std::string_view kTitle = "Cirrovox Voice Service Server";

// Value of one hexadecimal digit in either case, or -1 when the character is not a hexadecimal
// digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Formats one double with a printf format into a 64-byte buffer; snprintf truncates anything
// longer.
std::string Fixed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Leading blank included, so callers can append it straight after the frequency; an unknown
// modulation adds nothing.
std::string ModulationWord(char modulation) {
  switch (modulation) {
    case 'A': return " AM";
    case 'F': return " FM";
    case 'S': return " SATCOM";
    default: return "";
  }
}

// The head of every page: its title, the red heading and the version.
std::string Head(const AdminContext& c, std::string_view title_suffix, std::string_view extra = {}) {
  std::string page = "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>";
  page += kTitle;
  page += title_suffix;
  page += "</title>";
  page += extra;
  page += "</head>\r\n<body>\r\n<h1 style=\"color:red\">";
  page += kTitle;
  page += "</h1>\r\n<p>Version : " + HtmlEscape(c.version) + "</p>\r\n";
  return page;
}
constexpr std::string_view kTail = "</body></html>\r\n";
constexpr std::string_view kHomeLink = "<p><a href=\"/\">Home</a></p>\r\n";

std::string Link(std::string_view href, std::string_view text) {
  return "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(text) + "</a>";
}

// The reserve is a guess of 512 bytes per id up to the highest id, plus 768, and the log reports
// it next to the real size. With ids up to 3, for example, that is 2304 bytes.
std::string HomeBody(const AdminContext& c, std::string_view extra_head) {
  const std::vector<ServiceItem> items = c.store.Items();
  int last_id = 0;
  for (const ServiceItem& i : items) last_id = std::max(last_id, i.id);
  const std::size_t estimate = 512 * static_cast<std::size_t>(last_id) + 768;
  std::string page = Head(c, "", extra_head);
  page.reserve(estimate);
  page += "<p>List of Voice Services :</p>\r\n<ul>\r\n";
  // The first item seen for a timed frequency writes its line and later items on that frequency
  // are skipped. Only the first 128 distinct timed frequencies are remembered.
  std::vector<std::string> timed_listed;  // a timed frequency gets one line
  for (const ServiceItem& i : items) {
    const std::string freq = HtmlEscape(i.frequency);
    const std::string voice = "/VOICE/" + i.frequency;
    std::string line = "<li>";
    switch (i.kind) {
      case Kind::Atis:
        line += "<b>" + freq + "</b>&nbsp;&nbsp;[" + Link("/ATIS/" + i.frequency, "show METAR") + "] <i>[" +
                Link("/ATIS/" + i.frequency + "?delete", "delete") + "]</i>";
        break;
      case Kind::File:
      case Kind::Url:
        line += "<b>" + freq + "</b>&nbsp;&nbsp;[" + Link(voice, i.kind == Kind::File ? "show file" : "show URL") +
                "] <i>[" + Link(voice + "?delete", "delete") + "]</i>";
        break;
      // Range lines carry no delete link.
      case Kind::FileRange:
      case Kind::UrlRange:
        line += "<b>" + HtmlEscape(i.low) + "</b> - <b>" + HtmlEscape(i.high) + "</b>&nbsp;&nbsp;[" +
                Link(voice, i.kind == Kind::FileRange ? "show file" : "show URL") + "]";
        break;
      case Kind::TimedFile:
      case Kind::TimedUrl:
        // `continue` leaves the switch and the loop body, so a repeated timed frequency writes no
        // `<li>` at all.
        if (std::find(timed_listed.begin(), timed_listed.end(), i.frequency) != timed_listed.end()) continue;
        if (timed_listed.size() < 128) timed_listed.push_back(i.frequency);
        line += "<b>" + freq + "</b>&nbsp;&nbsp;[" +
                Link(voice, i.kind == Kind::TimedFile ? "show files" : "show URLs") + "] <i>[" +
                Link(voice + "?delete", "delete") + "]</i>";
        break;
    }
    page += line + "</li>\r\n";
  }
  page += "</ul>\r\n<p>[" + Link("/AddService", "Add a voice service") + "] [" + Link("/", "Refresh") + "]</p>\r\n";
  page += kTail;
  c.log.Write(kSource, "Build 200 OK html page", 6);
  c.log.Writef(6, kSource, "page sent %d Bytes (estim. %d Bytes)", static_cast<int>(page.size()),
               static_cast<int>(estimate));
  return page;
}

std::string MetarBody(const AdminContext& c, const ServiceItem& item) {
  std::string page = Head(c, "");
  page += kHomeLink;
  page += "<p>Frequency : " + HtmlEscape(item.frequency) + ModulationWord(item.modulation) + "</p>\r\n";
  page += "<p>Information letter : ";
  page += item.metar_version == 2 ? HtmlEscape(std::string(1, item.letter)) : "<i>auto by hour</i>";
  page += "</p>\r\n<p>METAR : " + HtmlEscape(item.metar) + "</p>\r\n";
  page += kHomeLink;
  page += kTail;
  return page;
}

std::string VoiceBody(const AdminContext& c, const ServiceItem& item) {
  std::string page = Head(c, "");
  page += kHomeLink;
  if (IsRangeKind(item.kind)) {
    page += "<p>Frequencies range : " + HtmlEscape(item.low) + " - " + HtmlEscape(item.high);
  } else {
    page += "<p>Frequency : " + HtmlEscape(item.frequency);
  }
  page += ModulationWord(item.modulation) + "</p>\r\n";
  if (IsTimedKind(item.kind)) {
    // Collects the ids on this frequency, then walks Items() so the entries appear in store order.
    // Each entry's id, padded to three digits (7 becomes "007"), goes into its deleteid link.
    const std::vector<int> ids = c.store.FindItemByFrequency(item.frequency);
    page += item.kind == Kind::TimedFile ? "<p>File:</p>\r\n<ul>\r\n" : "<p>URL:</p>\r\n<ul>\r\n";
    for (const ServiceItem& t : c.store.Items()) {
      if (std::find(ids.begin(), ids.end(), t.id) == ids.end()) continue;
      char id[16];
      std::snprintf(id, sizeof id, "%03d", t.id);
      // A timed URL is shown as a link to itself, and a timed file as escaped text.
      const std::string what = t.kind == Kind::TimedUrl ? Link(t.path, t.path) : HtmlEscape(t.path);
      page += "<li>" + what + " - " + HtmlEscape(t.time) + " <i>[" +
              Link("/VOICE/" + t.frequency + "?deleteid=" + id, "delete") + "]</i></li>\r\n";
    }
    page += "</ul>\r\n";
  } else if (IsUrlKind(item.kind)) {
    page += "<p>URL: " + Link(item.path, item.path) + "</p>\r\n";
  } else {
    page += "<p>File: " + HtmlEscape(item.path) + "</p>\r\n";
    if (item.kind == Kind::File) {
      page += "<p style=\"color:grey;font-size:small\"><i>MD5: " + HtmlEscape(item.md5) + "</i></p>\r\n";
    }
  }
  // Built from the raw coordinate texts; Link escapes the whole address once when it writes the
  // href.
  const std::string map = "https://www.openstreetmap.org/?mlat=" + item.lat + "&mlon=" + item.lon + "#map=12/" +
                          item.lat + "/" + item.lon;
  page += "<p>Location : " + HtmlEscape(item.lat) + "&nbsp;/&nbsp;" + HtmlEscape(item.lon) + "&nbsp;&nbsp;" +
          HtmlEscape(item.alt) + "ft " + Link(map, "map") + "</p>\r\n";
  page += kHomeLink;
  page += kTail;
  return page;
}

std::string AddServiceBody(const AdminContext& c) {
  std::string page = Head(c, "");
  page.reserve(4096 + 32 * c.airfields.size());
  page +=
      "<form action=\"/AddingService\" method=\"GET\">\r\n"
      "<p>Frequency : <input type=\"text\" name=\"fq\" value=\"132.600\" size=\"8\"> "
      "<label><input type=\"radio\" name=\"mod\" value=\"A\" checked>AM</label> "
      "<label><input type=\"radio\" name=\"mod\" value=\"F\">FM</label></p>\r\n"
      "<p>Latitude : <input type=\"text\" name=\"lat\" value=\"42.2401\"> "
      "Longitude : <input type=\"text\" name=\"long\" value=\"42.0521\"> "
      "Altitude (ft) : <input type=\"text\" name=\"alt\" value=\"150\"></p>\r\n"
      "<p>or select an airport : <select name=\"airport\">\r\n";
  // Offers the LatLong pseudo-airport first when the airfield list does not already hold it, so
  // the typed coordinates can always be chosen.
  bool lat_long = false;
  for (const Airfield& a : c.airfields) lat_long = lat_long || a.code == kLatLong;
  if (!lat_long) page += "<option value=\"LatLong\">LatLong</option>\r\n";
  for (const Airfield& a : c.airfields) {
    const std::string code = HtmlEscape(a.code);
    page += "<option value=\"" + code + "\">" + code + "</option>\r\n";
  }
  page += "</select></p>\r\n<p>File (in " + HtmlEscape(c.store.VoicesDir().string()) +
          ") : <input type=\"file\" name=\"file\" accept=\".wav,.mp3\"></p>\r\n"
          "<p>or URL : <input type=\"text\" name=\"url\" size=\"60\"></p>\r\n"
          "<p>Time (optional) : <input type=\"time\" name=\"time\" disabled></p>\r\n"
          "<p><input type=\"submit\" value=\"Add this Voice service\"></p>\r\n</form>\r\n";
  page += kHomeLink;
  page += kTail;
  return page;
}

Page ErrorPage(const AdminContext& c, int status, std::string_view reason) {
  // The status goes into the title and the body, and the reason, when there is one, gets a
  // paragraph of its own.
  std::string page = Head(c, " Error " + std::to_string(status));
  page += "<p>Error " + std::to_string(status) + " " + std::string(StatusText(status)) + "</p>\r\n";
  if (!reason.empty()) page += "<p>" + HtmlEscape(reason) + "</p>\r\n";
  page += kHomeLink;
  page += kTail;
  return {status, std::move(page)};
}

Page NotFound(const AdminContext& c) {
  c.log.Write(kSource, "Build 404 html page", 6);
  return ErrorPage(c, 404, {});
}

// The page of the service on `frequency`: the METAR page for an ATIS, the
// voice page for the others, 404 when there is none.
Page FrequencyPage(const AdminContext& c, std::string_view frequency) {
  if (!IsFrequencyText(frequency)) return NotFound(c);
  const std::optional<ServiceItem> item = c.store.FindItem(frequency);
  if (!item) return NotFound(c);
  return {200, item->kind == Kind::Atis ? MetarBody(c, *item) : VoiceBody(c, *item)};
}

// A stored service, or the reason it is not.
AddOutcome Store(ServiceStore& store, ServiceItem item) {
  AddOutcome outcome;
  // Validation runs on the copy `checked`. `item` is later moved into UpdateItem, so the Unchanged
  // message takes its frequency from the copy.
  ServiceItem checked = item;
  if (std::string why = Validate(checked); !why.empty()) {
    outcome.error = outcome.message = "Service refused: " + why;
    return outcome;
  }
  // An ATIS must name a known airfield in the first four characters of its METAR; "UGKO 181000Z
  // ..." is checked as "UGKO".
  if (item.kind == Kind::Atis && !store.KnowsAirfield(std::string_view(item.metar).substr(0, 4))) {
    outcome.error = outcome.message = "Can not Update ATIS service on : " + item.frequency + " with " + item.metar +
                                      " /// Bad or unknown airflied";
    return outcome;
  }
  const std::string what = item.kind == Kind::Atis ? "ATIS service on : " + item.frequency + " with " + item.metar
                                                   : "voice service on : " + item.frequency + " with " + item.path;
  // Added and Updated set `stored`; Unchanged and Refused leave it false and fill `error` and
  // `message` with the same text.
  switch (store.UpdateItem(std::move(item), true)) {
    case UpdateResult::Added: outcome.stored = true; outcome.message = "Add new " + what; break;
    case UpdateResult::Updated: outcome.stored = true; outcome.message = "Update " + what; break;
    case UpdateResult::Unchanged:
      outcome.error = outcome.message = "A service of another kind is already on " + checked.frequency;
      break;
    case UpdateResult::Refused: outcome.error = outcome.message = "Service refused"; break;
  }
  return outcome;
}
}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The escape is decoded only when two hexadecimal digits follow the '%'. "%4" or "%zz" are
    // copied as they stand, and "%41" becomes 'A'.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name, std::size_t max) {
  // Scans the '&'-separated pairs from the left and returns the first match, cut to `max`
  // characters. The name must be followed directly by '=', so "modx=1" does not match "mod", and
  // "mod" alone, with no '=', is skipped. In "fq=132.6&mod=A" the name "mod" gives "A".
  for (std::size_t at = 0; at <= query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, end - at);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1, max));
    }
    at = end + 1;
  }
  return {};
}

std::string NormalizeFrequency(std::string_view typed) {
  const std::string text(typed);
  char* end = nullptr;
  // A text that strtod cannot read, or that gives infinity, NaN or 1e6 or more, counts as 0 kHz
  // and so ends up as "118.000".
  const double mhz = std::strtod(text.c_str(), &end);
  const bool number = end != text.c_str() && std::isfinite(mhz) && std::fabs(mhz) < 1e6;
  // The 1e-6 keeps a value such as 132.6 from flooring one kHz low. Subtracting the remainder then
  // rounds down to 25 kHz: "132.6135" gives 132613 kHz, minus 13 is 132600, which prints as
  // "132.600".
  long khz = number ? static_cast<long>(std::floor(mhz * 1000 + 1e-6)) : 0;
  khz -= khz % 25;
  if (khz < 2000 || khz > 399975) return "118.000";
  if (khz == 100000) return text;
  const std::string value = Fixed("%3.3f", static_cast<double>(khz) / 1000.0);
  // Pads to three digits before the point: 5000 kHz prints as "5.000" and becomes "005.000", and
  // 50000 kHz becomes "050.000".
  return khz > 100000 ? value : khz < 10000 ? "00" + value : "0" + value;
}

const Airfield* FindAirfield(const std::vector<Airfield>& airfields, std::string_view code) {
  for (const Airfield& a : airfields) {
    if (a.code == code) return &a;
  }
  return nullptr;
}

AddOutcome AddFromQuery(ServiceStore& store, const std::vector<Airfield>& airfields, std::string_view query) {
  // Each value is cut to its maximum while still encoded and only then decoded. The URL keeps '+'
  // as it is, while every other field reads '+' as a blank.
  const auto value = [&](std::string_view name, std::size_t max, bool plus_is_space = true) {
    return PercentDecode(QueryValue(query, name, max), plus_is_space);
  };
  const std::string url = value("url", kMaxPath, false);
  const std::string file = value("file", kMaxPath);
  const std::string time = value("time", 7);
  const std::string mod = value("mod", 3);
  const std::string airport = value("airport", 8);
  // Returns with nothing stored and an empty error; only the message says why.
  if (url.empty() && file.empty()) return {false, {}, "No file and no URL: nothing to add"};

  ServiceItem item;
  item.frequency = NormalizeFrequency(value("fq", 8));
  // An empty modulation means AM, and any text longer than one character turns into '?' so that
  // validation can refuse it.
  item.modulation = mod.empty() ? 'A' : mod[0];
  if (mod.size() > 1) item.modulation = '?';
  // Only an exact "hh:mm" makes the service timed. Up to seven encoded characters are read, so
  // "14%3A30" decodes to "14:30" and qualifies, while "9:30" does not.
  const bool timed = time.size() == 5 && std::isdigit(static_cast<unsigned char>(time[0])) &&
                     std::isdigit(static_cast<unsigned char>(time[1])) && time[2] == ':' &&
                     std::isdigit(static_cast<unsigned char>(time[3])) && std::isdigit(static_cast<unsigned char>(time[4]));
  // When both a URL and a file are given, the URL is used and the file is ignored.
  if (!url.empty()) {
    if (!IsSafeUrl(url)) return {false, "\"" + url + "\" is not an http or https URL", "Service refused"};
    item.kind = timed ? Kind::TimedUrl : Kind::Url;
    item.path = url;
  } else {
    if (!IsSafeVoiceName(file)) {
      return {false, "\"" + file + "\" is not a file name inside the Voices folder", "Service refused"};
    }
    item.kind = timed ? Kind::TimedFile : Kind::File;
    item.path = file;
  }
  if (timed) item.time = time;
  // "LatLong", an empty choice and an unknown code all fall back to the typed lat, long and alt
  // texts. A known airfield's coordinates are written with six decimals, so 42.2401 becomes
  // "42.240100".
  const Airfield* field = airport == kLatLong ? nullptr : FindAirfield(airfields, airport);
  if (field) {
    item.lat = Fixed("%.6f", field->lat);
    item.lon = Fixed("%.6f", field->lon);
    item.alt = std::to_string(field->alt_ft);
  } else {
    item.lat = value("lat", 31);
    item.lon = value("long", 31);
    item.alt = value("alt", 31);
  }
  return Store(store, std::move(item));
}

AddOutcome AddVoiceFromDialog(ServiceStore& store, const DialogFields& fields) {
  ServiceItem item;
  item.frequency = NormalizeFrequency(fields.frequency);
  item.modulation = fields.modulation;
  // Only the "http:" or "https:" prefix is tested here; the rest of the checking is left to Store.
  const bool url = fields.file.starts_with("http:") || fields.file.starts_with("https:");
  item.kind = url ? Kind::Url : Kind::File;
  item.path = fields.file;
  item.lat = fields.lat;
  item.lon = fields.lon;
  item.alt = fields.alt;
  return Store(store, std::move(item));
}

AddOutcome AddAtisFromDialog(ServiceStore& store, const DialogFields& fields) {
  ServiceItem item;
  item.kind = Kind::Atis;
  item.frequency = NormalizeFrequency(fields.frequency);
  item.modulation = fields.modulation;
  item.metar = fields.metar.substr(0, 127);
  // Only the first character of the typed letter is kept, upper-cased, and '-' stands in when
  // nothing was typed.
  item.letter = fields.letter.empty() ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(fields.letter[0])));
  item.metar_version = 2;
  return Store(store, std::move(item));
}

std::string VoiceNameOf(const fs::path& chosen, const fs::path& voices) {
  std::error_code ec;
  // Compares the chosen file's folder with the Voices folder after weakly_canonical, so different
  // spellings of the same path still match.
  const fs::path folder = fs::weakly_canonical(chosen, ec).parent_path();
  const fs::path want = fs::weakly_canonical(voices, ec);
  if (ec || folder != want) return {};
  const std::string name = chosen.filename().string();
  return IsSafeVoiceName(name) ? name : std::string();
}

// Any status not listed here reads "Error".
std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 509: return "Bandwidth Limit Exceeded";
    default: return "Error";
  }
}

// Writes the head out itself rather than through Head, because no AdminContext is at hand. The
// page has no home link.
Page LimitPage(std::string_view version) {
  std::string page = "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>";
  page += kTitle;
  page += " Error 509</title></head>\r\n<body>\r\n<h1 style=\"color:red\">";
  page += kTitle;
  page += "</h1>\r\n<p>Version : " + HtmlEscape(version) + "</p>\r\n<p>Error 509 Bandwidth Limit Exceeded</p>\r\n";
  page += kTail;
  return {509, std::move(page)};
}

Page Answer(const AdminContext& c, std::string_view method, std::string_view target) {
  // A POST answers the home page whatever its target, and any method other than GET or POST
  // answers 404.
  if (method == "POST") return {200, HomeBody(c, {})};
  if (method != "GET") return NotFound(c);
  std::string_view path = target;
  // "?deleteid" must be tested before "?delete", which is its prefix and would otherwise catch it.
  if (const std::size_t at = target.find("?deleteid"); at != std::string_view::npos) {
    std::string_view digits = target.substr(at + 9);
    if (digits.starts_with('=')) digits.remove_prefix(1);
    // Reads at most nine characters after an optional '=' with atoi, so "=007" gives 7. Zero or a
    // non-number deletes nothing.
    const int id = std::atoi(std::string(digits.substr(0, 9)).c_str());
    if (id > 0 && c.store.DeleteById(id)) c.log.Writef(2, kSource, "Service #%d deleted", id);
    path = target.substr(0, at);
    // After a deleteid, an /ATIS/ path shows that frequency's page again, and every other path
    // falls back to the home page.
    if (path.starts_with("/ATIS/")) return FrequencyPage(c, path.substr(6));
    return {200, HomeBody(c, {})};
  }
  if (const std::size_t at = target.find("?delete"); at != std::string_view::npos) {
    path = target.substr(0, at);
    if (path.starts_with("/ATIS/") && IsFrequencyText(path.substr(6))) {
      // An ATIS delete removes the one item FindItem returns, whereas a VOICE delete removes every
      // item on that frequency.
      if (const std::optional<ServiceItem> item = c.store.FindItem(path.substr(6))) c.store.DeleteById(item->id);
    } else if (path.starts_with("/VOICE/") && IsFrequencyText(path.substr(7))) {
      c.store.DeleteByFrequency(path.substr(7));
    } else {
      return NotFound(c);
    }
    // Back home by the relative address: nothing of the request's Host goes into the page.
    return {200, HomeBody(c, "<meta http-equiv=\"refresh\" content=\"0; url=/\">")};
  }
  // Here `path` is still the whole target, query included, so "/?x" does not equal "/" and falls
  // through to 404.
  if (path == "/") return {200, HomeBody(c, {})};
  if (path.starts_with("/ATIS/")) return FrequencyPage(c, path.substr(6));
  if (path.starts_with("/VOICE/")) return FrequencyPage(c, path.substr(7));
  if (path == "/AddService") return {200, AddServiceBody(c)};
  // "/AddingService?" is fifteen characters, so the query starts right after them.
  if (path.starts_with("/AddingService?")) {
    const AddOutcome added = AddFromQuery(c.store, c.airfields, path.substr(15));
    if (!added.error.empty()) {
      c.log.Writef(1, kSource, "! %s", added.error.c_str());
      // A refused service is logged and answered with a 400 page that states the reason.
      return ErrorPage(c, 400, added.error);
    }
    c.log.Write(kSource, added.message, 2);
    return {200, HomeBody(c, {})};
  }
  return NotFound(c);
}

}  // namespace cv::voiced
