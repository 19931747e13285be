/*
 * Turns the presets INI's channel plan into simulator files: a painted channel table saved as a
 * JPEG in each KNEEBOARD subfolder, and whole Lua radio scripts for four aircraft modules. kFiles
 * ties each RadioFile to its log name, its path below the install folder, its INI section and its
 * default channel, and Spec looks entries up by enum value. RadioFileText picks one builder per
 * module. Each builder writes either the forced channels, tagged with kMarker inside a Lua
 * comment, or the module's own preset logic. SaveAndApply drives it all in order: folders,
 * pictures, then for each module its switch is stored and its files are rewritten for both
 * variants.
 */
#include "control/presets.h"

#include <QBuffer>
#include <QFont>
#include <QImageWriter>
#include <QPainter>

#include <cstdio>

#include "common/ini/ini.h"

namespace cv::control {
namespace fs = std::filesystem;

namespace {

// Formats into a 256-byte buffer, so longer output is cut off. `b` is always passed; formats with
// only a %d ignore it, as the FA-18 default table does with "presets[%2d] = ".
std::string Fmt(const char* format, int a, const std::string& b = {}) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b.c_str());
  return text;
}

// "118000" -> "118.000": a point after the third character.
std::string Dotted(std::string s) {
  // A value shorter than three characters comes back unchanged. The default "------" becomes
  // "---.---".
  if (s.size() >= 3) s.insert(3, ".");
  return s;
}

// The path below `root` with each part matched whatever its case; empty when a part is missing.
fs::path Below(const fs::path& root, const fs::path& rel) {
  fs::path p = root;
  // Walks `rel` one part at a time, looking each part up with FindNoCase inside the folder found
  // so far. For example, "mods/aircraft" can match "Mods/aircraft" below the install folder.
  for (const fs::path& part : rel) {
    p = simfinder::FindNoCase(p, part.string());
    if (p.empty()) return {};
  }
  return p;
}

// One module file. `section` is the [RADIOn] its channels come from, `def` is the channel used
// when one is missing or not digits, and `writer` is its log source.
struct FileSpec {
  RadioFile file;
  const char* writer;
  const char* path;
  int section;
  const char* def;
};
// Entries must stay in RadioFile's order, because Spec indexes this array with the enum value.
// Note that the AV-8B radio 1 file reads RADIO2 and radio 2 reads RADIO1.
constexpr FileSpec kFiles[] = {
    {RadioFile::AV8BNA_UVHF, "CAV8BNA::ModifyAV8BNA_UVHF", "Mods/aircraft/AV8BNA/Cockpit/Scripts/Radio/ARC210_Radio1.lua", 2, "118000"},
    {RadioFile::AV8BNA_UHF, "CAV8BNA::ModifyAV8BNA_UHF", "Mods/aircraft/AV8BNA/Cockpit/Scripts/Radio/ARC210_Radio2.lua", 1, "118000"},
    {RadioFile::M2000C_VHF, "CM2000C::ModifyM2000C_VHF", "Mods/aircraft/M-2000C/Cockpit/Scripts/Radio/M2KC_VHF_Radio.lua", 1, "118000"},
    {RadioFile::M2000C_UHF, "CM2000C::ModifyM2000C_UHF", "Mods/aircraft/M-2000C/Cockpit/Scripts/Radio/M2KC_UHF_Radio.lua", 2, "225000"},
    {RadioFile::SA342_FM, "CSA342::ModifySA342_FM", "Mods/aircraft/SA342/Cockpit/Radio/Device/FM_Radio.lua", 7, "030000"},
    {RadioFile::FA18C_COM1, "CFA18C::ModifyCOM1", "Mods/aircraft/FA-18C/Cockpit/Scripts/Radio/ARC_210_UHF1.lua", 1, "118000"},
    {RadioFile::FA18C_COM2, "CFA18C::ModifyCOM2", "Mods/aircraft/FA-18C/Cockpit/Scripts/Radio/ARC_210_UHF2.lua", 1, "118000"},
};
const FileSpec& Spec(RadioFile f) { return kFiles[static_cast<int>(f)]; }

// Written only into forced files, always inside a Lua comment so Lua skips it.
constexpr const char* kMarker = "Cirrovox: preset channels forced by the control panel";

// A channel for a module file: digits only (it becomes a Lua number), else the section's default.
std::string LuaChannel(const ini::IniFile& presets, int section, int channel, const std::string& def) {
  std::string v = ChannelText(presets, section, channel, def);
  // Empty text counts as not digits. "124000" is kept, while "x<y" gives the default "118000".
  const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
  return digits ? v : def;
}

