/*
 * Runs the datalink core: it turns ini settings, hotkeys, joystick presses, UDP control frames and
 * TCP pictures into a single picture file, a transmit/receive mode and a channel. It also runs the
 * SEND sequence that pushes that file to a remote server. mutex_ guards the settings, rectangle,
 * public address and last report; mode_ and channel_ are atomics; reception_mutex_ guards the UDP
 * reception in progress; picture_mutex_ lets only one writer touch the picture file at a time.
 * Every incoming picture passes CheckPicture before it replaces the file, and the window hears of
 * changes only through front_ (Repaint, ModeChanged, SendAsked, SendDone). StartNetwork must run
 * before SendFrames can send anything, and Stop joins the sender, then the UDP thread, then stops
 * the server.
 */
#include "datalink/datalink.h"

#include "common/ini/ini.h"

namespace cv::datalink {
namespace {

// The sum is cast to 16 bits, so it wraps past 65535; for example, base 10601 with offset 3 gives
// port 10604.
std::uint16_t PortOf(int base, int offset) { return static_cast<std::uint16_t>(base + offset); }

// Only a view over the string's bytes, not a copy, so it is valid only while the caller's datagram
// storage lives.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// keys_ gets two slots, 0 and 1; the callback ignores the source and acts only when `pressed` is
// exactly 1, so releases fire nothing.
CDataLink::CDataLink(CLog& log, CoreOptions options, IDatalinkFront& front, ISoundPlayer& sound)
    : log_(log), options_(std::move(options)), front_(front), sound_(sound), keys_(log) {
  keys_.Initialize(2, [this](int pressed, int slot, int /*source*/) {
    if (pressed == 1) OnKeySlot(slot);
  });
}

// Joining here matters because the UDP thread, the sender and the server handler all capture
// `this`.
CDataLink::~CDataLink() { Stop(); }

// Called at start and again on every timer tick, so edits to the ini file take effect within one
// tick. Slot 0 is always rebound. Slot 1 gets the SEND key only when the device is -3; otherwise
// it is cleared with an empty name and zero codes, so the keyboard cannot fire SEND while a
// joystick is chosen.
void CDataLink::LoadSettings() {
  Settings s = ReadSettings(ini::IniFile::Load(IniFile()));
  keys_.UpdateKeyParam(0, "TOP_HIDE", static_cast<std::uint16_t>(s.top_hide.modifier),
                       static_cast<std::uint16_t>(s.top_hide.key));
  if (s.button_device == -3) {
    keys_.UpdateKeyParam(1, "SEND", static_cast<std::uint16_t>(s.send_key.modifier),
                         static_cast<std::uint16_t>(s.send_key.key));
  } else {
    keys_.UpdateKeyParam(1, "", 0, 0);
    log_.Write("CDataLink::LoadSettings", "Reset hot key", 6);
  }
  // This only logs: button N maps to mask bit N-1, so button 5 is logged as 00000010 with ButtonID
  // #4.
  if (s.button_device >= 0 && s.button >= 1 && s.button <= 32) {
    log_.Writef(6, "CDataLink::LoadSettings", "Joystick button added %08X,ButtonID (+1)#%d, DeviceID #%d, ButtonID #%d",
                1u << (s.button - 1), s.button, s.button_device, s.button - 1);
  }
  // The lock is taken only for the final swap, after parsing and key updates, so CurrentSettings
  // never sees a half-read Settings.
  std::lock_guard lock(mutex_);
  settings_ = std::move(s);
}

// Returns a copy, so callers work on one consistent snapshot without holding mutex_.
Settings CDataLink::CurrentSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The MFD choice comes from the current settings, so LoadSettings should run first for the right
// section of the capture file to be read; the file is read outside the lock.
void CDataLink::ReadCaptureArea() {
  const Rect r = ReadCaptureRect(CaptureFile(), CurrentSettings().mfd);
  {
    std::lock_guard lock(mutex_);
    rect_ = r;
  }
  log_.Write("CDataLink::Initialize", "Initialized", 1);
}

Rect CDataLink::CaptureRect() const {
  std::lock_guard lock(mutex_);
  return rect_;
}

std::string CDataLink::PublicAddress() const {
  std::lock_guard lock(mutex_);
  return public_address_;
}

void CDataLink::SetPublicAddress(std::string address) {
  std::lock_guard lock(mutex_);
  public_address_ = std::move(address);
}

// A failure to create the folder is swallowed through `ec`; StorePicture's write then fails and
// reports it.
bool CDataLink::WriteBlackPicture() {
  std::error_code ec;
  std::filesystem::create_directories(TempDir(), ec);
  return StorePicture(BlackPicture(), "CDataLink::Initialize");
}

// Starts from the local address and asks the echo host only when internet mode is on and a host is
// named, with a 3 s limit. Any answer without a usable address leaves the local one in place.
void CDataLink::LookUpPublicAddress() {
  constexpr const char* kSource = "GetPublicIPAddress";
  std::string address = LocalAddress();
  const Settings s = CurrentSettings();
  if (s.internet_mode && !s.echo_host.empty()) {
    const std::string answer = AskEchoHost(s.echo_host, std::chrono::milliseconds(3000));
    log_.Write(kSource, answer.substr(0, 1024), 6);
    if (std::string echoed = AddressFromEchoAnswer(answer); !echoed.empty()) {
      address = echoed;
    } else {
      log_.Writef(0, kSource, "! No address from %s: the local address is used", s.echo_host.c_str());
    }
  }
  log_.Writef(0, kSource, "Public IP address : %s", address.c_str());
  // At most 16 characters are kept; a dotted IPv4 address is at most 15.
  SetPublicAddress(address.substr(0, 16));
}

// UDP and TCP share port 10601 plus the offset. The TCP server is started even when UDP fails, and
// the return value reports only UDP.
bool CDataLink::StartNetwork(std::string* udp_error) {
  const std::uint16_t port = PortOf(10601, options_.port_offset);
  std::string error;
  bool udp_ok = false;
  if (auto fd = BindUdp(options_.bind_address, port, &error)) {
    udp_ = std::move(*fd);
    udp_ok = true;
    log_.Write("Thread_UDPNet", "Socket receiving UDP is initialized", 1);
    // ReceiveDatagram waits at most 50 ms, so the loop sees a stop request within about that time.
    udp_thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto d = ReceiveDatagram(*udp_, std::chrono::milliseconds(50))) OnDatagram(*d);
      }
    });
  } else {
    // snprintf cuts the message at 255 characters; the same text goes to the log and to the
    // caller.
    char text[256];
    std::snprintf(text, sizeof text,
                  " Fatal Error ! Cannot initialize (bind udp/%u): %s\n\nCheck if cvlink is not already launched.",
                  static_cast<unsigned>(port), error.c_str());
    log_.Write("Thread_UDPNet", text, 0);
    if (udp_error) *udp_error = text;
  }
  // The server thread hands each received picture to OnPictureBytes; the count it returns is what
  // the peer's answer reports.
  if (server_.Start(options_.bind_address, port, [this](Bytes b) { return OnPictureBytes(std::move(b)); },
                    options_.server, &error)) {
    log_.Writef(1, "Thread_TCPServer", "Thread HTTP Server is started on %u TCP port", static_cast<unsigned>(port));
  } else {
    log_.Writef(0, "Thread_TCPServer", "! Can not initialize (bind) on TCP port %u (%s)", static_cast<unsigned>(port),
                error.c_str());
  }
  return udp_ok;
}

