/*
 * Renders a snapshot of the local station, its remote users and its settings as one HTML page,
 * built in order into a single string. Free texts such as names, coordinates and the version go
 * through HtmlEscape, which is reached via Esc when a pointer is needed inside an Append call. The
 * map link's coordinates are percent-encoded first, and the modulation letter is filtered by
 * PrintableLetter. Numbers go straight into the printf-style formats of Append, whose fixed format
 * strings carry the markup.
 */
#include "plugin/config/status_page.h"

#include <cstdarg>
#include <cstdio>

namespace cv::config {
namespace {

constexpr const char* kGreyOn = "<FONT COLOR=grey><I>";
constexpr const char* kGreyOff = "</I></FONT>";

// A first vsnprintf on a null buffer measures the output, and a second one formats into the grown
// string. The va_list is copied beforehand because the first call consumes args. The extra byte
// takes vsnprintf's terminating NUL and is trimmed by the last resize. A result of zero or an
// error (n <= 0) leaves out unchanged.
__attribute__((format(printf, 2, 3))) void Append(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + old, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(old + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// Writes a hexadecimal numeric character reference: U+00E9 becomes "&#xE9;".
void AppendReference(std::string& out, std::uint32_t code_point) {
  Append(out, "&#x%X;", static_cast<unsigned>(code_point));
}

// For a query value: everything but the unreserved characters is %-encoded,
// so the result holds no markup character either.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // Each reserved byte becomes three characters, including each byte of a multibyte UTF-8
      // character: a space gives %20 and '&' gives %26.
      Append(out, "%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

// The modulation letter goes into the page as a bare character.
char PrintableLetter(char c) {
  // Only ASCII letters pass; a digit, blank, NUL or any non-ASCII byte shows as '?'.
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ? c : '?';
}

// The returned pointer points into holder and stays valid only until holder is assigned again.
// That is why a line with three texts uses e1, e2 and e3.
const char* Esc(std::string& holder, std::string_view text) {
  holder = HtmlEscape(text);
  return holder.c_str();
}

}  // namespace

// Escapes the five markup characters and replaces control characters other than tab, newline and
// carriage return (and DEL) with U+FFFD. Each valid non-ASCII character is written as a numeric
// reference, so the output is plain ASCII.
std::string HtmlEscape(std::string_view text) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            AppendReference(out, kReplacement);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then continuation
    // bytes; overlong forms, surrogates and values beyond U+10FFFF are refused.
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    // Lead bytes 0x80..0xC1 and 0xF5..0xFF leave length at 0 and are replaced; 0xC0 and 0xC1 could
    // only begin overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1Fu;
      minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0Fu;
      minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07u;
      minimum = 0x10000;
    }
    // A sequence cut short by the end of text fails here, before any continuation byte is read.
    bool ok = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        ok = false;
      } else {
        code = (code << 6) | (next & 0x3Fu);
      }
    }
    // minimum refuses overlong forms. For example, E0 80 80 decodes to 0, which is below 0x800; it
    // yields three U+FFFD, because each stray 0x80 after it is refused in turn.
    ok = ok && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (ok) {
      AppendReference(out, code);
      i += length;
    } else {
      AppendReference(out, kReplacement);
      ++i;  // resynchronise on the next byte
    }
  }
  return out;
}

