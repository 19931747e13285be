/*
 * Builds the Qt control panel that edits per-profile settings for a voice tool used with DCS,
 * together with its dialogs for capturing a key or joystick binding, showing diagnostic results
 * and choosing what Save and Apply does. ControlWindow builds all widgets once, then moves data in
 * two directions: Show copies a Settings value into the widgets, and Shown reads the widgets back
 * over settings_. Learn, the advanced toggle and SaveAndApply all call Shown first, so edits not
 * yet saved survive. Message boxes, folder prompts, capture, diagnostic display and apply
 * confirmation go through the optional callbacks in seams_, and each is skipped or replaced by
 * exec() when its callback is empty.
 */
#include "control/control_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "common/ini/ini.h"

namespace cv::control {
namespace fs = std::filesystem;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QColor ColourOf(Colour c) {
  // The low 24 bits are read as red, green and blue bytes, high to low; for example 0xFF8000 gives
  // QColor(255, 128, 0).
  const std::uint32_t rgb = Rgb(c);
  return QColor(static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF));
}

// A null colour clears the style sheet, which returns the label to its default text colour.
void Paint(QLabel* label, const char* colour) { label->setStyleSheet(colour ? QString("color: %1").arg(colour) : QString()); }

// Every slider runs from 0 to top in steps of one, with one tick per position.
QSlider* Slider(int top) {
  auto* s = new QSlider(Qt::Horizontal);
  s->setRange(0, top);
  s->setPageStep(1);
  s->setTickPosition(QSlider::TicksBelow);
  return s;
}

}  // namespace

// ---- capture -------------------------------------------------------------------------

CaptureDialog::CaptureDialog(input::CJoystickDX* joysticks, QWidget* parent) : QDialog(parent), joysticks_(joysticks) {
  setWindowTitle("Capture key or button");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Press a joystick button or a simple key ..."));
  auto* buttons = new QHBoxLayout;
  auto* reset = new QPushButton("Reset");
  auto* abort = new QPushButton("Abort");
  // Without focus the buttons cannot take Space or Return, so those keys reach keyPressEvent and
  // can be captured as bindings.
  reset->setFocusPolicy(Qt::NoFocus);
  abort->setFocusPolicy(Qt::NoFocus);
  buttons->addWidget(reset);
  buttons->addWidget(abort);
  layout->addLayout(buttons);
  // Reset accepts with kNoInput, which clears the binding; Abort rejects, which keeps the old
  // binding.
  connect(reset, &QPushButton::clicked, this, [this] {
    input_ = input::kNoInput;
    accept();
  });
  connect(abort, &QPushButton::clicked, this, &QDialog::reject);
  connect(&timer_, &QTimer::timeout, this, &CaptureDialog::Poll);
  // Joystick buttons are polled every 75 ms while the dialog is open, because they do not arrive
  // as Qt events.
  timer_.start(75);
}

// Prefers the code derived from the native keysym; otherwise maps Qt keys by range or table, for
// example Qt::Key_C to 'A' + 2 = 'C' and Qt::Key_F3 to 0x70 + 2 = 0x72. Returns 0 for a key it
// cannot map.
int CaptureDialog::VirtualKey(int qt_key, quint32 native_keysym) {
  if (native_keysym) {
    if (const int vk = input::VirtualKeyFromKeysym(native_keysym)) return vk;
  }
  if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) return 'A' + (qt_key - Qt::Key_A);
  if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) return '0' + (qt_key - Qt::Key_0);
  if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F24) return 0x70 + (qt_key - Qt::Key_F1);
  switch (qt_key) {
    case Qt::Key_Space: return 0x20;
    case Qt::Key_Return: case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_End: return 0x23;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    default: return 0;
  }
}

void CaptureDialog::keyPressEvent(QKeyEvent* e) {
  const int key = e->key();
  // A press of a modifier alone is ignored so that the dialog keeps waiting for the key it
  // modifies.
  if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta) return;
  // Escape goes to QDialog, which rejects the dialog, so Escape can never become a binding.
  if (key == Qt::Key_Escape) return QDialog::keyPressEvent(e);
  const int vk = VirtualKey(key, e->nativeVirtualKey());
  if (vk == 0) return;
  // One modifier, the left one, as the key listener reports it.
  const auto mods = e->modifiers();
  // The checks run Shift, then Control, then Alt, then Meta, and the first match wins, so
  // Ctrl+Shift+C records 160 with 'C'.
  const int modifier = mods & Qt::ShiftModifier ? 160 : mods & Qt::ControlModifier ? 162 : mods & Qt::AltModifier ? 164 : mods & Qt::MetaModifier ? 91 : 0;
  input_ = input::KeyboardInput(modifier, vk);
  accept();
}

