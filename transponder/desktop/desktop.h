// What the small always-on-top panels (cvxpdr, cvguard) ask of the desktop:
// their click and alarm sounds, the focus handed back to the simulator's
// window, the input layer with its actions brought to the window's thread,
// and text in a fixed pitch for their LCD faces.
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
#include <string>
#include <string_view>
#include <vector>

#include "common/input/input.h"
#include "common/log/log.h"
#include "common/sound/sound.h"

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

}  // namespace cv::desktop
