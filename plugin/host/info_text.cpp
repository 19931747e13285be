/*
 * Builds the BB-code text of the client information panel from a station record and the caller's
 * flags. RoleOf gives the opening line and RadioLine one line per radio. FormatInfoString joins
 * them with a team tag and the own-client extras, and gives "..." instead when the result passes
 * 126 characters.
 */
#include "plugin/host/info_text.h"

#include <cstdio>

namespace cv::host {
namespace {

using station::Radio;
using station::RadioStatus;

// Ground and JTAC stations show Instructor while instruction mode is on, otherwise JTAC, with
// LockedLoc added while the 3D fix holds.
std::string RoleOf(const station::CVDATA& r, const InfoContext& c) {
  switch (r.alt_type) {
    case station::kAltTypeJtac:
    case station::kAltTypeGround:
      if (c.instruction_mode) return "\nInstructor";
      return c.fix_3d ? "\nJTAC/LockedLoc" : "\nJTAC";
    case station::kAltTypeEjected: return "\nEjected pilot";
    case station::kAltTypeAwacs: return "\nAWACS";
    case station::kAltTypeAtc: return "\nATC";
    default: break;
  }
  // A pilot's transponder text starting with '-' shows as dashes. Otherwise characters 1-2 go in
  // brackets and 3-6 follow, so "X12ABCD" gives "\nPilot (12)ABCD"; a text too short for a part
  // leaves that part empty.
  std::string_view t = r.transponder.View();
  if (!t.empty() && t[0] == '-') return "\nPilot ----";
  std::string code = "\nPilot (";
  code += t.size() >= 3 ? t.substr(1, 2) : std::string_view{};
  code += ")";
  code += t.size() >= 7 ? t.substr(3, 4) : std::string_view{};
  return code;
}

std::string RadioLine(const Radio& radio) {
  std::string_view f = radio.freq.View();
  // Intercom is matched on the exact text and conference on anything above 925.975 MHz; neither
  // gets the " <" ready marker below.
  const bool intercom = f == "925.000";
  const bool conference = radio.freq.Mhz() > 925.975;
  std::string line;
  if (intercom) {
    line = "Intercom";
  } else if (conference) {
    line = "Conference";
  } else if (f == "625.000") {
    line = "Short wave";
  } else if (f == "121.500") {
    line = "VHF Guard";
  } else if (f == "243.000") {
    line = "UHF Guard";
  } else if (radio.modulation == 'D') {
    char text[32];
    std::snprintf(text, sizeof text, f.size() > 4 && f[4] == '1' ? "CH%c%c%c VOCA" : "CH%c%c%c VOCB",
                  f[0], f[1], f[2]);
    line = text;
  } else {
    // An analogue radio shows the frequency, a space, the modulation letter and "M", for example
    // "251.000 AM".
    line = std::string(f) + " " + radio.modulation + "M";
  }
  if (radio.encrypted && radio.modulation != 'D') line += "S";
  if ((radio.ready || radio.transmitting) && !intercom && !conference) line += " <";
  if (radio.transmitting) line = "[B]" + line + "[/B]";
  return line + "\n";
}

}  // namespace

std::string FormatInfoString(const station::CVDATA& r, const InfoContext& c) {
  if (!c.plugin_enabled) {
    return "Cirrovox is disabled.\n\nChange status from TS menu/Plugins/Cirrovox/Enable plugin "
           "(ON/OFF)";
  }
  std::string text = RoleOf(r, c);
  // A record whose latitude text is exactly this value is reported as having no incoming data.
  if (r.lat_text == "089.0000") {
    text += "[COLOR=#FF0000]No incoming data[/COLOR]\n";
  } else {
    std::string tag = "[COLOR=#0000FF]waiting...[/COLOR]";
    // A nonzero DCS id equal to the local one marks the same unit; an id of 0 keeps "waiting...".
    if (r.dcs_id != 0 && r.dcs_id == c.local_dcs_id) {
      tag = r.alt_type == station::kAltTypeAtc     ? "[COLOR=#009900]My team ATC[/COLOR]"
            : r.alt_type == station::kAltTypeAwacs ? "[COLOR=#009900]My team AWACS[/COLOR]"
                                                   : "[COLOR=#009900]My crew[/COLOR]";
    } else if (r.dcs_id != 0) {
      tag = "[COLOR=#0000FF]Other[/COLOR]";
    }
    text += tag + "\n";
  }

  const bool ground_desk = r.alt_type == station::kAltTypeAwacs || r.alt_type == station::kAltTypeAtc;
  // For the own record, or while logging is active, there is one line per switched-on radio that
  // receives or transmits, skipping receive-only radios tuned off. ATC and AWACS desks get no
  // radio lines here.
  if ((c.own || c.logging_active) && !ground_desk) {
    for (const Radio& radio : r.radios) {
      const bool listens = radio.status == RadioStatus::RC || radio.status == RadioStatus::TR;
      if (!radio.on || !listens) continue;
      if (radio.status == RadioStatus::RC && radio.freq.IsOff()) continue;
      text += RadioLine(radio);
    }
  } else if (!c.own && !c.logging_active) {
    // Other viewers see only radio numbers, in bold while transmitting; desks show a fixed pair.
    if (ground_desk) {
      text += "[B]RADIO #1[/B]\nRADIO #2\n";
    } else {
      for (int i = 0; i < station::kRadioCount; ++i) {
        const Radio& radio = r.radios[i];
        if (radio.status != RadioStatus::RC && radio.status != RadioStatus::TR) continue;
        char line[32];
        std::snprintf(line, sizeof line, radio.transmitting ? "[B]RADIO #%d[/B]\n" : "RADIO #%d\n", i + 1);
        text += line;
      }
    }
  }

  if (c.own) {
    if (c.position_received) text += std::string(r.transponder.View()) + "\n";
    if (c.exclusive) text += ":Exclusive";
  }
  // Past the 126-character budget the whole text is replaced, not cut.
  if (text.size() > 126) return "...";
  return text;
}

}  // namespace cv::host