std::string ChannelLines(const ini::IniFile& presets, const FileSpec& s, int count, const char* format) {
  std::string out;
  // Builds channels 1..count. With "\t\tpresets[%d]=%s000\n", channel 1 holding 124000 becomes
  // "presets[1]=124000000": three zeros are appended to the digits.
  for (int i = 1; i <= count; ++i) out += Fmt(format, i, LuaChannel(presets, s.section, i, s.def));
  return out;
}

// Opens the Lua that reads radio `radio` from the mission data, ending inside `if uvhf_radio
// then`. Callers must close the loop, that if and the outer if.
std::string MissionHead(int radio) {
  return "dofile(LockOn_Options.common_script_path..'Radio.lua')\n\nlocal gettext = require(\"i_18n\")\n"
         "_ = gettext.translate\n\npresets = {}\nif get_aircraft_mission_data ~= nil then\n"
         "\tlocal  radio_from_mission = get_aircraft_mission_data(\"Radio\")\n"
         "\tlocal  uvhf_radio = radio_from_mission[" + std::to_string(radio) + "]\n\tif uvhf_radio then\n";
}
std::string MissionFallback(int mhz) {
  return "\t\tpresets[i] = (uvhf_radio.channels[i] or " + std::to_string(mhz) + " ) * 1e6\n";
}
constexpr const char* kMissionTail = "\t\tend\n\tend\nend\n\nneed_to_be_closed = true\n";

std::string Av8b(const FileSpec& s, bool forced, const ini::IniFile& presets) {
  const bool radio1 = s.file == RadioFile::AV8BNA_UVHF;
  std::string t = MissionHead(radio1 ? 1 : 2);
  // Forced: channels 1-20 come from the presets, and only 21-26 still use the mission data.
  // kMissionTail's first end closes this loop.
  if (forced) t += std::string("\t\t-- ") + kMarker + "\n" + ChannelLines(presets, s, 20, "\t\tpresets[%d]=%s000\n") + "\t\tfor i = 21,26 do\n";
  else t += "\t\tfor i = 1,26 do\n";
  // Radio 1 falls back to 225 MHz, radio 2 to 131 MHz.
  return t + MissionFallback(radio1 ? 225 : 131) + kMissionTail;
}

std::string M2000c(const FileSpec& s, bool forced, const ini::IniFile& presets) {
  const bool vhf = s.file == RadioFile::M2000C_VHF;
  std::string t = MissionHead(vhf ? 2 : 1);
  // The loop already closes itself here, so the tail below has one end fewer than kMissionTail.
  const std::string loop = "\t\tfor i = 1,20 do\n" + MissionFallback(vhf ? 131 : 225) + "\t\tend\n";
  // Forced: the mission loop is kept but wrapped in --[[ --]] so Lua skips it, and 20 fixed
  // channels follow it.
  if (forced) t += std::string("\t\t--[[ ") + kMarker + "\n" + loop + "\t\t--]]\n" + ChannelLines(presets, s, 20, "\t\tpresets[%d]=%s000\n");
  else t += loop;
  return t + "\tend\nend\n\nneed_to_be_closed = true\n";
}

std::string Sa342(const FileSpec& s, bool forced, const ini::IniFile& presets) {
  std::string t = "--dofile(LockOn_Options.common_script_path..'Radio.lua')\n\n--local gettext = require(\"i_18n\")\n"
                  "--_ = gettext.translate\n\nsquelch = true\nvolume\t=\t0.5\nchannel = 0\n\npresets = {}\n\n";
  std::string defaults;
  // The SA342's own channels 1-8, in MHz.
  const int mhz[] = {30, 31, 32, 33, 34, 40, 41, 42};
  for (int i = 0; i < 8; ++i) defaults += "presets[" + std::to_string(i + 1) + "]  = " + std::to_string(mhz[i]) + " * 1e6 --MHz\n";
  // Forced: these defaults are commented out, and channels 1-8 come from RADIO7 with default
  // "030000".
  if (forced) t += std::string("--[[ ") + kMarker + "\n" + defaults + "--]]\n" + ChannelLines(presets, s, 8, "presets[%d]=%s000\n");
  else t += defaults;
  return t + "\n--GUI = {\n\t--displayName = _('VHF FM'),\n\t--AM = false,\n\t--FM = true\n--}\n\n--GUI.channels = presets\n\n"
             "channel = 0\n\n--max_search_time = 5.0\n\n--power \t\t\t\t= 15.0\t\t\t--Watts\n\nneed_to_be_closed = true\n";
}

