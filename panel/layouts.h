// The panel's tables: which layout each aircraft module gets, the radios of
// each layout and the click zones of each layout's face. Zones are
// rectangles in unzoomed window units; the window scales them once by the
// zoom. The Qt front draws each control inside its zone, so the table and
// the picture cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace cv::panel {

inline constexpr std::string_view kDefaultModule = "! Default !";
inline constexpr std::string_view kStartModule = "JTAC-NATO";
inline constexpr int kMaxRadios = 3;

struct ModuleInfo {
  std::string_view name;
  int layout;
};

// The module table, the default module last.
std::span<const ModuleInfo> Modules();
// The module of `name`, or the default module for a name never seen.
const ModuleInfo& FindModule(std::string_view name);

// What a digit or channel zone turns.
enum class Tune {
  None,
  Khz,      // the radio's frequency by `step_khz` (mode manual)
  Channel,  // the radio's preset channel, one up or down
};

// Ids of the zones the layouts add for the window itself.
inline constexpr int kZoneDrag = 50;      // moves the window
inline constexpr int kZoneDatalink = 45;  // the video datalink's transmit/receive mode
inline constexpr int kZoneDialog2 = 44;   // frequency dialog of radio 2

struct Zone {
  int id;
  int left, top, right, bottom;  // a point hits when left <= x < right and top <= y < bottom
  int radio = -1;                // the radio a tuning zone turns (0-based)
  Tune tune = Tune::None;
  int step_khz = 0;
};

struct RadioDef {
  std::uint32_t low_khz, high_khz;
  int tuning_kind;  // 4 digits, 3 channel radio
  int mode;         // 1 manual, 2 channel
  std::uint32_t typed_khz;
  bool modulation_switch;     // carries the modulation-switch mark from the start
  int preset_section;         // "RADIO%d" of the presets file
  int preset_channel;
};

struct Layout {
  int id;
  int width, height;  // window size before zoom
  int storage_type;
  bool jtac;  // never forced on top
  std::span<const RadioDef> radios;
  std::span<const Zone> zones;
};

// The layout with id 0, 5, 6 or 10 (anything else gives layout 0).
const Layout& GetLayout(int id);
std::span<const int> LayoutIds();

// The zone at (x, y) in window pixels for a window scaled by `zoom`, or null.
const Zone* HitZone(const Layout& layout, double x, double y, double zoom);
// The zone of `id` in `layout`, or null.
const Zone* FindZone(const Layout& layout, int id);
// Where `radio` shows its frequency: its dialog zone (43, 44) when the
// layout has one, else its row (the JTAC layout).
Zone RadioDisplay(const Layout& layout, int radio);

}  // namespace cv::panel
