/*
 * Validates argument text against a length and character set, splits it into blank-separated
 * fields, evaluates keyword conditions against a per-frame state and applies a per-handler rate
 * gate. Every function works only on its arguments.
 */
#include "plugin/link/frame_grammar.h"

namespace cv::link {

bool CheckFrameIntegrity(std::string_view args, std::size_t max_length, CharClass cls) {
  // Empty text passes any class. With CharClass::None, any non-empty text fails, since its set is
  // empty.
  if (args.size() > max_length) return false;
  std::string_view allowed = CharsOf(cls);
  for (char c : args) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string_view> SplitFields(std::string_view args) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && args[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < args.size() && args[i] != ' ') ++i;
    // Runs of blanks yield no empty field: " 12  3 " gives "12" and "3".
    if (i > start) out.push_back(args.substr(start, i - start));
  }
  return out;
}

bool ConditionHolds(Condition c, const ConditionState& s) {
  switch (c) {
    case Condition::Always: return true;
    case Condition::Meta2Enabled: return s.meta2_enabled;
    case Condition::AircraftNotDesk: return !s.atc_desk && !s.atc_source;
    case Condition::Aircraft: return !s.atc_source;
    case Condition::Atc: return s.atc_source;
    case Condition::NotDeskNotLocked: return !s.atc_desk && !s.emergency_lock;
    case Condition::Frame19: return s.frame_length == 19;
    case Condition::SenderKnown: return s.sender_known;
  }
  return false;
}

RateVerdict CheckTime(RateGate& gate, int now_code, int interval_tenths) {
  // The gate moves only on acceptance. With stored 123450 and interval 10, code 123460 is too
  // soon, 123461 passes, and 5 after midnight passes.
  if (now_code > gate.stored + interval_tenths || now_code < gate.stored) {
    gate.stored = now_code;
    return RateVerdict::Accepted;
  }
  return RateVerdict::TooSoon;
}

}  // namespace cv::link
