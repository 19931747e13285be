/*
 * Locates the simulator's installations inside Wine and Proton prefixes. Candidates lists prefixes
 * in search order, drawn from the home folder and the handed-in environment. FindInstallations
 * keeps those that look like prefixes and drops repeats by canonical path. For each remaining
 * prefix it finds the Saved Games folder through the registry file or the user profiles, and
 * reports a variant wherever that variant's folder lies below it. Registry files (Wine's own, or
 * regedit exports in UTF-16 or UTF-8) and Steam's VDF lists share one unescaper and one
 * size-capped reader; Windows paths become Linux paths by walking the prefix's drive links part by
 * part without regard to case.
 */
#include "common/simfinder/simfinder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace cv::simfinder {
namespace fs = std::filesystem;

namespace {

// The simulator's Steam application number.
constexpr const char* kSteamAppId = "223750";
// The known folder "Saved Games" among the user's Shell Folders.
constexpr const char* kShellFoldersKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* kSavedGamesValue = "{4C5C32FF-BB9D-43B0-B5B4-2D72E54EAAA4}";
// No registry or library file of a real machine comes near this; a bigger one is refused.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values,
// which it does not accept.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// File-system errors read as "not a directory" instead of throwing, and an empty path is refused
// before the disk is asked.
bool IsDir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

std::optional<std::string> Slurp(const fs::path& p) {
  std::error_code ec;
  // Anything that is not a regular file, or is bigger than the cap, is refused before it is
  // opened, so it is never read into memory.
  if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) > kMaxFileBytes || ec) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Encodes one code point in one to four bytes; for example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE (regedit's export) to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes) {
  std::string out;
  // Reads little-endian units two bytes at a time; a trailing odd byte is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    // A high surrogate pairs with a following low one: D83D DE00 gives 0x10000 + (0x3D<<10) +
    // 0x200 = 0x1F600, and the second unit is skipped. A high surrogate without a low one, or a
    // low one alone, becomes U+FFFD.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      std::uint32_t lo = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unescapes a registry string as Wine writes it (\\ \" \n \t ..., \xHHHH,
// octal \ooo), up to the closing quote when `quoted`. Sets `end` past what
// was read. Nothing when a quote is missing or an escape codes no character.
std::optional<std::string> Unescape(std::string_view text, bool quoted, std::size_t& end) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Only a quoted read stops at an unescaped quote; `end` is then relative to `text` and points
    // just past the quote.
    if (quoted && c == '"') {
      end = i + 1;
      return out;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'e': out.push_back('\x1b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        // At most four hex digits are taken, so "\x00e9z" gives U+00E9 followed by "z". No digits,
        // a NUL or a surrogate makes the whole string unreadable.
        std::uint32_t cp = 0;
        int n = 0;
        while (n < 4 && i < text.size() && HexDigit(text[i]) >= 0) cp = cp * 16 + static_cast<std::uint32_t>(HexDigit(text[i++])), ++n;
        if (n == 0 || cp == 0 || (cp >= 0xD800 && cp < 0xE000)) return std::nullopt;
        AppendUtf8(out, cp);
        break;
      }
      default:
        // Takes one to three octal digits, so "\101" is 64 + 0 + 1 = 65, "A"; a NUL code refuses
        // the string.
        if (e >= '0' && e <= '7') {
          std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
          for (int n = 1; n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++n) cp = cp * 8 + static_cast<std::uint32_t>(text[i++] - '0');
          if (cp == 0) return std::nullopt;
          AppendUtf8(out, cp);
        } else {
          out.push_back(e);
        }
    }
  }
  if (quoted) return std::nullopt;
  end = i;
  return out;
}

// Carriage returns are stripped too, so the lines of a CRLF file compare like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ---- Steam's library list ------------------------------------------------------------

// Every quoted token of a VDF text, in order, unescaped; braces as "{" and "}".
std::vector<std::string> VdfTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{' || c == '}') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      std::size_t end = 0;
      auto token = Unescape(text.substr(i + 1), true, end);
      if (!token) break;  // an unterminated string ends what can be read
      tokens.push_back(*token);
      i += 1 + end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else {
      ++i;
    }
  }
  return tokens;
}

