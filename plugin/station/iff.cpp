/*
 * Decides what a remote transponder reveals, by comparing its mode-4 field with the own key.
 */
#include "plugin/station/iff.h"

namespace cv::station {

IffAnswer AnswerOf(std::string_view remote, std::string_view own_key) {
  IffAnswer a;
  if (remote.size() < 10) return a;  // a transponder never set answers nothing
  const char mode_switch = remote[0];
  const std::string_view mode1 = remote.substr(1, 2);
  const std::string_view mode3 = remote.substr(3, 4);
  const std::string_view key = remote.substr(7, 3);
  const bool own = key == own_key;
  const bool none = key == kNoKeyFiller;
  const bool on = mode_switch != '-';

  if (own || none) a.mode_letter = mode_switch;
  if (own && on) a.mode1 = std::string(mode1);
  if (on && (own || none)) a.mode3 = std::string(mode3);
  // For example, with remote "312700ABC" and own key "ABC", the answer is '3', "12", "7000" and
  // "FR". With a remote key of "XYZ", only the coalition "EN" is set.
  if (on) a.coalition = none ? "UN" : own ? "FR" : "EN";
  return a;
}

}  // namespace cv::station