// Takes the first device that reports a press on this tick and stores its button number plus one,
// with the device instance. Release events are ignored.
void CaptureDialog::Poll() {
  if (!joysticks_) return;
  const auto devices = joysticks_->Devices();
  for (int d = 0; d < static_cast<int>(devices.size()); ++d) {
    const auto event = joysticks_->GetButtonEventByPointer(d);
    if (!event || !event->pressed) continue;
    input_ = input::JoystickInput(event->button + 1, devices[static_cast<std::size_t>(d)].instance);
    accept();
    return;
  }
}

// ---- diagnostic ----------------------------------------------------------------------

namespace {
// The results as the dialog paints them: a black heading at x = 5 and the
// result at x = 25 in its colour, lines 12 pixels apart.
class ResultsView : public QWidget {
 public:
  // Each result can take two 12-pixel lines, so the minimum height is 24 per result plus a margin;
  // for example 5 results need 144 pixels.
  explicit ResultsView(std::vector<CheckResult> results) : results_(std::move(results)) {
    setMinimumSize(760, static_cast<int>(results_.size()) * 24 + 24);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
  }

 protected:
  // Walks the results with a running baseline y that starts at 12. A result with a heading draws
  // the heading and then its indented text, while a result without one is preceded by a blank gap.
  // For example, {"A","ok"} then {"","log"} draws A at y=12, ok at y=24, and log at x=5, y=48.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QFont font("Lucida Console");
    font.setStyleHint(QFont::TypeWriter);
    font.setPixelSize(12);
    font.setWeight(QFont::Light);
    p.setFont(font);
    int y = 12;
    for (std::size_t i = 0; i < results_.size(); ++i) {
      const CheckResult& r = results_[i];
      if (r.heading.empty()) y += 12;  // an empty line before the log line
      if (!r.heading.empty()) {
        p.setPen(Qt::black);
        p.drawText(5, y, Q(r.heading));
        y += 12;
      }
      p.setPen(ColourOf(r.colour));
      p.drawText(r.heading.empty() ? 5 : 25, y, Q(r.text));
      y += 12;
    }
  }

 private:
  std::vector<CheckResult> results_;
};
}  // namespace

// The results are copied into the view, and the folder button opens log_dir in the desktop's file
// browser.
DiagnosticDialog::DiagnosticDialog(const std::vector<CheckResult>& results, const fs::path& log_dir, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle("Cirrovox AutoDiagnostic");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new ResultsView(results));
  auto* buttons = new QHBoxLayout;
  auto* close = new QPushButton("Close");
  auto* open = new QPushButton("Open CV logs folder");
  buttons->addStretch();
  buttons->addWidget(open);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(open, &QPushButton::clicked, this,
          [log_dir] { QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(log_dir.string()))); });
}

// ---- save and apply ----------------------------------------------------------------------

ApplyDialog::ApplyDialog(const ApplyChoices& start, QWidget* parent) : QDialog(parent) {
  setWindowTitle("CV Control Panel : Save and Apply");
  auto* layout = new QVBoxLayout(this);
  kneeboards = new QCheckBox("Create new kneeboards");
  layout->addWidget(kneeboards);
  auto* group = new QGroupBox("Force radios presets for modules :");
  auto* g = new QVBoxLayout(group);
  g->addWidget(new QLabel("Modifications of DCS files /!\\"));
  m2000c = new QCheckBox("DCS:M2000C");
  av8bna = new QCheckBox("DCS:AV-8B NA");
  sa342 = new QCheckBox("DCS:SA342");
  fa18c = new QCheckBox("DCS:F/A-18C");
  for (QCheckBox* b : {m2000c, av8bna, sa342, fa18c}) g->addWidget(b);
  // The SA342 and F/A-18C boxes stay hidden but keep their starting states, and Choices reads them
  // back, so their stored values pass through unchanged.
  sa342->setVisible(false);  // present, not shown
  fa18c->setVisible(false);
  m2000c->setChecked(start.m2000c);
  av8bna->setChecked(start.av8bna);
  sa342->setChecked(start.sa342);
  fa18c->setChecked(start.fa18c);
  layout->addWidget(group);
  auto* apply = new QPushButton("Save and apply");
  layout->addWidget(apply);
  connect(apply, &QPushButton::clicked, this, &QDialog::accept);
}

// Reads the five check boxes as they stand when it is called, so it is meant to be called after
// the dialog closes.
ApplyChoices ApplyDialog::Choices() const {
  ApplyChoices c;
  c.kneeboards = kneeboards->isChecked();
  c.m2000c = m2000c->isChecked();
  c.av8bna = av8bna->isChecked();
  c.sa342 = sa342->isChecked();
  c.fa18c = fa18c->isChecked();
  return c;
}

// ---- main window ----------------------------------------------------------------------