// The sender gets no stop request, so Stop waits for a running SEND to finish all its tries. The
// joinable checks make a second call, such as from the destructor, skip the threads.
void CDataLink::Stop() {
  if (sender_.joinable()) sender_.join();
  if (udp_thread_.joinable()) {
    udp_thread_.request_stop();
    udp_thread_.join();
  }
  server_.Stop();
}

// Slots other than 0 and 1 are ignored.
void CDataLink::OnKeySlot(int slot) {
  if (slot == 0) {
    front_.ToggleOnTop();
  } else if (slot == 1) {
    AskSend(SendSource::Key, "SEND_KEY received");
  }
}

// Both the device and the button must match; with BUTTON=1 5, the press {1,5} asks for SEND, while
// {0,5} and {1,4} do not.
void CDataLink::OnJoystick(ButtonPress press) {
  log_.Writef(5, "Thread_ScanJoystick", "ReadJoystickKey  == %d / %d", press.joystick, press.button);
  const Settings s = CurrentSettings();
  if (press.joystick == s.button_device && press.button == s.button) AskSend(SendSource::Joystick, "Button pressed");
}

// SEND is honoured only while transmitting. The front is expected to grab CaptureRect() and call
// Send; nothing is captured here.
void CDataLink::AskSend(SendSource source, const char* log_text) {
  if (mode_.load() != kTransmitting) return;
  sound_.Play("button.wav");
  log_.Write("CDataLink::Send", log_text, 1);
  front_.SendAsked(source);
}