// The library folders libraryfolders.vdf lists: the "path" of each entry
// (today's form) or the numbered values of the old form.
std::vector<fs::path> SteamLibraries(const fs::path& vdf) {
  std::vector<fs::path> libraries;
  const auto text = Slurp(vdf);
  if (!text) return libraries;
  const auto tokens = VdfTokens(*text);
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "{") { ++depth; continue; }
    if (t == "}") { --depth; continue; }
    // A key followed by a brace opens a block and is not a pair. In "libraryfolders" { "0" {
    // "path" "/mnt/games" } }, the "0" at depth 1 is skipped this way, and "path" at depth 2
    // yields /mnt/games.
    if (i + 1 >= tokens.size() || tokens[i + 1] == "{" || tokens[i + 1] == "}") continue;
    const std::string& value = tokens[i + 1];
    // In the old form, libraries are the values of numbered keys directly inside the top block,
    // such as "1" "/mnt/games".
    const bool numbered = depth == 1 && !t.empty() && std::all_of(t.begin(), t.end(), ::isdigit);
    if ((EqualNoCase(t, "path") && depth == 2) || numbered) {
      if (!value.empty() && value.front() == '/') libraries.emplace_back(value);
    }
    // Skips the value so that it is not taken as the next key.
    ++i;  // a key and its value
  }
  return libraries;
}

// ---- prefixes ---------------------------------------------------------------------------

struct Candidate {
  fs::path prefix;
  fs::path steam_install;  // Steam's own folder of the simulator, for a Proton prefix
};

// Entries taken from ~/Games, or stale prefixes, that hold neither user.reg nor drive_c are passed
// over here.
bool IsPrefix(const fs::path& p) {
  std::error_code ec;
  return IsDir(p) && (fs::exists(p / "user.reg", ec) || IsDir(p / "drive_c"));
}

// An unset variable and one set to empty both come back empty, so callers treat them alike.
std::string Get(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::vector<fs::path> SortedEntries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // A listing error ends the walk but keeps what was read. Sorting makes the order, and so which
  // case variant FindNoCase picks, the same on every file system.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<fs::path> LutrisPrefixes(const fs::path& home, const Environment& env) {
  std::vector<fs::path> prefixes;
  const std::string config = Get(env, "XDG_CONFIG_HOME");
  const std::string data = Get(env, "XDG_DATA_HOME");
  const fs::path game_dirs[] = {(config.empty() ? home / ".config" : fs::path(config)) / "lutris" / "games",
                                (data.empty() ? home / ".local/share" : fs::path(data)) / "lutris" / "games"};
  for (const fs::path& dir : game_dirs) {
    for (const fs::path& file : SortedEntries(dir)) {
      if (file.extension() != ".yml") continue;
      const auto text = Slurp(file);
      if (!text) continue;
      std::istringstream lines(*text);
      std::string line;
      while (std::getline(lines, line)) {
        std::string_view l = Trim(line);
        if (!l.starts_with("prefix:")) continue;
        l = Trim(l.substr(7));
        // Matching single or double quotes are removed, so prefix: '~/Games/sim' becomes
        // home/Games/sim; relative paths are ignored.
        if (l.size() >= 2 && (l.front() == '\'' || l.front() == '"') && l.back() == l.front()) l = l.substr(1, l.size() - 2);
        if (l.starts_with("~/")) prefixes.push_back(home / std::string(l.substr(2)));
        else if (l.starts_with("/")) prefixes.emplace_back(std::string(l));
      }
    }
  }
  for (const fs::path& dir : SortedEntries(home / "Games")) prefixes.push_back(dir);
  return prefixes;
}

