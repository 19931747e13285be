/*
 * Paints the panel from a copy of the runtime's state and turns mouse input into runtime calls.
 * The constructor takes a first View, sizes and places the window, and hooks the runtime's change
 * handler so that each change is queued onto the window thread. There OnChange refreshes the copy,
 * then applies window state, the dialog, raise or quit. A 20 ms timer drives Poll. Painting reads
 * only view_ and the settings, while clicks, wheel steps and drags go to Click, ToggleTopMode and
 * Moved. When a socket name is given, each connection to the local server gets the dock message
 * and is then closed.
 */
#include "panel/panel_window.h"

#include <QCloseEvent>
#include <QInputDialog>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cstdio>

namespace cv::panel {
namespace {

constexpr std::string_view kSource = "PanelWindow";

// Splits a packed 0xRRGGBB value into its bytes; 0x102030 gives red 16, green 32, blue 48.
QColor Rgb(std::uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Zones keep their edges and Qt wants origin and size, in unzoomed layout units; the painter's
// scale applies the zoom.
QRectF RectOf(const Zone& z) { return QRectF(z.left, z.top, z.right - z.left, z.bottom - z.top); }

QFont Lcd(double pixels) {
  QFont f("Monospace");
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  // Truncating a small height can give 0, so the size is held at one pixel or more.
  f.setPixelSize(std::max(1, static_cast<int>(pixels)));
  return f;
}

QFont Caption() {
  QFont f("Sans");
  f.setPixelSize(7);
  f.setBold(true);
  return f;
}

// ---- one function per element ----

void DrawKnob(QPainter& p, const QRectF& r) {
  // Inset by 3 units, with the highlight moved 2 up and left; the marker line always points
  // straight up and shows no position.
  const QRectF k = r.adjusted(3, 3, -3, -3);
  QRadialGradient g(k.center() - QPointF(2, 2), k.width() / 2);
  g.setColorAt(0, QColor(150, 150, 150));
  g.setColorAt(1, QColor(40, 40, 40));
  p.setPen(QPen(QColor(20, 20, 20), 1));
  p.setBrush(g);
  p.drawEllipse(k);
  p.setPen(QPen(QColor(230, 230, 230), 1.5));
  p.drawLine(k.center(), QPointF(k.center().x(), k.top() + 2));
}

void DrawButton(QPainter& p, const QRectF& r, const QString& caption, bool lit) {
  const QRectF b = r.adjusted(2, 2, -2, -2);
  p.setPen(QPen(QColor(25, 25, 25), 1));
  p.setBrush(lit ? QColor(230, 160, 40) : QColor(88, 92, 88));
  p.drawRoundedRect(b, 3, 3);
  p.setFont(Caption());
  p.setPen(lit ? QColor(20, 20, 20) : QColor(235, 235, 235));
  p.drawText(b, Qt::AlignCenter, caption);
}

void DrawLcd(QPainter& p, const QRectF& r, const Radio& radio, int number, bool transmitting,
             const PanelSettings& s) {
  const QRectF box = r.adjusted(2, 2, -2, -2);
  p.setPen(QPen(QColor(20, 20, 20), 1));
  // The transmitting radio's display gets a dark face and is inked in active_color; the others use
  // idle_color.
  p.setBrush(transmitting ? QColor(24, 60, 30) : QColor(158, 182, 150));
  p.drawRect(box);
  const QColor ink = Rgb(transmitting ? s.active_color : s.idle_color);
  const double h = box.height();
  const std::string freq = FrequencyText(radio.FrequencyKhz()) + (radio.modulation == 'F' ? " FM" : " AM");
  p.setPen(ink);
  // The smaller of 55% of the height and width/8.5, so narrow boxes shrink the text; a box 60 high
  // and 68 wide gives min(33, 8) = 8.
  p.setFont(Lcd(std::min(h * 0.55, box.width() / 8.5)));
  // Indented 9 units to clear the receiving dot, and kept out of the bottom quarter, where the
  // channel line goes.
  p.drawText(box.adjusted(9, 0, 0, -h * 0.25), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(freq));
  char line[48];
  // Mode 1 shows MAN; any other mode shows a two-digit channel, e.g. radio 2 on channel 5, secure,
  // gives "2 CH05 S".
  if (radio.mode == 1) {
    std::snprintf(line, sizeof line, "%d MAN%s", number, radio.secure ? " S" : "");
  } else {
    std::snprintf(line, sizeof line, "%d CH%02d%s", number, radio.channel, radio.secure ? " S" : "");
  }
  p.setFont(Lcd(h * 0.28));
  p.drawText(box.adjusted(9, h * 0.6, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, line);
  // Level: eight bars at the right of the lower line.
  for (int i = 0; i < 8; ++i) {
    // Bar i is 2 wide and (i+1)*4% of the height tall, spaced 3 apart: i = 0 sits at right-27, i =
    // 7 at right-6, so the bars grow to the right.
    const QRectF bar(box.right() - 3 - (8 - i) * 3.0, box.bottom() - 2 - (i + 1) * h * 0.04, 2, (i + 1) * h * 0.04);
    // Bars up to and including the level are lit: level 0 lights one bar, level 7 or more lights
    // all eight.
    p.fillRect(bar, i <= radio.level ? ink : QColor(0, 0, 0, 40));
  }
  // Receiving indicator.
  p.setPen(Qt::NoPen);
  p.setBrush(radio.receiving ? QColor(60, 230, 60) : QColor(0, 0, 0, 60));
  p.drawEllipse(QPointF(box.left() + 4.5, box.center().y()), 2.5, 2.5);
}

QString CaptionOf(int id, const PanelView& v) {
  // A radio index outside the list shows "--" instead of reading past the vector.
  const auto mod = [&](int radio) -> QString {
    if (radio < 0 || radio >= static_cast<int>(v.radios.size())) return "--";
    return v.radios[static_cast<std::size_t>(radio)].modulation == 'F' ? "FM" : "AM";
  };
  // Zones 12 and 35 follow the transmitting radio, 24 and 28 follow radios 1 and 2; ids with no
  // case show their number.
  switch (id) {
    case 12: case 35: return mod(v.transmitting);
    case 13: return "_";
    case 14: return "S/G";
    case 15: return "X";
    case 23: return QString("TX%1").arg(v.transmitting + 1);
    case 24: return mod(0);
    case 28: return mod(1);
    case 25: return "M1";
    case 26: return "M2";
    case 33: return "<";
    case 34: return ">";
    case 36: return "SEC";
    case 37: return "FRQ";
    case 38: return "CH+";
    case 39: return "CH-";
    case 40: return "V+";
    case 41: return "V-";
    case 42: return "LCK";
    case kZoneDatalink: return "DL";
    default: return QString::number(id);
  }
}

bool Lit(int id, const PanelView& v) {
  // The secure flag of the transmitting radio lights zones 14 and 36.
  const bool tx_secure = v.transmitting < static_cast<int>(v.radios.size()) &&
                         v.radios[static_cast<std::size_t>(v.transmitting)].secure;
  switch (id) {
    case 14: case 36: return tx_secure;
    case 42: return v.stored_position;
    case kZoneDatalink: return v.datalink;
    default: return false;
  }
}

}  // namespace

PanelWindow::PanelWindow(PanelRuntime& runtime, CLog& log, const QString& socket_name, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), runtime_(runtime), log_(log), focus_(log) {
  setWindowTitle("CV VazizavoRidur0.2.0.0");
  setCursor(Qt::PointingHandCursor);
  view_ = runtime_.View();
  ApplyWindowState();
  move(view_.x, view_.y);
  // The handler may run on the UDP or input threads; the queued invoke moves OnChange to the
  // window thread, and the lambda carries its own copy of the Effects.
  runtime_.SetOnChange([this](const Effects& e) {
    QMetaObject::invokeMethod(this, [this, e] { OnChange(e); }, Qt::QueuedConnection);
  });
  connect(&poll_, &QTimer::timeout, this, [this] { runtime_.Poll(); });
  // 20 ms lies in the 10..50 ms range Poll asks for.
  poll_.start(20);
  if (!socket_name.isEmpty()) {
    // Removes a server left behind under the same name so that listen can bind; UserAccessOption
    // limits it to this user.
    QLocalServer::removeServer(socket_name);
    dock_.setSocketOptions(QLocalServer::UserAccessOption);
    if (dock_.listen(socket_name)) {
      connect(&dock_, &QLocalServer::newConnection, this, &PanelWindow::ServeDock);
      log_.Writef(3, kSource, "Dock socket %s is listening", socket_name.toStdString().c_str());
    } else {
      log_.Writef(0, kSource, "! Cannot listen on the dock socket %s: %s", socket_name.toStdString().c_str(),
                  dock_.errorString().toStdString().c_str());
    }
  }
}

// Later changes no longer post to this window; calls already queued have `this` as context and Qt
// drops them with the object.
PanelWindow::~PanelWindow() { runtime_.SetOnChange({}); }

QPoint PanelWindow::ZoneCentre(int zone_id) const {
  const Zone* z = FindZone(GetLayout(view_.layout), zone_id);
  // (-1, -1) marks a zone the layout lacks.
  if (!z) return {-1, -1};
  // The centre in layout units times the zoom, truncated: a zone from 10 to 30 at zoom 1.5 gives
  // 30.
  return QPoint(static_cast<int>((z->left + z->right) / 2.0 * view_.zoom),
                static_cast<int>((z->top + z->bottom) / 2.0 * view_.zoom));
}

void PanelWindow::ServeDock() {
  // Drains all pending connections; each gets one message and is closed, and deleteLater frees the
  // socket once it disconnects.
  while (QLocalSocket* s = dock_.nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    s->write(QByteArray::fromStdString(FormatDockMessage(runtime_.Dock())));
    s->flush();
    s->disconnectFromServer();
  }
}

void PanelWindow::OnChange(const Effects& e) {
  // Refreshed first so the steps below and the next paint see the new state.
  view_ = runtime_.View();
  if (e.Has(fx::kWindow)) ApplyWindowState();
  if (e.Has(fx::kDialog)) OpenDialog(e.dialog_radio);
  if (e.Has(fx::kRaise)) {
    raise();
    if (focus_.Activate(runtime_.Settings().focus) == 0) {
      log_.Writef(6, kSource, "? No window of class %s to give the focus to", runtime_.Settings().focus.c_str());
    }
  }
  // Returns without update, since the window is closing.
  if (e.Has(fx::kQuit)) {
    close();
    return;
  }
  update();
}

void PanelWindow::ApplyWindowState() {
  const Layout& l = GetLayout(view_.layout);
  setFixedSize(static_cast<int>(l.width * view_.zoom), static_cast<int>(l.height * view_.zoom));
  // On top only while shown and not in JTAC mode.
  const bool on_top = view_.shown && !view_.jtac;
  const bool visible = isVisible();
  // Set only when the wanted value changes, because setting the flag hides the window; the show
  // calls below bring it back.
  if (on_top != on_top_hint_) {
    on_top_hint_ = on_top;
    setWindowFlag(Qt::WindowStaysOnTopHint, on_top);  // hides the window
  }
  if (!visible) return;  // not shown yet: the program shows it
  if (view_.minimised) {
    showMinimized();
  } else {
    showNormal();
  }
}

void PanelWindow::OpenDialog(int radio) {
  // With WA_DeleteOnClose the QPointer goes null after the close; an out-of-range radio then
  // leaves no dialog open.
  if (dialog_) dialog_->close();
  if (radio < 0 || radio >= static_cast<int>(view_.radios.size())) return;
  dialog_ = new QInputDialog(this);
  dialog_->setAttribute(Qt::WA_DeleteOnClose);
  dialog_->setWindowTitle("Frequency");
  dialog_->setLabelText(QString("Radio %1 (MHz)").arg(radio + 1));
  char text[32];
  // kHz to MHz with three decimals: 124000 becomes "124.000".
  std::snprintf(text, sizeof text, "%3.3f", view_.radios[static_cast<std::size_t>(radio)].FrequencyKhz() / 1000.0);
  dialog_->setTextValue(text);
  connect(dialog_, &QInputDialog::textValueSelected, this,
          [this, radio](const QString& value) { runtime_.TypeFrequency(radio, value.toStdString()); });
  dialog_->open();
}

void PanelWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Scaled once, so every drawing below is in layout units.
  p.scale(view_.zoom, view_.zoom);
  const Layout& l = GetLayout(view_.layout);
  const PanelSettings& s = runtime_.Settings();
  // The face and its title strip.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(58, 63, 58));
  p.drawRect(QRectF(0, 0, l.width, l.height));
  p.setBrush(QColor(36, 40, 36));
  p.drawRect(QRectF(0, 0, l.width, 22));
  if (const Zone* drag = FindZone(l, kZoneDrag)) {
    p.setPen(QColor(210, 210, 200));
    p.setFont(Caption());
    p.drawText(RectOf(*drag).adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(view_.module));
  }
  for (std::size_t i = 0; i < view_.radios.size(); ++i) {
    const int radio = static_cast<int>(i);
    DrawLcd(p, RectOf(RadioDisplay(l, radio)), view_.radios[i], radio + 1, radio == view_.transmitting, s);
  }
  for (const Zone& z : l.zones) {
    // The title is drawn above and the displays in the loop before this one.
    if (z.id == kZoneDrag || z.id == 43 || z.id == kZoneDialog2) continue;  // the title and the displays
    if (z.tune != Tune::None) {
      DrawKnob(p, RectOf(z));
    } else {
      DrawButton(p, RectOf(z), CaptionOf(z.id, view_), Lit(z.id, view_));
    }
  }
}

void PanelWindow::mousePressEvent(QMouseEvent* event) {
  const Zone* z = HitZone(GetLayout(view_.layout), event->position().x(), event->position().y(), view_.zoom);
  // The middle button toggles top mode anywhere, even outside any zone.
  if (event->button() == Qt::MiddleButton) {
    runtime_.ToggleTopMode();
    return;
  }
  if (!z) return;
  if (z->id == kZoneDrag && event->button() == Qt::LeftButton) {
    dragging_ = true;
    // The cursor's offset from the window origin keeps the window from jumping to the cursor.
    drag_offset_ = event->globalPosition().toPoint() - pos();
    return;
  }
  // Left steps up, right steps down; other buttons do nothing.
  if (event->button() == Qt::LeftButton) runtime_.Click(z->id, +1);
  if (event->button() == Qt::RightButton) runtime_.Click(z->id, -1);
}

void PanelWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  const QPoint to = event->globalPosition().toPoint() - drag_offset_;
  move(to);
  // Not saved while moving: only the dock position follows; the ini is written on release.
  runtime_.Moved(to.x(), to.y(), false);
}

void PanelWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_ || event->button() != Qt::LeftButton) return;
  dragging_ = false;
  runtime_.Moved(x(), y(), true);
}

void PanelWindow::wheelEvent(QWheelEvent* event) {
  const Zone* z = HitZone(GetLayout(view_.layout), event->position().x(), event->position().y(), view_.zoom);
  // Only knobs take the wheel, and one event is one step whatever its size.
  if (!z || z->tune == Tune::None || event->angleDelta().y() == 0) return;
  runtime_.Click(z->id, event->angleDelta().y() > 0 ? +1 : -1);
}

void PanelWindow::changeEvent(QEvent* event) {
  // Minimising from the system's own controls also reaches the runtime.
  if (event->type() == QEvent::WindowStateChange) runtime_.SetMinimised(isMinimized());
  QWidget::changeEvent(event);
}

void PanelWindow::closeEvent(QCloseEvent* event) {
  // Stops the timer so Poll no longer runs once the window closes.
  poll_.stop();
  event->accept();
}

}  // namespace cv::panel
