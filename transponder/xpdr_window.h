// cvxpdr's window: paints the core's state and forwards every click, wheel
// step, frame, dock message, timer and input action to it, then carries out
// the Effects it answers (frames to the plugin, sounds, window moves).
//
// Threads: everything runs on the window's thread. The UDP socket and the
// dock socket are Qt sockets on this thread; the input layer's threads hand
// their actions over through queued calls (desktop::PanelInputs).
#pragma once

#include <QLocalSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>

#include "common/log/log.h"
#include "common/platform/platform.h"
#include "transponder/xpdr_core.h"

namespace cv::xpdr {

struct XpdrWindowOptions {
  XpdrSettings settings;
  std::uint16_t listen_port = kListenPort;  // with the suite's port offset
  std::uint16_t plugin_port = kPluginPort;
  std::filesystem::path ini;      // Cirrovox.ini (read for modules, written by drags)
  std::filesystem::path modules;  // DCS Modules.dat
  QString dock_socket = panel::kDockSocketName;
  const platform::IClock* clock = nullptr;  // the system's when null
  std::function<void(const std::string&)> play;                    // a sound by name; none when empty
  std::function<void(const ModuleSettings&)> load_inputs;          // bind the module's inputs
  std::function<void()> give_focus;                                // focus the simulator's window
};

class XpdrWindow final : public QWidget {
  Q_OBJECT

 public:
  XpdrWindow(CLog& log, XpdrWindowOptions options, QWidget* parent = nullptr);
  ~XpdrWindow() override;

  const Transponder& Core() const { return core_; }
  bool Listening() const { return listening_; }
  std::uint16_t LocalPort() const { return socket_.localPort(); }
  // An input action (on this thread).
  void OnAction(int pressed, int id);
  // Reads the current module's settings again and binds its inputs.
  void ReloadModule();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void Apply(const Effects& effects);
  void Send(const std::string& frame);
  void ReadDatagrams();
  void PollDock();
  std::uint64_t Now() const;

  CLog& log_;
  XpdrWindowOptions options_;
  platform::SystemClock system_clock_;
  Transponder core_;
  QUdpSocket socket_;
  QLocalSocket dock_;
  QTimer send_timer_, reload_timer_, top_timer_, dock_timer_;
  bool listening_ = false;
  bool dragging_ = false;
  QPoint press_offset_;
};

}  // namespace cv::xpdr
