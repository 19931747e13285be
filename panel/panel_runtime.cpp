/*
 * Runs the panel's core against real sockets, input devices, a click sound and the Cirrovox.ini
 * file. Start reads the settings and the presets, sets up the core, loads the input bindings and
 * binds the UDP listener, whose thread passes each datagram to OnDatagram. Every entry point (a
 * click, an action, a typed frequency, a datagram or a timer in Poll) follows one pattern: it asks
 * the core for Effects while holding mutex_, then hands them to Apply. Apply sends the frames,
 * writes the radio storage and calls the change callback. The owner must call Poll regularly, and
 * only after Start has armed the timers.
 */
#include "panel/panel_runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "common/audio/wav_io.h"
#include "common/sound/sound.h"

namespace cv::panel {
namespace {

// Tag that every log line from this file carries as its source.
constexpr std::string_view kSource = "CPanelRuntime";
constexpr const char* kFatalCaption = "Cirrovox VazizavoRidur ! Fatal Error !";

// Links an action id to the action name that input::LoadInput receives and to the ini key holding
// that action's binding.
struct InputKey {
  int id;
  const char* action;
  const char* key;
};
// LoadInputs reads each of these keys from the module's section, or from the default section, so
// adding an action means adding a row here.
constexpr InputKey kInputs[] = {
    {0, "RADIO1", "INPUT_RADIO1"},         {1, "RADIO2", "INPUT_RADIO2"},
    {2, "RADIO3", "INPUT_RADIO3"},         {3, "RADIO4", "INPUT_RADIO4"},
    {4, "TOPHIDE", "INPUT_TOP_HIDE"},      {5, "NEXTCHANNEL", "INPUT_CHANNEL_UP"},
    {6, "PREVIOUSCHANNEL", "INPUT_CHANNEL_DOWN"}, {7, "LOCKLOCATION", "INPUT_LOCKLOCATION"},
};

// Adds the port offset to a base port, truncated to 16 bits; e.g. base 10602 with offset 100 gives
// 10702.
std::uint16_t Offset(std::uint16_t base, int offset) { return static_cast<std::uint16_t>(base + offset); }

}  // namespace

// ---- UdpLink ------------------------------------------------------------------

UdpLink::~UdpLink() { Stop(); }

// Binds to all interfaces. On failure the errno goes to *error when that pointer is given, and fd_
// is reset to -1, which Start, SendTo and LocalPort treat as closed. The bound socket also sends,
// so outgoing frames leave from this port.
bool UdpLink::Open(std::uint16_t port, int* error) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    if (error) *error = errno;
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (error) *error = errno;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

// Does nothing when Open failed. The 50 ms poll timeout lets a stop request be seen within about
// 50 ms. The callback runs on this thread, which is why PanelRuntime locks around the core. recv
// drops whatever part of a datagram exceeds 2048 bytes.
void UdpLink::Start(std::function<void(std::string_view)> on_datagram) {
  if (fd_ < 0) return;
  thread_ = std::jthread([this, on_datagram = std::move(on_datagram)](std::stop_token stop) {
    std::vector<char> buffer(2048);
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) continue;
      on_datagram(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  });
}

// Joins the thread before closing the socket, so the thread never polls a closed descriptor.
// Running it a second time, as the destructor may, does nothing.
void UdpLink::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Fails when the link is closed, when ip is not a dotted IPv4 address, or when fewer bytes than
// the text were sent.
bool UdpLink::SendTo(const std::string& ip, std::uint16_t port, std::string_view text) const {
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return false;
  const ssize_t n = ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return n == static_cast<ssize_t>(text.size());
}

// Returns the port actually bound, or 0 when the link is closed or getsockname fails.
std::uint16_t UdpLink::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// ---- the click sound ------------------------------------------------------------

struct PanelRuntime::Sound {
  // A click id of 0 means no sound was loaded, and PlayClick then stays silent.
  sound::System system;
  sound::SoundId click = 0;
};

// ---- PanelRuntime --------------------------------------------------------------

PanelRuntime::PanelRuntime(CLog& log, const platform::IClock& clock, RuntimeOptions options)
    : log_(log),
      clock_(clock),
      options_(std::move(options)),
      ini_path_(options_.user_dir / "Cirrovox.ini"),
      core_(log),
      hotkeys_(log),
      joysticks_(log) {}

PanelRuntime::~PanelRuntime() { Stop(); }

// The order matters: the settings name the presets file, and the core must have its module before
// LoadInputs picks an ini section by module name. A bind failure sets failed_ and returns before
// the timers are armed, and failed_ then turns the send timer into a quit request.
bool PanelRuntime::Start() {
  const ini::IniFile ini = ini::IniFile::Load(ini_path_);
  settings_ = ReadSettings(ini, log_);
  presets_ = ReadPresets(ini::IniFile::Load(options_.user_dir / settings_.radios_file), log_);
  plugin_port_ = Offset(10602, options_.port_offset);
  datalink_port_ = Offset(10601, options_.port_offset);
  {
    std::lock_guard lock(mutex_);
    core_.SetPosition(settings_.x, settings_.y);
    core_.SetZoom(settings_.zoom);
    core_.SetModule(kStartModule, presets_, ini);
    core_.ToggleTopMode(false);  // the panel starts in top mode
  }

  // Keys and joysticks both end up in OnAction; the callbacks' third argument is ignored.
  hotkeys_.Initialize(kActionCount, [this](int pressed, int action, int) { OnAction(pressed, action); });
  if (options_.devices) {
    keys_ = input::MakeX11KeyListener(log_);
    if (keys_->Start([this](bool down, std::uint16_t vk) { hotkeys_.OnKeyEvent(down, vk); })) {
      log_.Write(kSource, "Hotkey launched", 1);
    }
    if (joysticks_.Initialize(input::MakeSdlJoystickBackend(log_),
                              [this](int pressed, int action, int) { OnAction(pressed, action); })) {
      joysticks_.StartScanner();
      log_.Write(kSource, "Joystick launched", 1);
    }
    // Sound exists only when devices are enabled. If Init fails, click stays 0, so clicks are
    // silent.
    sound_ = std::make_unique<Sound>();
    if (const int rc = sound_->system.Init({}); rc != sound::kOk) {
      log_.Writef(1, kSource, "? No sound device (%s): the panel clicks silently", sound::ErrorText(rc));
    } else {
      std::filesystem::path file = options_.install_dir / "button.wav";
      if (!std::filesystem::exists(file)) {
        // A short click of our own: 4 ms of a decaying 2 kHz tone.
        file = options_.user_dir / "temp" / "button.wav";
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        // 192 samples at 48000 Hz last 4 ms. The 12000 amplitude decays as exp(-900 t), so the
        // last sample (t ≈ 3.98 ms) peaks near 12000 × 0.028 ≈ 334.
        std::vector<std::int16_t> samples(192);
        for (std::size_t i = 0; i < samples.size(); ++i) {
          const double t = static_cast<double>(i) / 48000.0;
          samples[i] = static_cast<std::int16_t>(12000.0 * std::exp(-t * 900.0) * std::sin(2 * M_PI * 2000.0 * t));
        }
        std::string error;
        if (!audio::WriteWav(file, 48000, 1, samples, &error)) log_.Writef(1, kSource, "! %s", error.c_str());
      }
      if (sound_->system.CreateSound(file, sound::SoundMode::Once, &sound_->click) != sound::kOk) {
        log_.Writef(1, kSource, "! Cannot load the click sound %s", file.string().c_str());
      }
    }
  }
  LoadInputs();

  int error = 0;
  const std::uint16_t port = Offset(10604, options_.port_offset);
  if (!link_.Open(port, &error)) {
    char text[96];
    std::snprintf(text, sizeof text, "Cannot initialize (bind udp/%u): %d", static_cast<unsigned>(port), error);
    log_.Writef(0, kSource, "! %s", text);
    failed_ = true;
    platform::ShowMessageBox(platform::BoxKind::Error, kFatalCaption, text);
    return false;
  }
  link_.Start([this](std::string_view d) { OnDatagram(d); });
  log_.Writef(3, kSource, "Listening udp/%u", static_cast<unsigned>(port));
  // Each timer first fires one full period after Start.
  const std::uint64_t now = clock_.TickMs();
  for (Timer* t : {&send_, &inputs_, &receiving_, &top_}) t->next_ms = now + t->period_ms;
  return true;
}

// Stops the input sources first, so no new actions arrive, then joins the link thread and releases
// the sound.
void PanelRuntime::Stop() {
  if (keys_) keys_->Stop();
  joysticks_.Terminate();
  link_.Stop();
  sound_.reset();
}

void PanelRuntime::SetOnChange(std::function<void(const Effects&)> on_change) {
  std::lock_guard lock(change_mutex_);
  on_change_ = std::move(on_change);
}

// A due timer is rescheduled from now, not from its missed deadline, so a late Poll fires each
// timer once and never catches up in a burst. The send timer pushes the full state to the plugin,
// or asks to quit after a failed Start. The inputs timer rereads the bindings so that edits to the
// ini take effect.
void PanelRuntime::Poll() {
  const std::uint64_t now = clock_.TickMs();
  const auto due = [now](Timer& t) {
    if (now < t.next_ms) return false;
    t.next_ms = now + t.period_ms;
    return true;
  };
  Effects e;
  if (due(send_)) {
    if (failed_) {
      e.flags |= fx::kQuit;
    } else {
      e.flags |= fx::kSendActive | fx::kSendFrequencies | fx::kSendDatalink;
    }
  }
  if (due(inputs_)) {
    LoadInputs();
    e.flags |= fx::kRedraw;
  }
  if (due(receiving_)) {
    std::lock_guard lock(mutex_);
    if (core_.ClearReceiving()) e.flags |= fx::kRedraw;
  }
  if (due(top_)) {
    std::lock_guard lock(mutex_);
    if (core_.KeepsOnTop()) e.flags |= fx::kRaise;
  }
  if (e.flags) Apply(e);
}

// The core is consulted under mutex_, which is released before Apply, since Apply takes mutex_
// itself and does socket and file I/O.
void PanelRuntime::Click(int zone_id, int direction) {
  Effects e;
  {
    std::lock_guard lock(mutex_);
    e = core_.Click(zone_id, direction, presets_);
  }
  Apply(e);
}

void PanelRuntime::OnAction(int pressed, int action) {
  Effects e;
  {
    std::lock_guard lock(mutex_);
    e = core_.OnAction(pressed, action, presets_);
  }
  Apply(e);
}

void PanelRuntime::TypeFrequency(int radio, std::string_view text) {
  Effects e;
  {
    std::lock_guard lock(mutex_);
    e = core_.TypeFrequency(radio, text);
  }
  Apply(e);
}

void PanelRuntime::ToggleTopMode() {
  Effects e;
  {
    std::lock_guard lock(mutex_);
    e = core_.ToggleTopMode(false);
  }
  Apply(e);
}

// Only updates the core: no frames or callback follow.
void PanelRuntime::SetMinimised(bool minimised) {
  std::lock_guard lock(mutex_);
  core_.SetMinimised(minimised);
}

// With save false only the core moves. POSITION is written as "x y", the form ReadSettings parses.
void PanelRuntime::Moved(int x, int y, bool save) {
  {
    std::lock_guard lock(mutex_);
    core_.SetPosition(x, y);
  }
  if (!save) return;
  std::string error;
  if (!ini::WriteString(ini_path_, "ER_SYSTEM", "POSITION", std::to_string(x) + " " + std::to_string(y), &error)) {
    log_.Writef(0, kSource, "! Cannot save the position: %s", error.c_str());
  }
  log_.Writef(5, kSource, "Display coordinates : x:%d , y:%d", x, y);
}

// Copies everything under one lock, so the view shows a single consistent state even while the
// link thread changes the core.
PanelView PanelRuntime::View() const {
  std::lock_guard lock(mutex_);
  PanelView v;
  v.module = core_.Module();
  v.layout = core_.CurrentLayout().id;
  v.jtac = core_.CurrentLayout().jtac;
  v.radios = core_.Radios();
  v.transmitting = core_.Transmitting();
  v.shown = core_.Shown();
  v.minimised = core_.Minimised();
  v.stored_position = core_.StoredPosition();
  v.datalink = core_.DatalinkTransmit();
  v.x = core_.X();
  v.y = core_.Y();
  v.zoom = core_.Zoom();
  return v;
}

DockMessage PanelRuntime::Dock() const {
  std::lock_guard lock(mutex_);
  return core_.Dock();
}

// Runs on the link thread. A new module is loaded under the same lock, with the storage reread
// from the ini so the radios of that layout type come back; Apply then reloads the bindings for
// the new module's section.
void PanelRuntime::OnDatagram(std::string_view datagram) {
  Effects e;
  {
    std::string module;
    std::lock_guard lock(mutex_);
    e = core_.OnDatagram(datagram, &module);
    if (e.Has(fx::kNewModule)) core_.SetModule(module, presets_, ini::IniFile::Load(ini_path_));
  }
  Apply(e);
}

void PanelRuntime::SendFrame(const std::string& frame, const std::string& ip, std::uint16_t port) {
  if (!link_.SendTo(ip, port, frame)) {
    log_.Writef(1, kSource, "! Cannot send [%s> to %s:%u", frame.c_str(), ip.c_str(), static_cast<unsigned>(port));
    return;
  }
  log_.Writef(5, kSource, "Sent frame : [%s>", frame.c_str());
}

// Frames are built under mutex_ but sent after it is released. The radio storage is written only
// when frequency frames went out. The callback is copied under change_mutex_ and called outside
// it, and only for flags a window cares about.
void PanelRuntime::Apply(const Effects& e) {
  if (e.Has(fx::kNewModule)) LoadInputs();
  if (e.Has(fx::kSound)) PlayClick();
  std::vector<std::string> frames;
  std::string datalink;
  {
    std::lock_guard lock(mutex_);
    if (e.Has(fx::kSendActive)) frames.push_back(core_.ActiveFrame());
    if (e.Has(fx::kSendFrequencies)) {
      for (auto& f : core_.FrequencyFrames()) frames.push_back(std::move(f));
    }
    if (e.Has(fx::kSendStoredPosition)) frames.push_back(core_.StoredPositionFrame());
    if (e.Has(fx::kSendDatalink)) datalink = core_.DatalinkFrame();
  }
  // The plugin takes frames in the order they arrive, so they go out back to
  // back with no pause between them.
  for (const auto& f : frames) SendFrame(f, settings_.plugin_ip, plugin_port_);
  // The datalink frame always goes to loopback, whatever plugin_ip says.
  if (!datalink.empty()) SendFrame(datalink, "127.0.0.1", datalink_port_);
  if (e.Has(fx::kSendFrequencies)) WriteStorage();

  std::function<void(const Effects&)> notify;
  {
    std::lock_guard lock(change_mutex_);
    notify = on_change_;
  }
  if (notify && (e.flags & (fx::kRedraw | fx::kWindow | fx::kQuit | fx::kDialog | fx::kRaise))) notify(e);
}

// written_ caches the last value written per key, so the first call writes every key. A write
// error stops the loop; keys not yet reached are not recorded in written_ and are tried again on
// the next call.
void PanelRuntime::WriteStorage() {
  std::vector<std::pair<std::string, std::string>> keys;
  {
    std::lock_guard lock(mutex_);
    keys = core_.StorageKeys();
  }
  // Only what changed is written: the file is rewritten whole for each key.
  std::lock_guard lock(storage_mutex_);
  for (const auto& [key, value] : keys) {
    auto it = written_.find(key);
    if (it != written_.end() && it->second == value) continue;
    std::string error;
    if (!ini::WriteString(ini_path_, "ER_SYSTEM", key, value, &error)) {
      log_.Writef(0, kSource, "! Cannot write the radio storage: %s", error.c_str());
      return;
    }
    written_[key] = value;
  }
}

// The whole default section is used when the module's section lacks INPUT_RADIO1. A module section
// that has INPUT_RADIO1 but misses other keys gives those actions input::kNoInput.
void PanelRuntime::LoadInputs() {
  const ini::IniFile ini = ini::IniFile::Load(ini_path_);
  std::string section;
  {
    std::lock_guard lock(mutex_);
    section = core_.Module();
  }
  if (!ini.HasKey(section, "INPUT_RADIO1")) {
    log_.Writef(3, kSource, "! Can file input configuration for {%s}. Force with default configuration.",
                section.c_str());
    section = std::string(kDefaultModule);
  }
  for (const InputKey& k : kInputs) {
    input::LoadInput(hotkeys_, joysticks_, k.id, k.action, ini.GetString(section, k.key, input::kNoInput));
  }
  // The loaded buttons and keys are listed only at log level 5.
  if (log_.Enabled(5)) {
    joysticks_.ShowButtons();
    hotkeys_.ShowKeys();
  }
}

// Starts the click without waiting for it; the channel id is not kept.
void PanelRuntime::PlayClick() {
  if (!sound_ || !sound_->click) return;
  sound::ChannelId channel = 0;
  sound_->system.PlaySound(sound_->click, false, &channel);
}

}  // namespace cv::panel
