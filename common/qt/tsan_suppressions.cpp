// Built into every Qt program and Qt test of the thread-sanitizer build.
//
// Qt, GLib and D-Bus are built without the sanitizer: it cannot see how they
// hand work between their own threads (the raster engine's drawing pool, the
// D-Bus connection thread, GLib's main loop, the X11 event queue), and reports their own buffers
// as raced. Reports with frames of these libraries are theirs; races between
// our threads that never pass through them are still reported.
#ifdef CIRROVOX_TSAN_BUILD
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Widgets.so\n"
         "race:libQt6DBus.so\n"
         "race:libQt6Network.so\n"
         "race:libQt6XcbQpa.so\n"  // on a real display: the xcb event thread
         "race:libxcb.so\n"
         "race:libglib-2.0.so\n"
         "race:libdbus-1.so\n";
}
#endif
