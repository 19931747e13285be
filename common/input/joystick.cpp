// CJoystickDX: the game controllers, the button DB and the scanner thread.
#include <chrono>
#include <condition_variable>

#include "common/input/input.h"

namespace cv::input {
namespace {

constexpr int kFirstPtt = 4;
constexpr int kLastPtt = 7;
constexpr auto kScanPeriod = std::chrono::milliseconds(20);

// Direction bits in the order events report them: up, right, down, left.
constexpr unsigned kUp = 1, kRight = 2, kDown = 4, kLeft = 8;
constexpr unsigned kOctants[8] = {kUp, kUp | kRight, kRight, kRight | kDown,
                                  kDown, kDown | kLeft, kLeft, kLeft | kUp};

}  // namespace

unsigned HatDirections(int hundredths) {
  if (hundredths < 0 || hundredths >= 36000) return 0;
  return kOctants[((hundredths + 2250) / 4500) % 8];
}

CJoystickDX::~CJoystickDX() { Terminate(); }

bool CJoystickDX::Initialize(std::unique_ptr<IJoystickBackend> backend, ActionHandler handler) {
  StopScanner();
  std::lock_guard lock(mutex_);
  backend_ = std::move(backend);
  handler_ = std::move(handler);
  devices_.clear();
  known_.clear();
  if (!backend_) {
    log_.Write("CJoystickDX::Initialize", "! Can not initialize joystick input", 0);
    return false;
  }
  devices_ = backend_->Enumerate();
  known_.assign(devices_.size(), Known{});
  for (const auto& d : devices_) log_.Writef(3, "CJoystickDX::AddJoystick", "Joystick %s added", d.instance.c_str());
  log_.Writef(1, "CJoystickDX::Initialize", "Number of devices found : %d", static_cast<int>(devices_.size()));
  return !devices_.empty();
}

void CJoystickDX::AddButton(int id, ButtonEntry entry) {
  std::lock_guard lock(mutex_);
  for (auto& [entry_id, e] : db_) {
    if (entry_id == id) {
      e = std::move(entry);
      return;
    }
  }
  db_.emplace_back(id, std::move(entry));
}

bool CJoystickDX::RemoveButton(int id) {
  std::lock_guard lock(mutex_);
  for (auto it = db_.begin(); it != db_.end(); ++it) {
    if (it->first == id) {
      db_.erase(it);
      return true;
    }
  }
  return false;
}

void CJoystickDX::DeleteDB() {
  std::lock_guard lock(mutex_);
  db_.clear();
}

void CJoystickDX::ShowButtons() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, e] : db_) {
    log_.Writef(5, "CJoystickDX::ShowButtons", "Button ID#%d {%s} : Device (%s), button (%d)", id, e.action.c_str(),
                e.device.c_str(), e.button);
  }
}

std::optional<JoystickEvent> CJoystickDX::GetButtonEventByPointer(int device) {
  std::lock_guard lock(mutex_);
  return EventOf(device);
}

std::optional<JoystickEvent> CJoystickDX::EventOf(int device) {
  if (!backend_ || device < 0 || device >= static_cast<int>(devices_.size())) return std::nullopt;
  const std::optional<JoystickState> state = backend_->Read(device);
  if (!state) return std::nullopt;
  Known& known = known_[static_cast<std::size_t>(device)];
  const auto& product = devices_[static_cast<std::size_t>(device)].product;
  for (int i = 0; i < 128; ++i) {
    const bool pressed = (state->buttons[i] & 0x80) != 0;
    if (pressed == known.buttons[i]) continue;
    known.buttons[i] = pressed;
    log_.Writef(5, "CJoystickDX::GetButtonEventByPointer", "Event button {%s](Joy ID#%d) Btn #%d=%d", product.c_str(),
                device + 1, i + 1, pressed ? 1 : 0);
    return JoystickEvent{device, i, pressed};
  }
  for (int h = 0; h < 4; ++h) {
    const unsigned now = HatDirections(state->hats[h]);
    unsigned& held = known.hats[h];
    if (now == held) continue;
    // Releases first, so a roll from one direction to the next never shows
    // both as held longer than the hat does.
    const unsigned released = held & ~now;
    const unsigned changed = released != 0 ? released : now & ~held;
    int direction = 0;
    while ((changed & (1u << direction)) == 0) ++direction;
    held ^= 1u << direction;
    log_.Writef(5, "CJoystickDX::GetButtonEventByPointer", "Event button {%s](Joy ID#%d) Hat #%d=%d", product.c_str(),
                device + 1, h, state->hats[h]);
    return JoystickEvent{device, HatButton(h, direction) - 1, released == 0};
  }
  return std::nullopt;
}