std::string Fa18c(const FileSpec& s, bool forced, const ini::IniFile& presets) {
  std::string t =
      "dofile(LockOn_Options.common_script_path..'Radio.lua')\ndofile(LockOn_Options.common_script_path..\"mission_prepare.lua\")\n\n"
      "local gettext = require(\"i_18n\")\n_ = gettext.translate\n\ndevice_timer_dt = 0.2\n\nmin_search_time = 0.0\n"
      "max_search_time = 0.0\n\n-- Receiver\ninnerNoise\t\t\t= getInnerNoise(2.5E-6, 6)\nfrequency_accuracy \t= 40.0\t\t--Hz\n"
      "band_width\t\t\t= 15000.0\t--Hz \npower\t\t\t\t= 500.0\t\t-- Watt\n\npresets = {}\n";
  if (forced) {
    // Forced lines end in ".0", like the float form of the default table below.
    t += std::string("-- ") + kMarker + "\n" + ChannelLines(presets, s, 20, "presets[%d]=%s000.0\n");
  } else {
    const int mhz[] = {305, 264, 265, 256, 254, 250, 270, 257, 255, 262, 259, 268, 269, 260, 263, 261, 267, 251, 253, 266};
    // %2d pads the index, as in "presets[ 1] = 305000000.0". The spaces around "=" keep these
    // lines out of the tests' count of "]=".
    for (int i = 0; i < 20; ++i) t += Fmt("presets[%2d] = ", i + 1) + std::to_string(mhz[i]) + "000000.0\n";
  }
  const char* name = s.file == RadioFile::FA18C_COM1 ? "COMM1: ARC-210" : "COMM2: ARC-210";
  return t + "\nagr = {\n\tinput_signal_deviation\t\t= 50.0, --Db\n\toutput_signal_deviation\t\t= 5.0,  --Db\n"
             "\tinput_signal_linear_zone \t= 10.0, --Db\n\tregulation_time\t\t\t\t= 0.25, --sec\n}\n\nGUI = {\n"
             "\tdisplayName = _('" + name + "'),\n\tAM = true,\n\tFM = true,\n}\n\n\n"
             "need_to_be_closed = true -- close lua state after initialization\n";
}

// Empty when the variant has no user folder or no KNEEBOARD folder in any letter case. Callers
// treat empty as nothing to do.
fs::path KneeboardDir(const SimVariant& v) {
  if (v.user_dir.empty()) return {};
  return simfinder::FindNoCase(v.user_dir, "KNEEBOARD");
}

}  // namespace

std::string ChannelText(const ini::IniFile& presets, int radio, int channel, const std::string& def) {
  char key[16];
  // Channel 5 gives key CHANNEL05 in [RADIOn]. The value, or `def`, is cut to 8 characters, so
  // 1234567890 becomes 12345678.
  std::snprintf(key, sizeof key, "CHANNEL%02d", channel);
  return presets.GetString("RADIO" + std::to_string(radio), key, def).substr(0, 8);
}

std::vector<std::string> KneeboardLines(const ini::IniFile& presets) {
  const std::string rule = "  +----+---------+---------+";
  // Three header lines, 20 channel rows (RADIO1 as VHF, RADIO2 as UHF), a closing rule and the
  // version give 25 lines, indices 0-24 for KneeboardLineY.
  std::vector<std::string> lines{rule, "  | CH |   VHF   |   UHF   |", rule};
  for (int i = 1; i <= 20; ++i) {
    char text[64];
    // An 8-character channel widens its cell: 12345678 prints as 123.45678.
    std::snprintf(text, sizeof text, "  | %02d | %s | %s |", i, Dotted(ChannelText(presets, 1, i, "------")).c_str(),
                  Dotted(ChannelText(presets, 2, i, "------")).c_str());
    lines.emplace_back(text);
  }
  lines.push_back(rule);
  lines.emplace_back(kProductVersion);
  return lines;
}

int KneeboardLineY(std::size_t index) {
  // Indices 0-22 (header and rows) sit 32 px apart, the last at 704. The closing rule sits at 736
  // and the version line at 778.
  if (index < 23) return 32 * static_cast<int>(index);  // 0, 32, 64, then 96 + 32 × (i - 1)
  if (index == 23) return 736;
  return 736 + 42;
}

