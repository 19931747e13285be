/*
 * Finds a top-level X11 window by its WM_CLASS and asks the window manager to activate it. The
 * display is opened lazily on the first Activate, retried on each call until it opens, and then
 * kept until destruction. A missing display is logged only once.
 */
#include "panel/desktop_focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <strings.h>

#include <vector>

namespace cv::panel {
namespace {

constexpr std::string_view kSource = "DesktopFocus";

bool ClassMatches(Display* d, Window w, const std::string& wanted) {
  XClassHint hint{};
  // Either the instance name or the class name may match, ignoring case. Both strings Xlib
  // allocated are freed before returning.
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool match = (hint.res_name && ::strcasecmp(hint.res_name, wanted.c_str()) == 0) ||
                     (hint.res_class && ::strcasecmp(hint.res_class, wanted.c_str()) == 0);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// The top-level windows: the window manager's client list, or without one
// the root's children and their children (a frame and the client inside it).
std::vector<Window> TopLevels(Display* d) {
  // Xlib returns a format-32 property as an array of long, hence the unsigned long view. At most
  // 4096 entries are read. An absent or empty list falls back to walking the window tree two
  // levels deep.
  std::vector<Window> out;
  const Window root = DefaultRootWindow(d);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", True);
  if (list != None && XGetWindowProperty(d, root, list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                                         &data) == Success && data) {
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    out.assign(windows, windows + count);
    XFree(data);
    if (!out.empty()) return out;
  }
  const auto children = [d](Window parent) {
    Window r = 0, p = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    std::vector<Window> found;
    // A failed query or a window without children yields an empty list.
    if (XQueryTree(d, parent, &r, &p, &kids, &n) && kids) {
      found.assign(kids, kids + n);
      XFree(kids);
    }
    return found;
  };
  for (Window w : children(root)) {
    out.push_back(w);
    for (Window c : children(w)) out.push_back(c);
  }
  return out;
}

}  // namespace

struct DesktopFocus::Impl {
  CLog& log;
  std::string display_name;
  Display* display = nullptr;
  // Set after the first missing-display message so the log gets that line only once.
  bool told = false;
};

DesktopFocus::DesktopFocus(CLog& log, std::string display)
    : impl_(std::make_unique<Impl>(Impl{log, std::move(display)})) {}

DesktopFocus::~DesktopFocus() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

unsigned long DesktopFocus::Activate(const std::string& window_class) {
  Impl& m = *impl_;
  if (!m.display) m.display = XOpenDisplay(m.display_name.empty() ? nullptr : m.display_name.c_str());
  if (!m.display) {
    if (!m.told) m.log.Write(kSource, "? No X11 display: the focus is not given back to the FOCUS window", 1);
    m.told = true;
    return 0;
  }
  Display* d = m.display;
  // Only the first matching window is activated, and the search stops there.
  for (Window w : TopLevels(d)) {
    if (!ClassMatches(d, w, window_class)) continue;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // the request comes from a pager-like tool, not from the window itself
    e.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with both substructure masks, so the window manager, not the target
    // window, receives the request.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    // The request is flushed right away because nothing else here processes the X event queue.
    XFlush(d);
    return w;
  }
  return 0;
}

}  // namespace cv::panel
