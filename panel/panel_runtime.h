// The external radio panel at work: the core (panel_core.h) behind one lock,
// the UDP link to the plugin on 10604, the ini file (settings, radio
// storage, window position), the presets file, the input layer and the
// click sound. Timers run from the clock handed in: the window (or a test)
// calls Poll often, and each timer fires when its period has passed.
//
// Threads: the window thread (clicks, Poll, painting), the UDP receive
// thread (frames from the plugin), the key listener and the joystick scanner
// (input actions). Each takes the lock for its call into the core and sends
// with the lock let go; the change handler is called on the caller's thread,
// with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/input/input.h"
#include "common/log/log.h"
#include "common/platform/platform.h"
#include "panel/panel_core.h"

namespace cv::panel {

// A UDP socket bound to one port on every address, with its receive thread.
class UdpLink {
 public:
  UdpLink() = default;
  ~UdpLink();  // Stop()
  UdpLink(const UdpLink&) = delete;
  UdpLink& operator=(const UdpLink&) = delete;

  // Binds `port`; false with the system's error number in `error`.
  bool Open(std::uint16_t port, int* error);
  // Takes every datagram (any size up to 2048 bytes) to `on_datagram`, on the
  // receive thread, until Stop.
  void Start(std::function<void(std::string_view)> on_datagram);
  void Stop();
  // One datagram from the bound socket; false (logged by the caller) when it
  // did not leave whole.
  bool SendTo(const std::string& ip, std::uint16_t port, std::string_view text) const;
  std::uint16_t LocalPort() const;

 private:
  int fd_ = -1;
  std::jthread thread_;
};

struct RuntimeOptions {
  std::filesystem::path user_dir;     // holds Cirrovox.ini and the presets file
  std::filesystem::path install_dir;  // where button.wav may be found
  int port_offset = 0;                // added to every port
  bool devices = true;                // key listener, joysticks and sound device (tests go without)
};

// What the window paints: a copy of the core's state.
struct PanelView {
  std::string module;
  int layout = 0;
  std::vector<Radio> radios;
  int transmitting = 0;
  bool shown = false, minimised = false, stored_position = false, datalink = false;
  int x = 0, y = 0;
  double zoom = 1.0;
  bool jtac = false;
};

class PanelRuntime {
 public:
  PanelRuntime(CLog& log, const platform::IClock& clock, RuntimeOptions options);
  ~PanelRuntime();  // Stop()

  // Reads the settings and presets, sets up "JTAC-NATO", binds UDP 10604 and
  // starts the inputs. A failed bind shows the fatal message box, and the
  // next 2-second tick asks the window to quit; Start returns false then.
  bool Start();
  void Stop();

  // The timers: call often (every 10..50 ms) from the window thread.
  void Poll();

  void Click(int zone_id, int direction);
  void OnAction(int pressed, int action);
  void TypeFrequency(int radio, std::string_view text);
  void ToggleTopMode();
  void SetMinimised(bool minimised);
  // The window was moved to (x, y): kept for the dock message, and written
  // to POSITION when `save` (at the end of a drag).
  void Moved(int x, int y, bool save = true);

  PanelView View() const;
  DockMessage Dock() const;
  const PanelSettings& Settings() const { return settings_; }
  bool Failed() const { return failed_.load(); }
  std::uint16_t Port() const { return link_.LocalPort(); }
  input::CHotkey& Hotkeys() { return hotkeys_; }

  // Called after every change the window must see (redraw, window state,
  // dialog, quit), on the thread that made it, with no lock held.
  void SetOnChange(std::function<void(const Effects&)> on_change);

 private:
  void Apply(const Effects& e);
  void OnDatagram(std::string_view datagram);
  void SendFrame(const std::string& frame, const std::string& ip, std::uint16_t port);
  void LoadInputs();
  void WriteStorage();
  void PlayClick();

  CLog& log_;
  const platform::IClock& clock_;
  RuntimeOptions options_;
  std::filesystem::path ini_path_;
  PanelSettings settings_;
  Presets presets_;

  mutable std::mutex mutex_;  // guards core_
  PanelCore core_;

  UdpLink link_;
  std::atomic<bool> failed_{false};
  std::uint16_t plugin_port_ = 10602;
  std::uint16_t datalink_port_ = 10601;

  std::mutex storage_mutex_;
  std::map<std::string, std::string> written_;  // radio storage as last written

  struct Timer {
    std::uint64_t period_ms;
    std::uint64_t next_ms;
  };
  Timer send_{2000, 0}, inputs_{10000, 0}, receiving_{100, 0}, top_{500, 0};

  input::CHotkey hotkeys_;
  input::CJoystickDX joysticks_;
  std::unique_ptr<input::IKeyListener> keys_;
  struct Sound;
  std::unique_ptr<Sound> sound_;

  std::mutex change_mutex_;
  std::function<void(const Effects&)> on_change_;
};

}  // namespace cv::panel
