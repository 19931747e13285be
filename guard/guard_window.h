// cvguard's window: paints the core's state and forwards every click, wheel
// step, frame, timer and input action to it, then carries out the Effects it
// answers (frames to the plugin, sounds, the manual dialog, window moves).
//
// Threads: everything runs on the window's thread. The UDP socket is a Qt
// socket on this thread; the input layer's threads hand their actions over
// through queued calls (desktop::PanelInputs).
#pragma once

#include <QTimer>
#include <QUdpSocket>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "common/log/log.h"
#include "common/platform/platform.h"
#include "guard/guard_core.h"

namespace cv::guard {

struct GuardWindowOptions {
  GuardSettings settings;
  std::uint16_t listen_port = kListenPort;  // with the suite's port offset
  std::uint16_t plugin_port = kPluginPort;
  const platform::IClock* clock = nullptr;  // the system's when null
  std::function<void(const std::string&)> play;  // a sound by name; none when empty
  std::function<void()> give_focus;              // focus the simulator's window
  // The manual dialog: the text set, or nothing when closed otherwise. A
  // modal dialog by default; tests answer it themselves.
  std::function<std::optional<std::string>(const std::string& field)> ask_frequency;
};

class GuardWindow final : public QWidget {
  Q_OBJECT

 public:
  GuardWindow(CLog& log, GuardWindowOptions options, QWidget* parent = nullptr);
  ~GuardWindow() override;

  const Guard& Core() const { return core_; }
  bool Listening() const { return listening_; }
  std::uint16_t LocalPort() const { return socket_.localPort(); }
  void OnAction(int pressed, int id);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void Apply(const Effects& effects);
  // Sends `frames` in order; stops at the first failure. Answers whether all went.
  bool Send(const std::vector<std::string>& frames);
  void ReadDatagrams();
  std::optional<std::string> AskFrequency(const std::string& field);
  std::uint64_t Now() const;

  CLog& log_;
  GuardWindowOptions options_;
  platform::SystemClock system_clock_;
  Guard core_;
  QUdpSocket socket_;
  QTimer status_timer_, pulse_timer_, drag_timer_;
  bool listening_ = false;
  bool dragging_ = false;
  QPoint press_offset_;
};

}  // namespace cv::guard