// Only channels 0 to 3 (CHANNEL_A to CHANNEL_D) are accepted. A valid choice re-sends the plugin
// frames at once, in either mode.
void CDataLink::SelectChannel(int channel) {
  if (channel < 0 || channel > 3) return;
  channel_.store(channel);
  SendFrames();
}

// The plugin frames are repeated on each tick only in receiving mode.
void CDataLink::OnTimer() {
  LoadSettings();
  if (mode_.load() == kReceiving) SendFrames();
}

void CDataLink::SendFrames() {
  constexpr const char* kSource = "NetSendingDataLinkChannelAndIP";
  if (!udp_) {
    log_.Write(kSource, "! No UDP socket: nothing is sent to the plugin", 0);
    return;
  }
  const auto loopback = ParseIpv4("127.0.0.1");
  const std::uint16_t plugin = PortOf(10602, options_.port_offset);
  const std::string dalis = DalisFrame(channel_.load(), PublicAddress());
  if (!SendDatagram(*udp_, *loopback, plugin, dalis)) {
    log_.Writef(0, kSource, "! Can not send [%s]", dalis.c_str());
    return;
  }
  log_.Writef(5, kSource, "Sent [%s]", dalis.c_str());
  if (!SendDatagram(*udp_, *loopback, plugin, kTransponderFrame)) {
    log_.Writef(0, kSource, "! Can not send [%s]", std::string(kTransponderFrame).c_str());
  }
}

// picture_mutex_ serialises the writers (UDP thread, server thread, Send, WriteBlackPicture). The
// write goes through a temporary name, so readers see either the old file or the whole new one.
// Success is logged after the lock is released.
bool CDataLink::StorePicture(std::span<const std::uint8_t> bytes, const char* source) {
  std::string error;
  {
    std::lock_guard lock(picture_mutex_);
    if (!WriteFileAtomically(PicturePath(), bytes, &error)) {
      log_.Writef(0, source, "! %s", error.c_str());
      return false;
    }
  }
  log_.Writef(3, source, "File %s has created successfully", PicturePath().string().c_str());
  return true;
}

