/*
 * Gives the small panels what they need from the desktop. PanelSounds finds or synthesises WAV
 * files and loads them into the sound system. FocusGiver sends an EWMH activation request over a
 * short-lived X connection. PanelInputs sends key and joystick actions back to the receiver's
 * thread as queued calls. The remaining free functions wrap Qt for fonts, fixed-pitch text,
 * modeless message boxes, UDP datagrams, stacking and the mouse wheel. The only state shared
 * between calls lives in each object: the loaded sound ids, the last focus failure, and the
 * listener that feeds the hotkey table.
 */
#include "transponder/desktop/desktop.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHostAddress>
#include <QMessageBox>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QString>
#include <QUdpSocket>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

#include "common/audio/wav_io.h"
#include "common/cli/cli.h"
#include "common/platform/platform.h"

// Xlib's headers define macros such as None and Bool: they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cv::desktop {
namespace {

constexpr int kRate = 48000;

// A sine burst of `ms` at `hz`, shaped by a short attack and a release.
void Tone(std::vector<std::int16_t>& out, double hz, int ms, double level, double decay_per_s = 0) {
  const int n = kRate * ms / 1000;
  // The fade-in and fade-out each take a quarter of the burst, capped at 240 samples. A 12 ms
  // burst (576 samples) ramps over 144 samples; a 90 ms burst (4320 samples) ramps over 240.
  const int ramp = std::min(n / 4, kRate / 200);  // 5 ms
  for (int i = 0; i < n; ++i) {
    double env = level * std::exp(-decay_per_s * i / kRate);
    if (i < ramp) env *= static_cast<double>(i) / ramp;
    if (n - i < ramp) env *= static_cast<double>(n - i) / ramp;
    out.push_back(static_cast<std::int16_t>(32767.0 * env * std::sin(2 * std::numbers::pi * hz * i / kRate)));
  }
}
// One sample per 1/48000 s, so 40 ms inserts 1920 zeros.
void Silence(std::vector<std::int16_t>& out, int ms) { out.insert(out.end(), kRate * ms / 1000, 0); }

}  // namespace

std::vector<std::int16_t> SynthesizePanelSound(std::string_view name) {
  std::vector<std::int16_t> s;
  // Durations: the click is 20 ms, the enemy alarm is six 180 ms pairs (1080 ms), the friend chime
  // is 150 + 40 + 250 = 440 ms, and the unknown tone is 500 ms. Any other name yields an empty
  // vector.
  if (name == "button.wav") {
    Tone(s, 2400, 12, 0.5, 400);
    Tone(s, 1200, 8, 0.3, 600);
  } else if (name == "EN_ALARM.wav") {
    for (int i = 0; i < 6; ++i) {
      Tone(s, 1400, 90, 0.45);
      Tone(s, 950, 90, 0.45);
    }
  } else if (name == "FR_ALARM.wav") {
    Tone(s, 880, 150, 0.35, 6);
    Silence(s, 40);
    Tone(s, 1320, 250, 0.35, 6);
  } else if (name == "UN_ALARM.wav") {
    Tone(s, 520, 500, 0.35);
  }
  return s;
}

// ---- sounds -------------------------------------------------------------------------

PanelSounds::PanelSounds(CLog& log, std::filesystem::path scratch, std::vector<std::string> names) : log_(log) {
  // If Init fails, sounds_ stays empty and Play returns early through Initialized(), so a failed
  // device costs one log line only.
  const int result = system_.Init({});
  if (result != sound::kOk) {
    log_.Writef(1, "PanelSounds::PanelSounds", "? No sound device (%s): the panel stays silent",
                sound::ErrorText(result));
    return;
  }
  for (const std::string& name : names) {
    std::filesystem::path file = name;  // the working folder's own
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      file = scratch / name;
      if (!std::filesystem::is_regular_file(file, ec)) {
        std::filesystem::create_directories(scratch, ec);
        const std::vector<std::int16_t> samples = SynthesizePanelSound(name);
        const std::filesystem::path tmp = scratch / (name + ".tmp");
        std::string error;
        if (!audio::WriteWav(tmp, kRate, 1, samples, &error)) {
          log_.Writef(1, "PanelSounds::PanelSounds", "! Cannot write %s: %s", file.c_str(), error.c_str());
          continue;
        }
        std::filesystem::rename(tmp, file, ec);
      }
    }
    sound::SoundId id = 0;
    const int loaded = system_.CreateSound(file, sound::SoundMode::Once, &id);
    if (loaded != sound::kOk) {
      log_.Writef(1, "PanelSounds::PanelSounds", "! Cannot load %s: %s", file.c_str(), sound::ErrorText(loaded));
      continue;
    }
    // Only sounds that loaded get an entry, so Play logs any name that failed here as unknown.
    sounds_[name] = id;
  }
}

