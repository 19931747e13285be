// Finds the simulator's installations on this machine. The simulator runs
// under Wine or Proton, so what Windows keeps in the registry is read from
// the prefix's registry file (user.reg, a text file), and Windows paths are
// turned into Linux paths through the prefix's drive letters.
//
// Prefixes looked at, in this order: $WINEPREFIX, Steam's Proton prefix of
// the simulator (compatdata/223750/pfx in every Steam library that Steam's
// libraryfolders.vdf lists), ~/.wine, and the Lutris prefixes (the "prefix:"
// of every Lutris game file, and ~/Games/*).
//
// Everything is read from the home folder and the environment handed in;
// nothing here looks at the process's own environment except
// ProcessEnvironment(), which a program calls at its edge.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::simfinder {

// 0 the release, 1 OpenBeta.
enum class Variant { Release = 0, OpenBeta = 1 };

// "DCS" or "DCS.openbeta": the variant's folder below Saved Games.
const char* VariantFolder(Variant v);
// "DCS World" or "DCS World OpenBeta": the variant's key below
// "Software\Eagle Dynamics" in the user's registry.
const char* VariantRegistryKey(Variant v);

struct Installation {
  Variant variant = Variant::Release;
  std::filesystem::path prefix;       // the Wine prefix it lives in
  std::filesystem::path install_dir;  // the simulator's folder; empty when the prefix does not say
  std::filesystem::path saved_games;  // the prefix's Saved Games folder
  std::filesystem::path user_dir;     // saved_games / "DCS" or "DCS.openbeta" (as the disk spells it)
};

using Environment = std::map<std::string, std::string, std::less<>>;

// The environment variables the finder reads (WINEPREFIX, XDG_DATA_HOME,
// XDG_CONFIG_HOME), taken from this process.
Environment ProcessEnvironment();

// Every variant found in every prefix, in the order above (within a prefix
// the release first). A variant counts as installed when its Saved Games
// folder exists, as the simulator makes it at its first start. Files that
// do not parse are passed over; this never throws.
std::vector<Installation> FindInstallations(const std::filesystem::path& home, const Environment& env);

// ---- the pieces, for callers that need one of them ----------------------------------

// A string value of a registry file: a Wine registry file ("WINE REGISTRY
// Version 2", key names relative to the hive, escaped) or a file exported by
// regedit ("Windows Registry Editor Version 5.00", UTF-16 or UTF-8, keys
// beginning with HKEY_CURRENT_USER). Key and value names compare without
// regard to case; `value` "@" is the key's default value. The text comes
// back unescaped, in UTF-8. Nothing when the file, key or value is missing
// or the value is no string or is badly escaped.
std::optional<std::string> ReadRegistryValue(const std::filesystem::path& reg_file, std::string_view key,
                                             std::string_view value);

// "C:\Program Files\Eagle Dynamics\DCS World" in `prefix` as a Linux path:
// the drive through prefix/dosdevices ("c:" falls back to drive_c, "z:" to
// "/"), each part matched without regard to case when the exact spelling is
// not on the disk. Empty for what is no absolute drive path.
std::filesystem::path WindowsToLinux(const std::filesystem::path& prefix, std::string_view windows_path);

// The entry of `dir` named `name` whatever its case: the exact name when it
// exists, else the first entry whose name equals it ignoring ASCII case.
// Empty when there is none.
std::filesystem::path FindNoCase(const std::filesystem::path& dir, std::string_view name);

}  // namespace cv::simfinder
