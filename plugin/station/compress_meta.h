// Packing of a station record into the 94-byte text that other users read
// from the client metadata, and the string work on the metadata tags
// (<U2> record, <UA> voice service server, <UD> datalink).
// Pure functions over values: no host, no log, no settings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/station/record.h"

namespace cv::station {

class CCompressMETA {
 public:
  static constexpr std::size_t kSize = 94;

  // Decoding results (plain integers, as every result of the plugin).
  enum : int {
    kNoError = 0,
    kErrorLatLong = 1,
    kErrorAltitude = 2,
    kErrorRadio = 3,
    kErrorActive = 4,
    kErrorSecured = 5,
    kErrorCoupling = 6,
    kErrorIff = 7,
    kErrorType = 8,
    kErrorDcsId = 9,
    kErrorP2P = 10,
    kErrorFatal = 11,
  };

  // The 94 bytes of `record`; every byte lies in 0x20..0xEC.
  static std::string Compress(const CVDATA& record);

  // Decodes 94 bytes into `out`. Returns kNoError, or the code of the first
  // field that does not decode; `out` is then left as it was. Fields the
  // bytes do not carry (name, model, volumes...) get the record's defaults.
  static int Recover(std::string_view bytes, CVDATA& out);

  static const char* GetTextError(int code);

  // "HH." per byte, "HH|" on the last byte of each field: for the log.
  static std::string FormatLogToHex(std::string_view bytes);
};

// The metadata that the host keeps for each client is at most this long.
inline constexpr std::size_t kMetaMaxLength = 126;

std::string FormatU2Tag(std::string_view bytes94);
std::string FormatUATag(std::string_view address);
std::string FormatUDTag(int channel, std::string_view address);

// The text between "<tag>" and the next "</tag>" (at most 510 characters),
// or nothing when the text holds no such block. `tag` is the bare name, "U2".
std::optional<std::string> ExtractTag(std::string_view text, std::string_view tag);

// The record bytes of a "<U2>" block. The record travels in the metadata as
// its bytes themselves, 0x20 to 0xEF, which peers read byte for byte though
// they are often not UTF-8. A voice client that hands such a text over
// re-encoded (each byte of 0x80 and above as its two-byte UTF-8 form, as
// for Latin-1) gives a longer block; that block is turned back into the
// record's bytes. Anything else is returned as it is.
std::string RecordBytesOf(std::string_view block);

struct CutResult {
  std::string others;  // what the metadata hold besides the block
  bool cut = false;    // false when the block could not be taken out
};

// Takes the first "<tag>...</tag>" block out of the metadata. Only a block
// at the end or at the start of the text can be taken out; a block in the
// middle, or no block, leaves `others` empty, or the whole text when
// `keep_all_on_failure` is set.
CutResult CutTag(std::string_view text, std::string_view tag, bool keep_all_on_failure);

// `others` followed by `tag`, or nothing when both do not fit the metadata.
std::optional<std::string> MergeMeta(std::string_view others, std::string_view tag);

}  // namespace cv::station