ControlWindow::ControlWindow(Session& session, std::vector<std::string> device_names, std::unique_ptr<input::CJoystickDX> joysticks,
                             WindowSeams seams, QWidget* parent)
    : QDialog(parent), session_(session), device_names_(std::move(device_names)), joysticks_(std::move(joysticks)),
      seams_(std::move(seams)), key_names_(KeyNames::Load(session.KeyNamesFile())) {
  setWindowTitle("Cirrovox Control Panel v0.2.2.0");
  // offered_ must be filled before Build, because the profile combo and the presets list are built
  // from it.
  const auto modules = ReadModules(session_.ModulesFile(), session_.Log());
  for (const Module& m : modules)
    if (IsOffered(m, session_.Of(Variant::Release).install_dir, session_.Of(Variant::OpenBeta).install_dir, session_.Log()))
      offered_.push_back(m);
  Build();
  // Build comes before RefreshStatus and LoadProfile because both write into widgets that Build
  // creates.
  if (!session_.Of(Variant::Release).installed && !session_.Of(Variant::OpenBeta).installed && seams_.box)
    seams_.box("No DCS found", "No version of DCS has been found !!!\n\nCan not :\n- getting exports\n- forcing preset");
  RefreshStatus();
  if (session_.Status() == ExportStatus::Corrupted && seams_.box)
    seams_.box("Check LUA Export",
               "Export for Cirrovox is corrupted.\n Too many calling !!!\n\nClick on 'Install' button to correct.");
  // Loading the default profile also selects it in the combo and fills every widget through Show.
  LoadProfile(kDefaultProfile);
}

ControlWindow::~ControlWindow() = default;

void ControlWindow::Build() {
  auto* layout = new QVBoxLayout(this);
  auto* dcs = new QGroupBox("DCS Export");
  auto* d = new QHBoxLayout(dcs);
  variants = new QComboBox;
  // Only installed variants are listed, with OpenBeta first, so the combo can be empty when
  // neither is found.
  for (Variant v : {Variant::OpenBeta, Variant::Release})
    if (session_.Of(v).installed) variants->addItem(simfinder::VariantFolder(v));
  // The current variant is set before the signal below is connected, so this initial choice does
  // not call Select.
  if (session_.Selected()) variants->setCurrentText(simfinder::VariantFolder(*session_.Selected()));
  status = new QLabel;
  status->setAutoFillBackground(true);
  status->setMinimumWidth(190);
  install = new QPushButton("Install");
  reset = new QPushButton("Reset");
  diagnose = new QPushButton(">> Auto diagnostic <<");
  d->addWidget(new QLabel("Version : "));
  d->addWidget(variants);
  d->addWidget(new QLabel("Status : "));
  d->addWidget(status);
  d->addWidget(install);
  d->addWidget(reset);
  d->addWidget(diagnose);
  layout->addWidget(dcs);

  tabs = new QTabWidget;
  tabs->addTab(InputsPage(), "Input Selectors");
  tabs->addTab(PresetsPage(), "Presets File");
  tabs->addTab(SystemPage(), "System");
  tabs->addTab(PanelPage(), "VazizavoRidur / ATC");
  tabs->addTab(TransponderPage(), "Transponder");
  layout->addWidget(tabs);

  auto* sound = new QHBoxLayout;
  device_label = new QLabel("Select output sound device (headset) :");
  devices = new QComboBox;
  for (const std::string& name : device_names_) devices->addItem(Q(name));
  use_default = new QCheckBox("or use Default");
  sound->addWidget(device_label);
  sound->addWidget(devices, 1);
  sound->addWidget(use_default);
  layout->addLayout(sound);

  auto* bottom = new QHBoxLayout;
  auto* picture = new QLabel;
  QPixmap pix(96, 32);
  pix.fill(QColor(40, 60, 90));
  {
    QPainter p(&pix);
    p.setPen(Qt::white);
    p.drawText(pix.rect(), Qt::AlignCenter, "Cirrovox");
  }
  picture->setPixmap(pix);
  save = new QPushButton("Save and Apply");
  exit = new QPushButton("Exit");
  bottom->addWidget(picture);
  bottom->addStretch();
  bottom->addWidget(save);
  bottom->addWidget(exit);
  layout->addLayout(bottom);

  connect(variants, &QComboBox::currentTextChanged, this, [this](const QString& t) {
    session_.Select(VariantNamed(t.toStdString()));
    RefreshStatus();
  });
  // An up-to-date export only produces a message; otherwise the status is refreshed, then the
  // result is shown, with the note appended after a blank line when it is present.
  connect(install, &QPushButton::clicked, this, [this] {
    if (session_.UpToDate()) {
      if (seams_.box) seams_.box("Install Export", "Export for Cirrovox is already installed");
      return;
    }
    const InstallResult r = session_.Install();
    RefreshStatus();
    if (seams_.box) seams_.box(r.caption, r.note.empty() ? r.text : r.text + "\n\n" + r.note);
  });
  // Clears the stored install folders, detects again and refills the variant combo from the new
  // installed flags. A failure to clear is only logged.
  connect(reset, &QPushButton::clicked, this, [this] {
    std::string error;
    if (!ForgetInstallDirs(session_.Ini(), error)) session_.Log().Writef(0, "Reset", "! %s", error.c_str());
    // Without a folder callback, detection gets an empty path for every prompt.
    session_.Detect([this](Variant, const std::string& title) { return seams_.folder ? fs::path(seams_.folder(title)) : fs::path(); });
    variants->clear();
    for (Variant v : {Variant::OpenBeta, Variant::Release})
      if (session_.Of(v).installed) variants->addItem(simfinder::VariantFolder(v));
    RefreshStatus();
  });
  connect(diagnose, &QPushButton::clicked, this, &ControlWindow::RunDiagnostic);
  connect(save, &QPushButton::clicked, this, &ControlWindow::SaveAndApply);
  connect(exit, &QPushButton::clicked, this, &QDialog::accept);
  connect(devices, &QComboBox::currentTextChanged, this, [this] { FollowControls(); });
  connect(use_default, &QCheckBox::toggled, this, [this] { FollowControls(); });
}

