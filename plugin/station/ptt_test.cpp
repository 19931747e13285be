/*
 * Table-driven tests of ApplyInput against bindings kept as a map of action id to key name, where
 * only keyboard inputs are bound. Each case starts from a fresh five-radio cockpit, applies its
 * steps in order and compares the first five radios' status letters and ready flags after every
 * step.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugin/station/ptt.h"

namespace cv::station {
namespace {

// Bindings as a table: action id -> input name ("" unbound), for the
// keyboard; the joystick has none.
class Bindings final : public IPttBindings {
 public:
  explicit Bindings(std::map<int, std::string> keys) : keys_(std::move(keys)) {}
  // A radio's own push-to-talk is action radio+4, so radio 0 looks up action 4.
  bool IsPttNone(int radio, int source) const override { return Key(radio + 4, source).empty(); }
  // True only when at least one push-to-talk is bound and every bound one has the same name; with
  // none bound it is false.
  bool IsUniquePtt(int source) const override {
    std::string first;
    for (int id = 4; id < 8; ++id) {
      const std::string k = Key(id, source);
      if (k.empty()) continue;
      if (!first.empty() && k != first) return false;
      first = k;
    }
    return !first.empty();
  }
  bool SameInput(int a, int b, int source) const override {
    // An unbound action matches nothing, so two unbound actions never count as the same input.
    return !Key(a, source).empty() && Key(a, source) == Key(b, source);
  }

 private:
  std::string Key(int id, int source) const {
    // Every joystick action reads as unbound, which is why a joystick selector in the fifth case
    // transmits at once.
    if (source != kInputSourceKeyboard) return {};
    auto it = keys_.find(id);
    return it == keys_.end() ? std::string() : it->second;
  }
  std::map<int, std::string> keys_;
};

// Four radios on ordinary frequencies, the fifth on the intercom.
CVDATA Cockpit() {
  CVDATA r = DefaultRecord(75);
  // The fifth radio's 925.000 lies above the 924.975 keying limit, so push-to-talk never changes
  // it.
  const char* freqs[] = {"251.000", "124.500", "305.000", "040.000", "925.000"};
  for (int i = 0; i < 5; ++i) {
    r.radios[i].freq = *FreqText::Parse(freqs[i]);
    // ApplyInput tests freq_mhz, not the text, so both must be set.
    r.radios[i].freq_mhz = static_cast<float>(r.radios[i].freq.Mhz());
    r.radios[i].on = 1;
    r.radios[i].status = RadioStatus::RC;
  }
  r.radios[4].intercom = 1;
  return r;
}

// The status letters of radios 1..5 and their ready flags, after each step.
std::string Show(const CVDATA& r) {
  std::string s;
  // For example "RTRRR .P..." means radio 2 transmits and is the only ready one.
  for (int i = 0; i < 5; ++i) s += StatusLetter(r.radios[i].status);
  s += ' ';
  for (int i = 0; i < 5; ++i) s += r.radios[i].ready ? 'P' : '.';
  return s;
}

struct Step {
  int pressed, key, source;
  const char* expect;
};
struct Case {
  const char* what;
  std::map<int, std::string> keys;
  std::vector<Step> steps;
};

constexpr int kKb = kInputSourceKeyboard;
constexpr int kJs = kInputSourceJoystick;

TEST(PushToTalk, SelectorsAndPushToTalkKeys) {
  const std::string s1 = "S1", s2 = "S2", s3 = "S3", s4 = "S4", ptt = "PTT";
  // First case traced: selector 1 readies radio 2 without keying it because S2 differs from PTT;
  // pressing action 5 finds one shared key and keys every ready radio, only radio 2; releasing it
  // releases every radio bound to PTT.
  const Case cases[] = {
      {"one push-to-talk key for all radios: select radio 2, then key it only",
       {{0, s1}, {1, s2}, {2, s3}, {3, s4}, {4, ptt}, {5, ptt}, {6, ptt}, {7, ptt}},
       {{1, 1, kKb, "RRRRR .P..."},
        {1, 5, kKb, "RTRRR .P..."},
        {0, 5, kKb, "RRRRR .P..."}}},
      {"no push-to-talk keys: selector 3 keys radio 3, unkeys the others; releasing it keeps it",
       {{0, s1}, {1, s2}, {2, s3}, {3, s4}},
       {{1, 0, kKb, "TRRRR P...."},
        {1, 2, kKb, "RRTRR ..P.."},
        {0, 2, kKb, "RRTRR ..P.."}}},
      {"a selector that is also the radio's push-to-talk keys while held",
       {{0, s1}, {4, s1}},
       {{1, 0, kKb, "TRRRR P...."}, {0, 0, kKb, "RRRRR P...."}}},
      {"separate keys: the selector readies, its own key keys and releases",
       {{0, s1}, {1, s2}, {4, "P1"}, {5, "P2"}},
       {{1, 1, kKb, "RRRRR .P..."},
        {1, 4, kKb, "RRRRR .P..."},  // radio 1 is not ready
        {1, 5, kKb, "RTRRR .P..."},
        {0, 5, kKb, "RRRRR .P..."}}},
      {"a joystick selector with no joystick push-to-talk transmits at once and stays",
       {{0, s1}, {4, "P1"}},
       {{1, 0, kJs, "TRRRR P...."}, {0, 0, kJs, "TRRRR P...."}}},
      {"a key outside 0..7 changes nothing", {{0, s1}}, {{1, 8, kKb, "RRRRR ....."}, {1, -1, kKb, "RRRRR ....."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bindings bindings(c.keys);
    CVDATA r = Cockpit();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::to_string(s.pressed) + " key " + std::to_string(s.key));
      // The return value is ignored; the last case checks through the record that keys 8 and -1
      // leave it unchanged.
      ApplyInput(r, {s.pressed, s.key, s.source}, bindings);
      EXPECT_EQ(Show(r), s.expect);
    }
  }
}

TEST(PushToTalk, TheIntercomIsNeverKeyedNorReleased) {
  const Bindings bindings({{4, "PTT"}, {5, "PTT"}, {6, "PTT"}, {7, "PTT"}});
  CVDATA r = Cockpit();
  for (Radio& radio : r.radios) radio.ready = 1;
  // Every radio is ready, so the shared key reaches radios 1..4 and skips only the fifth, which is
  // above the keying limit.
  ApplyInput(r, {1, 4, kKb}, bindings);  // the unique key keys every ready radio...
  EXPECT_EQ(Show(r), "TTTTR PPPPP");     // ...but the intercom
  // Set by hand so the release can show it is left alone: the release loop only covers radios 0..3
  // and the radio is not keyable either.
  r.radios[4].status = RadioStatus::TR;
  ApplyInput(r, {0, 4, kKb}, bindings);
  EXPECT_EQ(Show(r), "RRRRT PPPPP") << "releasing the shared key releases every radio bound to it; the intercom stays";
}

}  // namespace
}  // namespace cv::station