std::vector<Candidate> Candidates(const fs::path& home, const Environment& env) {
  std::vector<Candidate> out;
  if (const std::string wp = Get(env, "WINEPREFIX"); !wp.empty()) out.push_back({fs::path(wp), {}});

  const std::string data = Get(env, "XDG_DATA_HOME");
  const fs::path steam_roots[] = {home / ".steam/steam", (data.empty() ? home / ".local/share" : fs::path(data)) / "Steam",
                                  home / ".var/app/com.valvesoftware.Steam/.local/share/Steam"};
  for (const fs::path& root : steam_roots) {
    // The root itself is a library, and both lists may add more. A library listed twice is
    // repeated here and merged later by canonical path.
    std::vector<fs::path> libraries{root};
    for (const char* list : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"})
      for (fs::path& lib : SteamLibraries(root / list)) libraries.push_back(std::move(lib));
    for (const fs::path& lib : libraries)
      out.push_back({lib / "steamapps/compatdata" / kSteamAppId / "pfx", lib / "steamapps/common/DCSWorld"});
  }
  out.push_back({home / ".wine", {}});
  for (fs::path& p : LutrisPrefixes(home, env)) out.push_back({std::move(p), {}});
  return out;
}

fs::path SavedGamesOf(const fs::path& prefix) {
  const fs::path reg = prefix / "user.reg";
  // The registry's Saved Games entry is used only when it names an existing folder; otherwise the
  // user profiles are searched.
  if (auto v = ReadRegistryValue(reg, kShellFoldersKey, kSavedGamesValue)) {
    fs::path p = WindowsToLinux(prefix, *v);
    if (IsDir(p)) return p;
  }
  // Wine fills Shell Folders only once a program asked for the folder: look
  // in every user's profile (Proton's user is "steamuser").
  for (const fs::path& user : SortedEntries(prefix / "drive_c/users")) {
    if (EqualNoCase(user.filename().string(), "Public")) continue;
    fs::path p = FindNoCase(user, "Saved Games");
    if (IsDir(p)) return p;
  }
  return {};
}

}  // namespace

const char* VariantFolder(Variant v) { return v == Variant::Release ? "DCS" : "DCS.openbeta"; }
const char* VariantRegistryKey(Variant v) { return v == Variant::Release ? "DCS World" : "DCS World OpenBeta"; }

Environment ProcessEnvironment() {
  Environment env;
  for (const char* name : {"WINEPREFIX", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  return env;
}

std::optional<std::string> ReadRegistryValue(const fs::path& reg_file, std::string_view key, std::string_view value) {
  auto raw = Slurp(reg_file);
  if (!raw) return std::nullopt;
  std::string text;
  // An FF FE byte-order mark means a UTF-16LE regedit export; a UTF-8 mark is stripped, and
  // anything else is read as it is.
  if (raw->size() >= 2 && static_cast<unsigned char>((*raw)[0]) == 0xFF && static_cast<unsigned char>((*raw)[1]) == 0xFE)
    text = Utf16ToUtf8(std::string_view(*raw).substr(2));
  else if (raw->starts_with("\xEF\xBB\xBF"))
    text = raw->substr(3);
  else
    text = std::move(*raw);

  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  const bool wine = Trim(line).starts_with("WINE REGISTRY");
  bool in_key = false;
  while (std::getline(lines, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == ';' || l.front() == '#') continue;
    if (l.front() == '[') {
      // The last ] closes the name, so a ] inside a key name does not cut it short; a header
      // without any ] ends the current key.
      const std::size_t close = l.rfind(']');
      if (close == std::string_view::npos) { in_key = false; continue; }
      std::string_view name_text = l.substr(1, close - 1);
      std::size_t end = 0;
      // A Wine file escapes its key names; regedit's does not.
      auto name = wine ? Unescape(name_text, false, end) : std::optional<std::string>(std::string(name_text));
      if (!name) { in_key = false; continue; }
      std::string_view n = *name;
      if (!wine) {
        // regedit names keys from the hive, as in [HKEY_CURRENT_USER\Software\X] or
        // [HKCU\Software\X]; the hive is removed so that Software\X compares like a Wine key name.
        for (std::string_view hive : {"HKEY_CURRENT_USER\\", "HKCU\\"})
          if (n.size() > hive.size() && EqualNoCase(n.substr(0, hive.size()), hive)) { n.remove_prefix(hive.size()); break; }
      }
      // Each header decides afresh, so values are read from every section whose name matches.
      in_key = EqualNoCase(n, key);
      continue;
    }
    if (!in_key) continue;
    std::string vname;
    std::size_t at = 0;
    if (l.front() == '@') {
      vname = "@";
      at = 1;
    } else if (l.front() == '"') {
      std::size_t end = 0;
      auto n = Unescape(l.substr(1), true, end);
      if (!n) continue;
      vname = *n;
      at = 1 + end;
    } else {
      continue;
    }
    // The first matching value name ends the search: if it holds no string, the result is nothing
    // even if a later section repeats the name.
    if (!EqualNoCase(vname, value)) continue;
    std::string_view rest = Trim(l.substr(at));
    if (!rest.starts_with("=")) return std::nullopt;
    rest = Trim(rest.substr(1));
    // Wine's typed string forms lose their type tag here; after that, a quoted string must follow.
    for (std::string_view type : {"str(2):", "str(7):", "str:"})
      if (rest.starts_with(type)) { rest.remove_prefix(type.size()); break; }
    if (!rest.starts_with("\"")) return std::nullopt;  // hex, dword: no string
    std::size_t end = 0;
    return Unescape(rest.substr(1), true, end);
  }
  return std::nullopt;
}

fs::path FindNoCase(const fs::path& dir, std::string_view name) {
  // Empty, "." and ".." never name an entry, so a lookup cannot climb out of `dir`.
  if (name.empty() || name == "." || name == "..") return {};
  std::error_code ec;
  const fs::path exact = dir / std::string(name);
  // symlink_status lets an exact name count even when it is a link whose target is missing.
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  for (const fs::path& entry : SortedEntries(dir))
    if (EqualNoCase(entry.filename().string(), name)) return entry;
  return {};
}

fs::path WindowsToLinux(const fs::path& prefix, std::string_view windows_path) {
  // Only "X:" with X a letter starts a drive path, so UNC and relative paths give empty.
  if (windows_path.size() < 2 || windows_path[1] != ':' || !std::isalpha(static_cast<unsigned char>(windows_path[0]))) return {};
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(windows_path[0])));
  fs::path p = prefix / "dosdevices" / std::string{drive, ':'};
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    if (drive == 'c') p = prefix / "drive_c";
    else if (drive == 'z') p = "/";
    else return {};
  }
  std::string_view rest = windows_path.substr(2);
  while (!rest.empty()) {
    const std::size_t sep = rest.find_first_of("\\/");
    const std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    // Empty parts from doubled or trailing separators are skipped, and ".." goes up one level of
    // the Linux path built so far.
    if (part.empty() || part == ".") continue;
    if (part == "..") { p = p.parent_path(); continue; }
    const fs::path found = FindNoCase(p, part);
    // A part not on the disk is kept as written, and so are all parts after it. For example,
    // "C:\Users\steamuser\Saved Games" walks dosdevices/c: → users → steamuser → Saved Games,
    // taking the disk's spelling at each step.
    p = found.empty() ? p / std::string(part) : found;
  }
  return p;
}

