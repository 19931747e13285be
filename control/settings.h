// The control panel's settings: the module list of "DCS Modules.dat", the
// profiles (one ini section per module), the bindings as input strings, and
// every value of the dialog with its checks, defaults and ini keys. No UI:
// the dialog shows a Settings and hands one back to SaveSettings.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/input/input.h"
#include "common/log/log.h"

namespace cv::control {

inline constexpr const char* kDefaultProfile = "! Default !";
inline constexpr int kMaxRadios = 4;

// ---- modules --------------------------------------------------------------------

struct Module {
  std::string name;    // the ini section, the simulator's module name
  std::string check;   // folder under mods/aircraft, or "NONE"
  bool force_preset = false;
  int radios = 0;      // N, 0..4
  bool selector = true;
  bool multicrew = false;
  bool query = true;
  std::array<std::string, kMaxRadios> labels;  // "Radio 1 :".."Radio 4 :"
};

// The modules "DCS Modules.dat" lists, in its order. A name longer than 31
// characters, one not followed by a comma, or listed twice is left out
// (logged); values out of range take their default. A missing file gives none.
std::vector<Module> ReadModules(const std::filesystem::path& dat, CLog& log);

// Whether a module is offered: CHECK "NONE", or entry.lua in its folder under
// mods/aircraft of the release's install folder, else of OpenBeta's (either
// may be empty). Logged as the dialog's detection logs it.
bool IsOffered(const Module& m, const std::filesystem::path& release_dir, const std::filesystem::path& openbeta_dir,
               CLog& log);

// The presets list text: "name, " for each module with FORCEPRESET, a line
// break once the text grows past 65, then 130, 260, ... characters.
std::string PresetsListText(const std::vector<Module>& offered, CLog& log);

// ---- bindings ------------------------------------------------------------------

// Display names of key codes: section [KEY] of keyname.dat, code = name.
class KeyNames {
 public:
  static KeyNames Load(const std::filesystem::path& keyname_dat);
  // "Left Shift + T", "key 84", "ext 160 + T", "5 (Saitek X52)", "none".
  std::string Describe(std::string_view input_string) const;

 private:
  std::vector<std::pair<int, std::string>> names_;
  const std::string* Find(int code) const;
};

// ---- settings ------------------------------------------------------------------

struct Settings {
  // Per profile.
  std::array<int, kMaxRadios> listening{2, 0, 0, 0};  // -1 L, 0 C, 1 R (2: none chosen)
  std::array<std::string, kMaxRadios> input_radio{input::kNoInput, input::kNoInput, input::kNoInput, input::kNoInput};
  std::array<std::string, kMaxRadios> input_ptt{input::kNoInput, input::kNoInput, input::kNoInput, input::kNoInput};
  std::string input_top_hide = input::kNoInput, input_lock_location = input::kNoInput,
              input_channel_up = input::kNoInput, input_channel_down = input::kNoInput,
              input_query = input::kNoInput, input_ident = input::kNoInput;
  // System-wide.
  bool exclusive = false;
  std::string voice_code = "10";  // as typed: 0..50
  std::string iff_key = "000";    // 3 characters 0-9 A-Z a-z
  bool internet = true;
  std::string output_device = "00:Default";  // "NN:name" or kDefaultDevice
  bool force_cv_preset = true;
  bool sound_effect = true;
  int level_position = 6;  // 0..8, × 0.5
  int default_volume = 75;
  bool playback = true;
  int latency_position = 1;  // 0..10, 20 + 6 × position ms
  int volume_position = 3;   // 0..5
  bool relief_cut = true;
  bool blocked_alarm = true;
  bool transponder_enlarged = false;
  int zoom_position = 2;  // 0..6, 0.5 + 0.25 × position
  std::string radios_file = "DefaultRadios";  // without ".ini"
};

inline constexpr const char* kDefaultDevice = "00:DefaultSoundDevice";

// Reads `profile`'s section and the system values, each with its default;
// a value out of its range or of no sense takes its default. `devices` is
// the sound output list ("%02d:%s"): its first entry is the device's default.
Settings LoadSettings(const std::filesystem::path& ini, std::string_view profile, const std::vector<std::string>& devices);

// What the dialog shows that follows from the values.
int LatencyMs(int position);                // 20 + 6 × position
enum class Tone { Normal, Orange, Red, Magenta, Green };
Tone LatencyTone(int position);            // red below 30 ms, orange below 50
std::string ZoomText(int position);         // "x1.00 "
bool VideoEditingMode(int position);        // the volume slider at its top
// "Relief cut" and the alarm go off with the voice effect.
void FollowVoiceEffect(Settings& s);

struct Correction {
  std::string caption;
  std::string text;
};

// The two code checks of "Save and Apply": a voice code above 50 (or no
// whole number from 0) becomes 10, an IFF key that is not 3 characters of
// 0-9 A-Z a-z becomes "000". Returns the error boxes to show, in order.
std::vector<Correction> CorrectCodes(Settings& s);

// Writes every key of the dialog, to `profile`'s section and the system
// sections, in one step (CorrectCodes first). False with `error` set when the
// file cannot be written; it is then unchanged.
bool SaveSettings(const std::filesystem::path& ini, std::string_view profile, Settings& s,
                  std::vector<Correction>& corrections, std::string& error);

// ---- profiles ------------------------------------------------------------------

// Whether the ini file has a section named `profile` (ignoring case).
bool ProfileExists(const std::filesystem::path& ini, std::string_view profile);
// Deletes the profile's whole section.
bool RemoveProfile(const std::filesystem::path& ini, std::string_view profile, std::string& error);
// The presets files: every "*.ini" of the suite's folder but "Cirrovox.ini", without extension, sorted.
std::vector<std::string> PresetsFiles(const std::filesystem::path& user_dir);

}  // namespace cv::control
