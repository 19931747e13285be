// The desk without its window (until the Qt front is built in).
#include <iostream>

#include "desk/desk_app.h"

namespace cv::desk {
int RunWindow(int, char**, const DeskOptions&) {
  std::cerr << "cvdesk: this build has no window; use --merge DAY\n";
  return 1;
}
}  // namespace cv::desk