QWidget* ControlWindow::InputsPage() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  profiles = new QComboBox;
  for (const Module& m : offered_) profiles->addItem(Q(m.name));
  // The default profile always comes after the offered modules, so with modules present it is not
  // the first entry.
  profiles->addItem(kDefaultProfile);
  profile_status = new QLabel;
  running = new QLabel;
  remove_profile = new QPushButton("Remove prof.");
  advanced = new QPushButton("^^ Advanced & Multicrew^^");
  grid->addWidget(profiles, 0, 0, 1, 2);
  grid->addWidget(new QLabel("Profile status :"), 0, 2);
  grid->addWidget(profile_status, 0, 3);
  grid->addWidget(new QLabel("Running conf. :"), 1, 2);
  grid->addWidget(running, 1, 3);
  grid->addWidget(remove_profile, 1, 0);
  grid->addWidget(advanced, 1, 1);
  grid->addWidget(new QLabel("Selectors"), 2, 1);
  grid->addWidget(new QLabel("PushToTalk\n(for multicrew)"), 2, 3);
  // Each radio row holds a selector binding, a push-to-talk binding and three L/C/R buttons. The
  // lambdas capture r, so each Set button edits its own row of settings_.
  for (int r = 0; r < kMaxRadios; ++r) {
    radio_labels[r] = new QLabel;
    selector_texts[r] = new QLabel("none");
    selector_texts[r]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    selector_set[r] = new QPushButton("Set");
    ptt_texts[r] = new QLabel("none");
    ptt_texts[r]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    ptt_set[r] = new QPushButton("Set");
    auto* side_box = new QWidget;
    auto* side = new QHBoxLayout(side_box);
    side->setContentsMargins(0, 0, 0, 0);
    const char* names[] = {"L", "C", "R"};
    for (int i = 0; i < 3; ++i) side->addWidget(sides[r][i] = new QRadioButton(names[i]));
    const int row = 3 + r;
    grid->addWidget(radio_labels[r], row, 0);
    grid->addWidget(selector_texts[r], row, 1);
    grid->addWidget(selector_set[r], row, 2);
    grid->addWidget(ptt_texts[r], row, 3);
    grid->addWidget(ptt_set[r], row, 4);
    grid->addWidget(side_box, row, 5);
    connect(selector_set[r], &QPushButton::clicked, this, [this, r] { Learn(settings_.input_radio[r], selector_texts[r]); });
    connect(ptt_set[r], &QPushButton::clicked, this, [this, r] { Learn(settings_.input_ptt[r], ptt_texts[r]); });
  }
  grid->setRowStretch(3 + kMaxRadios, 1);
  connect(profiles, &QComboBox::currentTextChanged, this, [this](const QString& p) { LoadProfile(p); });
  // The widget state is committed into settings_ before the mode flips, because ShowRows only
  // hides rows and does not save their values.
  connect(advanced, &QPushButton::clicked, this, [this] {
    settings_ = Shown();
    advanced_mode_ = !advanced_mode_;
    advanced->setText(advanced_mode_ ? "<< Basic" : "^^ Advanced & Multicrew^^");
    ShowRows();
  });
  // Without an ask callback the profile is removed with no confirmation. The labels switch to "Not
  // created" and the default profile even when removal reports an error.
  connect(remove_profile, &QPushButton::clicked, this, [this] {
    if (seams_.ask && !seams_.ask("Remove profile from Contol Panel", "This profile will be directly removed\nAre you sure?")) return;
    std::string error;
    if (!RemoveProfile(session_.Ini(), profiles->currentText().toStdString(), error) && seams_.box)
      seams_.box("Remove profile from Contol Panel", error);
    profile_status->setText("Not created");
    running->setText(kDefaultProfile);
  });
  return page;
}