// Runs on the UDP thread, or is called directly. reception_mutex_ covers START and data appends;
// END and mode frames release it before writing the file or calling front_, so neither of those
// runs under the lock.
void CDataLink::OnDatagram(std::string_view d) {
  constexpr const char* kSource = "Thread_UDPNet";
  const Datagram what = ClassifyDatagram(d);
  if (!std::holds_alternative<PictureData>(what)) log_.Writef(7, kSource, "Control frame {%.*s}", static_cast<int>(d.size()), d.data());
  std::unique_lock lock(reception_mutex_);
  // Start refuses a size of 0 or anything larger than one picture, and then no reception is open.
  if (const auto* start = std::get_if<StartFrame>(&what)) {
    if (reception_.Start(start->size)) {
      receiving_udp_.store(true);
      log_.Writef(3, kSource, "Start receiving file. DCSID : %u, File size : %llu", start->id,
                  static_cast<unsigned long long>(start->size));
    } else {
      receiving_udp_.store(false);
      log_.Writef(0, kSource, "! Refused START: a picture is 1 to %zu bytes, not %llu", kPictureBytes,
                  static_cast<unsigned long long>(start->size));
    }
  } else if (std::holds_alternative<EndFrame>(what)) {
    // End yields nothing when no START was accepted. Otherwise it returns the data cut to the
    // announced size, plus the frame and byte counts actually received. For example, 160054
    // announced with 165054 bytes sent in 1400-byte datagrams reports 118 frames and keeps 160054
    // bytes.
    std::optional<UdpReception::Result> r = reception_.End();
    receiving_udp_.store(false);
    lock.unlock();
    if (!r) return;
    log_.Writef(3, kSource, "End of receiving. %d frames (%llu bytes)", r->frames,
                static_cast<unsigned long long>(r->bytes));
    // An empty reason means the bytes form a valid picture; on refusal the previous file stays,
    // but a repaint is still asked.
    if (const std::string why = CheckPicture(r->data); why.empty()) {
      StorePicture(r->data, kSource);
    } else {
      log_.Writef(0, kSource, "! Refused picture: %s; the shown one stays", why.c_str());
    }
    front_.Repaint();
  } else if (const auto* mode = std::get_if<ModeFrame>(&what)) {
    lock.unlock();
    // SwitchMode decides. A real switch resizes the window (400x400 for receiving, 270x30 for
    // transmitting); asking for the current mode or an unknown value only repaints.
    const ModeSwitch m = SwitchMode(mode_.load(), mode->value);
    if (m.switched) {
      mode_.store(m.mode);
      log_.Write(kSource, m.log, 1);
      front_.ModeChanged(m.mode, m.width, m.height);
    } else {
      front_.Repaint();
    }
  } else if (const auto* bad = std::get_if<BadControl>(&what)) {
    log_.Write(kSource, bad->reason, 0);
  } else if (reception_.Open()) {
    reception_.Append(AsBytes(d));
  }
}

// Runs on the server thread. It returns 0 for a refused picture or a failed write and the byte
// count otherwise, which the peer reads back as "Received: 0" or "Received: 160054".
std::optional<std::size_t> CDataLink::OnPictureBytes(Bytes bytes) {
  constexpr const char* kSource = "Thread_TCPServer";
  log_.Writef(1, kSource, "Received: %zu", bytes.size());
  if (const std::string why = CheckPicture(bytes); !why.empty()) {
    log_.Writef(0, kSource, "! Refused picture: %s; the shown one stays", why.c_str());
    return 0;
  }
  if (!StorePicture(bytes, kSource)) return 0;
  front_.Repaint();
  return bytes.size();
}