PanelSounds::~PanelSounds() { system_.Close(); }

void PanelSounds::Play(const std::string& name) {
  if (!system_.Initialized()) return;
  const auto it = sounds_.find(name);
  if (it == sounds_.end()) {
    log_.Writef(3, "PanelSounds::Play", "? No sound %s", name.c_str());
    return;
  }
  sound::ChannelId channel = 0;
  system_.PlaySound(it->second, false, &channel);
}

// ---- focus ----------------------------------------------------------------------------

namespace {

bool SameClass(const char* a, const std::string& b) {
  if (!a) return false;
  const std::string_view s(a);
  // A null name never matches, and the lengths must be equal before characters are compared
  // without case.
  return s.size() == b.size() &&
         std::equal(s.begin(), s.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The window of that WM_CLASS among the window manager's clients, or 0.
Window FindClient(Display* d, const std::string& wm_class) {
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = 0;
  // The length is counted in 32-bit units, so at most 4096 client windows are examined. With
  // format 32, Xlib returns the items as longs, which is why the cast to Window follows.
  if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    const auto* windows = reinterpret_cast<const Window*>(data);
    // The first client whose instance or class name matches wins.
    for (unsigned long i = 0; i < count && !found; ++i) {
      XClassHint hint{};
      if (XGetClassHint(d, windows[i], &hint)) {
        if (SameClass(hint.res_name, wm_class) || SameClass(hint.res_class, wm_class)) found = windows[i];
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
  }
  if (data) XFree(data);
  return found;
}

}  // namespace

bool FocusGiver::Give() {
  std::string failure;
  // Each call opens and closes its own connection to the display, so no X state is kept between
  // calls.
  if (Display* d = XOpenDisplay(nullptr)) {
    if (const Window w = FindClient(d, wm_class_)) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // from a pager: the window manager obeys without second thoughts
      e.xclient.data.l[1] = CurrentTime;
      // EWMH requires activation requests to go to the root window with these two masks.
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      XFlush(d);
    } else {
      failure = "no window of class " + wm_class_ + " on the desktop";
    }
    XCloseDisplay(d);
  } else {
    failure = "no X display";
  }
  if (failure.empty()) {
    // Clearing the last failure on success means the same failure is logged again if it returns
    // later.
    last_failure_.clear();
    return true;
  }
  if (failure != last_failure_) {
    log_.Writef(2, "FocusGiver::Give", "? Cannot give the focus back: %s", failure.c_str());
    last_failure_ = failure;
  }
  return false;
}

// ---- input -------------------------------------------------------------------------------

PanelInputs::PanelInputs(CLog& log, int count, QObject* receiver, std::function<void(int, int)> on_action)
    : log_(log), keys_(log), joysticks_(log) {
  // The QPointer goes null if the receiver is destroyed, and the handler then drops actions
  // instead of invoking a dead object.
  QPointer<QObject> target(receiver);
  auto handler = [target, on_action](int pressed, int id, int /*source*/) {
    if (id < 0 || !target) return;
    // The queued connection runs on_action on the receiver's thread, whichever thread the key
    // listener or joystick scanner called from.
    QMetaObject::invokeMethod(target, [on_action, pressed, id] { on_action(pressed, id); }, Qt::QueuedConnection);
  };
  // The hotkey table must exist before the listener starts, because the listener's callback feeds
  // it directly.
  keys_.Initialize(count, handler);
  listener_ = input::MakeX11KeyListener(log_);
  // If Start fails, the listener is dropped and the panel has no keyboard input. The destructor
  // checks for this.
  if (!listener_->Start([this](bool down, std::uint16_t vk) { keys_.OnKeyEvent(down, vk); })) listener_.reset();
  if (joysticks_.Initialize(input::MakeSdlJoystickBackend(log_), handler)) joysticks_.StartScanner();
}

PanelInputs::~PanelInputs() {
  // The listener is stopped before the tables are terminated, so no key event reaches keys_ after
  // it shuts down.
  if (listener_) listener_->Stop();
  joysticks_.Terminate();
  keys_.Terminate();
  log_.Write("CJoystickDX::Terminate", "Terminated", 1);
}

void PanelInputs::Load(int id, std::string_view name, std::string_view text) {
  input::LoadInput(keys_, joysticks_, id, name, text);
}

void PanelInputs::Show() const {
  joysticks_.ShowButtons();
  keys_.ShowKeys();
}

// ---- drawing -------------------------------------------------------------------------------

QFont PanelFont(const QString& family, int pixel_height, int char_width, int weight) {
  QFont font = family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont(family);
  if (family.isEmpty()) font.setStyleHint(QFont::Monospace);
  // The metrics are taken after size and weight are set, so the stretch corrects the face that
  // will actually be drawn. For example, an average of 10 px against char_width 8 gives a stretch
  // of 80.
  font.setPixelSize(std::max(1, pixel_height));
  font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
  const double average = QFontMetricsF(font).averageCharWidth();
  if (average > 0) font.setStretch(std::clamp(static_cast<int>(100.0 * char_width / average), 25, 400));
  return font;
}

void DrawFixedPitch(QPainter& painter, const QRectF& rect, std::string_view text, double pitch, bool centred) {
  const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // The width counts UTF-16 units of the converted string. With pitch 10, four characters in a
  // 60-wide rect start 10 px in from the left edge.
  const double width = pitch * static_cast<double>(s.size());
  double x = centred ? rect.left() + (rect.width() - width) / 2 : rect.left();
  for (const QChar c : s) {
    painter.drawText(QRectF(x, rect.top(), pitch, rect.height()), Qt::AlignCenter, QString(c));
    x += pitch;
  }
}

void OpenPanelLog(CLog& log, const std::filesystem::path& file, int level, const std::string& title) {
  if (level > 0) {
    log.Initialize(file, level, logopt::kDirect);
    log.Write("_tWinMain", title + " " + cli::kVersion, 1);
  }
  log.Write("_tWinMain", "? The taskbar is left as it is: hiding it has no equivalent on this desktop", 2);
}

void ShowMessageBoxesWithoutWaiting(CLog& log) {
  // The handler holds `log` by reference, so the log must outlive every later message box.
  platform::SetMessageBoxHandler([&log](platform::BoxKind kind, std::string_view caption, std::string_view text) {
    log.Write("MessageBox", std::string(caption) + ": " + std::string(text), 0);
    auto* box = new QMessageBox(kind == platform::BoxKind::Error ? QMessageBox::Critical : QMessageBox::Warning,
                                QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())),
                                QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    // The box is modeless and deletes itself when closed, so show() returns at once and nothing
    // leaks.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
  });
}

bool BindPanelSocket(QUdpSocket& socket, std::uint16_t port) {
  socket.setProxy(QNetworkProxy::NoProxy);
  return socket.bind(QHostAddress::Any, port);
}

std::string ReadDatagram(QUdpSocket& socket) {
  // With nothing pending, the size is -1, which becomes an empty buffer. A failed read (-1) also
  // yields an empty string.
  const qint64 size = socket.pendingDatagramSize();
  std::string bytes(static_cast<std::size_t>(std::max<qint64>(size, 0)), '\0');
  const qint64 got = socket.readDatagram(bytes.data(), static_cast<qint64>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<qint64>(got, 0)));
  return bytes;
}

bool SendDatagram(QUdpSocket& socket, const std::string& frame, const std::string& ip, std::uint16_t port) {
  const qint64 sent = socket.writeDatagram(frame.data(), static_cast<qint64>(frame.size()),
                                           QHostAddress(QString::fromStdString(ip)), port);
  // writeDatagram returns -1 on failure, so a short or failed send both give false.
  return sent == static_cast<qint64>(frame.size());
}

void KeepOnTop(QWidget& window, bool top) {
  // Changing the flag hides the window, so leaving early when it already matches avoids a hide and
  // show on every call.
  if (window.windowFlags().testFlag(Qt::WindowStaysOnTopHint) == top) return;
  window.setWindowFlag(Qt::WindowStaysOnTopHint, top);
  window.show();
}

// Qt reports 120 units per standard notch, and integer division truncates toward zero: 240 gives
// 2, -60 gives 0.
int WheelNotches(const QWheelEvent& event) { return event.angleDelta().y() / 120; }

}  // namespace cv::desktop
