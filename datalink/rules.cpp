/*
 * Turns settings, datagrams and network answers into values, and builds the text frames the
 * datalink sends. Most parsing uses LeadingNumber, which skips blanks, reads one number and moves
 * the caller's view past it, so repeated calls walk a line field by field. Malformed input becomes
 * a default, nothing, an empty string or a reason text.
 */
#include "datalink/rules.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>

#include "common/ini/ini.h"

namespace cv::datalink {
namespace {

// Only spaces and tabs are skipped; line breaks count as text.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A whole number at the start of `s` (after blanks), and the rest.
template <class T>
std::optional<T> LeadingNumber(std::string_view& s, int base = 10) {
  s = TrimLeft(s);
  T v{};
  // from_chars takes no plus sign and no 0x prefix, and a minus sign only for signed T.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Nothing is read when end stays at the start. On failure s is left trimmed but not advanced.
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

}  // namespace

// Exact, case-sensitive matches only; anything else, empty included, gives 0.
int VariantFromArgument(std::string_view argument) {
  if (argument == "DCS.openbeta") return 1;
  if (argument == "DCS.openalpha") return 2;
  return 0;
}

const char* VariantFolder(int variant) {
  switch (variant) {
    case 1: return "DCS.openbeta";
    case 2: return "DCS.openalpha";
    default: return "DCS";
  }
}

// Example: " 0 , 83" gives {0, 83}, since blanks around both numbers and the comma are allowed;
// "0,83x", "0 83" and "256,1" give the fallback.
KeyBinding ParseKeyBinding(std::string_view text, KeyBinding fallback) {
  std::string_view s = text;
  auto modifier = LeadingNumber<int>(s);
  s = TrimLeft(s);
  if (!modifier || s.empty() || s.front() != ',') return fallback;
  s.remove_prefix(1);
  auto key = LeadingNumber<int>(s);
  if (!key || !TrimLeft(s).empty() || *modifier < 0 || *modifier > 255 || *key < 0 || *key > 255) return fallback;
  return {*modifier, *key};
}

Settings ReadSettings(const ini::IniFile& ini) {
  Settings s;
  s.log_level = ini::ToInt(ini.GetString("LOG", "LOGLEVEL", "0"));
  // Any value other than 1 gives 0.
  s.mfd = ini::ToInt(ini.GetString("DATALINK", "MFD", "0")) == 1 ? 1 : 0;
  std::string_view button = "";
  // The string is kept in button_text so the view parsed below stays valid.
  const std::string button_text = ini.GetString("DATALINK", "BUTTON", "-1 -1");
  button = button_text;
  // Device, then button, separated by blanks; if either is missing, both keep their -1 defaults.
  auto device = LeadingNumber<int>(button);
  auto number = LeadingNumber<int>(button);
  if (device && number) {
    s.button_device = *device;
    s.button = *number;
  }
  // The fallback equals the ini default, so bad text acts like a missing key.
  s.top_hide = ParseKeyBinding(ini.GetString("ER_SYSTEM", "TOP_HIDE", "0,84"), {0, 84});
  s.send_key = ParseKeyBinding(ini.GetString("DATALINK", "HOTKEY", "0,83"), {0, 83});
  s.internet_mode = ini::ToInt(ini.GetString("CV_VSS", "INTERNET_MODE", "1")) != 0;
  s.echo_host = ini.GetString("CV_VSS", "IP_ECHO_HOST", "");
  s.lua = ini.GetString("DATALINK", "LUA", "lua5.1");
  // An empty value falls back to the same interpreter name as a missing one.
  if (s.lua.empty()) s.lua = "lua5.1";
  return s;
}

Datagram ClassifyDatagram(std::string_view d) {
  // Length is tested first, so a 1492-byte chunk that begins with "END" is still picture data.
  if (d.empty() || d.size() > kMaxControlBytes) return PictureData{};
  if (d.starts_with("START")) {
    // Skips the keyword and anything joined to it up to the first blank, so "STARTx 1f 160054"
    // parses like "START 1f 160054".
    std::string_view rest = d;
    while (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') rest.remove_prefix(1);
    // Hexadecimal identifier, then a decimal size: "START 1f 160054" gives id 31 and size 160054.
    // The size is not range-checked here.
    auto id = LeadingNumber<std::uint32_t>(rest, 16);
    auto size = LeadingNumber<std::uint64_t>(rest);
    if (!id || !size) return BadControl{"! Bad START frame {" + std::string(d) + "}: an identifier and a size are needed"};
    return StartFrame{*id, *size};
  }
  if (d.starts_with("END")) return EndFrame{};
  if (d.starts_with("SET_DLMOD")) {
    // 9 is the length of "SET_DLMOD"; blanks and one colon may follow, so "SET_DLMOD: 1" and
    // "SET_DLMOD1" both give 1.
    std::string_view rest = d.substr(9);
    rest = TrimLeft(rest);
    if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    auto value = LeadingNumber<int>(rest);
    // A missing number gives -1, which SwitchMode treats as no switch.
    return ModeFrame{value ? *value : -1};
  }
  return PictureData{};
}

// Only an actual change switches. Asking for the current mode or any other value keeps it, with
// switched false and no log text.
ModeSwitch SwitchMode(int current, int asked) {
  if (asked == kReceiving && current == kTransmitting) {
    return {kReceiving, true, kReceiveWidth, kReceiveHeight, "CVDataLink Receiving mode"};
  }
  if (asked == kTransmitting && current == kReceiving) {
    return {kTransmitting, true, kTransmitWidth, kTransmitHeight, "CVDataLink Transmitting mode"};
  }
  return {current, false, 0, 0, nullptr};
}

std::string ChannelKey(int channel) {
  // Out-of-range channels map to A: 2 gives "CHANNEL_C", 7 gives "CHANNEL_A".
  return std::string("CHANNEL_") + static_cast<char>('A' + (channel >= 0 && channel < 4 ? channel : 0));
}

bool IsIpv4(std::string_view text) {
  if (text.size() > 15) return false;
  in_addr a{};
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

ChannelTarget LookUpChannel(std::string_view value) {
  if (value == "none") return {{}, "No CVDL server for this channel"};
  if (value == "overrange") return {{}, "Overrange CVDL server for this channel"};
  if (value == "127.0.0.1") return {{}, "Undefined CVDL server"};
  if (!IsIpv4(value)) {
    // The echoed value is cut to 64 characters.
    return {{}, "! Bad CVDL server address {" + std::string(value.substr(0, 64)) +
                    "} for this channel: a dotted IPv4 address, none or overrange is expected"};
  }
  return {std::string(value), {}};
}

std::string DalisFrame(int channel, std::string_view public_address) {
  return "SET_DALIS: " + std::to_string(channel) + " " + std::string(public_address);
}

std::optional<long> ReceivedCount(std::string_view answer) {
  constexpr std::string_view kPrefix = "Received: ";
  if (!answer.starts_with(kPrefix)) return std::nullopt;
  answer.remove_prefix(kPrefix.size());
  return LeadingNumber<long>(answer);
}

bool TransferSucceeded(std::string_view answer, std::size_t sent) {
  // More than 12 bytes means the 10-byte prefix plus at least three characters, so "Received: 54"
  // (12 bytes) never counts.
  if (answer.size() <= 12) return false;
  const auto count = ReceivedCount(answer);
  // The negative check comes before the cast to an unsigned size.
  return count && *count >= 0 && static_cast<std::size_t>(*count) == sent;
}

std::string ReceivedAnswer(std::size_t count) { return "Received: " + std::to_string(count); }

std::string EchoRequest(std::string_view host) {
  return "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: keep-alive\r\n\r\n";
}

// The body is taken as the last Content-Length bytes of the whole answer, not searched after the
// headers. Example: Content-Length: 12 takes the final 12 bytes, an 11-character address plus a
// newline, trimmed to the address.
std::string AddressFromEchoAnswer(std::string_view answer) {
  constexpr std::string_view kLength = "Content-Length: ";
  const std::size_t at = answer.find(kLength);
  if (at == std::string_view::npos) return {};
  std::string_view rest = answer.substr(at + kLength.size());
  auto length = LeadingNumber<long>(rest);
  // The length must fit in the answer, so the substr below starts inside it.
  if (!length || *length < 1 || static_cast<std::size_t>(*length) > answer.size()) return {};
  std::string_view body = answer.substr(answer.size() - static_cast<std::size_t>(*length));
  // 15 characters of the longest address plus one line ending.
  body = body.substr(0, 16);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  return IsIpv4(body) ? std::string(body) : std::string();
}

std::optional<ButtonPress> FirstNewPress(const ButtonMasks& before, const ButtonMasks& now) {
  for (int j = 0; j < kJoysticks; ++j) {
    // The first changed joystick decides: if joystick 1 only released a button, a press on
    // joystick 3 in the same poll is not reported.
    if (before[j] == now[j]) continue;
    // Bits set now and clear before; bit 0 is button 1. Example: before 0b0010, now 0b0101 gives
    // pressed 0b0101 and button 1.
    const std::uint32_t pressed = now[j] & ~before[j];
    for (int b = 0; b < 32; ++b) {
      if (pressed & (1u << b)) return ButtonPress{j, b + 1};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace cv::datalink
