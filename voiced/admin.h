// cvvoiced's administration: the HTML pages, their routes, the add-service
// form's query and the window's "Add Service" dialog, all over the store.
// Pure: the store, the airfields and the texts come in as arguments; no
// sockets here (admin_server.h carries the pages over HTTP).
//
// Every text put into a page is HTML-escaped; a refused service answers an
// error page saying why and changes nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "voiced/store.h"

namespace cv::voiced {

// One airfield of the airport lists: its code (at most 7 characters) and
// where it is. The lists begin with the pseudo-airport "LatLong" (use the
// typed coordinates).
struct Airfield {
  std::string code;
  double lat = 0, lon = 0;
  int alt_ft = 0;
};
inline constexpr std::string_view kLatLong = "LatLong";

// The text with & < > " ' written as character references.
std::string HtmlEscape(std::string_view text);
// Each "%" and two hexadecimal digits become that byte; with `plus_is_space`
// each "+" becomes a blank (as forms send them).
std::string PercentDecode(std::string_view text, bool plus_is_space = false);
// The value of `name` in a query ("name=" up to the next "&" or the end, at
// most `max` characters), still encoded; empty when it is not there.
std::string QueryValue(std::string_view query, std::string_view name, std::size_t max);

// A typed frequency in the "DDD.DDD" form: MHz rounded down to 25 kHz;
// outside 2.000..399.975 MHz it becomes "118.000"; exactly 100 MHz keeps the
// text as typed.
std::string NormalizeFrequency(std::string_view typed);

// What adding a service from the form or the dialog did. `error`: why
// nothing was stored (empty when the service was stored or there was
// nothing to store); `message`: one line for the operator either way.
struct AddOutcome {
  bool stored = false;
  std::string error;
  std::string message;
};

// The add-service form's query ("fq=...&mod=...&file=...&url=...&time=...
// &airport=...&lat=...&long=...&alt=..."): a URL service when `url` is set
// (http or https only), else a voice file when `file` is set (a plain name
// in the Voices folder); a time "hh:mm" makes it a timed one; an airport
// other than "LatLong" gives its location. Saves the store when stored.
AddOutcome AddFromQuery(ServiceStore& store, const std::vector<Airfield>& airfields, std::string_view query);

// The fields of the window's "Add Service" dialog, as typed.
struct DialogFields {
  std::string frequency = "134.600";
  std::string metar = "UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013";
  std::string letter;
  char modulation = 'A';
  std::string file;  // a name in the Voices folder, or an http/https URL
  std::string lat = "42.2401", lon = "42.0521", alt = "150";
};
// "Add voice": a URL service when the file text is an http or https URL,
// else a file service; saves the store when stored.
AddOutcome AddVoiceFromDialog(ServiceStore& store, const DialogFields& fields);
// "Add ATIS": the METAR (at most 127 characters) with the typed letter, as
// a version 2 ATIS; an unknown airfield is refused with the store's words.
AddOutcome AddAtisFromDialog(ServiceStore& store, const DialogFields& fields);
// The name a chosen file has inside the Voices folder; empty when it lies
// elsewhere (the store keeps names inside that folder only).
std::string VoiceNameOf(const std::filesystem::path& chosen, const std::filesystem::path& voices);
// The airfield named `code`, or nullptr.
const Airfield* FindAirfield(const std::vector<Airfield>& airfields, std::string_view code);

// An answer of the administration: its status and its HTML body.
struct Page {
  int status = 200;
  std::string body;
};

// What the pages read and change.
struct AdminContext {
  ServiceStore& store;
  const std::vector<Airfield>& airfields;
  CLog& log;
  std::string version;
};

// The answer to one request: `method` and `target` (the path and query as
// sent, still encoded) of the request line.
Page Answer(const AdminContext& context, std::string_view method, std::string_view target);
// The answer to a request beyond the limit of requests in progress (509).
Page LimitPage(std::string_view version);
// The reason phrase of the statuses the pages use.
std::string_view StatusText(int status);

}  // namespace cv::voiced
