#include "common/ini/ini.h"

// The packaged header keeps its template bodies behind this switch; this is
// the one file that instantiates them.
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace cv::ini {
namespace fs = std::filesystem;

int ToInt(std::string_view text) {
  std::string s(text);
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

double ToDouble(std::string_view text) {
  std::string s(text);
  return std::strtod(s.c_str(), nullptr);
}

struct IniFile::Impl {
  CSimpleIniA ini{/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false};
};

IniFile::IniFile() : impl_(std::make_unique<Impl>()) {}
IniFile::~IniFile() = default;
IniFile::IniFile(IniFile&&) noexcept = default;
IniFile& IniFile::operator=(IniFile&&) noexcept = default;

IniFile IniFile::Load(const fs::path& path, bool* loaded) {
  IniFile file;
  SI_Error rc = file.impl_->ini.LoadFile(path.c_str());
  if (loaded) *loaded = rc >= 0;
  if (rc < 0) file.impl_->ini.Reset();
  return file;
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const {
  return impl_->ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr) !=
         nullptr;
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view def) const {
  const char* v =
      impl_->ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
  return v ? std::string(v) : std::string(def);
}

int IniFile::GetInt(std::string_view section, std::string_view key, int def) const {
  return HasKey(section, key) ? ToInt(GetString(section, key, "")) : def;
}

double IniFile::GetDouble(std::string_view section, std::string_view key, double def) const {
  return HasKey(section, key) ? ToDouble(GetString(section, key, "")) : def;
}

std::string ReadString(const fs::path& path, std::string_view section, std::string_view key,
                       std::string_view def) {
  return IniFile::Load(path).GetString(section, key, def);
}

int ReadInt(const fs::path& path, std::string_view section, std::string_view key, int def) {
  return IniFile::Load(path).GetInt(section, key, def);
}

bool WriteString(const fs::path& path, std::string_view section, std::string_view key,
                 std::string_view value, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot write " + path.string() + ": " + why;
    return false;
  };
  CSimpleIniA ini(false, false, false);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (ini.LoadFile(path.c_str()) < 0) return fail("the file exists but cannot be read");
  }
  ini.SetValue(std::string(section).c_str(), std::string(key).c_str(), std::string(value).c_str());

  std::string text;
  if (ini.Save(text) < 0) return fail("cannot format the file");
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);

  // Write beside the file, then rename over it: readers see the old file or the new one.
  fs::path temp = path;
  temp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::strerror(errno));
    out << text;
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return fail("write error");
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(ec.message());
  }
  return true;
}

}  // namespace cv::ini
