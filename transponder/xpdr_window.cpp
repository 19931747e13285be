/*
 * A frameless, always-on-top Qt window that wraps the Transponder core and carries out everything
 * the core asks for. Plugin datagrams, radio panel messages on a local socket, four timers, mouse,
 * wheel and input actions all go into core_, and each answer passes through Apply. Apply sends the
 * frames over UDP, plays the sounds through the play callback, moves, shows or minimises the
 * window, resizes it, reloads the module settings, repaints or closes. The module's settings are
 * read again from the two ini files every 10 s and whenever an answer asks for it. Painting draws
 * the whole face in panel units from the core's state.
 */
#include "transponder/xpdr_window.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>

#include "common/ini/ini.h"
#include "transponder/desktop/desktop.h"

namespace cv::xpdr {
namespace {

constexpr const char* kSource = "CTransponder";

QColor Rgb(int r, int g, int b) { return QColor(r, g, b); }

const QColor kGrey = Rgb(138, 138, 138);
const QColor kCaption = Rgb(224, 224, 240);
const QColor kAmber = Rgb(255, 128, 0);

// One button of the face: a raised key with its caption, opaque.
void Key(QPainter& p, const QRectF& r, const QColor& face, const QColor& text, const char* caption, const QFont& font) {
  p.fillRect(r, face);
  // The lighter top and left edges and the darker bottom and right edges make the key look raised;
  // lighter(130) raises the brightness by 30 %, and darker(160) divides it by 1.6.
  p.setPen(face.lighter(130));
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(face.darker(160));
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
  p.setFont(font);
  p.setPen(text);
  p.drawText(r, Qt::AlignCenter, caption);
}

// One code knob: a ridged disc whose pointer shows the digit (0 up, a step of
// 45 degrees per digit, clockwise).
void Knob(QPainter& p, const Rect& zone, char digit) {
  // The painter is already scaled, so the centre is taken from the zone in panel units; Knob1
  // {0,66,22,88} gives (11, 77).
  const QPointF c((zone.left + zone.right) / 2.0, (zone.top + zone.bottom) / 2.0);
  QRadialGradient g(c - QPointF(2, 2), 10);
  g.setColorAt(0, Rgb(120, 120, 118));
  g.setColorAt(1, Rgb(34, 34, 32));
  p.setBrush(g);
  p.setPen(QPen(Rgb(16, 16, 16), 1));
  p.drawEllipse(c, 9, 9);
  // Screen y grows downward, so -90° points up and a growing angle turns clockwise. Digit 0 points
  // up, 2 gives 0° and points right, 4 gives 90° and points down.
  const double a = (digit - '0') * M_PI / 4 - M_PI / 2;
  p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
  // The pointer runs from radius 2 to radius 7, inside the disc of radius 9.
  p.drawLine(c + QPointF(2 * std::cos(a), 2 * std::sin(a)), c + QPointF(7 * std::cos(a), 7 * std::sin(a)));
}

}  // namespace

XpdrWindow::XpdrWindow(CLog& log, XpdrWindowOptions options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      log_(log),
      options_(std::move(options)),
      core_(options_.settings.scale) {
  setWindowTitle("CV Transponder");
  setCursor(Qt::PointingHandCursor);
  setMouseTracking(true);
  move(options_.settings.x, options_.settings.y);
  // The window starts at the query-only height. Only an Effects with resize set changes it, to
  // core_.Height().
  setFixedSize(core_.Width(), kQueryOnlyHeight * core_.Scale());

  // A failed bind is logged and shown, but construction goes on; listening_ keeps the result for
  // the caller.
  listening_ = desktop::BindPanelSocket(socket_, options_.listen_port);
  if (!listening_) {
    char text[200];
    std::snprintf(text, sizeof text, " Fatal Error ! Cannot initialize (bind udp/%u): %s", options_.listen_port,
                  socket_.errorString().toStdString().c_str());
    log_.Write("Thread_PluginNet", text, 0);
    platform::ShowMessageBox(platform::BoxKind::Error, text, text);
  }
  connect(&socket_, &QUdpSocket::readyRead, this, &XpdrWindow::ReadDatagrams);
  connect(&dock_, &QLocalSocket::readyRead, this, [this] {
    const QByteArray bytes = dock_.readAll();
    // abort also puts the socket back in UnconnectedState, which is the state PollDock looks for
    // before it connects again.
    dock_.abort();  // one message per opening, as the panel writes it
    std::string why;
    // A refused message leaves the core as it was; only the reason is logged, at level 2.
    Apply(core_.OnDockMessage(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), Now(), &why));
    if (!why.empty()) log_.Writef(2, "Thread_Pipe", "! Dock message refused (%s)", why.c_str());
  });

  // Called once before the timers start, so the module's inputs, key and size are in place from
  // the start, not 10 s later.
  ReloadModule();
  connect(&send_timer_, &QTimer::timeout, this, [this] { Apply(core_.Tick()); });
  connect(&reload_timer_, &QTimer::timeout, this, &XpdrWindow::ReloadModule);
  connect(&top_timer_, &QTimer::timeout, this, [this] { Apply(core_.KeepTop(Now())); });
  connect(&dock_timer_, &QTimer::timeout, this, &XpdrWindow::PollDock);
  // 2 s resends SET_TRNSP, 10 s rereads the settings, 500 ms keeps the window on top or docked,
  // and 50 ms reconnects to the radio panel.
  send_timer_.start(2000);
  reload_timer_.start(10000);
  top_timer_.start(500);
  dock_timer_.start(50);
}

XpdrWindow::~XpdrWindow() = default;

// An injected clock, when given, replaces the system clock, so tests can set the time that
// PanelPresent and KeepTop see.
std::uint64_t XpdrWindow::Now() const { return (options_.clock ? *options_.clock : system_clock_).TickMs(); }

void XpdrWindow::Send(const std::string& frame) {
  const bool sent = desktop::SendDatagram(socket_, frame, options_.settings.plugin_ip, options_.plugin_port);
  log_.Writef(5, "NetSendingTransponder", "Sent frame : [%s>", frame.c_str());
  // A failed query frame is never reported. Any other failed frame shows a message box on each
  // failure, and the 2 s timer resends every 2 s.
  if (!sent && frame != kQueryFrame) {
    log_.Write("NetSendingTransponder", "! Can send UDP frame to CV plugin", 1);
    platform::ShowMessageBox(platform::BoxKind::Error, "NetSendingTransponder", "Can send UDP frame to CV plugin");
  }
}

// The effects are applied in a fixed order: frames, sounds, window action, resize, reload,
// repaint, and quit last, so a closing click is still sent and heard.
void XpdrWindow::Apply(const Effects& e) {
  for (const std::string& f : e.frames) Send(f);
  for (const std::string& s : e.sounds) {
    if (options_.play) options_.play(s);
  }
  switch (e.window) {
    case WindowAction::None:
      break;
    case WindowAction::Minimise:
      desktop::KeepOnTop(*this, false);
      showMinimized();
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
    case WindowAction::Show:
      showNormal();
      break;
    case WindowAction::Dock:
      if (isMinimized()) showNormal();
      desktop::KeepOnTop(*this, true);
      // Moving only when the position differs avoids moving the window again on each 500 ms tick
      // while it already stands under the panel.
      if (pos() != QPoint(core_.DockX(), core_.DockY())) move(core_.DockX(), core_.DockY());
      raise();
      break;
    case WindowAction::KeepOnTop:
      desktop::KeepOnTop(*this, true);
      raise();
      if (options_.give_focus) options_.give_focus();
      break;
  }
  if (e.resize) setFixedSize(core_.Width(), core_.Height());
  if (e.reload) ReloadModule();
  if (e.repaint) update();
  if (e.quit) close();
}

void XpdrWindow::ReloadModule() {
  const ini::IniFile ini = ini::IniFile::Load(options_.ini);
  const ini::IniFile modules = ini::IniFile::Load(options_.modules);
  const ModuleSettings settings = ReadModuleSettings(core_.Module(), ini, modules);
  // A warning is logged when a named module fell back to the default section. It is not logged
  // while the module is still the default one.
  if (settings.section != core_.Module() && core_.Module() != kDefaultModule) {
    log_.Writef(2, kSource, "! Can find input configuration for {%s}. Force with default configuration.",
                core_.Module().c_str());
  }
  Apply(core_.ApplyModule(settings));
  // The input layer gets the same settings after the core has taken them.
  if (options_.load_inputs) options_.load_inputs(settings);
}

void XpdrWindow::ReadDatagrams() {
  // Every pending datagram is drained in one readyRead, each one passed to the core on its own.
  while (socket_.hasPendingDatagrams()) {
    const std::string bytes = desktop::ReadDatagram(socket_);
    log_.Writef(6, "Thread_PluginNet", "Received frame : <%s]", bytes.c_str());
    std::string why;
    Apply(core_.OnDatagram(bytes, &why));
    if (!why.empty()) log_.Writef(6, "Thread_PluginNet", "Frame dropped (%s)", why.c_str());
  }
}

void XpdrWindow::PollDock() {
  if (dock_.state() == QLocalSocket::UnconnectedState) dock_.connectToServer(options_.dock_socket, QIODevice::ReadOnly);
}

void XpdrWindow::OnAction(int pressed, int id) { Apply(core_.Action(pressed, id)); }

// Buttons that PressOf does not map are ignored. A left press arms a drag only while the radio
// panel is silent, and it still goes to the core as a click, so pressing a knob can also start a
// drag.
void XpdrWindow::mousePressEvent(QMouseEvent* event) {
  const std::optional<Press> press = desktop::PressOf<Press>(event->button());
  if (!press) return;
  if (*press == Press::Left) {
    dragging_ = !core_.PanelPresent(Now());
    // The offset of the grab point from the window's top-left corner keeps that point under the
    // cursor during the drag.
    press_offset_ = event->globalPosition().toPoint() - pos();
  }
  const QPoint at = event->position().toPoint();
  Apply(core_.Click(at.x(), at.y(), *press));
}

void XpdrWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_ || !(event->buttons() & Qt::LeftButton)) return;
  // If the radio panel starts talking during a drag, the drag stops for good until the next press.
  if (core_.PanelPresent(Now())) {
    dragging_ = false;  // docked under the radio panel: it places the window
    return;
  }
  const QPoint to = event->globalPosition().toPoint() - press_offset_;
  if (to == pos()) return;
  move(to);
  std::string error;
  // The key is rewritten on every move that changes the position; a failed write is only logged.
  if (!ini::WriteString(options_.ini, "ER_SYSTEM", "TRANSPONDER_POSITION", PositionValue(to.x(), to.y()), &error)) {
    log_.Writef(1, kSource, "! Cannot save the position: %s", error.c_str());
  }
}

void XpdrWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
}

void XpdrWindow::wheelEvent(QWheelEvent* event) {
  const QPoint at = event->position().toPoint();
  const int notches = desktop::WheelNotches(*event);
  // A wheel event that adds up to no whole notch does nothing.
  if (notches != 0) Apply(core_.Wheel(at.x(), at.y(), notches));
}

void XpdrWindow::paintEvent(QPaintEvent*) {
  const TransponderState& s = core_.State();
  const bool top = core_.TopMode();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // From here on everything is drawn in panel units (130 × 108). In query-only mode the window is
  // 44 units high, so everything below that row falls outside it.
  p.scale(core_.Scale(), core_.Scale());

  // The box: a dark case with a lighter rim.
  p.fillRect(QRectF(0, 0, kPanelWidth, kPanelHeight), Rgb(44, 46, 42));
  p.setPen(QPen(Rgb(90, 92, 86), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(0.5, 0.5, kPanelWidth - 1, kPanelHeight - 1));

  const QFont caption = desktop::PanelFont("Arial", 8, 4, 600);
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::Minimise)).adjusted(3, 3, -3, -3), kGrey, kCaption, "_", caption);
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::Close)).adjusted(3, 3, -5, -3), Rgb(170, 50, 40), kCaption, "X", caption);
  p.setFont(desktop::PanelFont("Arial", 7, 3, 600));
  p.setPen(Rgb(200, 200, 190));
  p.drawText(QRectF(4, 2, 80, 16), Qt::AlignLeft | Qt::AlignVCenter, "IFF  TRANSPONDER");

  // The green reply display and QUERY beside it.
  p.fillRect(QRectF(9, 21, 79, 24), Rgb(8, 20, 8));
  p.setFont(desktop::PanelFont(QString::fromStdString(options_.settings.font), 16, 7, 400));
  p.setPen(top ? Rgb(0, 224, 0) : kAmber);
  desktop::DrawFixedPitch(p, QRectF(11, 22, 75, 22), s.reply, 7);
  Key(p, desktop::ZoneRect(ZoneRectOf(Zone::Query)).adjusted(3, 3, -5, -3), kGrey, kCaption, "QUERY", caption);

  // The two code windows and the six knobs under them.
  p.fillRect(QRectF(3, 46, 130.0 / 3 - 4, 19), Qt::black);
  p.fillRect(QRectF(2 + 130.0 / 3 + 1, 46, 128 - (2 + 130.0 / 3 + 1), 19), Qt::black);
  p.setFont(desktop::PanelFont({}, 16, 20, 200 * core_.Scale()));
  p.setPen(top ? Rgb(224, 224, 224) : kAmber);
  // The split falls about one third of the way across: 2 + 43.33 − 4 ≈ 41.3 units. Mode 1 goes to
  // its left, Mode 3/A to its right.
  const double split = 2 + 130.0 / 3 - 4;
  desktop::DrawFixedPitch(p, QRectF(4, 48, split - 4, 16), s.mode1, 17);
  desktop::DrawFixedPitch(p, QRectF(split + 4, 48, 128 - split - 4, 16), s.mode3a, 20);
  for (int k = 0; k < 6; ++k) {
    const Zone zone = static_cast<Zone>(static_cast<int>(Zone::Knob1) + k);
    // This relies on Knob1…Knob6 having the consecutive ids 11…16. Knobs 0 and 1 show the Mode 1
    // digits, and knobs 2 to 5 show the four Mode 3/A digits.
    Knob(p, ZoneRectOf(zone), k < 2 ? s.mode1[static_cast<std::size_t>(k)] : s.mode3a[static_cast<std::size_t>(k - 2)]);
  }

  // The bottom row: EMER, ST, M4, IDENT.
  const bool emergency = s.mode3a == "7700";
  Key(p, QRectF(2, 92, 40, 22), emergency ? Rgb(230, 40, 30) : Rgb(120, 30, 26), kCaption, "EMER", caption);
  // ST is lit in standby, IDENT in IDENT mode, and M4 turns green with a dark caption while it is
  // on.
  Key(p, QRectF(44, 92, 20, 22), s.mode == '-' ? Rgb(255, 128, 14) : kGrey, kCaption, "ST", caption);
  Key(p, QRectF(66, 92, 20, 22), s.m4 == '1' ? Rgb(14, 240, 14) : kGrey, s.m4 == '1' ? Rgb(14, 14, 14) : kCaption,
      "M4", caption);
  Key(p, QRectF(89, 92, 41, 22), s.mode == 'I' ? Rgb(255, 128, 14) : kGrey, kCaption, "IDENT", caption);
}

}  // namespace cv::xpdr
