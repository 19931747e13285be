// The online version check at start: asks the configured web host for the
// newest version text and tells the user when a newer one is out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/log/log.h"
#include "common/platform/platform.h"

namespace cv::config {

using BoxFunction =
    std::function<void(platform::BoxKind, std::string_view caption, std::string_view text)>;

// With an empty host nothing is asked (one log line). Otherwise the answer
// must come within 2 seconds or the check is given up. Returns the online
// version text, or "0.0.0.0-AA" when none was had.
std::string CheckOnlineVersion(CLog& log, const std::string& host, const std::string& own_version,
                               const BoxFunction& box);

// The version text in an answer of at most 2047 bytes, or empty when the
// answer is unusable (`why` says how).
std::string VersionFromAnswer(std::string_view body, std::string* why);

// Opens a web page with the desktop's default browser, without a shell.
void OpenInBrowser(const std::string& url);

}  // namespace cv::config
