/*
 * Builds the text of `meta NICKNAME` from a client's metadata. It first shows the raw text escaped
 * into printable ASCII. Then the <U2> block, if present, is turned into record bytes, checked
 * against the record's fixed size, decoded with CCompressMETA and listed field by field. Last come
 * those bytes in hex.
 */
#include "voicehost/cvhost/meta_view.h"

#include <cstdio>
#include <optional>

#include "plugin/station/compress_meta.h"
#include "plugin/station/record.h"

namespace cv::voicehost {
namespace {

std::string Printable(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a literal "\x07" in the metadata cannot be read as an
    // escaped byte.
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(b));
      text += escaped;
    }
  }
  return text;
}

// Each line gets the indent and a newline; "a\nb\n" gives exactly two lines, since the loop stops
// once start reaches the size.
std::string Indented(const std::string& lines, std::string_view indent) {
  std::string text;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    text += std::string(indent) + lines.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return text;
}

}  // namespace

std::string DescribeMetadata(std::string_view nickname, std::string_view metadata) {
  using station::CCompressMETA;
  std::string text = "meta " + std::string(nickname) + ":\n";
  text += "  text: " + Printable(metadata) + "\n";
  const std::optional<std::string> block = station::ExtractTag(metadata, "U2");
  if (!block) return text + "  record: none (no <U2> block)\nend\n";
  const std::string bytes = station::RecordBytesOf(*block);
  if (bytes.size() != CCompressMETA::kSize) {
    return text + "  record: a <U2> block of " + std::to_string(bytes.size()) +
           " bytes, not a record of " + std::to_string(CCompressMETA::kSize) + "\nend\n";
  }
  station::CVDATA record = station::DefaultRecord(100);
  if (const int code = CCompressMETA::Recover(bytes, record); code != CCompressMETA::kNoError) {
    text += std::string("  record: does not decode: ") + CCompressMETA::GetTextError(code) + "\n";
  } else {
    record.name = nickname;  // the name travels as the nickname, not in the record
    text += "  record:\n" + Indented(station::DescribeRecord(record), "    ");
  }
  // The hex line follows whether or not the record decoded.
  return text + "  hex: " + CCompressMETA::FormatLogToHex(bytes) + "\nend\n";
}

}  // namespace cv::voicehost
