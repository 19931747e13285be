/*
 * Holds constant tables that map aircraft module names to layout ids, and each layout id to its
 * radio definitions and click-zone rectangles, and answers lookups on them. FindModule gives a
 * module's layout id, and GetLayout turns that id into a Layout whose spans point into these
 * static arrays. HitZone, FindZone and RadioDisplay then search that layout's zones. Every table
 * has static storage, so the references and pointers handed out stay valid for the whole program.
 * A lookup that finds nothing falls back to the last module or the first layout instead of
 * failing.
 */
#include "panel/layouts.h"

#include <algorithm>

namespace cv::panel {
namespace {

// Each second field must be an id present in kLayouts. The kDefaultModule entry has to stay last,
// because FindModule returns the last element for unknown names.
constexpr ModuleInfo kModules[] = {
    {"F-15C", 0},  {"A-10A", 0},  {"MiG-29A", 5}, {"MiG-29G", 5},   {"MiG-29S", 5},        {"Su-25", 5},
    {"Su-27", 6},  {"Su-33", 6},  {"Su-25T", 5},  {"JTAC", 10}, {"JTAC-NATO", 10}, {kDefaultModule, 0},
};

// ---- layout 0: two UHF/VHF radios tuned digit by digit, one above the other ----
constexpr RadioDef kRadios0[] = {
    {225000, 399950, 4, 1, 225000, false, 2, 1},
    {118000, 399950, 4, 1, 118000, false, 2, 1},
};
// Tuning zones carry a radio index, a Tune kind and a step. Zone 1 moves radio 0 by 10000 kHz, so
// a left click turns 225000 into 235000. A step that would leave 225000..399950 is refused by
// PanelCore.
constexpr Zone kZones0[] = {
    {kZoneDrag, 0, 0, 88, 22},
    {13, 88, 0, 110, 22},
    {15, 110, 0, 132, 22},
    {43, 22, 22, 132, 55},  // radio 1's frequency window
    {24, 33, 55, 55, 77},
    {1, 55, 55, 77, 77, 0, Tune::Khz, 10000},
    {2, 77, 55, 99, 77, 0, Tune::Khz, 1000},
    {3, 99, 55, 121, 77, 0, Tune::Khz, 25},
    {kZoneDialog2, 22, 110, 132, 143},  // radio 2's frequency window
    {28, 33, 143, 55, 165},
    {5, 55, 143, 77, 165, 1, Tune::Khz, 10000},
    {6, 77, 143, 99, 165, 1, Tune::Khz, 1000},
    {7, 99, 143, 121, 165, 1, Tune::Khz, 25},
    {kZoneDatalink, 0, 176, 22, 198},
    {23, 22, 176, 44, 198},
    {42, 44, 176, 66, 198},
    {40, 66, 176, 88, 198},
    {41, 88, 176, 110, 198},
    {14, 110, 176, 132, 198},
};

// ---- layouts 5 and 6: two channel radios, the first with AM/FM ----
constexpr RadioDef kRadios5[] = {
    {225000, 399975, 3, 2, 0, true, 2, 1},
    {118000, 152000, 3, 2, 0, false, 1, 1},
};
constexpr Zone kZones5[] = {
    {kZoneDrag, 0, 0, 88, 22},
    {13, 88, 0, 110, 22},
    {15, 110, 0, 132, 22},
    {43, 0, 22, 88, 55},
    {17, 88, 22, 110, 55, 0, Tune::Channel},
    {24, 110, 22, 132, 55},
    {kZoneDialog2, 0, 55, 88, 88},
    {18, 88, 55, 110, 88, 1, Tune::Channel},
    {36, 110, 55, 132, 88},
    {23, 0, 88, 22, 110},
    {40, 22, 88, 44, 110},
    {41, 44, 88, 66, 110},
    {42, 66, 88, 88, 110},
    {kZoneDatalink, 88, 88, 110, 110},
    {14, 110, 88, 132, 110},
};
// Layout 6: the same radios side by side on a wider face.
constexpr Zone kZones6[] = {
    {kZoneDrag, 0, 0, 130, 22},
    {13, 130, 0, 152, 22},
    {15, 152, 0, 174, 22},
    {43, 0, 22, 87, 55},
    {17, 0, 55, 44, 77, 0, Tune::Channel},
    {24, 44, 55, 66, 77},
    {kZoneDatalink, 66, 55, 87, 77},
    {kZoneDialog2, 87, 22, 174, 55},
    {18, 87, 55, 131, 77, 1, Tune::Channel},
    {28, 131, 55, 153, 77},
    {33, 0, 77, 22, 99},
    {34, 22, 77, 44, 99},
    {36, 44, 77, 66, 99},
    {38, 66, 77, 88, 99},
    {39, 88, 77, 110, 99},
    {40, 110, 77, 132, 99},
    {41, 132, 77, 154, 99},
    {42, 154, 77, 174, 99},
};

// ---- layout 10: the JTAC's HF and two V/UHF radios, one row each ----
constexpr RadioDef kRadios10[] = {
    {3000, 29975, 3, 2, 0, false, 4, 1},
    {30000, 399950, 3, 2, 0, false, 5, 1},
    {30000, 399950, 3, 2, 0, false, 6, 11},
};
// This table has no zone 43 or 44, so RadioDisplay builds each radio's display row itself. The
// channel zones 17, 18 and 19 start at x 104, where those rows end.
constexpr Zone kZones10[] = {
    {kZoneDrag, 0, 0, 126, 22},
    {13, 126, 0, 148, 22},
    {15, 148, 0, 170, 22},
    {17, 104, 22, 126, 44, 0, Tune::Channel},
    {24, 126, 22, 148, 44},
    {33, 148, 22, 170, 44},
    {18, 104, 44, 126, 66, 1, Tune::Channel},
    {28, 126, 44, 148, 66},
    {34, 148, 44, 170, 66},
    {19, 104, 66, 126, 88, 2, Tune::Channel},
    {35, 126, 66, 148, 88},
    {36, 148, 66, 170, 88},
    {37, 0, 88, 22, 110},
    {38, 22, 88, 44, 110},
    {39, 44, 88, 66, 110},
    {40, 66, 88, 88, 110},
    {41, 88, 88, 110, 110},
    {42, 110, 88, 132, 110},
    {kZoneDatalink, 132, 88, 154, 110},
};

// Layouts 5 and 6 share kRadios5 but have storage types 1 and 2, so their saved radio keys stay
// apart. The first entry is GetLayout's fallback.
constexpr Layout kLayouts[] = {
    {0, 130, 198, 3, false, kRadios0, kZones0},
    {5, 130, 110, 1, false, kRadios5, kZones5},
    {6, 174, 108, 2, false, kRadios5, kZones6},
    {10, 170, 125, 0, true, kRadios10, kZones10},
};
// Lists the ids of kLayouts; a new layout needs its id added here as well.
constexpr int kLayoutIds[] = {0, 5, 6, 10};

}  // namespace

std::span<const ModuleInfo> Modules() { return kModules; }

const ModuleInfo& FindModule(std::string_view name) {
  for (const auto& m : kModules) {
    if (m.name == name) return m;
  }
  // Unknown names, the empty name included, get the last entry: the default module with layout 0.
  return kModules[std::size(kModules) - 1];
}

const Layout& GetLayout(int id) {
  for (const auto& l : kLayouts) {
    if (l.id == id) return l;
  }
  // Any id not in the table gets layout 0.
  return kLayouts[0];
}

std::span<const int> LayoutIds() { return kLayoutIds; }

const Zone* HitZone(const Layout& layout, double x, double y, double zoom) {
  // A zero or negative zoom would divide by zero or flip the coordinates, so it hits nothing.
  if (zoom <= 0) return nullptr;
  const double ux = x / zoom;
  const double uy = y / zoom;
  // Table order settles overlaps, and right and bottom edges are exclusive. Example in layout 0 at
  // zoom 1.5: (150, 40) becomes (100, 26.7). That point misses the top row, which ends at y 22,
  // and lands in zone 43 (22..132, 22..55).
  for (const auto& z : layout.zones) {
    if (ux >= z.left && ux < z.right && uy >= z.top && uy < z.bottom) return &z;
  }
  return nullptr;
}

const Zone* FindZone(const Layout& layout, int id) {
  auto it = std::find_if(layout.zones.begin(), layout.zones.end(), [id](const Zone& z) { return z.id == id; });
  return it == layout.zones.end() ? nullptr : &*it;
}

Zone RadioDisplay(const Layout& layout, int radio) {
  if (radio < 2) {
    if (const Zone* z = FindZone(layout, 43 + radio)) return *z;
  }
  // A radio without a dialog zone gets a row 22 units high below the title bar. Radio 2 gives 0,66
  // to 104,88, the same band as zone 19. The id -1 matches no zone.
  return Zone{-1, 0, 22 + 22 * radio, 104, 44 + 22 * radio};
}

}  // namespace cv::panel
