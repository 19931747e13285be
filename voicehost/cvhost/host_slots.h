// The slots of the host function table that cvhost does not implement.
#pragma once

#include "plugin/host/host_api.h"

namespace cv::voicehost {

// `table` with every empty slot filled by a function that prints which slot
// the plugin called ("cvhost: the plugin called slot N ...") on standard
// error and answers CV_HOST_NOT_IMPLEMENTED, as the voice client does for
// what it does not offer. A stray call then shows in a test's output
// instead of jumping to address 0.
cv_host_functions WithUnimplementedSlots(cv_host_functions table);

}  // namespace cv::voicehost