QWidget* ControlWindow::PresetsPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  presets_files = new QListWidget;
  for (const std::string& name : PresetsFiles(session_.Paths().suite_dir)) presets_files->addItem(Q(name));
  auto* edit = new QPushButton("Edit");
  force_presets = new QCheckBox("Forces CV channels presets, from CV presets file, for following A/C :");
  presets_list = new QLabel(Q(PresetsListText(offered_, session_.Log())));
  presets_list->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  presets_list->setWordWrap(true);
  v->addWidget(presets_files);
  v->addWidget(edit);
  v->addWidget(force_presets);
  v->addWidget(presets_list);
  v->addWidget(new QLabel("Aircraft with the presets natively : A-10C, F-16C, F/A-18C, AV-8B NA, Ka-50, Mi-8, UH-1H"));
  connect(edit, &QPushButton::clicked, this, [this] {
    // With no file selected, Edit does nothing; otherwise it opens suite_dir/<name>.ini.
    if (!presets_files->currentItem()) return;
    const fs::path file = session_.Paths().suite_dir / (presets_files->currentItem()->text().toStdString() + ".ini");
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  });
  return page;
}

QWidget* ControlWindow::SystemPage() {
  auto* page = new QWidget;
  auto* g = new QGridLayout(page);
  exclusive = new QCheckBox("Exclusive (mute unconnected)");
  internet = new QCheckBox("Internet use");
  effect = new QCheckBox("Radio Voice Effect");
  // Slider tops: effect level 0..8, latency 0..10, playback volume 0..5.
  level = Slider(8);
  relief = new QCheckBox("Relief cut");
  alarm = new QCheckBox("Blocked comm. alarm sound");
  default_volume = new QLineEdit;
  default_volume->setMaxLength(3);
  playback = new QCheckBox;
  latency_label = new QLabel("Playback, latency:");
  latency = Slider(10);
  volume = Slider(5);
  state = new QLabel("linked");
  voice_code = new QLineEdit;
  voice_code->setMaxLength(4);
  iff_key = new QLineEdit;
  iff_key->setMaxLength(8);
  g->addWidget(exclusive, 0, 0, 1, 2);
  g->addWidget(internet, 1, 0, 1, 2);
  g->addWidget(effect, 2, 0);
  g->addWidget(new QLabel(", level :"), 2, 1);
  g->addWidget(level, 2, 2);
  g->addWidget(relief, 3, 0);
  g->addWidget(alarm, 4, 0);
  g->addWidget(new QLabel("Default uncontroled volume :"), 5, 0);
  g->addWidget(default_volume, 5, 1);
  g->addWidget(new QLabel("%"), 5, 2);
  auto* pb = new QHBoxLayout;
  pb->addWidget(playback);
  pb->addWidget(latency_label);
  g->addLayout(pb, 6, 0);
  g->addWidget(latency, 6, 1, 1, 2);
  g->addWidget(new QLabel(", volume :"), 7, 0);
  g->addWidget(volume, 7, 1);
  g->addWidget(state, 7, 2);
  auto* secure = new QGroupBox("Secured codes");
  auto* s = new QGridLayout(secure);
  s->addWidget(new QLabel("Voice :"), 0, 0);
  s->addWidget(voice_code, 0, 1);
  s->addWidget(new QLabel("(0...50)"), 0, 2);
  s->addWidget(new QLabel("IFF mode 4 :"), 1, 0);
  s->addWidget(iff_key, 1, 1);
  g->addWidget(secure, 8, 0, 1, 3);
  g->setRowStretch(9, 1);
  // These four controls rerun FollowControls, which recolours or disables the controls that depend
  // on them.
  for (QCheckBox* b : {effect, playback}) connect(b, &QCheckBox::toggled, this, [this] { FollowControls(); });
  for (QSlider* sl : {latency, volume}) connect(sl, &QSlider::valueChanged, this, [this] { FollowControls(); });
  return page;
}

