// What a remote transponder answers to the local one: the fields of the
// IFF answers, from the remote transponder text and the own mode-4 key.
#pragma once

#include <string>
#include <string_view>

namespace cv::station {

// The filler a transponder without a mode-4 key carries.
inline constexpr std::string_view kNoKeyFiller = "000";

struct IffAnswer {
  char mode_letter = '-';      // the remote mode switch when its key matches or it has none
  std::string mode1 = "--";    // only with the own key
  std::string mode3 = "----";  // with the own key or no key
  std::string coalition = "--";
};

// `remote`: mode switch (1 character, "-" when off), mode-1 code (2),
// mode-3 code (4), mode-4 field (3).
IffAnswer AnswerOf(std::string_view remote, std::string_view own_key);

}  // namespace cv::station