QImage RenderKneeboard(const ini::IniFile& presets) {
  QImage image(kKneeboardWidth, kKneeboardHeight, QImage::Format_RGB32);
  image.fill(QColor(255, 250, 250));
  QPainter p(&image);
  p.setPen(Qt::black);
  QFont font("Courier New");
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  const auto lines = KneeboardLines(presets);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the last line, the version, is drawn at 10 px in a 12-px box. The others use 32 px in
    // 36-px boxes that start 5 px from the left edge.
    const bool small = i + 1 == lines.size();
    font.setPixelSize(small ? 10 : 32);
    p.setFont(font);
    p.drawText(QRect(5, KneeboardLineY(i), kKneeboardWidth - 5, small ? 12 : 36), Qt::AlignLeft | Qt::AlignTop,
               QString::fromStdString(lines[i]));
  }
  return image;
}

bool SaveJpeg(const QImage& image, const fs::path& path, std::string& error) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // Encodes into memory first, so an encoding failure never touches the disk.
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  if (!writer.write(image)) {
    error = "cannot encode JPEG: " + writer.errorString().toStdString();
    return false;
  }
  // Writes to path + ".cvtmp", then renames it over the target. On a write, close or rename
  // failure the temporary file is removed and false comes back with `error` set.
  fs::path tmp = path;
  tmp += ".cvtmp";
  {
    std::error_code ec;
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
      error = "cannot write " + tmp.string();
      return false;
    }
    const bool ok = std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), f) == static_cast<std::size_t>(bytes.size());
    if (std::fclose(f) != 0 || !ok) {
      fs::remove(tmp, ec);
      error = "cannot write " + tmp.string();
      return false;
    }
    fs::rename(tmp, path, ec);
    if (ec) {
      fs::remove(tmp, ec);
      error = "cannot replace " + path.string();
      return false;
    }
  }
  return true;
}

void CreateKneeboardFolders(const SimVariant& v, CLog& log) {
  constexpr const char* kSrc = "CKneeboard::CreateDirectories";
  // Without an install folder nothing is created and the user folder's name is logged at level 1.
  // Without a user folder it returns without logging.
  if (v.install_dir.empty()) {
    log.Writef(1, kSrc, "Can not get DCS path from Registry HKCU\\Software\\Eagle Dynamics\\%s [path]",
               v.user_dir.filename().c_str());
    return;
  }
  if (v.user_dir.empty()) return;
  const fs::path aircraft = Below(v.install_dir, "mods/aircraft");
  fs::path board = KneeboardDir(v);
  // If no KNEEBOARD folder exists in any case, user_dir/KNEEBOARD is used, and create_directories
  // below makes it.
  if (board.empty()) board = v.user_dir / "KNEEBOARD";
  std::error_code ec;
  // An empty `aircraft` path or an iteration error ends the loop. Every entry, file or folder,
  // gets a folder of its name, and each one is logged at level 5 with its error, if any.
  for (fs::directory_iterator it(aircraft, ec), end; !aircraft.empty() && !ec && it != end; it.increment(ec)) {
    std::error_code mec;
    fs::create_directories(board / it->path().filename(), mec);
    log.Writef(5, kSrc, "%s%s", (board / it->path().filename()).c_str(), mec ? (": " + mec.message()).c_str() : "");
  }
}

int WriteKneeboards(const SimVariant& v, const QImage& image, CLog& log) {
  const fs::path board = KneeboardDir(v);
  int written = 0;
  std::error_code ec;
  // Writes only into existing subfolders. A failed save is logged and the other folders are still
  // tried.
  for (fs::directory_iterator it(board, ec), end; !board.empty() && !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    std::string error;
    const fs::path file = it->path() / kKneeboardFile;
    if (SaveJpeg(image, file, error)) ++written;
    else log.Writef(0, "CKneeboard::Save", "! %s", error.c_str());
  }
  return written;
}

const char* WriterName(RadioFile f) { return Spec(f).writer; }
fs::path RadioFilePath(RadioFile f) { return Spec(f).path; }

std::string RadioFileText(RadioFile f, bool forced, const ini::IniFile& presets) {
  const FileSpec& s = Spec(f);
  // The FA-18C cases leave the switch and reach the Fa18c builder after it.
  switch (f) {
    case RadioFile::AV8BNA_UVHF:
    case RadioFile::AV8BNA_UHF: return Av8b(s, forced, presets);
    case RadioFile::M2000C_VHF:
    case RadioFile::M2000C_UHF: return M2000c(s, forced, presets);
    case RadioFile::SA342_FM: return Sa342(s, forced, presets);
    case RadioFile::FA18C_COM1:
    case RadioFile::FA18C_COM2: break;
  }
  return Fa18c(s, forced, presets);
}

