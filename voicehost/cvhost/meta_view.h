// What `meta NICKNAME` prints: a client's metadata made readable. The
// plugin keeps its station record there as 94 packed bytes in a <U2>
// block, mostly not printable and often not UTF-8; this unpacks it with the
// plugin's own code and shows it field by field, with the raw block in hex.
// Pure logic.
#pragma once

#include <string>
#include <string_view>

namespace cv::voicehost {

// The lines of the answer, the first "meta NICKNAME:", the last "end":
//   text: the metadata, bytes outside printable ASCII as \xHH
//   record: none | what is wrong with it | the record's fields (indented)
//   hex: the record's bytes, "HH." each, "HH|" at the end of each field
std::string DescribeMetadata(std::string_view nickname, std::string_view metadata);

}  // namespace cv::voicehost
