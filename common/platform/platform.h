// What the suite asks of the operating system: its folders, its ports, its
// clocks and its message boxes. Everything here is read at the program's
// edge and handed inward; the core logic never calls these itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace cv::platform {

// The user's data root (CIRROVOX_USER_DIR; else $XDG_DATA_HOME; else
// ~/.local/share). The suite keeps its data in the "Cirrovox" folder below it.
std::filesystem::path UserDataRoot();
// UserDataRoot()/"Cirrovox": "Cirrovox.ini", "DCS Modules.dat", "Log", "temp", "record".
std::filesystem::path UserDir();
// The installation folder (CIRROVOX_INSTALL_DIR; else found from the running
// executable: its folder, or that folder's parent when it is named "bin").
std::filesystem::path InstallDir();

// CIRROVOX_PORT_OFFSET (default 0), added to every port of the suite so that
// several stations can run on one machine.
int PortOffset();
// `base` + PortOffset(); throws std::out_of_range when the sum leaves 1..65535.
std::uint16_t Port(std::uint16_t base);

// Milliseconds from an arbitrary start, never going backwards.
std::uint64_t TickMs();
// The local time of day coded as hour*100000 + minute*1000 + second*10 + tenth.
int TimeOfDayCode();

// The clocks as a seam, so rate limits and time stamps can be tested.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::uint64_t TickMs() const = 0;
  virtual int TimeOfDayCode() const = 0;
};

class SystemClock final : public IClock {
 public:
  std::uint64_t TickMs() const override { return platform::TickMs(); }
  int TimeOfDayCode() const override { return platform::TimeOfDayCode(); }
};

// Message boxes. A program with a window installs its own handler; the
// default prints "box: CAPTION: TEXT" as one line on standard output.
enum class BoxKind { Error, Warning, Information };
using MessageBoxHandler = std::function<void(BoxKind, std::string_view caption, std::string_view text)>;
void SetMessageBoxHandler(MessageBoxHandler handler);
void ShowMessageBox(BoxKind kind, std::string_view caption, std::string_view text);

}  // namespace cv::platform
