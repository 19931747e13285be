// The panel's window: paints a copy of the runtime's state with QPainter and
// forwards every click, wheel step and drag to the runtime. No rule lives
// here: the zones, what they do and when the window goes on top are the
// core's. Also serves the dock message on the local socket for the
// transponder.
#pragma once

#include <QInputDialog>
#include <QLocalServer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "panel/desktop_focus.h"
#include "panel/panel_runtime.h"



namespace cv::panel {

class PanelWindow : public QWidget {
  Q_OBJECT

 public:
  // `socket_name`: the dock socket (empty: none).
  PanelWindow(PanelRuntime& runtime, CLog& log, const QString& socket_name, QWidget* parent = nullptr);
  ~PanelWindow() override;

  // The zone's centre in window pixels (for tests and the docs).
  QPoint ZoneCentre(int zone_id) const;
  // The frequency dialog open now, or null.
  QInputDialog* Dialog() const { return dialog_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void changeEvent(QEvent*) override;
  void closeEvent(QCloseEvent*) override;

 private:
  void OnChange(const Effects& e);
  void ApplyWindowState();
  void OpenDialog(int radio);
  void ServeDock();

  PanelRuntime& runtime_;
  CLog& log_;
  PanelView view_;
  QTimer poll_;
  QLocalServer dock_;
  DesktopFocus focus_;
  bool dragging_ = false;
  QPoint drag_offset_;
  bool on_top_hint_ = false;
  QPointer<QInputDialog> dialog_;
};

}  // namespace cv::panel
