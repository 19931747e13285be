/*
 * Builds the datalink's window and ties it to a CDataLink core: button clicks and the timer call
 * into the core, and the core calls back through the IDatalinkFront methods. Those methods may run
 * on any thread, so each one queues its work onto the window's thread with Qt::QueuedConnection.
 * Until Attach gives it a core, every forwarding lambda, GrabAndSend and paintEvent do nothing.
 * GrabAndSend turns a screen grab into raw pixel bytes for the core's Send. paintEvent shows the
 * picture file the core names, read from disk.
 */
#include "datalink/window.h"

#include <QButtonGroup>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <cstring>

namespace cv::datalink {

// The window opens at the screen's top-left in the transmit size. The four channel buttons sit at
// x = 135, 165, 195 and 225, each 30 px wide, so the last one ends at 255.
DatalinkWindow::DatalinkWindow() {
  setWindowTitle(kWindowTitle);
  move(0, 0);
  resize(kTransmitWidth, kTransmitHeight);
  on_top_ = new QPushButton("On top", this);
  on_top_->setGeometry(0, 0, 60, 20);
  on_top_->setCheckable(true);
  connect(on_top_, &QPushButton::toggled, this, [this](bool on) {
    // On a visible widget, setWindowFlag hides the window, so show() must follow or the window
    // vanishes on each toggle.
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    show();
  });
  auto* label = new QLabel("Channel : ", this);
  label->setGeometry(70, 0, 65, 20);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* group = new QButtonGroup(this);
  for (int c = 0; c < 4; ++c) {
    channels_[c] = new QRadioButton(QString(QChar('A' + c)), this);
    channels_[c]->setGeometry(135 + 30 * c, 0, 30, 20);
    // The button ids 0..3 are the channel indexes that idClicked hands to SelectChannel.
    group->addButton(channels_[c], c);
  }
  channels_[0]->setChecked(true);
  connect(group, &QButtonGroup::idClicked, this, [this](int c) {
    if (core_) core_->SelectChannel(c);
  });
  // The timer only starts in Attach, but the core_ check still covers a timeout before then.
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (core_) core_->OnTimer();
  });
}

void DatalinkWindow::Attach(CDataLink& core) {
  core_ = &core;
  // From here on, OnTimer runs every 5000 ms on the window's thread.
  timer_.start(5000);
}

void DatalinkWindow::ModeChanged(int /*mode*/, int width, int height) {
  // The mode is ignored; the core gives the size. Queuing keeps resize() off the caller's thread.
  QMetaObject::invokeMethod(this, [this, width, height] {
    resize(width, height);
    update();
  }, Qt::QueuedConnection);
}

void DatalinkWindow::Repaint() {
  QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void DatalinkWindow::SendAsked(SendSource /*source*/) {
  QMetaObject::invokeMethod(this, [this] { GrabAndSend(); }, Qt::QueuedConnection);
}

void DatalinkWindow::ToggleOnTop() {
  QMetaObject::invokeMethod(this, [this] { on_top_->toggle(); }, Qt::QueuedConnection);
}

void DatalinkWindow::SendDone(const SendReport& report) {
  // The report is captured by value, so the queued call does not depend on the caller's object
  // still being alive.
  QMetaObject::invokeMethod(this, [this, report] {
    if (on_send_done) on_send_done(report);
  }, Qt::QueuedConnection);
}

void DatalinkWindow::GrabAndSend() {
  if (!core_) return;
  const Rect r = core_->CaptureRect();
  QScreen* screen = QGuiApplication::primaryScreen();
  // A rectangle larger than any screen is nonsense from the capture file.
  constexpr int kLargest = 16384;
  // A rectangle over 16384 on a side never reaches VisiblePart. Without this check, the image
  // below could be up to 16384 * 16384 * 4 bytes (1 GiB).
  const std::optional<Rect> visible =
      screen && r.width <= kLargest && r.height <= kLargest
          ? VisiblePart(r, screen->geometry().width(), screen->geometry().height())
          : std::nullopt;
  if (!visible) {
    // When nothing is visible, Send gets no bytes. The window test shows that the picture file
    // then stays as it was.
    core_->Send(std::nullopt, 0, 0);
    return;
  }
  // What lies off the screen stays black.
  QImage whole(r.width, r.height, QImage::Format_ARGB32);
  whole.fill(Qt::black);
  {
    const QPixmap grab = screen->grabWindow(0, visible->x, visible->y, visible->width, visible->height);
    QPainter painter(&whole);
    // Subtracting the rectangle's origin places the visible part within the whole image. If r.x =
    // -100 and visible->x = 0, the grab is drawn at column 100.
    painter.drawPixmap(visible->x - r.x, visible->y - r.y, grab);
  }
  // Four bytes per pixel: a 300 x 300 rectangle gives 360000 bytes.
  Bytes bytes(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 4);
  // Each row copies exactly width * 4 bytes from the image's scan line, so Bytes holds tightly
  // packed rows.
  for (int y = 0; y < r.height; ++y) {
    // ARGB32 is 0xAARRGGBB in memory order of the machine: blue, green, red, alpha here.
    std::memcpy(bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width) * 4,
                whole.constScanLine(y), static_cast<std::size_t>(r.width) * 4);
  }
  core_->Send(std::move(bytes), r.width, r.height);
}

void DatalinkWindow::paintEvent(QPaintEvent* /*event*/) {
  // Painting happens only in receiving mode, and not while pictures arrive by UDP.
  if (!core_ || core_->Mode() != kReceiving || core_->ReceivingByUdp()) return;
  QPainter painter(this);
  // The file is decoded again on every paint, so a change on disk shows up at the next update().
  const QImage picture(QString::fromStdString(core_->PicturePath().string()));
  if (!picture.isNull()) {
    // The picture is stretched to fill everything below the 25 px row of controls.
    painter.drawImage(QRect(0, 25, width(), height() - 25), picture);
    return;
  }
  QFont font("Arial");
  font.setPointSize(16);
  painter.setFont(font);
  painter.setPen(QColor(255, 64, 64));
  // This is reached whenever the file at PicturePath cannot be decoded as an image.
  painter.drawText(QRect(0, 30, width(), height() - 30), Qt::AlignLeft | Qt::AlignTop, kReceptionError);
}

}  // namespace cv::datalink
