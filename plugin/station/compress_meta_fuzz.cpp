// libFuzzer target: the station record and the metadata tags come from other
// users, so every byte string must decode cleanly or be refused whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/station/compress_meta.h"

namespace {

using cv::station::CCompressMETA;

bool AllInRange(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0xEC) return false;
  }
  return true;
}

void CheckRecord(std::string_view bytes) {
  cv::station::CVDATA out;
  out.name.Assign("untouched");
  int code = CCompressMETA::Recover(bytes, out);
  if (code < CCompressMETA::kNoError || code > CCompressMETA::kErrorFatal) std::abort();
  if (code != CCompressMETA::kNoError) {
    if (out.name != "untouched") std::abort();  // a refused record must not be half-applied
    return;
  }
  // What decodes packs again into range and decodes once more.
  std::string again = CCompressMETA::Compress(out);
  if (again.size() != CCompressMETA::kSize || !AllInRange(again)) std::abort();
  cv::station::CVDATA back;
  if (CCompressMETA::Recover(again, back) != CCompressMETA::kNoError) std::abort();
  if (CCompressMETA::Compress(back) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRecord(text);
  if (size >= CCompressMETA::kSize) CheckRecord(text.substr(0, CCompressMETA::kSize));
  (void)CCompressMETA::FormatLogToHex(text);

  for (std::string_view tag : {"U2", "UA", "UD"}) {
    std::optional<std::string> content = cv::station::ExtractTag(text, tag);
    if (content && content->size() > 510) std::abort();
    if (content && content->size() == CCompressMETA::kSize) CheckRecord(*content);
    for (bool keep : {false, true}) {
      cv::station::CutResult cut = cv::station::CutTag(text, tag, keep);
      if (cut.cut && cut.others.size() >= text.size()) std::abort();
      std::optional<std::string> merged =
          cv::station::MergeMeta(cut.others, cv::station::FormatUATag("10.0.0.1"));
      if (merged && merged->size() > cv::station::kMetaMaxLength) std::abort();
    }
  }
  return 0;
}
