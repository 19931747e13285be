// The control panel's window: the main dialog with its five tab pages, the
// capture dialog that learns a key or a joystick button, the auto-diagnostic
// and the "Save and Apply" dialog. They only show the core's values and hand
// the user's changes back to it (control/settings.h, simsetup.h, presets.h).
#pragma once

#include <QDialog>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/input/input.h"
#include "control/presets.h"
#include "control/session.h"
#include "control/settings.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSlider;
class QTabWidget;
class QTextEdit;

namespace cv::control {

// Learns one binding: the first key pressed (with the modifier held) or the
// first joystick button (read every 75 ms). "Reset" gives no binding,
// "Abort" or closing keeps the old one (result() is Rejected).
class CaptureDialog : public QDialog {
  Q_OBJECT
 public:
  CaptureDialog(input::CJoystickDX* joysticks, QWidget* parent = nullptr);
  std::string Input() const { return input_; }
  // Windows virtual-key code of a Qt key, 0 when it has none.
  static int VirtualKey(int qt_key, quint32 native_keysym);

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Poll();
  input::CJoystickDX* joysticks_;
  QTimer timer_;
  std::string input_ = input::kNoInput;
};

class DiagnosticDialog : public QDialog {
  Q_OBJECT
 public:
  DiagnosticDialog(const std::vector<CheckResult>& results, const std::filesystem::path& log_dir, QWidget* parent = nullptr);
};

class ApplyDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ApplyDialog(const ApplyChoices& start, QWidget* parent = nullptr);
  ApplyChoices Choices() const;
  QCheckBox* kneeboards;
  QCheckBox *m2000c, *av8bna, *sa342, *fa18c;
};

// The seams of the window: message boxes, the folder question, the
// dialogs it opens, so tests answer them without a user.
struct WindowSeams {
  std::function<void(const std::string& caption, const std::string& text)> box;
  std::function<bool(const std::string& caption, const std::string& text)> ask;  // yes/no
  std::function<std::string(QDialog&)> capture;  // runs a capture dialog: the input or "" when aborted
  std::function<bool(ApplyDialog&)> apply;       // runs the "Save and Apply" dialog: true when applied
  std::function<void(DiagnosticDialog&)> diagnostic;
  std::function<std::string(const std::string& title)> folder;  // the install folder asked of the user; "" none
};

class ControlWindow : public QDialog {
  Q_OBJECT
 public:
  ControlWindow(Session& session, std::vector<std::string> devices, std::unique_ptr<input::CJoystickDX> joysticks,
                WindowSeams seams, QWidget* parent = nullptr);
  ~ControlWindow() override;

  // The controls, for tests.
  QTabWidget* tabs;
  QComboBox* variants;
  QLabel* status;
  QPushButton *install, *reset, *diagnose, *save, *exit;
  QComboBox* profiles;
  QLabel *profile_status, *running;
  QPushButton *remove_profile, *advanced;
  std::array<QLabel*, kMaxRadios> radio_labels{}, selector_texts{}, ptt_texts{};
  std::array<QPushButton*, kMaxRadios> selector_set{}, ptt_set{};
  std::array<std::array<QRadioButton*, 3>, kMaxRadios> sides{};
  QListWidget* presets_files;
  QCheckBox* force_presets;
  QLabel* presets_list;
  QCheckBox *exclusive, *internet, *effect, *relief, *alarm, *playback, *enlarged, *use_default;
  QSlider *level, *latency, *volume, *zoom;
  QLabel *latency_label, *state, *zoom_text, *device_label;
  QLineEdit *default_volume, *voice_code, *iff_key;
  QComboBox* devices;
  std::array<QLabel*, 6> panel_texts{};  // next, prev, hide, lock, query, ident
  std::array<QPushButton*, 6> panel_set{};

  // The values the controls show, as the core keeps them.
  Settings Shown() const;
  void LoadProfile(const QString& profile);
  void SaveAndApply();
  void RefreshStatus();

 private:
  void Build();
  QWidget* InputsPage();
  QWidget* PresetsPage();
  QWidget* SystemPage();
  QWidget* PanelPage();
  QWidget* TransponderPage();
  void Show(const Settings& s);
  void ShowRows();
  void FollowControls();
  void Learn(std::string& input, QLabel* text);
  void RunDiagnostic();

  Session& session_;
  std::vector<std::string> device_names_;
  std::unique_ptr<input::CJoystickDX> joysticks_;
  WindowSeams seams_;
  KeyNames key_names_;
  std::vector<Module> offered_;
  Settings settings_;
  bool advanced_mode_ = false;
};

}  // namespace cv::control
