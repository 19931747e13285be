// "Save and apply": the channel plan of the presets file pushed into the
// simulator, as a kneeboard picture of the channel table and as the preset
// channels of four modules' radio files (forced, or back to the simulator's
// own behaviour).
#pragma once

#include <QImage>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "control/settings.h"
#include "control/simsetup.h"

namespace cv::ini {
class IniFile;
}

namespace cv::control {

inline constexpr int kKneeboardWidth = 600;
inline constexpr int kKneeboardHeight = 800;
inline constexpr const char* kKneeboardFile = "CirrovoxTableOfFrequencies.jpg";
inline constexpr const char* kProductVersion = "Cirrovox 0.2.1.3";

// A channel of the presets file ([RADIOn] "CHANNELcc"): its text cut to 8
// characters, or `def` when missing.
std::string ChannelText(const ini::IniFile& presets, int radio, int channel, const std::string& def);

// The kneeboard's text lines, top to bottom (the last one the small product line).
std::vector<std::string> KneeboardLines(const ini::IniFile& presets);
// The kneeboard's y of each line of KneeboardLines.
int KneeboardLineY(std::size_t index);
// The channel table painted (needs a QGuiApplication for the fonts).
QImage RenderKneeboard(const ini::IniFile& presets);
// JPEG through Qt's image writer, under a temporary name renamed into place.
bool SaveJpeg(const QImage& image, const std::filesystem::path& path, std::string& error);

// A folder per entry of the install folder's mods/aircraft in the variant's KNEEBOARD folder.
void CreateKneeboardFolders(const SimVariant& v, CLog& log);
// The picture in every subfolder of the variant's KNEEBOARD folder; the
// number of pictures written.
int WriteKneeboards(const SimVariant& v, const QImage& image, CLog& log);

// ---- module radio files ----------------------------------------------------------

enum class RadioFile { AV8BNA_UVHF, AV8BNA_UHF, M2000C_VHF, M2000C_UHF, SA342_FM, FA18C_COM1, FA18C_COM2 };
// The writer's log name ("CAV8BNA::ModifyAV8BNA_UVHF") and the file below the install folder.
const char* WriterName(RadioFile f);
std::filesystem::path RadioFilePath(RadioFile f);
// The whole text of a module's radio file, forced to the presets or not.
std::string RadioFileText(RadioFile f, bool forced, const ini::IniFile& presets);

// Rewrites one module file of one variant. A message box comes back only
// when the variant's install folder is unknown and it is the selected one.
std::optional<Correction> WriteRadioFile(RadioFile f, bool forced, const ini::IniFile& presets, Variant v,
                                         const SimVariant& sim, std::optional<Variant> selected, CLog& log);

// The dialog's choices and what "Save and apply" works on.
struct ApplyChoices {
  bool kneeboards = false;
  bool m2000c = false, av8bna = false, sa342 = false, fa18c = false;
};
// The [CONTROL] switches of the four modules ("1" forced).
ApplyChoices LoadModuleSwitches(const std::filesystem::path& ini);

// "Save and apply" in its order: kneeboard folders, pictures, then each
// module's switch stored and its files written for both variants. Returns
// the message boxes to show.
std::vector<Correction> SaveAndApply(const ApplyChoices& c, const std::filesystem::path& ini,
                                     const std::filesystem::path& presets_file, const SimVariant& release,
                                     const SimVariant& openbeta, std::optional<Variant> selected, CLog& log);

}  // namespace cv::control