std::string BuildStatusPage(const StatusSnapshot& s) {
  const station::CVDATA& r = s.local;
  std::string page;
  page.reserve(6138 + 512 * s.remotes.size());
  std::string e1, e2, e3;  // escaped texts, held while a line is formatted

  // 1. Title.
  page += "<!DOCTYPE html><HTML><HEAD><TITLE>Cirrovox local user status</TITLE></HEAD><BODY>"
          "<H1>Cirrovox local user status</H1>";

  // 2. Identity, position and a link to the position on a map.
  Append(page,
         "<H2>Identidy</H2>Nickname: %s<BR>CV ID: %08X<br>TS ID: %06d<BR>Transmitter type: %03d"
         "<H2>Coordinates</H2>Latitude: %s\260 Longitude: %s\260 Altitude: %s ft&nbsp;&nbsp;",
         Esc(e1, r.name.View()), static_cast<unsigned>(r.dcs_id), static_cast<int>(r.client_id),
         r.alt_type, Esc(e2, r.lat_text.View()), Esc(e3, r.lon_text.View()),
         HtmlEscape(r.alt_text.View()).c_str());
  {
    // The coordinates are percent-encoded for the query. The finished URL is HTML-escaped once
    // more because it sits inside a quoted attribute.
    std::string url;
    Append(url, kMapLinkFormat, PercentEncode(r.lat_text.View()).c_str(),
           PercentEncode(r.lon_text.View()).c_str());
    Append(page, "<A HREF=\"%s\" TARGET=\"_blank\">Show on map</A>", Esc(e1, url));
  }

  // 3. Authentication and couplers.
  const station::Coupler& c1 = r.couplers[0];
  const station::Coupler& c2 = r.couplers[1];
  Append(page,
         "<H2>Authentification</H2>Transponder: %s<BR>Coalition: %s<H2>Couplers</H2>"
         "Coupler#1: %d (%s<>%s)<BR>Coupler#2: %d (%s<>%s)",
         Esc(e1, r.transponder.View()), Esc(e2, s.coalition), c1.enabled, c1.a.CStr(), c1.b.CStr(),
         c2.enabled, c2.a.CStr(), c2.b.CStr());

  // 4. Peer-to-peer line.
  page += kGreyOn;
  Append(page,
         "<H2>Peer To Peer</H2>Current link : Local ID# %d (%d 1_Busy) Remote ID# %d<BR>"
         "Can talk via Peer to peer ? : %d (1= yes)<BR>",
         r.p2p_local_line, r.p2p_busy, r.p2p_remote_line, r.p2p_can_talk);
  page += kGreyOff;

  // 5. Radios, numbered from 1 as everywhere users see them.
  page += "<H2>Radios</H2>";
  page += kGreyOn;
  for (int i = 0; i < station::kRadioCount; ++i) {
    const station::Radio& radio = r.radios[i];
    // %3.3f prints freq_mhz with three decimals, so a frequency of 251 shows as "(251.000MHz)".
    Append(page,
           "Radio ID#%02d:[%d 0_OFF/1_ON] %s~%c (%3.3fMHz) , Status:%d (0_OFF/1_CP/2_RC/3_TR) , "
           "ReadyTT %d (0/1) , Transmitting : %d (0/1) , Encrypted:%d:%d(0/1:code) , "
           "Intercom %d (0/1) , Conference %d (0/1) , Volume:%d%% , Balance:%d (-1, 0,+1)<BR>",
           i + 1, radio.on, radio.freq.CStr(), PrintableLetter(radio.modulation),
           static_cast<double>(radio.freq_mhz), static_cast<int>(radio.status), radio.ready,
           radio.transmitting, radio.encrypted, radio.code, radio.intercom, radio.conference,
           radio.volume, radio.balance);
  }
  page += kGreyOff;

  // 6. The instructor's constraints.
  page += "<H2>Contraint Effects</H2>";
  // Each constraint line is escaped on its own and followed by a line break; an empty list leaves
  // the heading standing alone.
  for (const std::string& line : s.constraint_effects) {
    page += HtmlEscape(line);
    page += "<BR>";
  }

  // 7. Other users.
  page += "<HR><H1>Other users</H1>";
  // The count is cast to int to match %d, since size() returns a size_t.
  Append(page, "Number of remote userss : %d<BR>", static_cast<int>(s.remotes.size()));
  for (const RemoteSummary& remote : s.remotes) {
    // A remote whose latitude text is exactly "089.0000" is listed as having no incoming data, and
    // its coordinates are left out.
    if (remote.lat_text == "089.0000") {
      Append(page, "Nickname: %s , TS ID: %06d {no incoming data}<BR>", Esc(e1, remote.name),
             static_cast<int>(remote.client_id));
    } else {
      Append(page, "Nickname: %s , TS ID: %06d {LatLon:%s/%s}<BR>", Esc(e1, remote.name),
             static_cast<int>(remote.client_id), Esc(e2, remote.lat_text), Esc(e3, remote.lon_text));
    }
  }

  // 8. Settings.
  page += "<HR><H1>Setting</H1>";
  Append(page, "Version : %s", Esc(e1, s.version));
  page += "<BR>Setting files : ";
  page += HtmlEscape(s.settings_file);
  Append(page, "<BR>ATC Radiodesk activated ? %d (1= Yes)", s.atc_desk ? 1 : 0);
  Append(page, "<BR>Force CV preset radio : (%d) (0=No 1=Yes)", s.force_cv_preset ? 1 : 0);
  Append(page, "<BR>Blocking communication : %d (1= activated), %d (1= with alarm sound)",
         s.blocking ? 1 : 0, s.blocking_alarm ? 1 : 0);
  Append(page, "<BR>Instruction mode : %d (1= activated)", s.instruction ? 1 : 0);
  Append(page,
         "<BR>Playback status : %d (0:disabled,1:enabled), latency : %d ms, volume : %d %% "
         "[Video Edition %d (1 =Yes)]",
         s.playback ? 1 : 0, s.playback_latency_ms, s.playback_volume_percent,
         s.video_edition ? 1 : 0);
  Append(page, "<BR>Source of radios setting : %s:<B>%d</B>", Esc(e1, s.peer_address),
         static_cast<int>(s.peer_port));
  page += kGreyOn;
  // An empty server text prints a fixed server name instead of the snapshot's.
  if (s.server.empty()) {
    page += "<BR> Server : TeamSpeak";
  } else {
    Append(page, "<BR>Server : %s", Esc(e1, s.server));
  }
  page += kGreyOff;
  // A negative recording time shows as zero. For 3725 seconds: 3725/3600 = 1, 3725/60 % 60 = 2 and
  // 3725 % 60 = 5, giving 01:02:05.
  int seconds = s.recording_seconds > 0 ? s.recording_seconds : 0;
  Append(page,
         "<BR>Recording capablility: %d (1= activated), Recording ? %d (0= paused, 1= yes), "
         "Time: %02d:%02d:%02d",
         s.recording_capable ? 1 : 0, s.recording ? 1 : 0, seconds / 3600, seconds / 60 % 60,
         seconds % 60);

  // 9. Frame counter and end.
  Append(page, "<BR><BR><I>Number of received frames : %lld</I>",
         static_cast<long long>(s.frames_received));
  page += "</BODY></HTML>";
  return page;
}

}  // namespace cv::config