int CJoystickDX::LookUp(int button, const std::string& device) const {
  for (const auto& [id, e] : db_) {
    if (e.button != button) {
      log_.Write("CJoystickDX::ScanOnce", "Bad button ID", 5);
    } else if (e.device != device) {
      log_.Write("CJoystickDX::ScanOnce", "Bad Instance name", 5);
    } else {
      return id;
    }
  }
  return -1;
}

void CJoystickDX::ScanOnce() {
  ActionHandler handler;
  JoystickEvent event;
  int action = -1;
  {
    std::lock_guard lock(mutex_);
    std::optional<JoystickEvent> found;
    for (int d = 0; d < static_cast<int>(devices_.size()) && !found; ++d) found = EventOf(d);
    if (!found) return;
    event = *found;
    action = LookUp(event.button + 1, devices_[static_cast<std::size_t>(event.device)].instance);
    if (action < 0) return;
    handler = handler_;
  }
  // Outside the lock: the handler asks the PTT queries of this DB.
  if (handler) handler(event.pressed ? 1 : 0, action, kSourceJoystick);
}

void CJoystickDX::StartScanner() {
  if (scanner_.joinable() && scanner_.get_id() == std::this_thread::get_id()) return;  // already this thread
  StopScanner();
  scanner_ = std::jthread([this](std::stop_token stop) {
    log_.Write("CJoystickDX::Thread_ScanJoystickDX", "Joystick scanner thread is running", 1);
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      ScanOnce();
      wake.wait_for(lock, stop, kScanPeriod, [] { return false; });
    }
    log_.Write("CJoystickDX::Thread_ScanJoystickDX", "Is terminated", 1);
  });
}

void CJoystickDX::StopScanner() {
  if (!scanner_.joinable()) return;
  scanner_.request_stop();
  // From the handler, on the scanner itself: it ends after this scan and is
  // joined by the next Start, Terminate or the destructor on another thread.
  if (scanner_.get_id() == std::this_thread::get_id()) return;
  scanner_.join();
}

void CJoystickDX::Terminate() {
  StopScanner();
  std::lock_guard lock(mutex_);
  log_.Write("CJoystickDX::Terminate", "CJoystickDX::Terminate", 5);
  backend_.reset();
  handler_ = nullptr;
  devices_.clear();
  known_.clear();
  db_.clear();
  log_.Write("CJoystickDX::Terminate", "Terminated", 5);
}

bool CJoystickDX::IsInButtonDB(int button, std::string_view device) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, e] : db_) {
    if (e.button == button && e.device == device) return true;
  }
  return false;
}

bool CJoystickDX::JoyBtncmp(int a, int b) const {
  std::lock_guard lock(mutex_);
  const ButtonEntry* x = nullptr;
  const ButtonEntry* y = nullptr;
  for (const auto& [id, e] : db_) {
    if (id == a && !x) x = &e;
    if (id == b && !y) y = &e;
  }
  return x && y && x->button == y->button;
}

bool CJoystickDX::IsPTTnone(int radio) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, e] : db_) {
    if (id == radio + kFirstPtt) return false;
  }
  log_.Writef(5, "CJoystickDX::IsPTTnone", "PTT of radio #%d has not associated PTT", radio);
  return true;
}

bool CJoystickDX::IsUniquePTT() const {
  std::lock_guard lock(mutex_);
  int button = 0;
  for (const auto& [id, e] : db_) {
    if (id < kFirstPtt || id > kLastPtt) continue;
    if (button == 0) {
      button = e.button;
    } else if (e.button != button) {
      log_.Write("CJoystickDX::IsUniquePTT", "Severals PTT settings", 5);
      return false;
    }
  }
  if (button == 0) {
    log_.Write("CJoystickDX::IsUniquePTT", "No PTT setting", 5);
    return false;
  }
  log_.Writef(5, "CJoystickDX::IsUniquePTT", "Unique PTT setting %d", button);
  return true;
}

std::vector<IJoystickBackend::Device> CJoystickDX::Devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

}  // namespace cv::input