QWidget* ControlWindow::PanelPage() {
  auto* page = new QWidget;
  auto* g = new QGridLayout(page);
  g->addWidget(new QLabel("Current profile:"), 0, 0);
  auto* current = new QLabel;
  g->addWidget(current, 0, 1);
  const char* labels[] = {"Next ch.:", "Prev. ch.:", "Hide window:", "Lock location:\n(for JTAC radio)"};
  // The pointers aim into the settings_ member, whose address stays fixed when settings_ is
  // reassigned, so Learn writes into the live settings.
  std::string* fields[] = {&settings_.input_channel_up, &settings_.input_channel_down, &settings_.input_top_hide,
                           &settings_.input_lock_location};
  // Fills panel_texts 0 to 3 in the order channel up, channel down, hide and lock location; Show
  // relies on this order.
  for (int i = 0; i < 4; ++i) {
    panel_texts[i] = new QLabel("none");
    panel_texts[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel_set[i] = new QPushButton("Set");
    g->addWidget(new QLabel(labels[i]), 1 + i, 0);
    g->addWidget(panel_texts[i], 1 + i, 1);
    g->addWidget(panel_set[i], 1 + i, 2);
    std::string* field = fields[i];
    QLabel* text = panel_texts[i];
    connect(panel_set[i], &QPushButton::clicked, this, [this, field, text] { Learn(*field, text); });
  }
  zoom = Slider(6);
  zoom_text = new QLabel;
  g->addWidget(new QLabel("Window zoom:"), 5, 0);
  g->addWidget(zoom, 5, 1);
  g->addWidget(zoom_text, 5, 2);
  connect(zoom, &QSlider::valueChanged, this, [this](int p) { zoom_text->setText(Q(ZoomText(p))); });
  auto* cver = new QPushButton("Recovering CVER window");
  auto* cvatc = new QPushButton("Recovering CVATC window");
  g->addWidget(cver, 6, 0, 1, 2);
  g->addWidget(cvatc, 7, 0, 1, 2);
  g->setRowStretch(8, 1);
  // Writes a fixed window position into the ini so that a window placed off screen can be found
  // again.
  connect(cver, &QPushButton::clicked, this, [this] { ini::WriteString(session_.Ini(), "ER_SYSTEM", "POSITION", "0 0"); });
  connect(cvatc, &QPushButton::clicked, this,
          [this] { ini::WriteString(session_.Ini(), "ATC_SYSTEM", "LOCATION", "100 100 700 500"); });
  // Needs the profiles combo, which InputsPage creates, so InputsPage must be built before this
  // page.
  connect(profiles, &QComboBox::currentTextChanged, current, &QLabel::setText);
  current->setText(profiles->currentText());
  return page;
}

QWidget* ControlWindow::TransponderPage() {
  auto* page = new QWidget;
  auto* g = new QGridLayout(page);
  const char* labels[] = {"IFF Query:", "IFF Ident:"};
  std::string* fields[] = {&settings_.input_query, &settings_.input_ident};
  for (int i = 0; i < 2; ++i) {
    // Fills panel_texts 4 and 5, query then ident, after the four that PanelPage fills.
    panel_texts[4 + i] = new QLabel("none");
    panel_texts[4 + i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel_set[4 + i] = new QPushButton("Set");
    g->addWidget(new QLabel(labels[i]), i, 0);
    g->addWidget(panel_texts[4 + i], i, 1);
    g->addWidget(panel_set[4 + i], i, 2);
    std::string* field = fields[i];
    QLabel* text = panel_texts[4 + i];
    connect(panel_set[4 + i], &QPushButton::clicked, this, [this, field, text] { Learn(*field, text); });
  }
  enlarged = new QCheckBox("Double size");
  auto* recover = new QPushButton("Recovering CVIFF window");
  g->addWidget(enlarged, 2, 0, 1, 2);
  g->addWidget(recover, 3, 0, 1, 2);
  g->setRowStretch(4, 1);
  connect(recover, &QPushButton::clicked, this, [this] {
    // Resets both the window position and the transponder position in one write.
    ini::WriteStrings(session_.Ini(), {{"ER_SYSTEM", "POSITION", "0 0"}, {"ER_SYSTEM", "TRANSPONDER_POSITION", "0 0"}});
  });
  return page;
}

void ControlWindow::Learn(std::string& input, QLabel* text) {
  // settings_ is refreshed from the widgets first, so other edits not yet saved are kept in
  // settings_.
  settings_ = Shown();
  CaptureDialog dialog(joysticks_.get(), this);
  // The capture callback, when set, replaces running the dialog. A rejected dialog yields an empty
  // string.
  const std::string learnt = seams_.capture ? seams_.capture(dialog) : (dialog.exec() == QDialog::Accepted ? dialog.Input() : "");
  if (learnt.empty()) return;  // aborted: the old binding stays
  input = learnt;
  text->setText(Q(key_names_.Describe(input)));
}

void ControlWindow::RefreshStatus() {
  // An installed export shows green text on the button colour; every other status shows white text
  // on red.
  const ExportStatus s = session_.Status();
  status->setText(StatusText(s));
  QPalette p = status->palette();
  p.setColor(QPalette::Window, s == ExportStatus::Installed ? palette().color(QPalette::Button) : QColor(255, 0, 0));
  p.setColor(QPalette::WindowText, s == ExportStatus::Installed ? QColor(0, 192, 0) : QColor(Qt::white));
  status->setPalette(p);
}

void ControlWindow::RunDiagnostic() {
  // Runs the checks and shows them, with a button that opens the log file's folder.
  const auto results = control::RunDiagnostic(session_.DiagnosticInput(), session_.Log());
  DiagnosticDialog dialog(results, session_.LogFile().parent_path(), this);
  if (seams_.diagnostic) seams_.diagnostic(dialog);
  else dialog.exec();
  // The diagnostic may change the export state, so the status is read again and a corrupted export
  // gets a prompt to reinstall.
  RefreshStatus();
  if (session_.Status() == ExportStatus::Corrupted) status->setText("Corrupted ! Click Install");
}

void ControlWindow::LoadProfile(const QString& profile) {
  const std::string name = profile.toStdString();
  // settings_ is replaced wholesale, so edits not yet saved to the previous profile are lost.
  settings_ = LoadSettings(session_.Ini(), name, device_names_);
  // The guard stops a loop: setCurrentText fires currentTextChanged, which calls LoadProfile
  // again; on that call the texts match and nothing more is set.
  if (profiles->currentText() != profile) profiles->setCurrentText(profile);
  const bool exists = ProfileExists(session_.Ini(), name);
  profile_status->setText(exists ? "Existing" : "Not created");
  running->setText(profile);
  Show(settings_);
}

void ControlWindow::ShowRows() {
  // A profile that matches no offered module shows all kMaxRadios rows with generic labels.
  int radios = kMaxRadios;
  const std::string name = profiles->currentText().toStdString();
  // The loop has no break, so with duplicate names the last match sets the radio count.
  for (const Module& m : offered_)
    if (m.name == name) radios = m.radios;
  const Module* module = nullptr;
  for (const Module& m : offered_)
    if (m.name == name) module = &m;
  for (int r = 0; r < kMaxRadios; ++r) {
    // Rows at or past the module's radio count are hidden; for example, with radios = 2 only rows
    // 0 and 1 stay visible.
    const bool row = r < radios;
    radio_labels[r]->setText(module ? Q(module->labels[r]) : QString("Radio %1 :").arg(r + 1));
    for (QWidget* w : std::initializer_list<QWidget*>{radio_labels[r], selector_texts[r], selector_set[r]}) w->setVisible(row);
    // The push-to-talk bindings and the L/C/R group appear only in advanced mode.
    for (QWidget* w : std::initializer_list<QWidget*>{ptt_texts[r], ptt_set[r], sides[r][0]->parentWidget()})
      w->setVisible(row && advanced_mode_);
  }
}

void ControlWindow::Show(const Settings& s) {
  for (int r = 0; r < kMaxRadios; ++r) {
    selector_texts[r]->setText(Q(key_names_.Describe(s.input_radio[r])));
    ptt_texts[r]->setText(Q(key_names_.Describe(s.input_ptt[r])));
    for (int i = 0; i < 3; ++i) {
      // Auto-exclusive is turned off while setting the state, so all three buttons can be
      // unchecked.
      sides[r][i]->setAutoExclusive(false);
      // listening -1, 0 and 1 check L, C and R; any other value leaves the row with none checked.
      sides[r][i]->setChecked(s.listening[r] == i - 1);
      sides[r][i]->setAutoExclusive(true);
    }
  }
  const std::string* panel[] = {&s.input_channel_up, &s.input_channel_down, &s.input_top_hide,
                                &s.input_lock_location, &s.input_query, &s.input_ident};
  for (int i = 0; i < 6; ++i) panel_texts[i]->setText(Q(key_names_.Describe(*panel[i])));
  ShowRows();
  // A stored file name missing from the list leaves the current selection unchanged.
  const auto items = presets_files->findItems(Q(s.radios_file), Qt::MatchFixedString);
  if (!items.isEmpty()) presets_files->setCurrentItem(items.front());
  force_presets->setChecked(s.force_cv_preset);
  exclusive->setChecked(s.exclusive);
  internet->setChecked(s.internet);
  effect->setChecked(s.sound_effect);
  level->setValue(s.level_position);
  relief->setChecked(s.relief_cut);
  alarm->setChecked(s.blocked_alarm);
  default_volume->setText(QString::number(s.default_volume));
  playback->setChecked(s.playback);
  latency->setValue(s.latency_position);
  volume->setValue(s.volume_position);
  voice_code->setText(Q(s.voice_code));
  iff_key->setText(Q(s.iff_key));
  enlarged->setChecked(s.transponder_enlarged);
  zoom->setValue(s.zoom_position);
  zoom_text->setText(Q(ZoomText(s.zoom_position)));
  use_default->setChecked(s.output_device == kDefaultDevice);
  // With the default device, the device combo keeps whatever it showed before.
  if (s.output_device != kDefaultDevice) devices->setCurrentText(Q(s.output_device));
  FollowControls();
}

// Derives the enabled state and colour of the dependent controls from the widgets, not from saved
// settings, so it can run after any change.
void ControlWindow::FollowControls() {
  // Relief cut and the alarm go off, in red, with the voice effect.
  const bool on = effect->isChecked();
  for (QCheckBox* b : {relief, alarm}) {
    // Turning the voice effect off also unchecks relief cut and the alarm, so Shown reads them as
    // false.
    if (!on) b->setChecked(false);
    b->setEnabled(on);
    b->setStyleSheet(on ? QString() : "color: red");
  }
  const Tone tone = LatencyTone(latency->value());
  Paint(latency_label, tone == Tone::Red ? "red" : tone == Tone::Orange ? "orange" : nullptr);
  if (VideoEditingMode(volume->value())) {
    state->setText("Video editing mode");
    Paint(state, "magenta");
  } else {
    state->setText("linked");
    Paint(state, nullptr);
  }
  // The device label is red when the stored device is not in the list.
  const bool listed = devices->findText(Q(settings_.output_device)) >= 0;
  // Compares against the stored device in settings_ rather than the combo selection.
  Paint(device_label, !listed && !use_default->isChecked() && settings_.output_device != kDefaultDevice ? "red" : nullptr);
}

Settings ControlWindow::Shown() const {
  Settings s = settings_;
  // A row with no button checked keeps its previous listening value.
  for (int r = 0; r < kMaxRadios; ++r)
    for (int i = 0; i < 3; ++i)
      if (sides[r][i]->isChecked()) s.listening[r] = i - 1;
  if (presets_files->currentItem()) s.radios_file = presets_files->currentItem()->text().toStdString();
  s.force_cv_preset = force_presets->isChecked();
  s.exclusive = exclusive->isChecked();
  s.internet = internet->isChecked();
  s.sound_effect = effect->isChecked();
  s.level_position = level->value();
  s.relief_cut = relief->isChecked();
  s.blocked_alarm = alarm->isChecked();
  bool ok = false;
  const int vol = default_volume->text().toInt(&ok);
  // Out-of-range numbers are clamped and bad text falls back: "120" becomes 100, while "-5", "abc"
  // and an empty field all become 75.
  s.default_volume = ok && vol >= 0 ? std::min(vol, 100) : 75;
  s.playback = playback->isChecked();
  s.latency_position = latency->value();
  s.volume_position = volume->value();
  s.voice_code = voice_code->text().toStdString();
  s.iff_key = iff_key->text().toStdString();
  s.transponder_enlarged = enlarged->isChecked();
  s.zoom_position = zoom->value();
  // The default box wins; otherwise the selected device is used, and a fixed string is used when
  // the combo is empty.
  s.output_device = use_default->isChecked() ? kDefaultDevice
                    : devices->currentIndex() >= 0 ? devices->currentText().toStdString()
                                                   : "00:Default";
  return s;
}

void ControlWindow::SaveAndApply() {
  settings_ = Shown();
  const std::string profile = profiles->currentText().toStdString();
  std::vector<Correction> corrections;
  std::string error;
  // Corrections are shown even when the save fails, and a failed save stops before the apply
  // dialog.
  const bool saved = control::SaveSettings(session_.Ini(), profile, settings_, corrections, error);
  for (const Correction& c : corrections)
    if (seams_.box) seams_.box(c.caption, c.text);
  if (!saved) {
    if (seams_.box) seams_.box("Cirrovox Control", error);
    return;
  }
  // Redisplays settings_ and marks the profile as existing and running, since it is now saved.
  Show(settings_);
  profile_status->setText("Existing");
  running->setText(Q(profile));
  // The dialog starts from the module switches stored in the ini.
  ApplyDialog dialog(LoadModuleSwitches(session_.Ini()), this);
  // The apply callback, when set, replaces running the dialog; declining still keeps the save.
  const bool apply = seams_.apply ? seams_.apply(dialog) : dialog.exec() == QDialog::Accepted;
  if (apply) {
    // The presets file path is the saved radios file name plus .ini inside the suite folder.
    const auto boxes = control::SaveAndApply(dialog.Choices(), session_.Ini(),
                                             session_.Paths().suite_dir / (settings_.radios_file + ".ini"),
                                             session_.Of(Variant::Release), session_.Of(Variant::OpenBeta),
                                             session_.Selected(), session_.Log());
    for (const Correction& c : boxes)
      if (seams_.box) seams_.box(c.caption, c.text);
  }
  // This message is shown whether or not the apply step ran.
  if (seams_.box) seams_.box("Cirrovox Control", "Setting is applied");
}

}  // namespace cv::control
