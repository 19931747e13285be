// What the small always-on-top panels (cvxpdr, cvguard) ask of the desktop:
// their click and alarm sounds, the focus handed back to the simulator's
// window, the input layer with its actions brought to the window's thread,
// text in a fixed pitch for their LCD faces, and the window's plumbing they
// share (log and message boxes, the UDP socket, mouse and stacking).
#pragma once

#include <QFont>
#include <QObject>
#include <QPainter>
#include <QPointer>
#include <QRectF>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/input/input.h"
#include "common/log/log.h"
#include "common/sound/sound.h"

class QUdpSocket;
class QWheelEvent;
class QWidget;

namespace cv::desktop {

// ---- sounds ---------------------------------------------------------------------

// The panels' sounds: each file is taken from the working folder when it is
// there (a user's own), else synthesised once into `scratch` and read from
// there. Without a sound device the panel stays silent (one log line).
class PanelSounds {
 public:
  PanelSounds(CLog& log, std::filesystem::path scratch, std::vector<std::string> names);
  ~PanelSounds();
  PanelSounds(const PanelSounds&) = delete;
  PanelSounds& operator=(const PanelSounds&) = delete;
  // Plays `name` once, without waiting. Unknown names are logged.
  void Play(const std::string& name);

 private:
  CLog& log_;
  sound::System system_;
  std::map<std::string, sound::SoundId> sounds_;
};

// The samples of a panel sound (mono 16-bit at 48 kHz): "button.wav" a short
// click; "EN_ALARM.wav" a fast two-tone alarm (an enemy answer);
// "FR_ALARM.wav" two rising chimes (a friend); "UN_ALARM.wav" one low tone
// (unknown). Nothing for another name.
std::vector<std::int16_t> SynthesizePanelSound(std::string_view name);

// ---- focus -----------------------------------------------------------------------

// Hands the keyboard focus to the window whose WM_CLASS (instance or class
// part, ignoring case) is `wm_class`, through EWMH _NET_ACTIVE_WINDOW on the
// X display. Says once in the log why it cannot (no X display, no such
// window), then keeps quiet until it works again.
class FocusGiver {
 public:
  FocusGiver(CLog& log, std::string wm_class) : log_(log), wm_class_(std::move(wm_class)) {}
  bool Give();

 private:
  CLog& log_;
  std::string wm_class_;
  std::string last_failure_;
};

// ---- input -----------------------------------------------------------------------

// The input layer of one panel: `count` keyboard slots fed by the X11 key
// listener and the joysticks of SDL, each action handed to `on_action` on the
// thread of `receiver` (the window's), so the core sees one thread only.
class PanelInputs {
 public:
  PanelInputs(CLog& log, int count, QObject* receiver, std::function<void(int pressed, int id)> on_action);
  ~PanelInputs();  // stops the listener and the scanner
  PanelInputs(const PanelInputs&) = delete;
  PanelInputs& operator=(const PanelInputs&) = delete;
  // Binds action `id` to an input string ("999n999" unbinds it).
  void Load(int id, std::string_view name, std::string_view text);
  // Logs the tables after a round of Load.
  void Show() const;

 private:
  CLog& log_;
  input::CHotkey keys_;
  input::CJoystickDX joysticks_;
  std::unique_ptr<input::IKeyListener> listener_;
};

// ---- drawing ----------------------------------------------------------------------

// A face `pixel_height` high whose average character is `char_width` wide
// (condensed or stretched to it), with `weight` on the 1..1000 scale. An
// empty family is the system's fixed-pitch one (the LCD digits).
QFont PanelFont(const QString& family, int pixel_height, int char_width, int weight);
// Draws `text` (UTF-8) one character per cell of `pitch` pixels, the cells
// centred in `rect` (or from its left edge), so every glyph lands where the
// layout puts it whatever the font's own advance.
void DrawFixedPitch(QPainter& painter, const QRectF& rect, std::string_view text, double pitch,
                    bool centred = true);

// ---- window -----------------------------------------------------------------------

// Opens the panel's log `file` at `level` (none for 0) with its first line,
// `title` and the suite's version, and says that the taskbar stays as it is.
void OpenPanelLog(CLog& log, const std::filesystem::path& file, int level, const std::string& title);
// Shows the boxes of platform::ShowMessageBox without waiting (an error as
// critical, others as warnings), each logged first.
void ShowMessageBoxesWithoutWaiting(CLog& log);

// Binds `socket` on every address at `port`. A link on this machine: no
// proxy, and no asking the system for one (the system's proxy lookup runs
// threads of its own that race Qt's).
bool BindPanelSocket(QUdpSocket& socket, std::uint16_t port);
// The next pending datagram of `socket`, as received.
std::string ReadDatagram(QUdpSocket& socket);
// Sends `frame` to `ip`:`port`; whether all of it went.
bool SendDatagram(QUdpSocket& socket, const std::string& frame, const std::string& ip, std::uint16_t port);

// Keeps `window` above others or lets it go; a window whose flags change is
// hidden by Qt, so it is shown again.
void KeepOnTop(QWidget& window, bool top);
// Whole wheel notches of `event` (up positive).
int WheelNotches(const QWheelEvent& event);

// A zone of a panel's layout (left, top, right, bottom) as Qt's rectangle.
template <class Rect>
QRectF ZoneRect(const Rect& r) {
  return QRectF(r.left, r.top, r.right - r.left, r.bottom - r.top);
}
// The mouse button as the core's press (its Left, Right and Middle), nothing for another.
template <class Press>
std::optional<Press> PressOf(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton: return Press::Left;
    case Qt::RightButton: return Press::Right;
    case Qt::MiddleButton: return Press::Middle;
    default: return std::nullopt;
  }
}

}  // namespace cv::desktop