std::optional<Correction> WriteRadioFile(RadioFile f, bool forced, const ini::IniFile& presets, Variant v,
                                         const SimVariant& sim, std::optional<Variant> selected, CLog& log) {
  const FileSpec& s = Spec(f);
  // The only path that returns a message box, and only when this variant is the selected one.
  // Every other outcome is only logged.
  if (sim.install_dir.empty()) {
    log.Write(s.writer, "Path of presets radio doesn't be found. Presets radio can not be modified", 1);
    if (selected == v)
      return Correction{"CV Control Panel Error",
                        "Fatal Error !\nCan not get DCS path !\nCheck your DCS installation and Registry "
                        "HKCU\\Software\\Eagle Dynamics\\DCS World xxx [path]"};
    return std::nullopt;
  }
  const fs::path file = Below(sim.install_dir, s.path);
  std::error_code ec;
  // A missing module file is logged at level 1 and never created.
  if (file.empty() || !fs::is_regular_file(file, ec)) {
    log.Writef(1, s.writer, "! Can not open file : %s", (sim.install_dir / s.path).c_str());
    return std::nullopt;
  }
  std::string error;
  // The whole file is replaced by the builder's text, forced or not.
  if (!RewriteSimFile(file, RadioFileText(f, forced, presets), true, error)) {
    log.Writef(0, s.writer, "! %s", error.c_str());
    return std::nullopt;
  }
  log.Writef(1, s.writer,
             forced ? "Preset radio has been modified : %s"
                    : "Preset radio has been set with default value, DCS Mission Editor presets : %s",
             file.c_str());
  return std::nullopt;
}

ApplyChoices LoadModuleSwitches(const fs::path& ini_path) {
  const auto f = ini::IniFile::Load(ini_path);
  ApplyChoices c;
  // Only the exact text "1" turns a module on. A missing key or file reads as off, and
  // `kneeboards` stays false.
  c.m2000c = f.GetString("CONTROL", "M2000C", "0") == "1";
  c.av8bna = f.GetString("CONTROL", "AV8BNA", "0") == "1";
  c.sa342 = f.GetString("CONTROL", "SA342", "0") == "1";
  c.fa18c = f.GetString("CONTROL", "FA18C", "0") == "1";
  return c;
}

std::vector<Correction> SaveAndApply(const ApplyChoices& c, const fs::path& ini_path, const fs::path& presets_file,
                                     const SimVariant& release, const SimVariant& openbeta, std::optional<Variant> selected,
                                     CLog& log) {
  std::vector<Correction> boxes;
  const std::pair<Variant, const SimVariant*> variants[] = {{Variant::Release, &release}, {Variant::OpenBeta, &openbeta}};
  // Folders are made only when kneeboards is ticked. Pictures are written for both variants every
  // time, into whatever subfolders already exist.
  if (c.kneeboards)
    for (const auto& [v, sim] : variants) CreateKneeboardFolders(*sim, log);
  // Loaded once and shared by the picture and every module file.
  const auto presets = ini::IniFile::Load(presets_file);
  const QImage image = RenderKneeboard(presets);
  for (const auto& [v, sim] : variants) WriteKneeboards(*sim, image, log);

  const struct {
    const char* key;
    bool on;
    std::vector<RadioFile> files;
  } modules[] = {{"M2000C", c.m2000c, {RadioFile::M2000C_VHF, RadioFile::M2000C_UHF}},
                 {"SA342", c.sa342, {RadioFile::SA342_FM}},
                 {"AV8BNA", c.av8bna, {RadioFile::AV8BNA_UVHF, RadioFile::AV8BNA_UHF}},
                 {"FA18C", c.fa18c, {RadioFile::FA18C_COM1, RadioFile::FA18C_COM2}}};
  // Each module's switch is stored before its files are written. A failed store is logged and the
  // files are still written; unticked modules get their non-forced text.
  for (const auto& m : modules) {
    std::string error;
    if (!ini::WriteString(ini_path, "CONTROL", m.key, m.on ? "1" : "0", &error)) log.Writef(0, "SaveAndApply", "! %s", error.c_str());
    for (const auto& [v, sim] : variants)
      for (RadioFile f : m.files)
        if (auto box = WriteRadioFile(f, m.on, presets, v, *sim, selected, log)) {
          // One box per variant is enough for the user.
          bool shown = false;
          // Every box carries the same text, so at most one is returned, however many files and
          // variants lack an install folder.
          for (const auto& b : boxes) shown = shown || b.text == box->text;
          if (!shown) boxes.push_back(*box);
        }
  }
  return boxes;
}

}  // namespace cv::control
