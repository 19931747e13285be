/*
 * Qt front end of the radio desk: a grid painting one cell per radio, a panel of peer lines, a
 * dialog editing one radio, and a main window that wires toolbar actions, timers and key input to
 * a DeskCore. The widgets keep no radio state of their own; each paint reads a copy of the core's
 * model or peer lines, and each edit goes back through a core call. Repaints come from the core's
 * changed handler and from a 111 ms timer. Work arriving on other threads, from key listeners or
 * the consolidation worker, is posted to the window's thread with QMetaObject::invokeMethod before
 * it touches the core or the widgets. RunWindow builds the log, core and window in that order and
 * stops the core once the event loop ends.
 */
#include "desk/desk_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "common/cli/cli.h"
#include "common/ini/ini.h"
#include "desk/desk_app.h"
#include "desk/desk_programs.h"

#include <unistd.h>

#include <cstdlib>

namespace cv::desk {
namespace {

// Preferred cell size in pixels; sizeHint multiplies it by the grid, so a 2 by 2 grid asks for 300
// by 180.
constexpr int kCellW = 150, kCellH = 90;
constexpr int kLineH = 26;

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ---- the grid ---------------------------------------------------------------------

GridView::GridView(DeskCore& core, QWidget* parent) : QWidget(parent), core_(core) {
  // The minimum is the full preferred size, so the grid never shrinks below all its cells at 150
  // by 90.
  setMinimumSize(sizeHint());
}

QSize GridView::sizeHint() const {
  const Grid g = core_.Settings().grid;
  return {g.cols * kCellW, g.rows * kCellH};
}

QRect GridView::CellRect(int index) const {
  const Grid g = core_.Settings().grid;
  // Cells split the widget evenly but never go below 130 by 80, and indices run row by row. With 2
  // columns, index 3 sits in column 1 of row 1; a widget narrower than cols times 130 lets the
  // last column run past its edge.
  const int w = std::max(130, width() / g.cols), h = std::max(80, height() / g.rows);
  return {(index % g.cols) * w, (index / g.cols) * h, w, h};
}

void GridView::paintEvent(QPaintEvent*) {
  // One model copy and one timestamp per paint, so every cell is drawn from the same state and the
  // same moment.
  const DeskModel m = core_.Model();
  const std::uint64_t now = core_.Now();
  QPainter p(this);
  p.fillRect(rect(), QColor(24, 28, 32));
  QFont mono("Courier New");
  mono.setStyleHint(QFont::Monospace);
  for (int i = 0; i < m.Count(); ++i) {
    const AtcRadio& r = m.Radio(i);
    const QRect c = CellRect(i).adjusted(3, 3, -3, -3);
    // Receiving() counts radios from 1 and uses 0 for none, hence the comparison with i + 1.
    const bool receiving = m.Receiving() == i + 1;
    p.setPen(QPen(receiving ? QColor(80, 220, 120) : QColor(90, 100, 110), receiving ? 3 : 1));
    p.setBrush(r.on ? QColor(40, 48, 56) : QColor(30, 30, 30));
    p.drawRoundedRect(c, 6, 6);
    mono.setPointSize(10);
    mono.setBold(true);
    p.setFont(mono);
    p.setPen(r.on ? QColor(230, 230, 230) : QColor(120, 120, 120));
    p.drawText(c.adjusted(8, 4, -8, 0), Qt::AlignLeft | Qt::AlignTop, Q(r.name));
    mono.setPointSize(14);
    p.setFont(mono);
    p.setPen(QColor(250, 200, 60));
    p.drawText(c.adjusted(8, 22, -8, 0), Qt::AlignLeft | Qt::AlignTop,
               QString("%1%2").arg(Q(r.freq)).arg(QChar(r.modulation)));
    mono.setPointSize(8);
    mono.setBold(false);
    p.setFont(mono);
    QStringList tags;
    if (m.IsEmergency(i)) tags << "GUARD";
    if (r.secured) tags << "SECURED";
    if (const std::string s = SpecialCaption(r.freq); !s.empty()) tags << Q(s);
    // An active letter of 'T' shows TRNS; otherwise a radio that is on and either set to transmit
    // or keyed is tagged as listen only.
    if (m.ActiveLetter(i) == 'T') tags << "TRNS";
    else if (r.on && (r.transmitting || m.Keyed(i))) tags << "trns (listen only)";
    if (receiving) tags << "RECV";
    p.setPen(QColor(150, 200, 255));
    p.drawText(c.adjusted(8, 0, -8, -6), Qt::AlignLeft | Qt::AlignBottom, tags.join(' '));
    p.setPen(QColor(160, 160, 160));
    p.drawText(c.adjusted(0, 0, -8, -6), Qt::AlignRight | Qt::AlignBottom,
               QString("%1 %2%").arg(r.ear < 0 ? "L" : r.ear > 0 ? "R" : "LR").arg(r.VolumePercent()));
    // A bearing is drawn only while BearingAt returns one for this moment and the configured
    // qdm_delay_ms; the repaint timer clears it once that window has passed.
    if (const auto bearing = m.BearingAt(i, now, core_.Settings().qdm_delay_ms)) {
      mono.setPointSize(12);
      mono.setBold(true);
      p.setFont(mono);
      p.setPen(QColor(80, 220, 120));
      p.drawText(c.adjusted(0, 4, -8, 0), Qt::AlignRight | Qt::AlignTop, Q(*bearing) + QChar(0x00B0));
    }
  }
}

void GridView::mousePressEvent(QMouseEvent* e) {
  // The count comes from the grid settings, not the model; OpenRadio drops any index outside the
  // model.
  const int count = core_.Settings().grid.Count();
  for (int i = 0; i < count; ++i)
    if (CellRect(i).contains(e->position().toPoint())) emit CellClicked(i);
}

// ---- the peer lines -------------------------------------------------------------------

PeerView::PeerView(DeskCore& core, QWidget* parent) : QWidget(parent), core_(core) { setMinimumSize(sizeHint()); }

// Room for every peer line at kLineH pixels each, plus an 8 pixel margin.
QSize PeerView::sizeHint() const { return {220, kPeerLines * kLineH + 8}; }
QRect PeerView::BoxRect(int line) const { return {6, 4 + (line - 1) * kLineH + 4, 16, 16}; }
// The button starts right of the box and takes the rest of the width, so a click hits at most one
// of the two.
QRect PeerView::ButtonRect(int line) const { return {30, 4 + (line - 1) * kLineH + 1, width() - 36, kLineH - 3}; }

void PeerView::paintEvent(QPaintEvent*) {
  const CP2P peers = core_.Peers();
  const std::uint64_t now = core_.Now();
  QPainter p(this);
  p.fillRect(rect(), QColor(24, 28, 32));
  for (int n = 1; n <= kPeerLines; ++n) {
    const PeerLine& l = peers.Line(n);
    p.setPen(QColor(180, 180, 180));
    p.setBrush(l.local ? QColor(80, 200, 120) : QColor(40, 40, 40));
    p.drawRect(BoxRect(n));
    QColor face(50, 56, 64);
    QString what;
    switch (l.state) {
      case LineState::Free: what = "free"; break;
      case LineState::Calling: face = QColor(200, 150, 40); what = "calling"; break;
      case LineState::Ringing:
        // BlinkLit(now) switches a ringing line between bright and dark red; the 111 ms repaint
        // timer keeps it moving.
        face = peers.BlinkLit(now) ? QColor(230, 60, 60) : QColor(90, 30, 30);
        what = "ringing";
        break;
      case LineState::LocalIdle: face = QColor(40, 90, 60); what = "local"; break;
      case LineState::Linked: face = QColor(60, 120, 220); what = "linked"; break;
    }
    p.setBrush(face);
    p.drawRoundedRect(ButtonRect(n), 4, 4);
    p.setPen(Qt::white);
    p.drawText(ButtonRect(n).adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft,
               QString("%1 %2").arg(n, 2, 10, QChar('0')).arg(Q(peers.Label(n))));
    p.drawText(ButtonRect(n).adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignRight, what);
  }
}

void PeerView::mousePressEvent(QMouseEvent* e) {
  const QPoint at = e->position().toPoint();
  for (int n = 1; n <= kPeerLines; ++n) {
    // The box's hit area is 4 pixels larger on every side; clicking it makes the line local or not
    // local.
    if (BoxRect(n).adjusted(-4, -4, 4, 4).contains(at)) core_.ToggleLocal(n);
    // PressLine handles the press itself unless it answers OpenCallDialog, and then the window
    // asks which local line places the call.
    if (ButtonRect(n).contains(at) && core_.PressLine(n) == PressOutcome::OpenCallDialog) emit CallWanted(n);
  }
  // Repaints at once instead of waiting for the timer, so the new state shows straight after the
  // click.
  update();
}

// ---- the radio dialog --------------------------------------------------------------------

RadioDialog::RadioDialog(const AtcRadio& radio, bool emergency, QWidget* parent) : QDialog(parent), radio_(radio) {
  setWindowTitle("Radio " + Q(radio.name));
  auto* form = new QFormLayout(this);
  name_ = new QLineEdit(Q(radio.name));
  name_->setMaxLength(15);
  form->addRow("Name", name_);
  frequency = new QLineEdit(Q(radio.freq));
  form->addRow("Frequency", frequency);
  auto* specials = new QHBoxLayout;
  // Shortcut buttons that write fixed special frequencies into the frequency field; disabled for
  // the guard radio.
  const std::pair<const char*, const char*> buttons[] = {{"INTERCOM", "925.000"},     {"CONFERENCE_1", "926.000"},
                                                         {"CONFERENCE_2", "927.000"}, {"CONFERENCE_3", "928.000"},
                                                         {"CONFERENCE_4", "929.000"}};
  for (const auto& [label, freq] : buttons) {
    auto* b = new QPushButton(label);
    b->setEnabled(!emergency);
    connect(b, &QPushButton::clicked, this, [this, f = QString(freq)] { frequency->setText(f); });
    specials->addWidget(b);
  }
  form->addRow(specials);
  modulation_ = new QComboBox;
  // The modulation letters offered; Radio() reads back the first character of the chosen one.
  for (char c : std::string("AFWSD")) modulation_->addItem(QString(QChar(c)));
  modulation_->setCurrentText(QString(QChar(radio.modulation)));
  form->addRow("Modulation", modulation_);
  ear_ = new QComboBox;
  ear_->addItems({"Left", "Both", "Right"});
  // Ear values -1, 0, 1 map to items 0, 1, 2; Radio() subtracts 1 to map them back.
  ear_->setCurrentIndex(radio.ear + 1);
  form->addRow("Ear", ear_);
  volume_ = new QSlider(Qt::Horizontal);
  volume_->setRange(0, 10);
  // Only the drawn direction is reversed; the value 0 to 10 is stored as volume_pos unchanged.
  volume_->setInvertedAppearance(true);
  volume_->setValue(radio.volume_pos);
  form->addRow("Volume", volume_);
  on_ = new QCheckBox("On");
  on_->setChecked(radio.on);
  transmit_ = new QCheckBox("Transmit");
  transmit_->setChecked(radio.transmitting);
  secured_ = new QCheckBox("Secured");
  secured_->setChecked(radio.secured);
  code_ = new QSpinBox;
  code_->setRange(1, 6);
  code_->setValue(radio.code);
  auto* flags = new QHBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{on_, transmit_, secured_, code_}) flags->addWidget(w);
  form->addRow(flags);
  // The guard radio's frequency, modulation and secure settings are fixed.
  for (QWidget* w : std::initializer_list<QWidget*>{frequency, modulation_, secured_, code_, name_}) w->setEnabled(!emergency);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(box);
}

AtcRadio RadioDialog::Radio() const {
  // Starts from the radio as given, so any field the dialog does not show is returned unchanged.
  AtcRadio r = radio_;
  r.name = name_->text().toStdString();
  r.freq = frequency->text().toStdString();
  r.modulation = modulation_->currentText().toStdString().front();
  r.ear = ear_->currentIndex() - 1;
  r.volume_pos = volume_->value();
  r.on = on_->isChecked();
  r.transmitting = transmit_->isChecked();
  r.secured = secured_->isChecked();
  r.code = code_->value();
  return r;
}

// ---- the window ------------------------------------------------------------------------

DeskWindow::DeskWindow(DeskCore& core, std::filesystem::path install_dir, QWidget* parent)
    : QMainWindow(parent), core_(core), install_dir_(std::move(install_dir)) {
  auto* central = new QWidget;
  auto* row = new QHBoxLayout(central);
  grid_ = new GridView(core_);
  peers_ = new PeerView(core_);
  row->addWidget(grid_, 1);
  auto* side = new QVBoxLayout;
  side->addWidget(peers_);
  auto* hang = new QPushButton("Hang Up");
  auto* reset = new QPushButton("Reset");
  connect(hang, &QPushButton::clicked, this, [this] { core_.HangUp(); peers_->update(); });
  connect(reset, &QPushButton::clicked, this, [this] { core_.ResetPeers(); peers_->update(); });
  auto* peer_buttons = new QHBoxLayout;
  peer_buttons->addWidget(hang);
  peer_buttons->addWidget(reset);
  side->addLayout(peer_buttons);
  side->addStretch();
  row->addLayout(side);
  // Panel visibility comes from saved settings; the toolbar toggle writes it back through
  // ShowPeers.
  peers_->setVisible(core_.Settings().peer_shown);
  setCentralWidget(central);

  auto* bar = addToolBar("Desk");
  auto* airfield = new QComboBox;
  // "LotATC" stands for no airfield and becomes std::nullopt; every other entry is a code looked
  // up with FindAirfield. Items are added before the connection, so filling the box chooses
  // nothing.
  airfield->addItem("LotATC");
  for (const auto& a : core_.Airfields()) airfield->addItem(Q(a.code));
  connect(airfield, &QComboBox::currentTextChanged, this, [this](const QString& code) {
    core_.ChooseAirfield(code == "LotATC" ? std::nullopt : core_.FindAirfield(code.toStdString()));
  });
  bar->addWidget(new QLabel(" Airfield "));
  bar->addWidget(airfield);
  bar->addAction("Open...", this, [this] {
    const QString f = QFileDialog::getOpenFileName(this, "Select an ATC File to open",
                                                   Q(core_.ProfilePath().parent_path().string()), "CV ATC files (*.atc)");
    if (!f.isEmpty()) {
      core_.OpenProfile(f.toStdString());
      UpdateTitle();
      update();
    }
  });
  bar->addAction("Save...", this, [this] {
    const QString f = QFileDialog::getSaveFileName(this, "Select an ATC File to save",
                                                   Q(core_.ProfilePath().string()), "CV ATC files (*.atc)");
    std::string error;
    // A cancelled dialog gives an empty name and nothing is saved; the title is refreshed either
    // way.
    if (!f.isEmpty() && !core_.SaveProfile(f.toStdString(), &error))
      QMessageBox::critical(this, "Cirrovox ATC RadioDesk error", Q(error));
    UpdateTitle();
  });
  bar->addAction("Peer lines", this, [this] {
    peers_->setVisible(!peers_->isVisible());
    core_.ShowPeers(peers_->isVisible());
  });
  bar->addAction("Instructor...", this, [this] { Instructor(); });
  bar->addAction("Consolidate...", this, [this] {
    bool ok = false;
    const QString day = QInputDialog::getText(this, "Consolidate", "Day (YYYYMMDD)", QLineEdit::Normal,
                                              QDate::currentDate().toString("yyyyMMdd"), &ok);
    // Only an 8-character entry that parses as a positive number is used; a non-numeric entry
    // parses to 0 and is ignored.
    if (ok && day.size() == 8 && day.toUInt() > 0) Consolidate(day.toUInt());
  });
  auto* listen = bar->addAction("Listen only", this, [this](bool on) {
    core_.SetListenOnly(on);
    grid_->update();
  });
  listen->setCheckable(true);
  // The check mark starts from the model's current listen-only state.
  listen->setChecked(core_.Model().ListenOnly());
  // The voice server is expected next to this executable; the scanner's path comes from the
  // settings.
  bar->addAction("Voice server", this, [this] { Launch("cvvoiced", QCoreApplication::applicationDirPath() + "/cvvoiced"); });
  bar->addAction("Scanner", this, [this] { Launch("scanner", Q(core_.Settings().scanner_path)); });

  connect(grid_, &GridView::CellClicked, this, &DeskWindow::OpenRadio);
  connect(peers_, &PeerView::CallWanted, this, &DeskWindow::Call);
  // The core may call this from another thread; invokeMethod with this window as context runs the
  // repaint on the window's thread.
  core_.SetChangedHandler([this] { QMetaObject::invokeMethod(this, [this] { update(); grid_->update(); peers_->update(); }); });
  // Bearings expire and ringing lines blink: repaint a few times a second.
  auto* repaint = new QTimer(this);
  connect(repaint, &QTimer::timeout, this, [this] { grid_->update(); peers_->update(); });
  repaint->start(111);
  auto* location = new QTimer(this);
  connect(location, &QTimer::timeout, this, [this] { core_.RefreshLocation(); });
  // Refreshes the desk's location every two seconds.
  location->start(2000);

  // An unset DISPLAY leaves display_ empty, so BringForward reports NoDesktop and does not try the
  // window manager.
  if (const char* d = std::getenv("DISPLAY")) display_ = d;
  focus_ = std::make_unique<panel::DesktopFocus>(core_.Log(), display_);

  const auto& w = core_.Settings().window;
  // The window setting holds left, top, right, bottom; width and height are derived from them,
  // matching what closeEvent saves.
  setGeometry(w[0], w[1], w[2] - w[0], w[3] - w[1]);
  UpdateTitle();
}

DeskWindow::~DeskWindow() {
  // Key input stops and the changed handler is cleared first, so no thread can post into a window
  // being destroyed; cancel_ asks a running merge to end.
  StopKeys();
  core_.SetChangedHandler({});
  cancel_ = true;
}

void DeskWindow::UpdateTitle() {
  setWindowTitle(QString("Cirrovox ATC RadioDesk - %1 (%2)")
                     .arg(Q(core_.ProfilePath().filename().string()), Q(core_.ServerAddress())));
}

void DeskWindow::OpenRadio(int index) {
  const DeskModel m = core_.Model();
  if (index < 0 || index >= m.Count()) return;
  // A previous dialog is scheduled for deletion before the new one replaces it.
  if (dialog_) dialog_->deleteLater();
  dialog_ = new RadioDialog(m.Radio(index), m.IsEmergency(index), this);
  dialog_->setAttribute(Qt::WA_DeleteOnClose);
  // The lambda captures the dialog as d, so a later dialog cannot change which one is read. Volume
  // and ear are compared with the model as it stood at acceptance and applied again through their
  // own calls only when they changed.
  connect(dialog_, &QDialog::accepted, this, [this, index, d = dialog_] {
    const AtcRadio before = core_.Model().Radio(index);
    const AtcRadio after = d->Radio();
    core_.ApplyRadio(index, after);
    if (after.volume_pos != before.volume_pos) core_.ApplyVolume(index, after.volume_pos);
    if (after.ear != before.ear) core_.ApplyEar(index, after.ear);
    grid_->update();
  });
  dialog_->open();
}

void DeskWindow::Call(int line) {
  QStringList from;
  // Only idle local lines are offered as callers.
  for (int n : core_.Peers().IdleLocalLines()) from << QString::number(n);
  bool ok = false;
  const QString choice =
      QInputDialog::getItem(this, "Call", QString("Call line %1 from local line").arg(line), from, 0, false, &ok);
  if (ok) core_.Call(choice.toInt(), line);
  peers_->update();
}

void DeskWindow::Instructor() {
  QDialog d(this);
  d.setWindowTitle("Instructor");
  auto* form = new QFormLayout(&d);
  auto* address = new QLineEdit("127.0.0.1");
  auto* freq = new QLineEdit("251.000");
  auto* mod = new QComboBox;
  for (char c : std::string("AFWSD")) mod->addItem(QString(QChar(c)));
  auto* volume = new QSpinBox;
  volume->setRange(0, 9);
  volume->setValue(5);
  auto* quality = new QSpinBox;
  quality->setRange(0, 9);
  quality->setValue(5);
  auto* transmit = new QCheckBox("May transmit");
  transmit->setChecked(true);
  form->addRow("Player's address", address);
  form->addRow("Frequency", freq);
  form->addRow("Modulation", mod);
  form->addRow("Volume (0 cuts reception)", volume);
  form->addRow("Quality (1..3 degrade, 5 clear)", quality);
  form->addRow(transmit);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(box, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  form->addRow(box);
  // exec blocks until the dialog closes; Cancel returns without sending anything.
  if (d.exec() != QDialog::Accepted) return;
  const auto frame = EffectFrame(freq->text().toStdString(), mod->currentText().toStdString().front(),
                                 volume->value(), quality->value(), transmit->isChecked());
  // An empty EffectFrame or a failed send both end in the same warning; the frame goes to port
  // 10602 at the given address.
  if (!frame || !core_.SendEffect(address->text().toStdString(), platform::Port(10602), *frame))
    QMessageBox::warning(this, "Instructor", "Can not send UDP frame to " + address->text());
}

// Replaces the /proc folder and display that Launch uses, then rebuilds the focus helper for the
// new display.
void DeskWindow::SetDesktop(std::filesystem::path proc, std::string display) {
  proc_ = std::move(proc);
  display_ = std::move(display);
  focus_ = std::make_unique<panel::DesktopFocus>(core_.Log(), display_);
}

QString DeskWindow::Launch(const QString& name, const QString& path) {
  const std::string program = QFileInfo(path).fileName().toStdString();
  std::vector<int> running;
  // This window's own child goes first while it still runs, so PlanLaunch, which takes the first
  // pid, prefers it.
  if (auto it = programs_.find(name); it != programs_.end() && it->second->state() != QProcess::NotRunning)
    running.push_back(static_cast<int>(it->second->processId()));
  for (int pid : RunningInstances(proc_, program, static_cast<int>(::getpid())))
    if (running.empty() || pid != running.front()) running.push_back(pid);
  const LaunchPlan plan = PlanLaunch(name.toStdString(), path.toStdString(), QFileInfo(path).isExecutable(), running,
                                     name == "scanner" ? "key SCANNER_PATH of ATC_SYSTEM" : "");
  QString problem = Q(plan.message);
  if (plan.step == LaunchStep::BringForward) {
    // A Qt program's WM_CLASS is its file's name.
    const Forward result = BringForward(*focus_, display_, program);
    problem = Q(ForwardMessage(name.toStdString(), plan.pid, result));
    // Log line at level 1 naming the pid and which of the three focus results came back.
    core_.Log().Writef(1, "CATCRadioDesk::Launch", "%s is running (process %d): %s", program.c_str(), plan.pid,
                       result == Forward::Activated ? "its window brought forward"
                       : result == Forward::NoWindow ? "no window of that class on the desktop"
                                                     : "no X11 desktop to bring its window forward on");
  }
  // A refusal or a failed bring-forward shows a non-modal warning that deletes itself on close,
  // and the same text is returned.
  if (!problem.isEmpty()) {
    auto* box = new QMessageBox(QMessageBox::Warning, name, problem, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return problem;
  }
  if (plan.step == LaunchStep::Start) {
    auto* process = new QProcess(this);
    process->setProgram(path);  // no shell between
    process->start();
    // Remembered under its button name so the next Launch can check whether it still runs; the
    // window is its parent.
    programs_[name] = process;
  }
  return {};
}

int DeskWindow::StartKeys(std::unique_ptr<input::IKeyListener> listener,
                          std::unique_ptr<input::IJoystickBackend> joysticks) {
  // Any earlier listener is stopped before a new RadioKeys replaces it.
  StopKeys();
  keys_ = std::make_unique<RadioKeys>(core_.Log());
  // Called on the key listener's or the joystick scanner's thread: only queued
  // over to this window's thread, where the core and the widgets are used.
  return keys_->Start(core_.Settings().radio_keys, core_.Model().Count(), std::move(listener), std::move(joysticks),
                      [this](bool pressed, int radio) {
                        QMetaObject::invokeMethod(
                            this,
                            [this, pressed, radio] {
                              // Runs on the window's thread; a press keys the radio and a release
                              // unkeys it, then the grid repaints.
                              core_.KeyRadio(radio, pressed);
                              grid_->update();
                            },
                            Qt::QueuedConnection);
                      });
}

void DeskWindow::StopKeys() {
  if (keys_) keys_->Stop();
  keys_.reset();
}

void DeskWindow::Consolidate(std::uint32_t day) {
  DeskOptions options;
  const auto ini = platform::UserDir() / "Cirrovox.ini";
  // Shared by the worker thread and the closing callback, so it lives until both are done; options
  // are defaults and the settings come from the user folder.
  auto merge = std::make_shared<CConcataneWaveFile>(core_.Log(), MergeOptionsFor(options, ini, platform::UserDir()));
  merge->GetListOfWAVEFiles();
  if (QMessageBox::question(this, "Consolidate",
                            QString("Consolidate all recorded files (%1) on %2 ?").arg(merge->CountOn(day)).arg(day)) !=
      QMessageBox::Yes)
    return;
  auto* progress = new QProgressDialog("Consolidate...", "Cancel", 0, 1000, this);
  progress->setWindowModality(Qt::WindowModal);
  progress->setMinimumDuration(0);
  // Cleared before each run; the Cancel button, closeEvent and the destructor set it.
  cancel_ = false;
  connect(progress, &QProgressDialog::canceled, this, [this] { cancel_ = true; });
  merge_ = std::jthread([this, merge, day, progress] {
    // Each progress report is posted to the progress dialog's thread and returns false once
    // cancel_ is set. The fraction is scaled to 0 to 1000, so 0.25 shows as 250.
    const MergeReport report = merge->Concatenate(day, [this, progress](const std::string& step, double f) {
      QMetaObject::invokeMethod(progress, [progress, s = Q(step), f] {
        if (!s.isEmpty()) progress->setLabelText(s);
        progress->setValue(static_cast<int>(f * 1000));
      });
      return !cancel_.load();
    });
    // Finishes on the window's thread: the progress dialog is deleted, a cancelled run ends
    // silently, a failure shows the first error, and success asks twice before purging.
    QMetaObject::invokeMethod(this, [this, merge, report, progress] {
      progress->deleteLater();
      if (report.cancelled) return;
      if (!report.Ok()) {
        QMessageBox::warning(this, "Consolidate",
                             (report.compression_failed ? "Problem during compression\n\n" : QString()) +
                                 Q(report.errors.empty() ? "" : report.errors.front()));
        return;
      }
      if (QMessageBox::question(this, "Consolidate",
                                "Consolidate is terminated successfully\n\nDo you want to clean records folder ?") ==
              QMessageBox::Yes &&
          QMessageBox::question(this, "Confirm ?", "Purge, delete all recorded files ?") == QMessageBox::Yes)
        merge->PurgeDirectory(report);
    });
  });
}

void DeskWindow::closeEvent(QCloseEvent* e) {
  const QRect g = geometry();
  // Saved as left, top, right, bottom: a window at (10, 20) sized 300 by 200 stores 10, 20, 310,
  // 220.
  core_.SaveWindow({g.left(), g.top(), g.left() + g.width(), g.top() + g.height()});
  cancel_ = true;
  // Cancels and waits for a running merge before key input stops and the window closes.
  if (merge_.joinable()) merge_.join();
  StopKeys();
  e->accept();
}

int RunWindow(int argc, char** argv, const DeskOptions& options) {
  QApplication app(argc, argv);
  const auto user = platform::UserDir();
  const auto ini = user / "Cirrovox.ini";
  CLog log;
  std::error_code ec;
  std::filesystem::create_directories(user / "Log", ec);
  log.Initialize(user / "Log" / "cvdesk.log",
                 options.log_level >= 0 ? options.log_level : ini::ReadInt(ini, "LOG", "LOGLEVEL", 0), logopt::kDirect);
  log.Writef(0, "wWinMain", "Running version : %s", cli::kVersion);
  platform::SystemClock clock;
  DeskCore core(log, clock, ini);
  core.Load(platform::InstallDir() / "ATIS" / "AirfieldDB.dat");
  std::string error;
  // A failed start is reported but the window still opens.
  if (!core.Start(platform::Port(10604), platform::Port(10602), &error))
    QMessageBox::critical(nullptr, "Cirrovox ATC RadioDesk error", Q(error));
  DeskWindow window(core, platform::InstallDir());
  window.StartKeys(input::MakeX11KeyListener(log), input::MakeSdlJoystickBackend(log));
  window.show();
  const int code = app.exec();
  // Stopped once the event loop returns; the log is closed after it.
  core.Stop();
  log.Terminate();
  return code;
}

}  // namespace cv::desk
