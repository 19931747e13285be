// cvdesk's window: paints snapshots of the desk core and turns clicks into
// calls on it. No rule lives here.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "desk/desk_app.h"
#include "desk/desk_core.h"
#include "desk/desk_keys.h"
#include "panel/desktop_focus.h"

class QComboBox;
class QLineEdit;
class QCheckBox;
class QSpinBox;
class QSlider;

namespace cv::desk {

// The grid of radios, one cell each.
class GridView : public QWidget {
  Q_OBJECT
 public:
  explicit GridView(DeskCore& core, QWidget* parent = nullptr);
  QRect CellRect(int index) const;
  QSize sizeHint() const override;
 signals:
  void CellClicked(int index);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  DeskCore& core_;
};

// The twelve peer lines: a check box (local) and a button per line.
class PeerView : public QWidget {
  Q_OBJECT
 public:
  explicit PeerView(DeskCore& core, QWidget* parent = nullptr);
  QRect BoxRect(int line) const;
  QRect ButtonRect(int line) const;
  QSize sizeHint() const override;
 signals:
  void CallWanted(int line);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  DeskCore& core_;
};

class RadioDialog : public QDialog {
  Q_OBJECT
 public:
  RadioDialog(const AtcRadio& radio, bool emergency, QWidget* parent);
  AtcRadio Radio() const;
  QLineEdit* frequency = nullptr;

 private:
  AtcRadio radio_;
  QLineEdit* name_ = nullptr;
  QComboBox* modulation_ = nullptr;
  QComboBox* ear_ = nullptr;
  QSlider* volume_ = nullptr;
  QCheckBox *on_ = nullptr, *transmit_ = nullptr, *secured_ = nullptr;
  QSpinBox* code_ = nullptr;
};

class DeskWindow : public QMainWindow {
  Q_OBJECT
 public:
  DeskWindow(DeskCore& core, std::filesystem::path install_dir, QWidget* parent = nullptr);
  ~DeskWindow() override;

  GridView* Grid() const { return grid_; }
  PeerView* Peers() const { return peers_; }
  RadioDialog* OpenDialog() const { return dialog_; }
  // Opens the radio dialog of a cell (not modal to the test's loop).
  void OpenRadio(int index);
  // Starts a program (no shell). A copy already running (ours, or found
  // among the machine's processes) has its window brought forward instead.
  // Returns what the user is shown (empty when started or brought forward):
  // a missing program, or a running copy whose window cannot be activated.
  QString Launch(const QString& name, const QString& path);
  // Where running programs are looked for ("/proc"), and the X display
  // their windows are on ($DISPLAY; empty: none).
  void SetDesktop(std::filesystem::path proc, std::string display);
  // Starts reading the radios' push-to-talk keys (ATC_RADIO_KEYS); each
  // press or release reaches the core on this window's thread. The keys are
  // stopped and their threads joined when the window closes.
  int StartKeys(std::unique_ptr<input::IKeyListener> listener, std::unique_ptr<input::IJoystickBackend> joysticks);
  void StopKeys();
  // Merges the recordings of `day` behind a cancellable progress dialog.
  void Consolidate(std::uint32_t day);

 protected:
  void closeEvent(QCloseEvent*) override;

 private:
  void Instructor();
  void Call(int line);
  void UpdateTitle();

  DeskCore& core_;
  std::filesystem::path install_dir_;
  GridView* grid_ = nullptr;
  PeerView* peers_ = nullptr;
  QPointer<RadioDialog> dialog_;
  std::map<QString, QProcess*> programs_;
  std::filesystem::path proc_ = "/proc";
  std::string display_;
  std::unique_ptr<panel::DesktopFocus> focus_;
  std::unique_ptr<RadioKeys> keys_;
  std::jthread merge_;
  std::atomic<bool> cancel_{false};
};

int RunWindow(int argc, char** argv, const DeskOptions& options);

}  // namespace cv::desk
