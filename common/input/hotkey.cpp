// CHotkey: the keyboard shortcut table fed by the system-wide key listener.
#include "common/input/input.h"

namespace cv::input {
namespace {

// UpdateKeyParam cuts a longer name to this many characters.
constexpr std::size_t kMaxName = 511;
// Slots 4 to 7 hold the PTT keys: radio r's PTT is slot r + 4, so IsPTTnone(2) reads slot 6.
constexpr int kFirstPtt = 4;
constexpr int kLastPtt = 7;

}  // namespace

void CHotkey::Initialize(int count, ActionHandler handler) {
  std::lock_guard lock(mutex_);
  // A zero or negative count gives an empty table; assign also drops the bindings and triggered
  // flags of any earlier Initialize.
  slots_.assign(static_cast<std::size_t>(count > 0 ? count : 0), Slot{});
  handler_ = std::move(handler);
  modifier_ = 0;
  enabled_ = true;
  log_.Write("CHotkey::Initialize", "CHotkey::Initialize", 5);
}

void CHotkey::UpdateKeyParam(int id, std::string_view name, std::uint16_t modifier, std::uint16_t key) {
  std::lock_guard lock(mutex_);
  const int count = static_cast<int>(slots_.size());
  if (id < 0 || id >= count) {
    log_.Writef(0, "CHotkey::UpdateKeyParam", "! Can not update Hotkey input. Out of range %d, max : %d", id,
                count);
    return;
  }
  Slot& slot = slots_[static_cast<std::size_t>(id)];
  slot.name = std::string(name.substr(0, kMaxName));
  slot.modifier = modifier;
  slot.key = key;
  // Clearing triggered means a release of the old key after rebinding no longer reaches this slot
  // through the first search in OnKeyEvent.
  slot.triggered = 0;
  log_.Writef(6, "CHotkey::UpdateKeyParam", "Update Hotkey ID#%d {%s} SystemKey=%d, CommandKey=%d", id,
              slot.name.c_str(), modifier, key);
}

void CHotkey::ShowKeys() const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    log_.Writef(5, "CHotkey::ShowKeys", "Key ID#%d {%s}: System=%d , Command=%d", static_cast<int>(i),
                slots_[i].name.c_str(), slots_[i].modifier, slots_[i].key);
  }
}

void CHotkey::SetEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

void CHotkey::OnKeyEvent(bool down, std::uint16_t vk) {
  ActionHandler handler;
  int pressed = 0;
  int action = -1;
  {
    std::lock_guard lock(mutex_);
    // A modifier is only remembered, never reported; releasing any modifier sets it to 0, so with
    // two held only the last one pressed counts, and letting go of either forgets it.
    if (IsModifierKey(vk)) {
      modifier_ = down ? vk : 0;
      return;
    }
    if (vk == 0) return;  // no key: must never match an unbound slot
    // While disabled, each press still reaches the handler, as pressed 0 with action -1; releases
    // are dropped.
    if (!enabled_) {
      if (!down) return;
      action = -1;
    } else {
      const auto matches = [&](const Slot& s) { return s.key == vk && s.modifier == modifier_; };
      if (down) {
        // The lowest-numbered matching slot wins: with slots 2 and 5 both bound to 160k084, a
        // press fires slot 2 only.
        for (std::size_t i = 0; i < slots_.size() && action < 0; ++i) {
          if (matches(slots_[i])) action = static_cast<int>(i);
        }
        if (action < 0) return;
        slots_[static_cast<std::size_t>(action)].triggered = 1;
        pressed = 1;
      } else {
        // The slot this key's press fired first, whatever the modifier is now.
        for (std::size_t i = 0; i < slots_.size() && action < 0; ++i) {
          if (slots_[i].triggered != 0 && slots_[i].key == vk) action = static_cast<int>(i);
        }
        // With no triggered slot for this key, the release falls back to the slot matching the
        // current modifier.
        for (std::size_t i = 0; i < slots_.size() && action < 0; ++i) {
          if (matches(slots_[i])) action = static_cast<int>(i);
        }
        if (action < 0) return;
        slots_[static_cast<std::size_t>(action)].triggered = 0;
      }
    }
    // A copy is taken so the handler can run after the lock is released, even if Terminate clears
    // handler_ in the meantime.
    handler = handler_;
  }
  // Outside the lock: the handler asks the PTT queries of this table.
  if (handler) handler(pressed, action, kSourceKeyboard);
}

void CHotkey::Terminate() {
  std::lock_guard lock(mutex_);
  slots_.clear();
  handler_ = nullptr;
  modifier_ = 0;
  log_.Write("CHotkey::Terminate", "Terminated", 5);
}

bool CHotkey::IsPTTnone(int radio) const {
  std::lock_guard lock(mutex_);
  const int id = radio + kFirstPtt;
  // A negative radio or one beyond the table counts as key 0, that is, no PTT.
  const int key = (radio >= 0 && id < static_cast<int>(slots_.size())) ? slots_[static_cast<std::size_t>(id)].key : 0;
  log_.Writef(5, "CHotkey::IsPTTnone", "PTT of radio #%d = %d", radio, key);
  return key == 0;
}

bool CHotkey::IsUniquePTT() const {
  std::lock_guard lock(mutex_);
  const Slot* first = nullptr;
  // Unbound slots (key 0) are skipped: with slots 4 and 6 both 000k084 and slots 5 and 7 unbound,
  // the result is true.
  for (int id = kFirstPtt; id <= kLastPtt && id < static_cast<int>(slots_.size()); ++id) {
    const Slot& s = slots_[static_cast<std::size_t>(id)];
    if (s.key == 0) continue;
    if (first == nullptr) {
      first = &s;
    } else if (s.key != first->key || s.modifier != first->modifier) {
      log_.Write("CHotkey::IsUniquePTT", "Severals PTT settings", 5);
      return false;
    }
  }
  if (first == nullptr) {
    log_.Write("CHotkey::IsUniquePTT", "No PTT setting", 5);
    return false;
  }
  log_.Writef(5, "CHotkey::IsUniquePTT", "Unique PTT setting %d", first->key);
  return true;
}

bool CHotkey::SameKey(int a, int b) const {
  std::lock_guard lock(mutex_);
  const int count = static_cast<int>(slots_.size());
  if (a < 0 || b < 0 || a >= count || b >= count) return false;
  const Slot& x = slots_[static_cast<std::size_t>(a)];
  const Slot& y = slots_[static_cast<std::size_t>(b)];
  return x.modifier == y.modifier && x.key == y.key;
}

int CHotkey::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(slots_.size());
}

}  // namespace cv::input
