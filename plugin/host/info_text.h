// The text the voice host shows in its information panel for a client.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/station/record.h"

namespace cv::host {

struct InfoContext {
  bool plugin_enabled = true;
  bool own = false;               // the record is the local one
  std::uint32_t local_dcs_id = 0;
  bool instruction_mode = false;
  bool fix_3d = false;
  bool logging_active = false;    // the log is on with a level above 0
  bool position_received = false; // own record: a position frame has come
  bool exclusive = false;
};

// BB-code, at most 126 characters ("..." when longer).
std::string FormatInfoString(const station::CVDATA& r, const InfoContext& c);

}  // namespace cv::host
