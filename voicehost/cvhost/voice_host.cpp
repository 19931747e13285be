/*
 * Runs a voice plugin library against a live server connection and a line-based command interface.
 * HostCore owns all of it: Start checks the port and sound files, loads the plugin, claims the
 * process-wide g_active slot that every exported host function reads, starts the event thread,
 * builds the voice path, connects, sends Hello and waits until the welcome has reached the plugin.
 * After that the reader thread feeds the mirror and posts plugin events, commands come in through
 * Execute or Run, and requests to the server block in ServerLink::Request. Stop undoes this in
 * reverse and checks that the plugin left no threads behind; VoiceHost only forwards to a
 * HostCore.
 */
#include "voicehost/cvhost/voice_host.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include "common/audio/wav_io.h"
#include "common/input/input.h"
#include "common/log/log.h"
#include "common/sound/sound.h"
#include "voicehost/cvhost/audio_output.h"
#include "voicehost/cvhost/commands.h"
#include "voicehost/cvhost/event_thread.h"
#include "voicehost/cvhost/host_mirror.h"
#include "voicehost/cvhost/host_slots.h"
#include "voicehost/cvhost/meta_view.h"
#include "voicehost/cvhost/mic_sender.h"
#include "voicehost/cvhost/plugin_library.h"
#include "voicehost/cvhost/server_link.h"
#include "voicehost/cvhost/sound_devices.h"
#include "voicehost/cvhost/voice_mixer.h"
#include "voicehost/cvhost/voice_receiver.h"
#include "voicehost/protocol/wire.h"

