// The texts of the voice-service protocol, as plugins on other machines speak
// them: the TCP voice request and its answers, the UDP METAR exchange and the
// address announcement. Pure: texts in, texts out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "voiced/store.h"

namespace cv::voiced {

// The characters a request may use.
inline constexpr std::string_view kFrameCharacters = "0123456789 :_./ABCDEFGHIJKLMNOPQRSTUVWXYZ$";
bool InFrameCharacters(std::string_view text);

// "GET_VOICE: " + "DDD.DDD" + modulation: at most 25 characters of the set,
// with a whole frequency. Returns the 7-character key, or nullopt when the
// request is refused.
std::optional<std::string> ParseVoiceRequest(std::string_view request);

// "VS Not Found" with its terminating zero byte.
std::string NotFoundAnswer();
// "SET_ATISD: ..." for an ATIS: with "$" and the letter for a version 2 METAR
// (always with `force_version2`, as the UDP query answers).
std::string AtisAnswer(const ServiceItem& item, bool force_version2 = false);
// "VoiceFileSize: SIZE MD5 FREQM LAT LON ALT" (`frequency`: the request's).
std::string FileAnnouncement(std::size_t size, std::string_view md5, std::string_view frequency,
                             const ServiceItem& item);
// "Voice_URLFile: FREQM LAT LON ALT URL" (`frequency`: the request's).
std::string UrlAnswer(std::string_view frequency, const ServiceItem& item);
// "SET_ATISS: ADDRESS": the announcement of the server's address.
std::string AddressAnnouncement(std::string_view address);

// One UDP datagram.
struct UdpCommand {
  enum class Type { SetAtis, GetAtis } type = Type::GetAtis;
  std::string frequency;  // 7 characters
  ServiceItem atis;       // SetAtis: the ATIS to store
};
// The datagram as a command, or nullopt with `why` set when refused.
std::optional<UdpCommand> ParseUdpCommand(std::string_view datagram, std::string* why);

}  // namespace cv::voiced
