/*
 * Turns the core's state into a painted handset and feeds it every input, carrying out the effects
 * each core call answers. The constructor binds the UDP socket and starts three timers. Datagrams,
 * mouse presses, wheel notches, timer ticks and OnAction each call one core method and pass the
 * returned Effects to Apply. Apply is the only place that sends frames to the plugin, plays
 * sounds, moves or closes the window and opens the manual dialog. paintEvent only reads the core's
 * state and changes nothing.
 */
#include "guard/guard_window.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>

#include <cmath>

#include "transponder/desktop/desktop.h"

namespace cv::guard {
namespace {

QColor Rgb(int r, int g, int b) { return QColor(r, g, b); }

// One rubber key of the handset with its caption.
void Key(QPainter& p, const QRectF& r, const QColor& face, const char* caption, const QFont& font) {
  p.setPen(QPen(face.darker(170), 1));
  p.setBrush(face);
  p.drawRoundedRect(r, 3, 3);
  p.setFont(font);
  p.setPen(Rgb(236, 236, 224));
  p.drawText(r, Qt::AlignCenter, caption);
}

}  // namespace

// The window has no frame and stays above others, so dragging and the top bar's keys take the
// place of the title bar.
GuardWindow::GuardWindow(CLog& log, GuardWindowOptions options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      log_(log),
      options_(std::move(options)) {
  setWindowTitle("CV Emergency");
  setCursor(Qt::PointingHandCursor);
  setFixedSize(kPanelWidth, kPanelHeight);
  move(50, 50);

  // A failed bind does not stop construction: the error is logged and shown, Listening() answers
  // false, and the timers and clicks still work without any incoming frames.
  listening_ = desktop::BindPanelSocket(socket_, options_.listen_port);
  if (!listening_) {
    char text[200];
    std::snprintf(text, sizeof text, "Cannot initialize (bind udp/%u): %s", options_.listen_port,
                  socket_.errorString().toStdString().c_str());
    log_.Write("Thread_PluginNet", text, 0);
    platform::ShowMessageBox(platform::BoxKind::Error, "Cirrovox EmergencyRadio ! Fatal Error !", text);
  }
  connect(&socket_, &QUdpSocket::readyRead, this, &GuardWindow::ReadDatagrams);
  // The status tick gets the current time so the core can judge ages; its answer goes through
  // Apply like any other event.
  connect(&status_timer_, &QTimer::timeout, this, [this] { Apply(core_.StatusTick(Now())); });
  connect(&pulse_timer_, &QTimer::timeout, this, [this] { Apply(core_.PulseTick()); });
  // This fires every 5000 ms whatever the drag's age, so a drag ends at the next tick after the
  // press even with the button still held.
  connect(&drag_timer_, &QTimer::timeout, this, [this] { dragging_ = false; });
  status_timer_.start(5555);
  pulse_timer_.start(500);
  drag_timer_.start(5000);
}

GuardWindow::~GuardWindow() = default;

// A clock given in the options wins, which lets tests control the time; otherwise the member
// system clock is used.
std::uint64_t GuardWindow::Now() const { return (options_.clock ? *options_.clock : system_clock_).TickMs(); }

// Each frame that goes out is logged at level 5. On the first failure the remaining frames are
// dropped and only that failure is logged.
bool GuardWindow::Send(const std::vector<std::string>& frames) {
  for (const std::string& f : frames) {
    if (!desktop::SendDatagram(socket_, f, options_.settings.plugin_ip, options_.plugin_port)) {
      log_.Write("NetSendingFrequencies", "!Sending error", 1);
      return false;
    }
    log_.Writef(5, "NetSendingFrequencies", "Sent frame : [%s>", f.c_str());
  }
  return true;
}

// Order matters: frames go out before the sounds and the window action, and close comes last, so a
// quitting effect still sends and plays everything first.
void GuardWindow::Apply(const Effects& e) {
  for (const std::string& line : e.log) log_.Write("CommandSetLLAltType", line, 5);
  // Only a position forward reports back to the core, with the time, whether every frame went; a
  // window test shows the same fix is not passed on again within 10 s. For other frames the send
  // result is ignored.
  if (e.forward_position) {
    const bool sent = Send(e.frames);
    core_.PositionForwarded(sent, Now());
    if (sent) update();
  } else if (!e.frames.empty()) {
    Send(e.frames);
  }
  for (const std::string& s : e.sounds) {
    if (options_.play) options_.play(s);
  }
  // A press that hits a zone must not also drag the window, so any effect that sends frames or
  // opens the dialog clears the drag started in mousePressEvent.
  if (!e.frames.empty() || e.window == WindowAction::ManualDialog) dragging_ = false;  // a zone action ends a drag
  if (e.repaint) update();
  switch (e.window) {
    case WindowAction::None:
      break;
    case WindowAction::Minimise:
      showMinimized();
      break;
    case WindowAction::Show:
      showNormal();
      break;
    case WindowAction::RestoreAndFocus:
      desktop::KeepOnTop(*this, true);
      showNormal();
      if (options_.give_focus) options_.give_focus();
      break;
    case WindowAction::Desktop:
      desktop::KeepOnTop(*this, true);
      showNormal();
      activateWindow();
      break;
    case WindowAction::KeepOnTop:
      desktop::KeepOnTop(*this, true);
      raise();
      if (options_.give_focus) options_.give_focus();
      break;
    case WindowAction::ManualDialog: {
      // The field shows the current frequency, for example "243.000" for 243000 kHz. The answer,
      // or nothing when the dialog was closed, goes to ManualSet, and its Effects are applied by a
      // nested Apply.
      const std::optional<std::string> text = AskFrequency(ManualFieldText(core_.State().freq_khz));
      Apply(core_.ManualSet(text ? std::optional<std::string_view>(*text) : std::nullopt));
      break;
    }
  }
  if (e.quit) close();
}

// A callback in the options replaces the dialog completely. Only the Set button, which is also the
// default for Enter, accepts. The text is read before the stack dialog and the widgets its layout
// owns are destroyed.
std::optional<std::string> GuardWindow::AskFrequency(const std::string& field) {
  if (options_.ask_frequency) return options_.ask_frequency(field);
  QDialog dialog(this);
  dialog.setWindowTitle("Manual Frequency");
  auto* row = new QHBoxLayout(&dialog);
  row->addWidget(new QLabel("Frequency :"));
  auto* edit = new QLineEdit(QString::fromStdString(field));
  edit->setMaxLength(8);
  row->addWidget(edit);
  auto* set = new QPushButton("Set");
  set->setDefault(true);
  row->addWidget(set);
  connect(set, &QPushButton::clicked, &dialog, &QDialog::accept);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return edit->text().toStdString();
}

void GuardWindow::ReadDatagrams() {
  // One readyRead can stand for several datagrams, so the loop drains them all. The core fills
  // `why` when it drops a frame.
  while (socket_.hasPendingDatagrams()) {
    const std::string bytes = desktop::ReadDatagram(socket_);
    log_.Writef(6, "Thread_PluginNet", "Received frame : <%s]", bytes.c_str());
    std::string why;
    Apply(core_.OnDatagram(bytes, Now(), &why));
    if (!why.empty()) log_.Writef(6, "Thread_PluginNet", "Frame dropped (%s)", why.c_str());
  }
}

// main calls this through the input layer with a pressed flag and an action id. The core
// interprets both.
void GuardWindow::OnAction(int pressed, int id) { Apply(core_.Action(pressed, id)); }

void GuardWindow::mousePressEvent(QMouseEvent* event) {
  // Buttons that PressOf does not map are ignored. A left press records the grab point relative to
  // the window's origin so that the window then follows the mouse without jumping.
  const std::optional<Press> press = desktop::PressOf<Press>(event->button());
  if (!press) return;
  if (*press == Press::Left) {
    dragging_ = true;
    press_offset_ = event->globalPosition().toPoint() - pos();
  }
  const QPoint at = event->position().toPoint();
  Apply(core_.Click(at.x(), at.y(), *press));
}

void GuardWindow::mouseMoveEvent(QMouseEvent* event) {
  // A move counts only while a drag is on, the left button is held and the cursor is inside the
  // window.
  if (!dragging_ || !(event->buttons() & Qt::LeftButton) || !rect().contains(event->position().toPoint())) return;
  const QPoint to = event->globalPosition().toPoint() - press_offset_;
  // A move that changes only x or only y leaves the window where it is.
  if (to.x() != pos().x() && to.y() != pos().y()) move(to);  // both coordinates change between moves
}

void GuardWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
}

void GuardWindow::wheelEvent(QWheelEvent* event) {
  const QPoint at = event->position().toPoint();
  // Deltas too small for a whole notch give zero and are ignored. The position lets the core
  // decide which zone was turned.
  const int notches = desktop::WheelNotches(*event);
  if (notches != 0) Apply(core_.Wheel(at.x(), at.y(), notches));
}

void GuardWindow::paintEvent(QPaintEvent*) {
  const GuardState& s = core_.State();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // The handset: an olive case, a dark top bar with the window keys.
  p.fillRect(rect(), Qt::black);
  p.setPen(QPen(Rgb(30, 34, 22), 1));
  p.setBrush(Rgb(78, 86, 56));
  p.drawRoundedRect(QRectF(0.5, 0.5, kPanelWidth - 1, kPanelHeight - 1), 8, 8);
  p.fillRect(QRectF(4, 3, kPanelWidth - 8, 19), Rgb(40, 44, 30));
  const QFont caption = desktop::PanelFont("Arial", 8, 4, 600);
  p.setFont(desktop::PanelFont("Arial", 7, 3, 700));
  p.setPen(Rgb(226, 210, 120));
  p.drawText(QRectF(8, 3, 78, 19), Qt::AlignLeft | Qt::AlignVCenter, "SURVIVAL RADIO");
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::Minimise)).adjusted(4, 5, -4, -4), Rgb(96, 96, 90), "_", caption);
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::Close)).adjusted(2, 5, -6, -4), Rgb(150, 46, 36), "X", caption);

  // The LCD and its three lines.
  p.setPen(QPen(Rgb(24, 26, 18), 2));
  p.setBrush(Rgb(148, 166, 118));
  p.drawRoundedRect(QRectF(34, 26, 91, 53), 3, 3);
  p.setFont(desktop::PanelFont({}, 15, 7, 400));
  // Black text in top mode, orange otherwise.
  p.setPen(s.top_mode ? Qt::black : Rgb(192, 96, 0));
  const std::string lines[] = {s.line1, s.line2, Line3(s)};
  for (int i = 0; i < 3; ++i) {
    // Each of the three lines sits 15 px below the one before, starting at kDisplayText's top.
    desktop::DrawFixedPitch(p, QRectF(kDisplayText.left, kDisplayText.top + 15.0 * i, 84, 15), lines[i], 7, false);
  }

  // The volume knob and its pointer, the speaker grille under it.
  p.setPen(QPen(Rgb(16, 16, 16), 1));
  QRadialGradient g(QPointF(9, 53), 9);
  g.setColorAt(0, Rgb(110, 110, 104));
  g.setColorAt(1, Rgb(28, 28, 26));
  p.setBrush(g);
  p.drawEllipse(QRectF(3, 47, 16, 16));
  // The angle is measured from the positive x axis, and it turns clockwise on screen because y
  // grows downward. Volume 1 gives 0 (pointing right), volume 3 gives π/2 (down), volume 7 gives
  // 3π/2 (up).
  const double a = s.volume * M_PI / 4 - M_PI / 4;
  p.setPen(QPen(Qt::white, 2));
  // The pointer runs from 1 to 5 px out from (11, 55), the centre of the knob drawn above.
  p.drawLine(QPointF(11 + std::cos(a), 55 + std::sin(a)), QPointF(11 + 5 * std::cos(a), 55 + 5 * std::sin(a)));
  p.setFont(desktop::PanelFont("Arial", 7, 3, 600));
  p.setPen(Rgb(226, 210, 120));
  p.drawText(QRectF(0, 30, 30, 14), Qt::AlignCenter, "VOL");
  p.setPen(QPen(Rgb(36, 40, 26), 2));
  // Seven grille bars, at y = 72, 77, …, 102.
  for (int y = 72; y <= 104; y += 5) p.drawLine(QPointF(6, y), QPointF(38, y));

  // The keys: the two guards above, manual, AM/FM and secure below.
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::EmerU)).adjusted(2, 2, -2, -2), Rgb(170, 50, 36), "EMER U", caption);
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::EmerV)).adjusted(2, 2, -4, -2), Rgb(170, 50, 36), "EMER V", caption);
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::Manual)).adjusted(4, 2, -2, -4), Rgb(60, 64, 50), "MANUAL", caption);
  // The active modulation is in capitals: 'A' gives "AM/fm", anything else "am/FM".
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::AmFm)).adjusted(2, 2, -2, -4), Rgb(60, 64, 50), s.modulation == 'A' ? "AM/fm" : "am/FM",
      caption);
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::Secur)).adjusted(2, 2, -4, -4), s.secure ? Rgb(40, 120, 200) : Rgb(60, 64, 50), "SECUR",
      caption);
}

}  // namespace cv::guard
