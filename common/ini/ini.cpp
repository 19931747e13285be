#include "common/ini/ini.h"

// The packaged header keeps its template bodies behind this switch; this is
// the one file that instantiates them.
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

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

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, reporting what close says (a late write error shows here).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string Errno() { return std::strerror(errno); }

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteString(const fs::path& path, std::string_view section, std::string_view key,
                 std::string_view value, std::string* error) {
  return WriteStrings(path, {Edit{std::string(section), std::string(key), std::string(value)}}, error);
}

bool WriteStrings(const fs::path& path, const std::vector<Edit>& edits, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot write " + path.string() + ": " + why;
    return false;
  };
  std::error_code ec;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::create_directories(folder, ec);

  // Every program that writes the file takes turns on a lock file beside it,
  // for the whole read, change and replace: without it, two writers at once
  // each write back what they read and one loses the other's key. The lock
  // cannot be on the ini itself, which the rename replaces with a new file.
  fs::path lock_path = path;
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.valid()) return fail("cannot open " + lock_path.string() + ": " + Errno());
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail("cannot lock " + lock_path.string() + ": " + Errno());

  CSimpleIniA ini(false, false, false);
  // A new file gets the usual mode (0666 less the umask); a replaced one keeps its own.
  std::optional<mode_t> old_mode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    old_mode = st.st_mode & 07777;
    if (ini.LoadFile(path.c_str()) < 0) return fail("the file exists but cannot be read");
  } else if (errno != ENOENT) {
    return fail(Errno());
  }
  for (const Edit& e : edits) {
    if (e.key.empty()) ini.Delete(e.section.c_str(), nullptr, true);
    else if (!e.value) ini.Delete(e.section.c_str(), e.key.c_str(), true);
    else ini.SetValue(e.section.c_str(), e.key.c_str(), e.value->c_str());
  }
  std::string text;
  if (ini.Save(text) < 0) return fail("cannot format the file");

  // Written beside the file, on disk before the rename, then renamed over
  // it: readers see the old file or the new one, and a crash at any point
  // leaves one of them whole. The temporary name is ours alone while the
  // lock is held.
  fs::path temp = path;
  temp += ".tmp" + std::to_string(::getpid());
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return fail(Errno());
  auto discard = [&](const std::string& why) {
    fs::remove(temp, ec);
    return fail(why);
  };
  if (old_mode && ::fchmod(out.get(), *old_mode) != 0) return discard("cannot keep the file's mode: " + Errno());
  if (!WriteAll(out.get(), text)) return discard("write error: " + Errno());
  if (::fsync(out.get()) != 0) return discard("cannot flush to disk: " + Errno());
  if (!out.Close()) return discard("write error: " + Errno());
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(Errno());
  // The rename itself is on disk only once the folder is.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return fail("cannot flush the folder to disk: " + Errno());
  return true;
}

}  // namespace cv::ini