std::vector<Installation> FindInstallations(const fs::path& home, const Environment& env) {
  std::vector<Installation> found;
  std::set<fs::path> seen;
  for (const Candidate& c : Candidates(home, env)) {
    if (!IsPrefix(c.prefix)) continue;
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(c.prefix, ec);
    // Keying on the weakly canonical path scans a prefix reached twice (through two Steam roots, a
    // link or a repeated library) only once; when canonicalizing fails, the path as given is the
    // key.
    if (!seen.insert(ec ? c.prefix : canonical).second) continue;
    const fs::path saved_games = SavedGamesOf(c.prefix);
    // A prefix without a Saved Games folder yields nothing, even if the simulator is installed in
    // it.
    if (saved_games.empty()) continue;
    for (Variant v : {Variant::Release, Variant::OpenBeta}) {
      const fs::path user_dir = FindNoCase(saved_games, VariantFolder(v));
      if (!IsDir(user_dir)) continue;
      // install_dir starts empty and is filled only from a registry Path that names an existing
      // folder, or from Steam's folder for the release.
      Installation inst{v, c.prefix, {}, saved_games, user_dir};
      const std::string key = std::string("Software\\Eagle Dynamics\\") + VariantRegistryKey(v);
      if (auto path = ReadRegistryValue(c.prefix / "user.reg", key, "Path")) {
        fs::path dir = WindowsToLinux(c.prefix, *path);
        if (IsDir(dir)) inst.install_dir = dir;
      }
      // Steam's copy of the release may leave no Path in the registry.
      if (inst.install_dir.empty() && v == Variant::Release && IsDir(c.steam_install)) inst.install_dir = c.steam_install;
      found.push_back(std::move(inst));
    }
  }
  return found;
}

}  // namespace cv::simfinder
