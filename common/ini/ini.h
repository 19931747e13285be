// The profile functions on which every program reads and writes the shared
// ini file. Reading never fails: a missing file or key gives the default.
// Writing changes one key and keeps the rest of the file as it was.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::ini {

// The "usual decimal conversion" of an ini value: leading blanks, an optional
// sign and the digits that follow; anything else gives 0 (or stops the number).
int ToInt(std::string_view text);
double ToDouble(std::string_view text);

// A snapshot of one ini file, loaded once for reading many keys.
// Section and key names compare without regard to case.
class IniFile {
 public:
  IniFile();
  ~IniFile();
  IniFile(IniFile&&) noexcept;
  IniFile& operator=(IniFile&&) noexcept;

  // Loads `path`; a missing or unreadable file gives an empty snapshot
  // (every read then returns its default). Returns false in that case.
  static IniFile Load(const std::filesystem::path& path, bool* loaded = nullptr);

  bool HasKey(std::string_view section, std::string_view key) const;
  std::string GetString(std::string_view section, std::string_view key, std::string_view def) const;
  int GetInt(std::string_view section, std::string_view key, int def) const;
  double GetDouble(std::string_view section, std::string_view key, double def) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One key read straight from the file.
std::string ReadString(const std::filesystem::path& path, std::string_view section,
                       std::string_view key, std::string_view def);
int ReadInt(const std::filesystem::path& path, std::string_view section, std::string_view key,
            int def);

// Writes one key, keeping every other section, key and comment of the file;
// creates the file (and its folder) when missing. Writers in any program take
// turns through an advisory lock on "<path>.lock" (left in place), so no
// writer loses another's key. The file is replaced in one step, and is on
// disk before and after it, so a crash never leaves it cut short or lost; it
// keeps its permission bits. Returns false, with `error` set, when the file
// cannot be written.
bool WriteString(const std::filesystem::path& path, std::string_view section, std::string_view key,
                 std::string_view value, std::string* error = nullptr);

// Several changes made in one step, as WriteString makes one: all of them
// or none reach the file. A change without a value deletes its key; one
// without a key deletes its whole section.
struct Edit {
  std::string section;
  std::string key;                   // empty: the whole section
  std::optional<std::string> value;  // nothing: delete
};
bool WriteStrings(const std::filesystem::path& path, const std::vector<Edit>& edits, std::string* error = nullptr);

}  // namespace cv::ini
