/*
 * Tests the input layer end to end: parsing and writing binding text, the keyboard table's
 * modifier rules and PTT queries, the joystick layer over an in-memory backend, and the SDL and
 * X11 backends on a virtual stick and a private X server. Host actions arrive through an
 * ActionHandler that Calls records under a mutex, so scanner and listener threads can report while
 * the test thread reads. The InputLayer fixture gives each test a log file, and many tests count
 * lines in it to check what the layer reported. Table-driven tests build fresh layers per case and
 * check the calls or events after every step.
 */
#include "common/input/input.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "tests/support/child_process.h"
#include "tests/support/private_x_server.h"
#include "tests/support/sdl_stick.h"
#include "tests/support/test_support.h"

// Xlib's headers define macros such as None and Bool: they come last, and
// the one that clashes with our names goes.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None

namespace cv::input {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// One handler call as the tests compare it; in these tests keyboard calls carry source 100 and
// joystick calls source 200.
struct Call {
  int pressed, action, source;
  bool operator==(const Call&) const = default;
};
// Lets gtest print mismatching call lists as readable triples.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "(" << c.pressed << ", " << c.action << ", " << c.source << ")";
}

// The action handler of a host: records every call, from any thread.
class Calls {
 public:
  // The handler keeps a pointer to this object, so the Calls must outlive every layer it is given
  // to.
  ActionHandler Handler() {
    return [this](int pressed, int action, int source) {
      std::lock_guard lock(mutex_);
      calls_.push_back({pressed, action, source});
    };
  }
  // Empties the record while returning it, so each step sees only the calls made since the last
  // Take.
  std::vector<Call> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  // Polls through test::WaitFor until at least n calls have come; it clears nothing, so counts add
  // up across waits.
  bool WaitCount(std::size_t n) {
    return test::WaitFor([&] {
      std::lock_guard lock(mutex_);
      return calls_.size() >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class InputLayer : public ::testing::Test {
 protected:
  InputLayer() { EXPECT_TRUE(log_.Initialize(dir_.Path() / "input.log", 9, logopt::kDirect)); }
  std::string LogText() const { return test::ReadFile(log_.FileName()); }
  int LogCount(const std::string& text) const {
    const std::string all = LogText();
    int n = 0;
    // Searching again from one past each hit counts overlapping matches too.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Declared before log_, so it is destroyed after the log that writes into it.
  test::TempDir dir_{"input"};
  CLog log_;
  Calls calls_;
};

// ---- input strings ----------------------------------------------------------------

TEST(InputStrings, ReadsEveryForm) {
  // Longer than the 511-character device limit, to check the cut.
  const std::string long_name(600, 'x');
  // A failed read must also leave first, second and device at their defaults, since those are
  // checked for the None cases too.
  struct Case {
    std::string text;
    InputKind kind;
    int first, second;
    std::string device;
  } cases[] = {
      {"160k084", InputKind::Keyboard, 160, 84, ""},
      {"000k084", InputKind::Keyboard, 0, 84, ""},
      {"160k084 and more", InputKind::Keyboard, 160, 84, ""},
      {"160k08", InputKind::Keyboard, 160, 8, ""},
      {"160k", InputKind::Keyboard, 160, 0, ""},  // key 0: an unbound slot
      {" 16k084", InputKind::Keyboard, 16, 84, ""},
      {"1x0k0y4", InputKind::Keyboard, 1, 0, ""},  // digits up to the first other character
      {"256k084", InputKind::None, 0, 0, ""},      // no virtual-key code above 255
      {"-01k084", InputKind::None, 0, 0, ""},
      {"160k-01", InputKind::None, 0, 0, ""},
      {"005jSaitek X52", InputKind::Joystick, 5, 0, "Saitek X52"},
      {"129jPad", InputKind::Joystick, 129, 0, "Pad"},  // hat 0 up
      {"147jPad", InputKind::Joystick, 147, 0, "Pad"},  // hat 3 left
      {"148jPad", InputKind::None, 0, 0, ""},
      {"000jPad", InputKind::None, 0, 0, ""},
      {"005j", InputKind::None, 0, 0, ""},  // no device to match
      {"001j" + long_name, InputKind::Joystick, 1, 0, std::string(511, 'x')},
      {"001j\xC3\xA9\xFF\x01", InputKind::Joystick, 1, 0, "\xC3\xA9\xFF\x01"},
      {std::string("005jPad\0junk", 12), InputKind::Joystick, 5, 0, "Pad"},
      {std::string("160\0k084", 8), InputKind::None, 0, 0, ""},
      {"999n999", InputKind::None, 0, 0, ""},
      {"160K084", InputKind::None, 0, 0, ""},
      {"160", InputKind::None, 0, 0, ""},
      {"", InputKind::None, 0, 0, ""},
  };
  // SCOPED_TRACE puts the input text on every failure of that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const InputBinding b = ReadInput(c.text);
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_EQ(b.first, c.first);
    EXPECT_EQ(b.second, c.second);
    EXPECT_EQ(b.device, c.device);
  }
}

TEST(InputStrings, WritesWhatItReadsAndRefusesWhatItWouldNot) {
  EXPECT_EQ(KeyboardInput(160, 84), "160k084");
  EXPECT_EQ(KeyboardInput(0, 7), "000k007");
  EXPECT_EQ(JoystickInput(5, "Saitek X52"), "005jSaitek X52");
  EXPECT_EQ(JoystickInput(HatButton(3, 3), "Pad"), "147jPad");
  // A device of one NUL counts as empty, since the writer cuts at the first NUL.
  for (const std::string& bad : {KeyboardInput(256, 1), KeyboardInput(1, -1), JoystickInput(0, "Pad"),
                                 JoystickInput(148, "Pad"), JoystickInput(5, ""), JoystickInput(5, std::string(1, '\0'))}) {
    EXPECT_EQ(bad, kNoInput);
  }
  // Pairing modifier 255 - key with key makes both fields cover all 256 codes in one pass, and
  // every text must round-trip.
  for (int key = 0; key <= 255; ++key) {
    const InputBinding b = ReadInput(KeyboardInput(255 - key, key));
    ASSERT_EQ(b.kind, InputKind::Keyboard);
    EXPECT_EQ(b.first, 255 - key);
    EXPECT_EQ(b.second, key);
  }
  const InputBinding j = ReadInput(JoystickInput(HatButton(1, 2), std::string(700, 'd')));
  // HatButton(1, 2) is 129 + 5 + 2 = 136, and the 700-character device comes back cut to 511.
  EXPECT_EQ(j.first, 136);
  EXPECT_EQ(j.device.size(), 511u);
}

TEST(InputStrings, AnyBytesOfAnyLengthParseToSomethingValid) {
  // A fixed seed makes every run feed the same texts.
  std::mt19937 random(7);
  // The s suffix keeps the embedded NUL in the alphabet, where a plain literal would end.
  const std::string alphabet = "0123456789kjn -+\0\xFF"s;
  for (std::size_t length = 0; length < 700; ++length) {
    for (int round = 0; round < 8; ++round) {
      std::string text(length, ' ');
      for (char& ch : text) {
        // Even rounds draw from the alphabet, which favours well-formed fields; odd rounds take
        // any byte.
        ch = round % 2 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
      }
      const InputBinding b = ReadInput(text);
      switch (b.kind) {
        case InputKind::Keyboard:
          EXPECT_TRUE(b.first >= 0 && b.first <= 255 && b.second >= 0 && b.second <= 255) << text;
          break;
        case InputKind::Joystick:
          EXPECT_TRUE(b.first >= 1 && b.first <= 147 && !b.device.empty() && b.device.size() <= 511) << text;
          // ReadInput cuts the text at its first NUL, so no device can hold one.
          EXPECT_EQ(b.device.find('\0'), std::string::npos);
          break;
        case InputKind::None:
          break;
      }
    }
  }
}

TEST(InputStrings, ModifiersAndHatNumbers) {
  for (int vk = 0; vk < 256; ++vk) {
    const bool expected = vk == 91 || vk == 92 || (vk >= 160 && vk <= 165);
    EXPECT_EQ(IsModifierKey(vk), expected) << vk;
  }
  // Five numbers per hat, with directions 0..3 taking the first four, so 133, 138 and 143 never
  // appear.
  const int expected[4][4] = {{129, 130, 131, 132}, {134, 135, 136, 137}, {139, 140, 141, 142}, {144, 145, 146, 147}};
  for (int h = 0; h < 4; ++h)
    for (int d = 0; d < 4; ++d) EXPECT_EQ(HatButton(h, d), expected[h][d]);
  EXPECT_EQ(HatButton(4, 0), 0);
  EXPECT_EQ(HatButton(0, 4), 0);
  EXPECT_EQ(HatButton(-1, 0), 0);
}

// ---- keyboard -----------------------------------------------------------------

constexpr std::uint16_t kT = 84, kR = 82, kLShift = 160, kRShift = 161, kLCtrl = 162;

TEST_F(InputLayer, HotkeyEventsFollowTheModifierRules) {
  // Bindings go in through ReadInput as a host would; each step is one key event and the exact
  // calls it must cause.
  struct Step {
    bool down;
    std::uint16_t vk;
    std::vector<Call> calls;  // what this step reports
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> bindings;  // slot, input string
    bool enabled;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"000k084 fires without a modifier only, and again after Shift is released",
       {{0, "000k084"}},
       true,
       {{true, kT, {{1, 0, 100}}},
        {false, kT, {{0, 0, 100}}},
        {true, kLShift, {}},
        {true, kT, {}},
        {false, kT, {}},
        {false, kLShift, {}},
        {true, kT, {{1, 0, 100}}},
        {false, kT, {{0, 0, 100}}}}},
      {"left and right Shift are different modifiers",
       {{4, "160k084"}},
       true,
       {{true, kRShift, {}}, {true, kT, {}}, {false, kT, {}}, {false, kRShift, {}},
        {true, kLShift, {}}, {true, kT, {{1, 4, 100}}}, {false, kT, {{0, 4, 100}}}}},
      {"only the last modifier pressed counts; releasing any clears it",
       {{1, "160k082"}, {2, "162k082"}},
       true,
       {{true, kLShift, {}}, {true, kLCtrl, {}}, {true, kR, {{1, 2, 100}}}, {false, kR, {{0, 2, 100}}},
        {false, kLShift, {}}, {true, kR, {}}, {false, kR, {}}}},
      {"Shift let go before T still releases the action Shift+T pressed",
       {{4, "160k084"}},
       true,
       {{true, kLShift, {}}, {true, kT, {{1, 4, 100}}}, {false, kLShift, {}}, {false, kT, {{0, 4, 100}}}}},
      {"Shift pressed while T is held still releases the action T pressed",
       {{4, "000k084"}},
       true,
       {{true, kT, {{1, 4, 100}}}, {true, kLShift, {}}, {false, kT, {{0, 4, 100}}}}},
      {"the first slot with the key wins",
       {{0, "000k084"}, {4, "000k084"}},
       true,
       {{true, kT, {{1, 0, 100}}}, {false, kT, {{0, 0, 100}}}}},
      {"disabled: every key press is reported as (0, -1), nothing else",
       {{0, "000k084"}},
       false,
       {{true, kLShift, {}}, {true, kT, {{0, -1, 100}}}, {false, kT, {}}, {true, kR, {{0, -1, 100}}},
        {false, kLShift, {}}}},
      {"unbound slots never fire, not even on a key code 0",
       {},
       true,
       {{true, 0, {}}, {false, 0, {}}, {true, kT, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHotkey keys(log_);
    // Each case gets a fresh table of eight slots, so no binding or held key carries over.
    keys.Initialize(8, calls_.Handler());
    for (const auto& [slot, text] : c.bindings) {
      const InputBinding b = ReadInput(text);
      // ReadInput has already bounded both fields to 0..255, so the casts lose nothing.
      keys.UpdateKeyParam(slot, "action", static_cast<std::uint16_t>(b.first), static_cast<std::uint16_t>(b.second));
    }
    keys.SetEnabled(c.enabled);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      keys.OnKeyEvent(c.steps[i].down, c.steps[i].vk);
      // Every step must report exactly its own calls, with nothing missing and nothing left over
      // for later steps.
      EXPECT_EQ(calls_.Take(), c.steps[i].calls);
    }
  }
}

TEST_F(InputLayer, UpdateKeyParamOutOfRangeChangesNothing) {
  CHotkey keys(log_);
  keys.Initialize(8, calls_.Handler());
  // Slot 7 is the last valid one in a table of eight.
  keys.UpdateKeyParam(7, "PTTRADIO4", 0, kT);
  // Ids 8, -1 and 1000 all lie outside 0..7 and must leave the table as it was; only the log lines
  // for the first two are counted.
  for (int id : {8, -1, 1000}) keys.UpdateKeyParam(id, "bad", 0, kR);
  EXPECT_EQ(LogCount("! Can not update Hotkey input. Out of range 8, max : 8"), 1);
  EXPECT_EQ(LogCount("! Can not update Hotkey input. Out of range -1, max : 8"), 1);
  EXPECT_EQ(keys.Count(), 8);
  keys.OnKeyEvent(true, kR);
  keys.OnKeyEvent(true, kT);
  // Only T fires: R was offered only to rejected ids, so no slot holds it.
  EXPECT_EQ(calls_.Take(), (std::vector<Call>{{1, 7, 100}}));
  EXPECT_FALSE(keys.SameKey(7, 8));
  EXPECT_FALSE(keys.SameKey(-1, 7));
}

// The plugin's PTT questions over slots 4..7, asked of the keyboard and the
// joystick layer alike, with the bindings loaded as a host loads them.
TEST_F(InputLayer, PushToTalkQueries) {
  // none[r] is the expected IsPTTnone(r), which the cases tie to id 4 + r: binding only id 5 makes
  // just none[1] false.
  struct Case {
    const char* name;
    std::map<int, std::string> keyboard, joystick;  // id -> input string
    bool unique;
    const char* log;
    bool none[4];  // IsPTTnone(0..3)
  } cases[] = {
      {"none", {}, {}, false, "No PTT setting", {true, true, true, true}},
      {"one", {{5, "000k084"}}, {{5, "005jA"}}, true, "Unique PTT setting", {true, false, true, true}},
      {"all the same", {{4, "000k084"}, {5, "000k084"}, {6, "000k084"}, {7, "000k084"}},
       {{4, "005jA"}, {5, "005jB"}, {6, "005jA"}, {7, "005jA"}}, true, "Unique PTT setting", {false, false, false, false}},
      {"two keys", {{4, "000k084"}, {6, "000k082"}}, {{4, "005jA"}, {6, "006jA"}}, false, "Severals PTT settings",
       {false, true, false, true}},
      {"same key, other modifier", {{4, "000k084"}, {7, "160k084"}}, {{4, "129jA"}, {7, "131jA"}}, false,
       "Severals PTT settings", {false, true, true, false}},
  };
  // The names LoadInput passes for ids 0..7: the radio actions, then their PTT actions.
  const char* names[8] = {"RADIO1", "RADIO2", "RADIO3", "RADIO4", "PTTRADIO1", "PTTRADIO2", "PTTRADIO3", "PTTRADIO4"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHotkey keys(log_);
    CJoystickDX sticks(log_);
    keys.Initialize(8, calls_.Handler());
    for (int side = 0; side < 2; ++side) {
      // Keyboard bindings first, then joystick bindings over a fresh table.
      keys.Initialize(8, calls_.Handler());
      // DeleteDB empties the joystick table so the joystick side starts bare, like the
      // re-initialized keyboard.
      sticks.DeleteDB();
      const auto& bindings = side == 0 ? c.keyboard : c.joystick;
      for (int id = 0; id < 8; ++id) {
        const auto it = bindings.find(id);
        LoadInput(keys, sticks, id, names[id], it == bindings.end() ? kNoInput : it->second);
      }
      // Each uniqueness query must log exactly one verdict line, so the count is taken just before
      // it.
      const int before = LogCount(c.log);
      // On the joystick side, "all the same" binds device B at id 5 and still counts as unique, so
      // these cases show buttons compared by number alone.
      EXPECT_EQ(side == 0 ? keys.IsUniquePTT() : sticks.IsUniquePTT(), c.unique) << side;
      EXPECT_EQ(LogCount(c.log), before + 1) << side;
      for (int r = 0; r < 4; ++r) EXPECT_EQ(side == 0 ? keys.IsPTTnone(r) : sticks.IsPTTnone(r), c.none[r]) << side << r;
    }
  }
}

TEST_F(InputLayer, LoadInputBindsOneSideAndClearsTheOther) {
  CHotkey keys(log_);
  CJoystickDX sticks(log_);
  keys.Initialize(8, calls_.Handler());
  struct Step {
    std::string text;
    bool key_bound, button_bound;
  } steps[] = {
      {"000k084", true, false}, {"007jStick", false, true}, {"160k084", true, false},
      {"007jStick", false, true}, {"999n999", false, false}, {"000k084", true, false}, {"12", false, false},
  };
  // Each load binds one side and clears the other; the unknown letter in "999n999" and the
  // too-short "12" clear both.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    LoadInput(keys, sticks, 4, "PTTRADIO1", s.text);
    EXPECT_EQ(!keys.IsPTTnone(0), s.key_bound);
    EXPECT_EQ(!sticks.IsPTTnone(0), s.button_bound);
    // IsInButtonDB follows whether button 7 of Stick is bound at all.
    EXPECT_EQ(sticks.IsInButtonDB(7, "Stick"), s.button_bound);
  }
  EXPECT_GT(LogCount("Button ID#4 {PTTRADIO1} : Device (Stick), button (7)"), 0);
  EXPECT_GT(LogCount("Key ID#4 {PTTRADIO1}: System=160 , Command=84"), 0);
}

// ---- joysticks through a fake backend ------------------------------------------

class FakeBackend : public IJoystickBackend {
 public:
  // One simulated device; attached false makes Read report it unplugged while its state is kept.
  struct Pad {
    std::string name;
    JoystickState state;
    bool attached = true;
  };
  explicit FakeBackend(std::vector<std::string> names) {
    for (auto& n : names) pads_.push_back({n, {}, true});
  }
  // Each device is listed with its name plus " (product)" first and the bare name second; bindings
  // name devices by the bare name and the event log by the longer one.
  std::vector<Device> Enumerate() override {
    std::lock_guard lock(mutex_);
    std::vector<Device> list;
    for (const auto& p : pads_) list.push_back({p.name + " (product)", p.name});
    return list;
  }
  // The lock matters because a scanner thread may read while the test edits; at() throws for an
  // index outside the list.
  std::optional<JoystickState> Read(int index) override {
    std::lock_guard lock(mutex_);
    const Pad& p = pads_.at(static_cast<std::size_t>(index));
    if (!p.attached) return std::nullopt;
    return p.state;
  }
  // Applies a change under the same lock, so readers never see half an edit.
  template <class F>
  void Edit(int index, F&& change) {
    std::lock_guard lock(mutex_);
    change(pads_.at(static_cast<std::size_t>(index)));
  }

 private:
  std::mutex mutex_;
  std::vector<Pad> pads_;
};

TEST(HatDirections, OctantsAndCentre) {
  // Hat values are hundredths of a degree; each direction bit (up 1, right 2, down 4, left 8)
  // covers its own 45-degree octant, and diagonals set two bits, so 2249 is still up alone while
  // 2250 is up and right; -1 and anything outside 0..35999 give 0.
  const std::pair<int, unsigned> cases[] = {
      {-1, 0u},     {0, 1u},      {4500, 3u},  {9000, 2u},  {13500, 6u}, {18000, 4u},
      {22500, 12u}, {27000, 8u},  {31500, 9u}, {35999, 1u}, {2249, 1u},  {2250, 3u},
      {36000, 0u},  {65535, 0u}, {-9000, 0u},
  };
  for (const auto& [value, bits] : cases) EXPECT_EQ(HatDirections(value), bits) << value;
}

TEST_F(InputLayer, DeviceEventsOneAtATimeAndNoneLost) {
  struct Step {
    const char* what;
    std::function<void(FakeBackend::Pad&)> change;
    std::vector<JoystickEvent> events;  // the looks until there is none
  };
  // 0x80 is the pressed bit the layer looks for in a button byte.
  auto button = [](int i, bool on) { return [=](FakeBackend::Pad& p) { p.state.buttons[i] = on ? 0x80 : 0; }; };
  auto hat = [](int h, int v) { return [=](FakeBackend::Pad& p) { p.state.hats[h] = v; }; };
  auto both = [](auto a, auto b) { return [=](FakeBackend::Pad& p) { a(p), b(p); }; };
  auto unplug = [](bool attached) { return [=](FakeBackend::Pad& p) { p.attached = attached; }; };
  // Events number buttons from 0 and hats as HatButton - 1, so button 5 is 4, hat 0 up is 128 and
  // hat 1 right is 134.
  const Step steps[] = {
      {"nothing yet", [](FakeBackend::Pad&) {}, {}},
      {"button 5 pressed", button(4, true), {{0, 4, true}}},
      {"button 5 released", button(4, false), {{0, 4, false}}},
      {"hat up", hat(0, 0), {{0, 128, true}}},
      {"hat up to centred releases 129", hat(0, -1), {{0, 128, false}}},
      {"hat 1 right", hat(1, 9000), {{0, 134, true}}},
      {"hat 1 rolled right to down: right released, then down pressed", hat(1, 18000),
       {{0, 134, false}, {0, 135, true}}},
      {"hat 1 to the down-left diagonal: left joins down", hat(1, 22500), {{0, 136, true}}},
      {"hat 1 centred: both released", hat(1, -1), {{0, 135, false}, {0, 136, false}}},
      {"two buttons together: both reported, in order", both(button(0, true), button(127, true)),
       {{0, 0, true}, {0, 127, true}}},
      {"both released together, neither lost", both(button(0, false), button(127, false)),
       {{0, 0, false}, {0, 127, false}}},
      {"a button and a hat: the button first", both(hat(3, 27000), button(9, true)),
       {{0, 9, true}, {0, HatButton(3, 3) - 1, true}}},
      {"unplugged with changes: no event", both(unplug(false), button(9, false)), {}},
      {"plugged again: the change comes", unplug(true), {{0, 9, false}}},
      {"a byte without the pressed bit is no press", button(20, false), {}},
  };
  auto backend = std::make_unique<FakeBackend>(std::vector<std::string>{"Stick"});
  // The raw pointer lets the test keep editing pads after the backend is moved into the layer.
  FakeBackend* fake = backend.get();
  CJoystickDX sticks(log_);
  ASSERT_TRUE(sticks.Initialize(std::move(backend), calls_.Handler()));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    fake->Edit(0, s.change);
    std::vector<JoystickEvent> seen;
    // Drains one event per call until none is left; the bound stops a layer that never runs dry.
    while (auto e = sticks.GetButtonEventByPointer(0)) {
      seen.push_back(*e);
      ASSERT_LT(seen.size(), 10u);
    }
    EXPECT_EQ(seen.size(), s.events.size());
    for (std::size_t i = 0; i < std::min(seen.size(), s.events.size()); ++i) {
      EXPECT_EQ(seen[i].device, s.events[i].device);
      EXPECT_EQ(seen[i].button, s.events[i].button) << i;
      EXPECT_EQ(seen[i].pressed, s.events[i].pressed) << i;
    }
  }
  // Indices outside the single device give no event.
  EXPECT_FALSE(sticks.GetButtonEventByPointer(1));
  EXPECT_FALSE(sticks.GetButtonEventByPointer(-1));
  // The log numbers buttons from 1, so event button 4 appears as Btn #5.
  EXPECT_EQ(LogCount("Event button {Stick (product)](Joy ID#1) Btn #5=1"), 1);
  EXPECT_EQ(LogCount("Event button {Stick (product)](Joy ID#1) Hat #0=-1"), 1);
  // Drawing events this way never calls the handler.
  EXPECT_EQ(calls_.Take(), std::vector<Call>{});  // looking alone reports nothing
}

TEST_F(InputLayer, ScanReportsOneEventOfTheFirstDeviceByItsBinding) {
  auto backend = std::make_unique<FakeBackend>(std::vector<std::string>{"Left", "Right"});
  FakeBackend* fake = backend.get();
  CJoystickDX sticks(log_);
  ASSERT_TRUE(sticks.Initialize(std::move(backend), calls_.Handler()));
  // Initialize logs the device count and each device it adds.
  EXPECT_EQ(LogCount("Number of devices found : 2"), 1);
  EXPECT_EQ(LogCount("Joystick Right added"), 1);
  sticks.AddButton(4, {"PTTRADIO1", "Right", 5});
  // Button 129 is HatButton(0, 0), hat 0 up.
  sticks.AddButton(0, {"RADIO1", "Left", 129});
  sticks.AddButton(4, {"PTTRADIO1", "Right", 5});  // the same id again updates its entry
  sticks.AddButton(1, {"RADIO2", "Left", 5});
  EXPECT_TRUE(sticks.JoyBtncmp(4, 1));  // button 5 of two devices
  EXPECT_FALSE(sticks.JoyBtncmp(4, 0));
  EXPECT_FALSE(sticks.JoyBtncmp(4, 6));
  EXPECT_FALSE(sticks.IsInButtonDB(5, "Middle"));

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<Call> calls;  // one per scan
  };
  // Calls carry the id of the matching binding: Left's button 5 is id 1 and Right's button 5 is id
  // 4.
  const Step steps[] = {
      {"both devices press button 5: one scan each, first device first",
       [&] {
         fake->Edit(0, [](auto& p) { p.state.buttons[4] = 0x80; });
         fake->Edit(1, [](auto& p) { p.state.buttons[4] = 0x80; });
       },
       {{1, 1, 200}, {1, 4, 200}}},
      {"a button nobody bound is looked at and dropped",
       [&] { fake->Edit(1, [](auto& p) { p.state.buttons[6] = 0x80; }); }, {}},
      {"hat up on the left device is RADIO1", [&] { fake->Edit(0, [](auto& p) { p.state.hats[0] = 0; }); },
       {{1, 0, 200}}},
      {"hat up on the right device is nothing", [&] { fake->Edit(1, [](auto& p) { p.state.hats[0] = 0; }); }, {}},
      {"the right device unplugged while held: no event, no crash",
       [&] {
         fake->Edit(1, [](auto& p) {
           p.attached = false;
           p.state.buttons[4] = 0;
         });
       },
       {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    // Four scans exceed any step's events, so one event per scan still drains each step, and stray
    // extras would show.
    for (int scan = 0; scan < 4; ++scan) sticks.ScanOnce();
    EXPECT_EQ(calls_.Take(), s.calls);
  }
  EXPECT_GT(LogCount("Bad Instance name"), 0);
  EXPECT_GT(LogCount("Bad button ID"), 0);
  // RemoveButton reports whether an entry was there, so removing id 0 twice fails the second time.
  EXPECT_TRUE(sticks.RemoveButton(0));
  EXPECT_FALSE(sticks.RemoveButton(0));
}

TEST_F(InputLayer, ScannerThreadReportsAndStopsPromptly) {
  auto backend = std::make_unique<FakeBackend>(std::vector<std::string>{"Stick"});
  FakeBackend* fake = backend.get();
  CJoystickDX sticks(log_);
  // The host's handler asks the layer's own questions, as the PTT logic does.
  std::atomic<int> unique{-1};
  ActionHandler inner = calls_.Handler();
  // The handler runs on the scanner thread and asks IsUniquePTT there, so the layer must allow its
  // own queries from inside a handler call.
  ASSERT_TRUE(sticks.Initialize(std::move(backend), [&](int pressed, int action, int source) {
    unique = sticks.IsUniquePTT() ? 1 : 0;
    inner(pressed, action, source);
  }));
  sticks.AddButton(4, {"PTTRADIO1", "Stick", 3});
  // StartScanner polls on its own thread, so the test waits for calls instead of scanning.
  sticks.StartScanner();
  fake->Edit(0, [](auto& p) { p.state.buttons[2] = 0x80; });
  // Button index 2 is button 3, the one bound to id 4.
  ASSERT_TRUE(calls_.WaitCount(1));
  fake->Edit(0, [](auto& p) { p.state.buttons[2] = 0; });
  ASSERT_TRUE(calls_.WaitCount(2));
  const auto start = std::chrono::steady_clock::now();
  sticks.StopScanner();
  // Stopping has to come back within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(calls_.Take(), (std::vector<Call>{{1, 4, 200}, {0, 4, 200}}));
  // 1, because id 4 holds the only PTT binding.
  EXPECT_EQ(unique.load(), 1);
  EXPECT_EQ(LogCount("Joystick scanner thread is running"), 1);
  EXPECT_EQ(LogCount("Is terminated"), 1);
  sticks.StartScanner();  // the destructor stops it
}

TEST_F(InputLayer, NoBackendNoDevices) {
  CJoystickDX sticks(log_);
  // Without a backend Initialize fails, and the later calls must still be harmless.
  EXPECT_FALSE(sticks.Initialize(nullptr, calls_.Handler()));
  sticks.ScanOnce();
  EXPECT_FALSE(sticks.GetButtonEventByPointer(0));
  // An empty device list also counts as failure, logged as zero devices.
  EXPECT_FALSE(sticks.Initialize(std::make_unique<FakeBackend>(std::vector<std::string>{}), calls_.Handler()));
  EXPECT_EQ(LogCount("Number of devices found : 0"), 1);
  // Starting the scanner on a layer with no devices must still leave Terminate able to finish and
  // log once.
  sticks.StartScanner();
  sticks.Terminate();
  EXPECT_EQ(LogCount("Terminated"), 1);
}

// ---- SDL joysticks -------------------------------------------------------------

using test::SdlStick;

// Index of the device whose instance name matches, or -1.
int FindDevice(const std::vector<IJoystickBackend::Device>& devices, const std::string& name) {
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].instance == name) return static_cast<int>(i);
  return -1;
}

TEST_F(InputLayer, SdlBackendReadsButtonsAndHats) {
  SdlStick stick("Cirrovox Test Stick", 16, 2);
  ASSERT_TRUE(stick.Ready()) << stick.Error();
  auto backend = MakeSdlJoystickBackend(log_);
  const auto devices = backend->Enumerate();
  // Reads go by the index Enumerate gave, found by instance name.
  const int index = FindDevice(devices, "Cirrovox Test Stick");
  ASSERT_GE(index, 0);

  stick.Button(2, true);
  stick.Button(15, true);
  auto state = backend->Read(index);
  ASSERT_TRUE(state);
  // Pressed buttons read 0x80 and all others 0, over all 128 slots.
  for (int b = 0; b < 128; ++b) EXPECT_EQ(state->buttons[b], b == 2 || b == 15 ? 0x80 : 0) << b;
  EXPECT_EQ(state->hats[2], -1);  // hats the device does not have are centred

  // Each SDL hat mask becomes hundredths of a degree clockwise from up, with centred as -1.
  const std::pair<Uint8, int> hats[] = {
      {SDL_HAT_CENTERED, -1}, {SDL_HAT_UP, 0},         {SDL_HAT_RIGHTUP, 4500}, {SDL_HAT_RIGHT, 9000},
      {SDL_HAT_RIGHTDOWN, 13500}, {SDL_HAT_DOWN, 18000}, {SDL_HAT_LEFTDOWN, 22500}, {SDL_HAT_LEFT, 27000},
      {SDL_HAT_LEFTUP, 31500},
  };
  for (const auto& [sdl, hundredths] : hats) {
    stick.Hat(1, sdl);
    state = backend->Read(index);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->hats[1], hundredths) << int{sdl};
    EXPECT_EQ(state->hats[0], -1);
  }

  stick.Detach();
  // After detaching, Read on the old index fails, as it does for index 99.
  EXPECT_FALSE(backend->Read(index));  // unplugged: nothing to read
  EXPECT_FALSE(backend->Read(99));
  EXPECT_EQ(FindDevice(backend->Enumerate(), "Cirrovox Test Stick"), -1);  // the list follows the machine
}

TEST_F(InputLayer, SdlScannerReportsTheVirtualStickAndLeavesOtherSdlUsersAlone) {
  // Another part of the program (the sound layer) holds SDL's audio.
  ASSERT_EQ(setenv("SDL_AUDIODRIVER", "dummy", 1), 0);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  {
    SdlStick stick("Cirrovox Test Stick", 8, 1);
    ASSERT_TRUE(stick.Ready()) << stick.Error();
    CJoystickDX sticks(log_);
    ASSERT_TRUE(sticks.Initialize(MakeSdlJoystickBackend(log_), calls_.Handler()));
    sticks.AddButton(4, {"PTTRADIO1", "Cirrovox Test Stick", 3});
    sticks.AddButton(0, {"RADIO1", "Cirrovox Test Stick", HatButton(0, 0)});
    sticks.StartScanner();
    stick.Button(2, true);
    ASSERT_TRUE(calls_.WaitCount(1));
    stick.Hat(0, SDL_HAT_UP);
    ASSERT_TRUE(calls_.WaitCount(2));
    stick.Hat(0, SDL_HAT_CENTERED);
    ASSERT_TRUE(calls_.WaitCount(3));
    stick.Button(2, false);
    ASSERT_TRUE(calls_.WaitCount(4));
    stick.Button(2, true);
    stick.Detach();  // pulled out while scanning
    // The sleep gives the scanner time to meet the vanished device; the press just before may or
    // may not be reported, so only the first four calls are compared.
    std::this_thread::sleep_for(100ms);
    sticks.StopScanner();
    const std::vector<Call> seen = calls_.Take();
    ASSERT_GE(seen.size(), 4u);
    // Button 3 presses id 4, hat up presses id 0, centring releases id 0, and letting go releases
    // id 4.
    EXPECT_EQ(std::vector<Call>(seen.begin(), seen.begin() + 4),
              (std::vector<Call>{{1, 4, 200}, {1, 0, 200}, {0, 0, 200}, {0, 4, 200}}));
    sticks.Terminate();
  }
  EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);  // our subsystem went, theirs stayed
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// ---- X11 keys ---------------------------------------------------------------------

TEST(VirtualKeys, FromKeysyms) {
  // Letters map to upper-case codes, keypad keys give the same code with or without NumLock,
  // Return and KP_Enter share 0x0D, and keysyms with no code give 0.
  const std::pair<unsigned long, int> cases[] = {
      {XK_a, 0x41}, {XK_z, 0x5A}, {XK_T, 84}, {XK_0, 0x30}, {XK_9, 0x39}, {XK_F1, 0x70}, {XK_F12, 0x7B},
      {XK_F24, 0x87}, {XK_Super_L, 91}, {XK_Super_R, 92}, {XK_Shift_L, 160}, {XK_Shift_R, 161},
      {XK_Control_L, 162}, {XK_Control_R, 163}, {XK_Alt_L, 164}, {XK_Alt_R, 165}, {XK_Left, 0x25},
      {XK_Up, 0x26}, {XK_Right, 0x27}, {XK_Down, 0x28}, {XK_Insert, 0x2D}, {XK_Delete, 0x2E},
      {XK_Home, 0x24}, {XK_End, 0x23}, {XK_Prior, 0x21}, {XK_Next, 0x22}, {XK_KP_0, 0x60},
      {XK_KP_Insert, 0x60}, {XK_KP_9, 0x69}, {XK_KP_Prior, 0x69}, {XK_KP_Add, 0x6B},
      {XK_KP_Divide, 0x6F}, {XK_KP_Decimal, 0x6E}, {XK_KP_Enter, 0x0D}, {XK_semicolon, 0xBA},
      {XK_equal, 0xBB}, {XK_comma, 0xBC}, {XK_minus, 0xBD}, {XK_period, 0xBE}, {XK_slash, 0xBF},
      {XK_grave, 0xC0}, {XK_bracketleft, 0xDB}, {XK_backslash, 0xDC}, {XK_bracketright, 0xDD},
      {XK_apostrophe, 0xDE}, {XK_space, 0x20}, {XK_Return, 0x0D}, {XK_Escape, 0x1B}, {XK_Tab, 0x09},
      {XK_BackSpace, 0x08}, {XK_F25, 0}, {XK_eacute, 0}, {0ul, 0}, {0xFFFFFFFFul, 0},
  };
  for (const auto& [sym, vk] : cases) EXPECT_EQ(VirtualKeyFromKeysym(sym), vk) << std::hex << sym;
}

using test::PrivateXServer;

// One key event as the listener reports it: down or up, and the virtual-key code.
struct Key {
  bool down;
  std::uint16_t vk;
  bool operator==(const Key&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Key& k) { return os << (k.down ? "+" : "-") << k.vk; }

TEST_F(InputLayer, X11ListenerReportsInjectedKeys) {
  const std::string program = PrivateXServer::Program();
  if (program.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): the X11 listener is not tested";
  PrivateXServer server(program);
  ASSERT_FALSE(server.Name().empty()) << server.Errors();

  std::mutex m;
  std::vector<Key> keys;
  // The listener watches only the named private server.
  auto listener = MakeX11KeyListener(log_, server.Name());
  ASSERT_TRUE(listener->Start([&](bool down, std::uint16_t vk) {
    std::lock_guard lock(m);
    keys.push_back({down, vk});
  }));

  ::Display* display = XOpenDisplay(server.Name().c_str());
  ASSERT_NE(display, nullptr);
  auto type = [&](unsigned long sym, bool down) {
    // XTest injects the event into the private server as if typed, using that server's keycode for
    // the keysym.
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? 1 : 0, CurrentTime);
  };
  // Shift+T, then keys of the other groups; a key pressed twice is held, so
  // its second press is a repeat.
  const std::pair<unsigned long, bool> typed[] = {
      {XK_Shift_L, true}, {XK_t, true}, {XK_t, false}, {XK_Shift_L, false}, {XK_F5, true}, {XK_F5, true},
      {XK_F5, false}, {XK_KP_Home, true}, {XK_KP_Home, false}, {XK_semicolon, true}, {XK_semicolon, false},
      {XK_Control_R, true}, {XK_Control_R, false},
  };
  for (const auto& [sym, down] : typed) type(sym, down);
  // XSync makes sure the server has taken every event before the wait starts.
  XSync(display, False);
  // The second F5 press is a repeat and is not reported, so F5 gives one press and one release;
  // keypad Home comes as 0x67, the keypad 7 code.
  const std::vector<Key> expected = {{true, 160},  {true, 84},   {false, 84},  {false, 160}, {true, 0x74},
                                     {false, 0x74}, {true, 0x67}, {false, 0x67}, {true, 0xBA}, {false, 0xBA},
                                     {true, 163},  {false, 163}};
  EXPECT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(m);
    return keys.size() >= expected.size();
  }));
  std::this_thread::sleep_for(100ms);  // nothing more may come
  {
    std::lock_guard lock(m);
    // Exact equality after the pause shows that no late repeat or extra event arrived.
    EXPECT_EQ(keys, expected);
  }
  XCloseDisplay(display);

  // The X server going away ends the listener, not the program.
  server.Kill();
  // Killing the server must make the listener log its loss exactly once without taking the test
  // down.
  EXPECT_TRUE(test::WaitFor([&] { return LogCount("! The X display went away") == 1; }));
  const auto start = std::chrono::steady_clock::now();
  // Stop must return quickly even after the display is gone.
  listener->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Without an X display: one line, no listening. Not the dead server's
  // number: another test's server may have taken it by now.
  const std::string nowhere = ":" + std::to_string(59000 + ::getpid() % 1000);
  auto none = MakeX11KeyListener(log_, nowhere);
  EXPECT_FALSE(none->Start([](bool, std::uint16_t) {}));
  EXPECT_EQ(LogCount("! No X display (" + nowhere + "): no keyboard input"), 1);
  none->Stop();
}

}  // namespace
}  // namespace cv::input