namespace cv::voicehost {
namespace {

// Inherits each lambda's call operator, so std::visit can be given one lambda per alternative of a
// variant.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};

// A code of 5 gives "0x0005"; codes above 0xffff print with more digits.
std::string Hex4(unsigned int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", code);
  return text;
}

// One entry per thread of the process; if the directory cannot be read or walked, counting stops
// and the number so far is returned.
std::size_t CountThreads() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Joined threads leave /proc a moment after their join returns, so the count
// is given a little time to settle.
bool ThreadsBackTo(std::size_t baseline) {
  // Up to 100 checks 10 ms apart, about a second in all, before one last check decides.
  for (int i = 0; i < 100; ++i) {
    if (CountThreads() <= baseline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return CountThreads() <= baseline;
}

std::string_view LeaveMessage(wire::LeaveReason reason) {
  switch (reason) {
    case wire::LeaveReason::kLeft:
      return "left";
    case wire::LeaveReason::kConnectionLost:
      return "connection lost";
    case wire::LeaveReason::kDropped:
      return "dropped by the server";
  }
  // Reached only for a value outside the enum's named ones.
  return "left";
}

unsigned int HostCode(wire::Code code) {
  switch (code) {
    case wire::Code::kOk:
      return CV_HOST_OK;
    case wire::Code::kValueTooLong:
      return CV_HOST_VALUE_TOO_LONG;
    case wire::Code::kNoSuchChannel:
      return CV_HOST_INVALID_CHANNEL;
    // Every other wire code becomes CV_HOST_INVALID_PARAMETER.
    default:
      return CV_HOST_INVALID_PARAMETER;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

class HostCore {
 public:
  // The streams are held by reference, so they must outlive the host.
  HostCore(HostOptions options, std::ostream& out, std::ostream& err)
      : options_(std::move(options)), out_(out), err_(err) {}
  // Stop returns at once when it has already run, so an earlier explicit Stop is not repeated
  // here.
  ~HostCore() { Stop(); }

  // Set before Start: OnClosed calls it on the reader thread.
  void OnConnectionLost(std::function<void()> callback) { on_lost_ = std::move(callback); }
  bool ConnectionLost() const { return lost_.load(); }

  int Start();
  bool Execute(std::string_view line);
  int Run(std::istream& in);
  int Stop();

  // --- the host functions that need more than the mirror ---
  HostMirror& Mirror() { return mirror_; }
  unsigned int Flush(cv_connection_t connection, std::string* refusal = nullptr);
  unsigned int Set3DAttributes(cv_connection_t connection, cv_client_t client,
                               const cv_vector* position);
  void PluginPath(char* path, std::size_t size) const;
  void MessageBox(const char* text);
  void ClientLog(const char* text, int level, const char* channel);

 private:
  // The phase stays kConnecting until the reader or the event thread settles it; SetPhase allows
  // one change only.
  enum class Phase { kConnecting, kEstablished, kFailed };

  // Whole lines, newline included, written at once so that they do not mix
  // with what the plugin prints on the same stream.
  void Out(const std::string& lines) {
    // The lock is shared with Err, so a line to one stream never lands inside a line to the other
    // when both write to the same place.
    std::lock_guard lock(output_mutex_);
    out_.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    out_.flush();
  }
  void Err(const std::string& line) {
    std::lock_guard lock(output_mutex_);
    err_ << "cvhost: " << line << '\n';
    err_.flush();
  }

  void SetPhase(Phase phase, std::string failure = {}) {
    std::lock_guard lock(phase_mutex_);
    // Only the first outcome counts: once established or failed, later calls change nothing, so
    // Start reads a settled value.
    if (phase_ != Phase::kConnecting) return;
    phase_ = phase;
    failure_ = std::move(failure);
    phase_changed_.notify_all();
  }

  void PostStatus(int status, unsigned int error) {
    // Nothing is posted when the plugin does not export the callback; the function pointer is
    // captured by value, so the event does not read plugin_ when it runs.
    if (const auto f = plugin_.on_connect_status)
      events_.Post([f, status, error] { f(kConnection, status, error); });
  }
  void PostMove(cv_client_t client, cv_channel_t from, cv_channel_t to, int visibility,
                std::string_view message) {
    if (const auto f = plugin_.on_client_move)
      events_.Post([f, client, from, to, visibility, text = std::string(message)] {
        f(kConnection, client, from, to, visibility, text.c_str());
      });
  }
  void PostTalk(cv_client_t client, bool talking) {
    if (const auto f = plugin_.on_talk_status)
      events_.Post([f, client, talking] {
        f(kConnection, talking ? CV_TALK_STARTED : CV_TALK_STOPPED, 0, client);
      });
  }

  void LoadMenus();
  // False (said on `err`) when the plugin's UDP port is taken.
  bool StationPortFree();
  // Reads the microphone's file and opens the output file; false (said on
  // `err`) when either cannot be used.
  bool PrepareVoice();
  // Builds the voice path around the loaded plugin; started by StartVoice.
  // Throws when the codec cannot be set up.
  void MakeVoice();
  void StartVoice();
  void StopVoice();
  void WriteTrace();
  void OnMessage(wire::ServerMessage&& message);
  void OnClosed(const std::string& why);

  // False (with the error printed) when the request got no answer.
  bool Answered(const ServerLink::Reply& reply, std::string_view what);
  void DoMove(const std::string& channel);
  void DoTalk(bool on);
  // The push-to-talk input pressed or released (its listener's thread).
  void PttTalk(bool on);
  void StartPtt();
  void StopPtt();
  void DoMenu(int item);
  void DoInfo(const std::string& nickname);
  void DoMeta(const std::string& nickname);
  void DoSetMeta(const std::string& text);
  void DoClients();

  const HostOptions options_;
  std::mutex output_mutex_;
  std::ostream& out_;
  std::ostream& err_;
  std::function<void()> on_lost_;

  std::unique_ptr<PluginLibrary> library_;
  PluginExports plugin_;
  std::string plugin_folder_;
  std::vector<int> menu_items_;  // the global items the plugin offers
  bool has_menus_ = false;
  bool plugin_initialised_ = false;
  bool active_ = false;  // holds the process-wide slot
  // Threads that were running before the plugin's init; Stop compares the live count against it.
  std::size_t baseline_threads_ = 0;
  bool stopped_ = false;
  // What Stop returns, repeated on every later call.
  int stop_code_ = kExitOk;

  HostMirror mirror_;
  ServerLink link_;
  EventThread events_;

  // Voice. The placements are written by the plugin's threads and read by
  // the audio thread, one atomic byte per client id.
  PlacementTable placements_;
  std::vector<std::int16_t> mic_samples_;
  std::unique_ptr<audio::WavStreamWriter> out_file_;  // until the audio thread takes it
  std::unique_ptr<VoiceTrace> capture_trace_;         // the microphone thread's
  std::unique_ptr<VoiceTrace> play_trace_;            // the audio thread's
  std::unique_ptr<VoiceMixer> mixer_;
  std::unique_ptr<VoiceReceiver> receiver_;
  std::unique_ptr<AudioOutput> audio_;
  std::unique_ptr<MicSender> mic_;
  std::unique_ptr<DeviceOutput> out_device_;
  std::unique_ptr<DeviceCapture> mic_device_;

  // Push-to-talk. talk_mutex_ lets one talk request through at a time.
  std::mutex talk_mutex_;
  bool ptt_held_ = false;  // under talk_mutex_
  CLog input_log_;         // the input layer's lines; not written anywhere
  std::unique_ptr<input::CHotkey> hotkey_;
  std::unique_ptr<input::IKeyListener> keys_;
  std::unique_ptr<input::CJoystickDX> joysticks_;

  bool established_ = false;  // reader thread only
  std::string server_error_;  // reader thread only: the server's last Error
  std::atomic<bool> lost_{false};

  std::mutex phase_mutex_;
  std::condition_variable phase_changed_;
  Phase phase_ = Phase::kConnecting;
  std::string failure_;
};

namespace {

// The one host the exported C functions reach: claimed in Start by compare-exchange, cleared at
// the end of Stop.
std::atomic<HostCore*> g_active{nullptr};

// Every host function runs through here: no host, no connection; nothing
// thrown crosses into the plugin.
template <class F>
unsigned int WithHost(F&& f) noexcept {
  try {
    // Read anew on each call, so a call after Stop cleared the slot gets CV_HOST_NOT_CONNECTED
    // instead of a stale host.
    HostCore* host = g_active.load(std::memory_order_acquire);
    if (!host) return CV_HOST_NOT_CONNECTED;
    return f(*host);
  } catch (...) {
    return CV_HOST_UNDEFINED;
  }
}

unsigned int HostGetClientID(cv_connection_t c, cv_client_t* result) noexcept {
  return WithHost([&](HostCore& h) { return h.Mirror().GetClientID(c, result); });
}
unsigned int HostGetChannelOfClient(cv_connection_t c, cv_client_t client,
                                    cv_channel_t* result) noexcept {
  return WithHost([&](HostCore& h) { return h.Mirror().GetChannelOfClient(c, client, result); });
}
unsigned int HostGetChannelVariableAsString(cv_connection_t c, cv_channel_t channel,
                                            size_t variable, char** result) noexcept {
  return WithHost([&](HostCore& h) {
    return h.Mirror().GetChannelVariableAsString(c, channel, variable, result);
  });
}
unsigned int HostGetChannelClientList(cv_connection_t c, cv_channel_t channel,
                                      cv_client_t** result) noexcept {
  return WithHost([&](HostCore& h) { return h.Mirror().GetChannelClientList(c, channel, result); });
}
unsigned int HostGetClientList(cv_connection_t c, cv_client_t** result) noexcept {
  return WithHost([&](HostCore& h) { return h.Mirror().GetClientList(c, result); });
}
unsigned int HostGetClientVariableAsString(cv_connection_t c, cv_client_t client, size_t variable,
                                           char** result) noexcept {
  return WithHost([&](HostCore& h) {
    return h.Mirror().GetClientVariableAsString(c, client, variable, result);
  });
}
unsigned int HostSetClientSelfVariableAsString(cv_connection_t c, size_t variable,
                                               const char* value) noexcept {
  return WithHost(
      [&](HostCore& h) { return h.Mirror().SetClientSelfVariableAsString(c, variable, value); });
}
unsigned int HostFlushClientSelfUpdates(cv_connection_t c, const char*) noexcept {
  // The trailing string argument is ignored; Flush blocks until the server answers the pending
  // self variables or the timeout passes.
  return WithHost([&](HostCore& h) { return h.Flush(c); });
}
unsigned int HostChannelSet3DAttributes(cv_connection_t c, cv_client_t client,
                                        const cv_vector* position) noexcept {
  return WithHost([&](HostCore& h) { return h.Set3DAttributes(c, client, position); });
}
unsigned int HostSystemSet3DSettings(cv_connection_t c, float distance_factor,
                                     float rolloff_scale) noexcept {
  return WithHost(
      [&](HostCore& h) { return h.Mirror().Set3DSettings(c, distance_factor, rolloff_scale); });
}
unsigned int HostSystemSet3DListenerAttributes(cv_connection_t c, const cv_vector* position,
                                               const cv_vector* forward,
                                               const cv_vector* up) noexcept {
  return WithHost(
      [&](HostCore& h) { return h.Mirror().SetListenerAttributes(c, position, forward, up); });
}
void HostGetPluginPath(char* path, size_t size, const char*) noexcept {
  // The result is discarded; with no active host the buffer is left untouched.
  WithHost([&](HostCore& h) -> unsigned int {
    h.PluginPath(path, size);
    return CV_HOST_OK;
  });
}
// Needs no active host: it frees with std::free whether or not one runs, and a null pointer is
// accepted as std::free accepts it.
unsigned int HostFreeMemory(void* pointer) noexcept {
  std::free(pointer);
  return CV_HOST_OK;
}
// The voice client has no message box: the plugin says what the user must
// see in the chat tab (and the client log). cvhost prints the chat line as
// "box: CAPTION: TEXT", the plugin's text being "CAPTION: TEXT".
void HostPrintMessageToCurrentTab(const char* text) noexcept {
  WithHost([&](HostCore& h) -> unsigned int {
    h.MessageBox(text);
    return CV_HOST_OK;
  });
}
unsigned int HostLogMessage(const char* text, enum cv_log_level level, const char* channel,
                            uint64_t) noexcept {
  // Null text is refused before the host check, so it gets CV_HOST_INVALID_PARAMETER even when no
  // host is active.
  if (!text) return CV_HOST_INVALID_PARAMETER;
  return WithHost([&](HostCore& h) -> unsigned int {
    h.ClientLog(text, static_cast<int>(level), channel ? channel : "");
    return CV_HOST_OK;
  });
}
unsigned int HostRequestChannelDescription(cv_connection_t c, cv_channel_t channel,
                                           const char*) noexcept {
  return WithHost([&](HostCore& h) { return h.Mirror().RequestChannelDescription(c, channel); });
}

// Laid out slot by slot by the shared declaration; the slots cvhost does not
// implement say so when called.
const cv_host_functions kFunctions = [] {
  // Value-initialised, so every slot not set below starts null.
  cv_host_functions t{};
  t.freeMemory = &HostFreeMemory;
  t.logMessage = &HostLogMessage;
  t.systemset3DListenerAttributes = &HostSystemSet3DListenerAttributes;
  t.systemset3DSettings = &HostSystemSet3DSettings;
  t.channelset3DAttributes = &HostChannelSet3DAttributes;
  t.requestChannelDescription = &HostRequestChannelDescription;
  t.getClientID = &HostGetClientID;
  t.setClientSelfVariableAsString = &HostSetClientSelfVariableAsString;
  t.flushClientSelfUpdates = &HostFlushClientSelfUpdates;
  t.getClientVariableAsString = &HostGetClientVariableAsString;
  t.getClientList = &HostGetClientList;
  t.getChannelOfClient = &HostGetChannelOfClient;
  t.getChannelVariableAsString = &HostGetChannelVariableAsString;
  t.getChannelClientList = &HostGetChannelClientList;
  t.getPluginPath = &HostGetPluginPath;
  t.printMessageToCurrentTab = &HostPrintMessageToCurrentTab;
  return WithUnimplementedSlots(t);
}();

}  // namespace

// ---------------------------------------------------------------------------

int HostCore::Start() {
  // Both checks come before the library is loaded, so a setup error never runs any plugin code.
  if (!StationPortFree()) return kExitSetup;
  if (!PrepareVoice()) return kExitSetup;
  std::string error;
  library_ = PluginLibrary::Load(options_.plugin_path, error);
  if (!library_) {
    Err(error);
    return kExitSetup;
  }
  plugin_ = library_->Exports();
  plugin_folder_ = library_->Folder();
  // On a version mismatch the library is released before init or set_function_pointers is called.
  if (const int api = plugin_.api_version(); api != CV_HOST_API_VERSION) {
    Err("plugin " + library_->Path() + " is made for API version " + std::to_string(api) +
        "; this host offers version " + std::to_string(CV_HOST_API_VERSION));
    library_.reset();
    return kExitSetup;
  }
  HostCore* expected = nullptr;
  // Succeeds only while no other HostCore holds the slot; a second host in the process gives up
  // and releases its library.
  if (!g_active.compare_exchange_strong(expected, this)) {
    Err("another voice host runs in this process");
    library_.reset();
    return kExitSetup;
  }
  active_ = true;
  // The event thread starts before the count, idle until the first event: a
  // sanitizer runtime may start threads of its own beside the first thread
  // of the process, and those must not pass for the plugin's.
  events_.Start();
  // The count includes the event thread just started; taking it off leaves the threads from before
  // the host, and Stop ends the event thread, the reader and the voice threads before comparing
  // against this.
  baseline_threads_ = CountThreads() - 1;

  // Set before init, so the plugin's init can already call host functions, which reach this host
  // through g_active.
  plugin_.set_function_pointers(kFunctions);
  if (plugin_.register_plugin_id) plugin_.register_plugin_id(kPluginId);
  Out("cvhost: loaded plugin " + std::string(plugin_.name()) + " " + plugin_.version() + "\n");
  if (const int rc = plugin_.init(); rc != 0) {
    Err("the plugin failed to start (ts3plugin_init returned " + std::to_string(rc) + ")");
    Stop();  // a failed init gets no shutdown: plugin_initialised_ is still false
    return kExitSetup;
  }
  plugin_initialised_ = true;
  LoadMenus();
  try {
    MakeVoice();
  } catch (const std::exception& e) {
    Err(std::string("cannot set up voice: ") + e.what());
    // A codec setup failure comes after a successful init, so this Stop does call the plugin's
    // shutdown.
    Stop();
    return kExitSetup;
  }

  PostStatus(CV_STATUS_CONNECTING, 0);
  if (!link_.Connect(options_.server_host, options_.server_port, error)) {
    Err(error);
    // The plugin sees connecting followed by disconnected before the shutdown that Stop brings.
    PostStatus(CV_STATUS_DISCONNECTED, CV_HOST_CONNECTION_LOST);
    Stop();
    return kExitConnection;
  }
  PostStatus(CV_STATUS_CONNECTED, 0);
  // The reader starts before Hello is sent, so the welcome and any early Error are read as they
  // arrive.
  link_.StartReading([this](wire::ServerMessage&& m) { OnMessage(std::move(m)); },
                     [this](const std::string& why) { OnClosed(why); });
  PostStatus(CV_STATUS_ESTABLISHING, 0);
  link_.Send(wire::Hello{wire::kProtocolVersion, options_.nickname, options_.channel});

  Phase phase;
  std::string failure;
  {
    std::unique_lock lock(phase_mutex_);
    // The wait ends when SetPhase moves the phase on, to established from the event thread once
    // the welcome's events have run or to failed from OnClosed, or when connect_timeout passes
    // with the phase still kConnecting.
    phase_changed_.wait_for(lock, options_.connect_timeout,
                            [&] { return phase_ != Phase::kConnecting; });
    phase = phase_;
    failure = failure_;
  }
  if (phase == Phase::kEstablished) {
    // Audio, microphone and push-to-talk start only once the server has accepted the station.
    StartVoice();
    return kExitOk;
  }
  if (phase == Phase::kConnecting)
    failure = "no welcome from " + options_.server_host + ":" +
              std::to_string(options_.server_port) + " within " +
              std::to_string(options_.connect_timeout.count()) + " ms";
  Err("cannot join the server: " + failure);
  Stop();
  return kExitConnection;
}

bool HostCore::StationPortFree() {
  // A station_port of 0 skips the probe.
  if (options_.station_port == 0) return true;
  // As the plugin binds it: every address. Only a probe: closed at once.
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  const asio::ip::udp::endpoint endpoint(asio::ip::address_v4::any(), options_.station_port);
  asio::error_code ec;
  probe.open(endpoint.protocol(), ec);
  // Bind is tried only when open worked; the probe socket closes when it leaves scope, before the
  // plugin binds the port.
  if (!ec) probe.bind(endpoint, ec);
  if (!ec) return true;
  Err("cannot bind UDP 0.0.0.0:" + std::to_string(options_.station_port) + ": " + ec.message() +
      (ec == asio::error::address_in_use
           ? "; is another station running with the same CIRROVOX_PORT_OFFSET?"
           : ""));
  return false;
}

bool HostCore::PrepareVoice() {
  if (!options_.mic_path.empty()) {
    std::string error;
    // The whole file is read into memory as 48 kHz mono now, so the talk loop never touches the
    // disk.
    std::optional<audio::MonoPcm> mic = audio::ReadMono48k(options_.mic_path, &error);
    if (!mic) {
      Err(error + " (the --mic file)");
      return false;
    }
    mic_samples_ = std::move(mic->samples);
  }
  if (!options_.out_path.empty()) {
    auto file = std::make_unique<audio::WavStreamWriter>();
    std::string error;
    // Two channels at kVoiceRate, matching the stereo blocks the audio thread writes.
    if (!file->Open(options_.out_path, kVoiceRate, 2, &error)) {
      Err("cannot write the --out file: " + error);
      return false;
    }
    out_file_ = std::move(file);
  }
  std::string name;
  std::string error;
  if (!options_.out_device.empty()) {
    out_device_ = std::make_unique<DeviceOutput>();
    // PickDevice turns "default" into an empty name, which Open takes as the system default; a
    // device that fails to open stops the whole setup.
    if (!PickDevice(options_.out_device, sound::OutputDevices(), "output", name, error) ||
        !out_device_->Open(name, error)) {
      Err(error + " (--out-device)");
      return false;
    }
  }
  if (!options_.mic_device.empty()) {
    mic_device_ = std::make_unique<DeviceCapture>();
    if (!PickDevice(options_.mic_device, sound::RecordDevices(), "recording", name, error) ||
        !mic_device_->Open(name, error)) {
      Err(error + " (--mic-device)");
      return false;
    }
  }
  if (!options_.trace_path.empty()) {
    // An hour of blocks each way; a longer run keeps its first hour.
    constexpr std::size_t kTraceBlocks = 3600 * 50;
    // 3600 seconds times 50 gives 180000 records per trace.
    capture_trace_ = std::make_unique<VoiceTrace>(kTraceBlocks);
    play_trace_ = std::make_unique<VoiceTrace>(kTraceBlocks);
  }
  return true;
}

void HostCore::MakeVoice() {
  // The mixer gets the plugin's playback edit callback, the placement table the plugin writes
  // through Set3DAttributes, and the play trace, which is null without tracing.
  mixer_ = std::make_unique<VoiceMixer>(kConnection, plugin_.on_edit_playback, placements_,
                                        play_trace_.get());
  receiver_ =
      std::make_unique<VoiceReceiver>(*mixer_, [this](const std::string& line) { Err(line); });
  AudioOutput::Sink sink;
  if (out_device_) sink = [device = out_device_.get()](const StereoBlock& b) { device->Play(b); };
  // After the move out_file_ is null; the sink is set only when an output device was opened.
  audio_ = std::make_unique<AudioOutput>(*mixer_, std::move(out_file_), std::move(sink));
  MicSender::LiveMic live;
  if (mic_device_) {
    // On a talk's first block the capture queue is cleared before reading, so stale recording is
    // not sent.
    live = [device = mic_device_.get()](VoiceBlock& block, bool first) {
      if (first) device->Restart();
      device->Read(block);
    };
  }
  // Built only with a mic file or a device; without it DoTalk still sends talk requests but no
  // voice frames follow.
  if (!options_.mic_path.empty() || live) {
    mic_ = std::make_unique<MicSender>(
        std::move(mic_samples_), kConnection, plugin_.on_edit_captured,
        [this](std::span<const std::uint8_t> frame) { link_.SendFrame(frame); },
        [this] { Out("talk: end of mic file\n"); }, capture_trace_.get(), std::move(live));
  }
}

void HostCore::StartVoice() {
  if (audio_) audio_->Start();
  if (mic_) mic_->Start();
  StartPtt();
}

void HostCore::StartPtt() {
  if (options_.ptt.empty()) return;
  // For a keyboard binding, first and second are the two key codes given to the hotkey's one slot,
  // index 0.
  const input::InputBinding binding = input::ReadInput(options_.ptt);
  const input::ActionHandler handler = [this](int pressed, int, int) { PttTalk(pressed != 0); };
  if (binding.kind == input::InputKind::Keyboard) {
    hotkey_ = std::make_unique<input::CHotkey>(input_log_);
    hotkey_->Initialize(1, handler);
    hotkey_->UpdateKeyParam(0, "PTT", static_cast<std::uint16_t>(binding.first),
                            static_cast<std::uint16_t>(binding.second));
    keys_ = input::MakeX11KeyListener(input_log_);
    // Every key event goes to hotkey_, which calls the handler when the binding matches; when no
    // listener can start, a warning is printed and no "ptt:" line follows.
    if (!keys_->Start([this](bool down, std::uint16_t vk) { hotkey_->OnKeyEvent(down, vk); })) {
      keys_.reset();
      Err("warning: no X display to read the keyboard from: no push-to-talk key (--ptt " +
          options_.ptt + ")");
      return;
    }
  } else if (binding.kind == input::InputKind::Joystick) {
    joysticks_ = std::make_unique<input::CJoystickDX>(input_log_);
    if (!joysticks_->Initialize(input::MakeSdlJoystickBackend(input_log_), handler)) {
      joysticks_.reset();
      Err("warning: no joystick to read: no push-to-talk button (--ptt " + options_.ptt + ")");
      return;
    }
    // One button, slot 0, named PTT on the binding's device; the scanner starts only after the
    // button is in place.
    joysticks_->AddButton(0, {"PTT", binding.device, binding.first});
    joysticks_->StartScanner();
  }
  // Printed for a keyboard or joystick binding that was set up, and for any other kind, for which
  // nothing is started.
  Out("ptt: " + options_.ptt + "\n");
}

void HostCore::StopPtt() {
  // The listeners are stopped before anything is reset, and hotkey_ goes last because the key
  // listener's callback uses it.
  if (keys_) keys_->Stop();
  if (joysticks_) joysticks_->Terminate();
  keys_.reset();
  joysticks_.reset();
  hotkey_.reset();
}

void HostCore::PttTalk(bool on) {
  std::lock_guard lock(talk_mutex_);
  // A repeated press or release of the state already held does nothing; talk_mutex_ is the lock a
  // typed talk command takes too, so the two kinds of talk request go one at a time.
  if (ptt_held_ == on) return;
  ptt_held_ = on;
  DoTalk(on);
}

void HostCore::StopVoice() {
  // Push-to-talk stops first so no new talk starts; the output devices close only after the audio
  // and mic threads that feed them have stopped.
  StopPtt();
  if (receiver_) receiver_->Close();
  if (mic_) mic_->Stop();
  if (audio_) {
    // Stop returns a non-empty text when the --out file could not be finished.
    if (const std::string error = audio_->Stop(); !error.empty())
      Err("the --out file is incomplete: " + error);
  }
  // SDL's device threads end here, before the plugin's threads are counted.
  if (out_device_) out_device_->Close();
  if (mic_device_) mic_device_->Close();
  if (mixer_) {
    const VoiceMixer::Counters& c = mixer_->Count();
    // The counters are atomics, read here only once the audio thread has stopped.
    if (c.overflowed > 0 || c.no_place > 0)
      Err("voice blocks given up by the mixer: " + std::to_string(c.overflowed.load()) +
          " late (a talker's buffer was full), " + std::to_string(c.no_place.load()) +
          " of talkers beyond " + std::to_string(VoiceMixer::kMaxTalkers) + " at once");
  }
}

// Lines of "capture SEQUENCE NS" (this station's microphone) and "play
// TALKER SEQUENCE NS" (its output), NS on the steady clock.
void HostCore::WriteTrace() {
  // Nothing is written without a trace path or when the traces were never made.
  if (options_.trace_path.empty() || !capture_trace_ || !play_trace_) return;
  // Truncated, so each run's file holds that run's records only.
  std::ofstream file(options_.trace_path, std::ios::trunc);
  for (const VoiceTrace::Record& r : capture_trace_->Records())
    file << "capture " << r.sequence << ' ' << r.steady_ns << '\n';
  for (const VoiceTrace::Record& r : play_trace_->Records())
    file << "play " << r.talker << ' ' << r.sequence << ' ' << r.steady_ns << '\n';
  file.flush();
  if (!file) Err("cannot write the --trace-voice file " + options_.trace_path);
  // Records beyond each trace's capacity were counted but not kept.
  const std::size_t dropped = capture_trace_->Dropped() + play_trace_->Dropped();
  if (dropped > 0)
    Err("the voice trace is full: " + std::to_string(dropped) + " blocks not traced");
}

void HostCore::LoadMenus() {
  // A plugin without init_menus leaves has_menus_ false, and DoMenu refuses every item.
  if (!plugin_.init_menus) return;
  cv_menu_item** items = nullptr;
  char* icon = nullptr;
  plugin_.init_menus(&items, &icon);
  has_menus_ = true;
  if (items) {
    // The item array ends with a null entry; only CV_MENU_GLOBAL ids are kept, and each item, the
    // array and the icon go back through the plugin's own free_memory.
    for (cv_menu_item** item = items; *item; ++item) {
      if ((*item)->type == CV_MENU_GLOBAL) menu_items_.push_back((*item)->id);
      plugin_.free_memory(*item);
    }
    plugin_.free_memory(items);
  }
  if (icon) plugin_.free_memory(icon);
}

void HostCore::OnMessage(wire::ServerMessage&& message) {
  // Runs on the reader thread. Before the welcome only Welcome and Error pass; anything else is
  // dropped.
  if (!established_ && !std::holds_alternative<wire::Welcome>(message) &&
      !std::holds_alternative<wire::Error>(message))
    return;  // the server begins with the welcome; nothing to mirror before it
  std::visit(Overload{
                 [&](wire::Welcome& w) {
                   // A second welcome leaves the mirror as the first one built it.
                   if (established_) {
                     Err("the server sent a second welcome; ignored");
                     return;
                   }
                   established_ = true;
                   mirror_.Establish(w);
                   const std::optional<MirrorClient> own = mirror_.Client(w.own_id);
                   // When the welcome lacks the station's own client, channel 0 is used for its
                   // entry move.
                   const cv_channel_t channel = own ? own->channel : 0;
                   PostStatus(CV_STATUS_ESTABLISHED, 0);
                   PostMove(w.own_id, 0, channel, kVisibilityEnter, "");
                   // After the plugin has had both, so whoever waits for this line
                   // finds the plugin's connect-time work done.
                   const std::string line = "cvhost: connected as " + options_.nickname + " (id " +
                                            std::to_string(w.own_id) + ") in " +
                                            mirror_.ChannelName(channel) + "\n";
                   // The line and the phase change are queued behind the status and move events
                   // posted above, so Start returns only after the plugin has handled both.
                   events_.Post([this, line] {
                     Out(line);
                     SetPhase(Phase::kEstablished);
                   });
                 },
                 [&](wire::Joined& j) {
                   mirror_.Add(j.client);
                   PostMove(j.client.id, 0, j.client.channel, kVisibilityEnter, "");
                 },
                 [&](wire::Left& l) {
                   // Remove gives the former channel only for a known client; the placement and
                   // receiver state are dropped either way, so a reused id starts fresh.
                   if (const std::optional<cv_channel_t> from = mirror_.Remove(l.id))
                     PostMove(l.id, *from, 0, kVisibilityLeave, LeaveMessage(l.reason));
                   placements_.Forget(l.id);
                   if (receiver_) receiver_->Forget(l.id);
                 },
                 [&](wire::Moved& m) {
                   if (const std::optional<cv_channel_t> from = mirror_.Move(m.id, m.to))
                     PostMove(m.id, *from, m.to, kVisibilityRetain, "");
                 },
                 [&](wire::Variables& v) { mirror_.SetVariables(v.id, v.values); },
                 [&](wire::TalkStatus& t) {
                   // The mirror records every talker, wherever they are.
                   mirror_.SetTalking(t.id, t.talking);
                   // As in a voice client, talk states come for the own channel only.
                   if (mirror_.InOwnChannel(t.id)) PostTalk(t.id, t.talking);
                 },
                 [&](wire::VoiceRelay& v) {
                   if (receiver_) receiver_->OnFrame(v.talker, v.sequence, v.packet);
                 },
                 [&](wire::Result&) {},  // the link hands these to their requests
                 [&](wire::WelcomeMore&) {},  // the link puts the welcome together
                 [&](wire::Error& e) {
                   // Kept for OnClosed, which prefers the server's own words to the link's reason.
                   server_error_ = e.message;
                   Err("the server says: " + e.message);
                 },
             },
             message);
}

void HostCore::OnClosed(const std::string& why) {
  // Runs on the reader thread, only when the link ends without Stop; lost_ makes Run stop reading
  // commands before its next line.
  mirror_.Disconnect();
  lost_ = true;
  PostStatus(CV_STATUS_DISCONNECTED, CV_HOST_CONNECTION_LOST);
  if (established_) {
    Err("lost the connection to the server: " + (server_error_.empty() ? why : server_error_));
  } else {
    // Before the welcome the failure goes to the waiting Start; a server Error "full" followed by
    // the close gives "refused: full".
    SetPhase(Phase::kFailed, server_error_.empty() ? why : "refused: " + server_error_);
  }
  if (on_lost_) on_lost_();
}

int HostCore::Stop() {
  // A second call returns the first result without redoing anything; the destructor relies on
  // this.
  if (stopped_) return stop_code_;
  stopped_ = true;
  StopVoice();
  // The event thread is stopped before the plugin's shutdown, and g_active stays set through
  // shutdown, so the plugin's host calls during it still reach the mirror and the link.
  events_.Stop();
  if (plugin_initialised_) {
    plugin_initialised_ = false;
    plugin_.shutdown();
  }
  link_.Stop();
  mirror_.Disconnect();
  if (library_) {
    // Threads still above the baseline after the wait are taken as the plugin's; the library stays
    // mapped so their code is not unloaded under them, and the exit code says so.
    if (!ThreadsBackTo(baseline_threads_)) {
      Err("the plugin left " + std::to_string(CountThreads() - baseline_threads_) +
          " thread(s) running after ts3plugin_shutdown; it stays loaded");
      library_->KeepLoaded();
      stop_code_ = kExitThreadsLeft;
    }
    library_.reset();
  }
  if (active_) {
    // Cleared only after the library is released; a host call from any thread the plugin left gets
    // CV_HOST_NOT_CONNECTED from here on.
    g_active.store(nullptr);
    active_ = false;
  }
  // Written last, when no thread that records into the traces is running.
  WriteTrace();
  return stop_code_;
}

// --- host functions ---

unsigned int HostCore::Flush(cv_connection_t connection, std::string* refusal) {
  std::vector<wire::VariableValue> values;
  // A non-zero mirror error is returned as it is; with nothing pending, CV_HOST_OK comes back
  // without asking the server.
  if (const unsigned int e = mirror_.TakePendingSelfVariables(connection, values)) return e;
  if (values.empty()) return CV_HOST_OK;
  const ServerLink::Reply reply = link_.Request(
      [&](std::uint32_t request) {
        // The request number comes from the link; values is captured by reference, which holds
        // because Request returns before this frame ends.
        return wire::SetVariables{request, values};
      },
      options_.reply_timeout);
  switch (reply.outcome) {
    case ServerLink::Outcome::kNotConnected:
      return CV_HOST_NOT_CONNECTED;
    case ServerLink::Outcome::kTimedOut:
      // A timeout is reported on err and returned as CV_HOST_UNDEFINED.
      Err("the server did not answer a variable update within " +
          std::to_string(options_.reply_timeout.count()) + " ms");
      return CV_HOST_UNDEFINED;
    case ServerLink::Outcome::kAnswered:
      break;
  }
  // The server's message is passed on whatever the result code.
  if (refusal) *refusal = reply.result.message;
  // A refused update comes back as one of the host codes HostCode maps to.
  return HostCode(reply.result.code);
}

unsigned int HostCore::Set3DAttributes(cv_connection_t connection, cv_client_t client,
                                       const cv_vector* position) {
  std::string nickname;
  // The mirror checks the arguments and fills nickname; position is read only once it returns
  // CV_HOST_OK.
  const unsigned int e = mirror_.Set3DAttributes(connection, client, position, nickname);
  if (e == CV_HOST_OK) {
    // The placement table is what the audio thread reads for this client's voice.
    placements_.Set(client, PlaceVoice(*position));
    char numbers[96];
    // A position of (1, 2.5, -3) prints as "3d: NAME 1.00 2.50 -3.00".
    std::snprintf(numbers, sizeof numbers, " %.2f %.2f %.2f\n", static_cast<double>(position->x),
                  static_cast<double>(position->y), static_cast<double>(position->z));
    Out("3d: " + nickname + numbers);
  }
  return e;
}

void HostCore::PluginPath(char* path, std::size_t size) const {
  if (!path || size == 0) return;
  // A cut path would name some other folder: rather none at all.
  if (plugin_folder_.size() >= size) {
    path[0] = '\0';
    return;
  }
  // Copies the terminator too.
  std::memcpy(path, plugin_folder_.c_str(), plugin_folder_.size() + 1);
}

void HostCore::MessageBox(const char* text) {
  // Null text prints as "box: " alone.
  std::string line = "box: " + std::string(text ? text : "");
  // Line breaks become spaces, so each box is exactly one output line.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  Out(line + "\n");
}

void HostCore::ClientLog(const char* text, int level, const char* channel) {
  // Level 2, channel "net" and text "x" give "cvhost: client log [2] net: x" on err.
  std::string line = "client log [" + std::to_string(level) + "] " + channel + ": " + text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  Err(line);
}

// --- commands ---

bool HostCore::Execute(std::string_view line) {
  // Returns false only for QuitCommand, which ends Run; every other command, a bad one included,
  // keeps it reading.
  return std::visit(Overload{
                        [](const NoCommand&) { return true; },
                        [](const QuitCommand&) { return false; },
                        [&](const BadCommand& c) {
                          Out("error: " + c.error + "\n");
                          return true;
                        },
                        [&](const MoveCommand& c) {
                          DoMove(c.channel);
                          return true;
                        },
                        [&](const TalkCommand& c) {
                          // The same lock PttTalk takes, so a typed talk never overlaps a
                          // push-to-talk request.
                          std::lock_guard lock(talk_mutex_);
                          DoTalk(c.on);
                          return true;
                        },
                        [&](const MenuCommand& c) {
                          DoMenu(c.item);
                          return true;
                        },
                        [&](const InfoCommand& c) {
                          DoInfo(c.nickname);
                          return true;
                        },
                        [&](const MetaCommand& c) {
                          DoMeta(c.nickname);
                          return true;
                        },
                        [&](const SetMetaCommand& c) {
                          DoSetMeta(c.text);
                          return true;
                        },
                        [&](const ClientsCommand&) {
                          DoClients();
                          return true;
                        },
                        [&](const HelpCommand&) {
                          Out("commands:\n" + CommandList("  ") + "end\n");
                          return true;
                        },
                    },
                    ParseCommand(line));
}

int HostCore::Run(std::istream& in) {
  std::string line;
  // lost_ is checked before each line, so a lost connection stops the loop even while input keeps
  // coming.
  while (!lost_.load() && std::getline(in, line))
    if (!Execute(line)) break;
  const bool lost = lost_.load();
  const int code = Stop();
  // A failing Stop code wins; otherwise a lost connection gives kExitConnection, and a quit or end
  // of input gives kExitOk.
  return code != kExitOk ? code : lost ? kExitConnection : kExitOk;
}

bool HostCore::Answered(const ServerLink::Reply& reply, std::string_view what) {
  switch (reply.outcome) {
    case ServerLink::Outcome::kAnswered:
      return true;
    case ServerLink::Outcome::kNotConnected:
      Out("error: not connected\n");
      return false;
    case ServerLink::Outcome::kTimedOut:
      Out("error: the server did not answer the " + std::string(what) + "\n");
      return false;
  }
  // Reached only for a value outside the enum's named ones.
  return false;
}

void HostCore::DoMove(const std::string& channel) {
  // Unknown names are refused locally, with no request sent.
  const std::optional<cv_channel_t> id = mirror_.ChannelByName(channel);
  if (!id) {
    Out("error: no channel named " + channel + "\n");
    return;
  }
  const ServerLink::Reply reply = link_.Request(
      [&](std::uint32_t request) {
        return wire::Move{request, *id};
      },
      options_.reply_timeout);
  if (!Answered(reply, "move")) return;
  if (reply.result.code != wire::Code::kOk) {
    Out("error: move refused: " + reply.result.message + "\n");
    return;
  }
  // The server sends a request's Moved before its Result, so the reader has already posted the
  // move event; Barrier waits until the event thread has run it.
  events_.Barrier();  // the plugin has had its move event
  Out("move: " + channel + "\n");
}

void HostCore::DoTalk(bool on) {
  // Off: the microphone first, so no voice frame follows the request.
  if (!on && mic_) mic_->Talk(false);
  const ServerLink::Reply reply = link_.Request(
      [&](std::uint32_t request) {
        return wire::Talk{request, on};
      },
      options_.reply_timeout);
  if (!Answered(reply, "talk")) return;
  if (reply.result.code != wire::Code::kOk) {
    Out("error: talk refused: " + reply.result.message + "\n");
    return;
  }
  events_.Barrier();  // the plugin has had its own talk event
  Out(std::string("talk: ") + (on ? "on" : "off") + "\n");
  // On: the server relays from now on, and the plugin knows it talks.
  if (on && mic_) mic_->Talk(true);
}

void HostCore::DoMenu(int item) {
  // Both the callback export and a loaded menu list are needed.
  if (!plugin_.on_menu_item || !has_menus_) {
    Out("error: the plugin offers no menu\n");
    return;
  }
  if (std::find(menu_items_.begin(), menu_items_.end(), item) == menu_items_.end()) {
    Out("error: the plugin offers no menu item " + std::to_string(item) + "\n");
    return;
  }
  const auto f = plugin_.on_menu_item;
  // RunAndWait runs the callback on the event thread, as the plugin's other events, and blocks
  // until it returns, which is why capturing by reference holds.
  events_.RunAndWait([&] { f(kConnection, CV_MENU_GLOBAL, item, 0); });
  Out("menu: " + std::to_string(item) + "\n");
}

void HostCore::DoInfo(const std::string& nickname) {
  const std::optional<MirrorClient> client = mirror_.ClientByNickname(nickname);
  if (!client) {
    Out("error: no client named " + nickname + "\n");
    return;
  }
  std::string text;
  if (const auto f = plugin_.info_data) {
    const auto release = plugin_.free_memory;
    // The plugin's text is copied and then released through its own free_memory, both inside the
    // same call on the event thread.
    events_.RunAndWait([&] {
      char* data = nullptr;
      f(kConnection, client->id, CV_INFO_CLIENT, &data);
      if (data) {
        text = data;
        release(data);
      }
    });
  }
  std::string block = "info " + nickname + ":\n";
  // A trailing newline is added when the plugin's text lacks one, so "end" always starts its own
  // line.
  if (!text.empty()) block += text + (text.back() == '\n' ? "" : "\n");
  block += "end\n";
  Out(block);
}

void HostCore::DoMeta(const std::string& nickname) {
  const std::optional<MirrorClient> client = mirror_.ClientByNickname(nickname);
  if (!client) {
    Out("error: no client named " + nickname + "\n");
    return;
  }
  Out(DescribeMetadata(nickname, client->metadata));
}

void HostCore::DoSetMeta(const std::string& text) {
  // The way a plugin does it: set, then flush.
  unsigned int e =
      mirror_.SetClientSelfVariableAsString(kConnection, CV_CLIENT_META_DATA, text.c_str());
  std::string refusal;
  // Flush runs only when the set succeeded; a server refusal fills refusal with its message.
  if (e == CV_HOST_OK) e = Flush(kConnection, &refusal);
  if (e == CV_HOST_OK) {
    Out("setmeta: ok\n");
    return;
  }
  // Without a server message the host code is shown, so code 5 prints "setmeta: host error
  // 0x0005".
  Err("setmeta: " + (refusal.empty() ? "host error " + Hex4(e) : refusal));
  Out("setmeta: refused\n");
}

void HostCore::DoClients() {
  std::string line = "clients:";
  // Only clients in the station's own channel, as the mirror lists them.
  for (const std::string& name : mirror_.OwnChannelNicknames()) line += " " + name;
  Out(line + "\n");
}

// ---------------------------------------------------------------------------

VoiceHost::VoiceHost(HostOptions options, std::ostream& out, std::ostream& err)
    : core_(std::make_unique<HostCore>(std::move(options), out, err)) {}

// Defined here, where HostCore is complete, as the unique_ptr needs; destroying core_ runs
// HostCore's destructor and so Stop.
VoiceHost::~VoiceHost() = default;

void VoiceHost::OnConnectionLost(std::function<void()> callback) {
  core_->OnConnectionLost(std::move(callback));
}
int VoiceHost::Start() { return core_->Start(); }
bool VoiceHost::Execute(std::string_view line) { return core_->Execute(line); }
int VoiceHost::Run(std::istream& in) { return core_->Run(in); }
int VoiceHost::Stop() { return core_->Stop(); }
bool VoiceHost::ConnectionLost() const { return core_->ConnectionLost(); }
// The table is usable with no active host: its calls then return CV_HOST_NOT_CONNECTED.
const cv_host_functions& VoiceHost::Functions() { return kFunctions; }

}  // namespace cv::voicehost