// sending_ is set here and cleared only at the end of the sender thread, so at most one SEND is in
// flight; a second call while it is set is dropped.
void CDataLink::Send(std::optional<Bytes> grab, int width, int height) {
  constexpr const char* kSource = "CDataLink::Send";
  if (mode_.load() != kTransmitting) return;
  if (sending_.exchange(true)) {
    log_.Write(kSource, "? A picture is still being sent: this SEND is dropped", 1);
    return;
  }
  // Since sending_ was false, any earlier sender has already cleared it; this join waits only for
  // its final SendDone call.
  if (sender_.joinable()) sender_.join();
  const Rect r = CaptureRect();
  log_.Writef(1, kSource, "Capture rectangle : (%d , %d)x(%d , %d)", r.x, r.y, r.width, r.height);
  std::optional<Bytes> pixels;
  // A failed grab or failed encoding leaves the old picture file in place, and the thread below
  // still sends that file.
  if (grab) pixels = StretchToPicture(*grab, width, height);
  std::optional<Bytes> picture;
  if (pixels) picture = MakePicture(*pixels);
  if (picture) {
    StorePicture(*picture, kSource);
  } else {
    log_.Write(kSource, "! StretchBlt has failed", 0);
  }
  // The thread reads the file back from disk, not from `picture`, which is why a failed grab sends
  // the previous picture. An unreadable or invalid file, or the blank start picture, is not sent
  // and is reported as a failure with 0 tries.
  sender_ = std::jthread([this] {
    SendReport report;
    std::optional<Bytes> file;
    {
      std::lock_guard lock(picture_mutex_);
      file = ReadWholeFile(PicturePath(), kPictureBytes);
    }
    if (!file || !CheckPicture(*file).empty()) {
      log_.Writef(0, "SendImageTCP", "! %s is no picture to send", PicturePath().string().c_str());
    } else if (IsBlank(*file)) {
      log_.Write("SendImageTCP", "! Nothing has been captured yet: there is no picture to send", 0);
    } else {
      report = Transfer(*file);
    }
    sound_.Play(report.succeeded ? "DL_SUCCESS.wav" : "DL_FAILED.wav");
    {
      std::lock_guard lock(mutex_);
      last_send_ = report;
    }
    // sending_ is cleared before SendDone, so WaitSent may return before the front is told;
    // last_send_ is already set by then.
    sending_.store(false);
    front_.SendDone(report);
  });
}

SendReport CDataLink::Transfer(const Bytes& picture) {
  constexpr const char* kSource = "SendImageTCP";
  SendReport report;
  const std::string value = ini::ReadString(CaptureFile(), "IP", ChannelKey(channel_.load()), "127.0.0.1");
  const ChannelTarget target = LookUpChannel(value);
  if (target.address.empty()) {
    log_.Write(kSource, target.message, 0);
    return report;
  }
  // The wildcard address becomes an empty bind, so the outgoing connection takes any local
  // address.
  const std::string bind = options_.bind_address == "0.0.0.0" ? std::string() : options_.bind_address;
  const std::uint16_t port = PortOf(10601, options_.port_offset);
  const SendTiming& t = options_.send;
  // The loop stops at the first success or after t.tries connections; the tests expect 10.
  while (report.tries < t.tries && !report.succeeded) {
    ++report.tries;
    std::string error;
    const std::string answer = ExchangePicture(bind, target.address, port, picture, t, &error);
    log_.Writef(5, kSource, "Size of incoming frame : %zu bytes , %s", answer.size(),
                answer.empty() ? error.c_str() : EscapeLogText(answer.substr(0, 64)).c_str());
    // The parsed count is only logged; success is decided by TransferSucceeded, which also rejects
    // answers too short to count.
    const long count = ReceivedCount(answer).value_or(0);
    log_.Writef(5, kSource, "Size of received file by remote %ld bytes (sent : %zu)(expected %zu)", count,
                picture.size(), picture.size());
    report.succeeded = TransferSucceeded(answer, picture.size());
    log_.Write(kSource, report.succeeded ? "Completed sent" : "Failed sent", 1);
    log_.Writef(1, kSource, "Sent result : %d", report.succeeded ? 1 : 0);
    // The pause follows every try, including a successful or final one, so Transfer returns only
    // after it.
    std::this_thread::sleep_for(t.between_tries);
  }
  log_.Writef(1, kSource, "Number of try : %d", report.tries);
  return report;
}

// Polls every 5 ms and returns at once when no SEND is running.
void CDataLink::WaitSent() {
  while (sending_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::optional<SendReport> CDataLink::LastSend() const {
  std::lock_guard lock(mutex_);
  return last_send_;
}

}  // namespace cv::datalink
