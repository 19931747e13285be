/*
 * Builds and parses the protocol's texts by fixed character positions. A voice request yields its
 * 7-character frequency key. A datagram becomes a SetAtis with a validated ServiceItem or a
 * GetAtis with a frequency. The answer builders join an item's fields with single spaces. Each
 * parser checks the length bounds and the frame character set before it uses any offset.
 */
#include "voiced/protocol.h"

namespace cv::voiced {

bool InFrameCharacters(std::string_view text) {
  return text.find_first_not_of(kFrameCharacters) == std::string_view::npos;
}

std::optional<std::string> ParseVoiceRequest(std::string_view request) {
  constexpr std::string_view kHead = "GET_VOICE: ";
  // The key is characters 11 to 17 and the modulation character 18.
  if (request.size() > 25 || request.size() < 19 || !request.starts_with(kHead) || !InFrameCharacters(request)) {
    return std::nullopt;
  }
  // Example: "GET_VOICE: 124.000A" has 19 characters, so it passes and the key is "124.000". The
  // modulation at 18 and up to six trailing characters are only checked against the set, then
  // dropped.
  return std::string(request.substr(11, 7));
}

// The explicit length 13 copies the literal's zero byte into the string; built from the pointer
// alone, it would stop at 12.
std::string NotFoundAnswer() { return std::string("VS Not Found", 13); }

std::string AtisAnswer(const ServiceItem& item, bool force_version2) {
  std::string text = "SET_ATISD: " + item.frequency + item.modulation + " ";
  // Example: "124.000", 'A', version 2, letter 'K' and METAR "UGKO 181000Z ..." give "SET_ATISD:
  // 124.000A $KUGKO 181000Z ...", the datagram ParseUdpCommand split. When forced, a version 1
  // item from UDP carries the letter '-' and goes out as "$-".
  if (force_version2 || item.metar_version == 2) text += std::string("$") + item.letter;
  return text + item.metar;
}

std::string FileAnnouncement(std::size_t size, std::string_view md5, std::string_view frequency,
                             const ServiceItem& item) {
  return "VoiceFileSize: " + std::to_string(size) + " " + std::string(md5) + " " + std::string(frequency) +
         item.modulation + " " + item.lat + " " + item.lon + " " + item.alt;
}

std::string UrlAnswer(std::string_view frequency, const ServiceItem& item) {
  return "Voice_URLFile: " + std::string(frequency) + item.modulation + " " + item.lat + " " + item.lon + " " +
         item.alt + " " + item.path;
}

std::string AddressAnnouncement(std::string_view address) { return "SET_ATISS: " + std::string(address); }

std::optional<UdpCommand> ParseUdpCommand(std::string_view d, std::string* why) {
  const auto refuse = [&](const char* text) -> std::optional<UdpCommand> {
    if (why) *why = text;
    return std::nullopt;
  };
  if (d.size() < 9 || d.size() > 119) return refuse("! Bad Command");
  if (!InFrameCharacters(d)) return refuse("! Bad Command: a character outside the frame set");
  UdpCommand command;
  if (d.starts_with("SET_ATISD: ")) {
    // frequency 11..17, modulation 18, a space, then "$" letter METAR or the METAR alone
    if (d.size() < 21 || d[19] != ' ') return refuse("! Bad Command: truncated SET_ATISD");
    command.type = UdpCommand::Type::SetAtis;
    command.frequency = std::string(d.substr(11, 7));
    ServiceItem& atis = command.atis;
    atis.kind = Kind::Atis;
    atis.frequency = command.frequency;
    atis.modulation = d[18];
    // A '$' at 20 marks version 2, with the letter at 21 and the METAR from 22, so at least 23
    // characters are needed; otherwise the METAR starts at 20 and the letter is '-'.
    if (d[20] == '$') {
      if (d.size() < 23) return refuse("! Bad Command: truncated SET_ATISD");
      atis.metar_version = 2;
      atis.letter = d[21];
      atis.metar = std::string(d.substr(22));
    } else {
      atis.metar_version = 1;
      atis.letter = '-';
      atis.metar = std::string(d.substr(20));
    }
    if (!Validate(atis).empty()) return refuse("! Bad Command: bad SET_ATISD fields");
    return command;
  }
  if (d.starts_with("GET_ATISD: ")) {
    // 18 characters are the head plus the frequency, and 19 adds a modulation, which is not kept.
    if (d.size() > 19 || d.size() < 18) return refuse("! Bad Command: GET_ATISD of a bad length");
    command.type = UdpCommand::Type::GetAtis;
    command.frequency = std::string(d.substr(11, 7));
    return command;
  }
  return refuse("! Bad Command: unknown command");
}

}  // namespace cv::voiced
