// The external radio panel's state and rules, with no window, socket, file
// or clock: what a click on a zone, a wheel step, an input action or a frame
// from the plugin does to the radios, and the frames that tell the plugin.
// The runtime (panel_runtime.h) wires it to the UDP link, the ini file, the
// input layer and the clock; the Qt front paints a copy of its state.
//
// One thread at a time: the runtime holds a lock around every call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ini/ini.h"
#include "common/log/log.h"
#include "panel/dock_message.h"
#include "panel/layouts.h"

namespace cv::panel {

// The user's settings of section ER_SYSTEM, read once at start.
struct PanelSettings {
  int log_level = 0;
  std::string plugin_ip = "127.0.0.1";
  std::string focus = "DCS";
  std::uint32_t active_color = 0xFFFFFF;  // RGB of the transmitting radio's text
  std::uint32_t idle_color = 0x000000;
  std::string font = "Arial";
  std::string radios_file = "defaultradio.ini";
  int x = 0, y = 0;
  std::string datalink_ip = "127.0.0.1";
  double zoom = 1.0;
};
// Missing keys take their defaults; a zoom outside 0.5..2.0, a colour that
// is no 6-digit hex number, a position that is not two numbers: the default
// and one log line.
PanelSettings ReadSettings(const ini::IniFile& ini, CLog& log);

// The presets file: section "RADIO%d", keys "CHANNEL%02d" (01..99), each a
// frequency of exactly six digits in kHz. Anything else is left out with a
// log line naming it.
struct Presets {
  std::map<int, std::map<int, std::uint32_t>> sections;  // section -> channel -> kHz
};
Presets ReadPresets(const ini::IniFile& file, CLog& log);

struct Radio {
  std::uint32_t low_khz = 0, high_khz = 0;
  std::uint32_t channel_khz = 0;  // the current (channel) frequency
  std::uint32_t typed_khz = 0;    // the frequency of manual mode
  char modulation = 'A';
  int receiving = 0;
  int secure = 0;
  int modulation_mark = 0;  // 5: the modulation can be switched
  int tuning_kind = 3;
  int mode = 2;  // 1 manual (typed frequency), 2 channel
  int level = 5;
  int channel = 1;
  int preset_section = 0;
  // Guard switching (zone 14): the frequency and mode to go back to.
  bool on_guard = false;
  std::uint32_t before_guard_khz = 0;
  int before_guard_mode = 1;

  std::uint32_t FrequencyKhz() const { return mode == 1 ? typed_khz : channel_khz; }
};

// What the runtime and the window do after a call.
namespace fx {
inline constexpr unsigned kSendActive = 1;
inline constexpr unsigned kSendFrequencies = 2;
inline constexpr unsigned kSendStoredPosition = 4;
inline constexpr unsigned kSendDatalink = 8;
inline constexpr unsigned kSound = 16;     // "button.wav"
inline constexpr unsigned kRedraw = 32;
inline constexpr unsigned kWindow = 64;    // top mode, minimised or size changed
inline constexpr unsigned kQuit = 128;
inline constexpr unsigned kDialog = 256;   // open the frequency dialog for Effects::dialog_radio
inline constexpr unsigned kNewModule = 512;  // reload the module's inputs
inline constexpr unsigned kRaise = 1024;     // bring the window on top, the FOCUS window to the front
}  // namespace fx

struct Effects {
  unsigned flags = 0;
  int dialog_radio = -1;
  bool Has(unsigned f) const { return (flags & f) != 0; }
};

// Input actions of the panel (ids of the input layer).
enum Action : int {
  kActionRadio1 = 0,  // ..3: select the transmitting radio
  kActionTopHide = 4,
  kActionNextChannel = 5,
  kActionPreviousChannel = 6,
  kActionLockLocation = 7,
};
inline constexpr int kActionCount = 8;

// The volume the plugin gets for a level 0..7: (level + 1) x 12.5, truncated.
int VolumeOfLevel(int level);
// "%06d" kHz with a point after the third digit: 3000 -> "003.000".
std::string FrequencyText(std::uint32_t khz);

class PanelCore {
 public:
  explicit PanelCore(CLog& log);

  // Sets up the layout of `module` (a name never seen gives the default
  // layout, the name kept): radios from their definitions and presets, then
  // read back from the radio storage in `storage`. Returns false, changing
  // nothing, when `module` is the current module.
  bool SetModule(std::string_view module, const Presets& presets, const ini::IniFile& storage);

  // One datagram from the plugin (any bytes). Frames it does not take are
  // logged and change nothing. A new module name comes back as kNewModule
  // with `new_module` set; the caller sets it up with SetModule.
  Effects OnDatagram(std::string_view datagram, std::string* new_module);

  // A click (`direction` +1 left button or wheel up, -1 right button or
  // wheel down) on zone `id` of the current layout.
  Effects Click(int zone_id, int direction, const Presets& presets);
  Effects OnAction(int pressed, int action, const Presets& presets);
  // The frequency dialog's text for `radio`: MHz, rounded down to 25 kHz; out
  // of range or no number keeps the old frequency.
  Effects TypeFrequency(int radio, std::string_view text);
  // The panel's own mode switch (middle click): top mode on or off, the
  // window staying as a normal one.
  Effects ToggleTopMode(bool minimise_on_leave);
  void SetMinimised(bool minimised) { minimised_ = minimised; }
  void SetPosition(int x, int y) { x_ = x; y_ = y; }
  void SetZoom(double zoom) { zoom_ = zoom; }
  // Clears every receiving indicator; true when one was set.
  bool ClearReceiving();
  // Whether the 500 ms timer brings the window on top now.
  bool KeepsOnTop() const { return shown_ && !layout_->jtac; }

  // ---- frames to the plugin and the datalink ----
  std::string ActiveFrame() const;
  std::vector<std::string> FrequencyFrames() const;
  std::string StoredPositionFrame() const;
  std::string DatalinkFrame() const;
  // The radio storage keys and values of the current layout's radios.
  std::vector<std::pair<std::string, std::string>> StorageKeys() const;
  DockMessage Dock() const;

  // ---- state, for painting and tests ----
  const std::string& Module() const { return module_; }
  const Layout& CurrentLayout() const { return *layout_; }
  const std::vector<Radio>& Radios() const { return radios_; }
  int Transmitting() const { return tx_; }
  bool Shown() const { return shown_; }
  bool Minimised() const { return minimised_; }
  bool StoredPosition() const { return stored_position_; }
  bool DatalinkTransmit() const { return datalink_; }
  int X() const { return x_; }
  int Y() const { return y_; }
  double Zoom() const { return zoom_; }

 private:
  bool StepChannel(Radio& r, int direction, const Presets& presets);
  bool StepKhz(Radio& r, int step_khz);
  void CycleSecureGuard(Radio& r);
  Radio* TxRadio();

  CLog& log_;
  std::string module_;
  const Layout* layout_;
  std::vector<Radio> radios_;
  int tx_ = 0;
  bool shown_ = false;
  bool minimised_ = false;
  bool stored_position_ = false;
  bool datalink_ = false;
  int x_ = 0, y_ = 0;
  double zoom_ = 1.0;
};

}  // namespace cv::panel
