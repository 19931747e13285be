// cvhost's core: a stand-in voice client that loads a plugin, connects to
// cvchannel, keeps a copy of the server's state, offers the plugin the host
// function table over that copy, delivers the plugin's events and runs the
// commands read from a stream.
//
// Threads:
//   - the caller's thread: Start, the commands (Execute, Run) and Stop; it
//     also calls ts3plugin_init and ts3plugin_shutdown;
//   - the event thread (EventThread): every other call into the plugin, one
//     at a time, in order: connection states, moves, talk states, the menu
//     and the information text, but no voice;
//   - the audio thread (AudioOutput): every 20 ms, the plugin's playback edit
//     of each received block (ts3plugin_onEditPlaybackVoiceDataEvent), the
//     placement and the mix, and the block written to the --out file;
//   - the microphone thread (MicSender, with --mic): while talking, the
//     plugin's captured edit of each block (ts3plugin_onEditCapturedVoice-
//     DataEvent), then Opus and the wire;
//   - the connection's reader thread (ServerLink): applies the server's
//     messages to the copy (HostMirror), queues the matching events, and
//     decodes received voice for the audio thread (VoiceReceiver);
//   - with --ptt, the key listener's or the joystick scanner's thread turns
//     the push-to-talk input into talk on and off (one talk request at a
//     time with the command thread's);
//   - any plugin thread may call the host functions at any time.
//
// Start order: check that the station's command port is free, read the
// --mic file, open the --out file and the sound devices (any of these failing ends the start
// with kExitSetup before anything else), load the library,
// check its API version, start the event thread (idle), count the process's
// threads, hand over the table, ts3plugin_registerPluginID, ts3plugin_init,
// ts3plugin_initMenus, connect (statuses 1, 2, 3), the reader thread, hello;
// once the welcome has come and the plugin has had status 4 and its own
// entry into its channel, the audio and microphone threads start and Start
// returns.
//
// Stop order (one place, Stop): the push-to-talk input is stopped (its
// threads joined); received voice is no longer queued; the
// microphone and audio threads are joined, so no voice event reaches the
// plugin any more, and the --out file is closed; the event thread delivers
// what is queued and is joined; ts3plugin_shutdown, while the host
// functions still work; the connection is shut and its reader joined; no
// thread may be left over from the plugin (else it stays loaded and Stop
// answers kExitThreadsLeft); dlclose; the --trace-voice file is written.
//
// The host function table has no context pointer, so the functions reach
// the host through one process-wide slot: one VoiceHost runs per process
// at a time (a second Start fails).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/host/host_api.h"

namespace cv::voicehost {

inline constexpr int kExitOk = 0;
inline constexpr int kExitConnection = 1;   // cannot connect, refused, or lost the server
inline constexpr int kExitSetup = 2;        // usage, --mic/--out unusable, plugin unusable
inline constexpr int kExitThreadsLeft = 3;  // the plugin left threads running after its shutdown

// The identifier handed to ts3plugin_registerPluginID.
inline constexpr const char* kPluginId = "cvplugin";

struct HostOptions {
  std::string server_host = "127.0.0.1";
  std::uint16_t server_port = 0;
  std::string nickname;
  std::string plugin_path;
  std::string channel;  // empty: the server's default channel
  // From connecting until the welcome.
  std::chrono::milliseconds connect_timeout{10000};
  // For each request (flush, move, talk) to be answered.
  std::chrono::milliseconds reply_timeout{5000};
  // What the microphone hears: any sound file, played from its start at
  // each "talk on". Empty: talking sends no voice.
  std::string mic_path;
  // Where what the station hears goes: a stereo 48 kHz 16-bit WAV file.
  std::string out_path;
  // The sound devices a person hears the station on and talks into, by
  // their names ("default": the system's); empty: none. A microphone device
  // sends what it records for as long as the station talks.
  std::string out_device;
  std::string mic_device;
  // Push-to-talk: an input string ("000k032" Space, "001jName" a joystick's
  // first button); the station talks while it is held. Empty: none.
  std::string ptt;
  // Where the capture and play times of every voice block are written at
  // the end, for delay measurements.
  std::string trace_path;
  // The UDP port the plugin will listen on for its station's programs
  // (10602 + CIRROVOX_PORT_OFFSET): checked free before the plugin is
  // loaded, so that a second station on the same ports says so and ends
  // instead of running deaf. 0: not checked.
  std::uint16_t station_port = 0;
};

class HostCore;

class VoiceHost {
 public:
  // Command answers and the host's own lines go to `out`, errors to `err`;
  // both are written one whole line at a time and flushed.
  VoiceHost(HostOptions options, std::ostream& out, std::ostream& err);
  ~VoiceHost();  // Stop
  VoiceHost(const VoiceHost&) = delete;
  VoiceHost& operator=(const VoiceHost&) = delete;

  // Called (on the reader thread) when the server connection ends without
  // Stop; lets a front that blocks on its input wake up. Set before Start.
  void OnConnectionLost(std::function<void()> callback);

  // Loads the plugin and connects (see the start order). kExitOk once
  // connected; otherwise everything is stopped again and the exit code says
  // why (the reason went to `err`).
  int Start();
  // Runs one command line; false when it asks to quit.
  bool Execute(std::string_view line);
  // Runs the lines of `in` until quit, the end of `in` or a lost connection,
  // then stops. Returns the exit code.
  int Run(std::istream& in);
  // The stop order above; idempotent. kExitOk or kExitThreadsLeft.
  int Stop();

  bool ConnectionLost() const;

  // The table the plugin receives.
  static const cv_host_functions& Functions();

 private:
  std::unique_ptr<HostCore> core_;
};

}  // namespace cv::voicehost
