// The datalink's rules as plain functions over values: its settings, the
// control frames of UDP 10601, mode switching, the channel table, the
// frames to the plugin, the sender's reading of an answer, the address echo
// host's answer, and the joystick variant's button reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace cv::ini {
class IniFile;
}

namespace cv::datalink {

inline constexpr int kTransmitting = 1;
inline constexpr int kReceiving = 0;

// 0 the release, 1 OpenBeta, 2 OpenAlpha: exactly "DCS.openbeta" or
// "DCS.openalpha" as the program's argument, anything else the release.
int VariantFromArgument(std::string_view argument);
// "DCS", "DCS.openbeta", "DCS.openalpha": the variant's folder below Saved Games.
const char* VariantFolder(int variant);

struct KeyBinding {
  int modifier = 0;
  int key = 0;
};

struct Settings {
  int log_level = 0;
  int mfd = 0;  // 0 the right MFCD, 1 the left one
  int button_device = -1;  // the SEND button's joystick, -1 none, -3 the keyboard's HOTKEY instead
  int button = -1;         // its 1-based button
  KeyBinding top_hide{0, 84};
  KeyBinding send_key{0, 83};  // used only when button_device is -3
  bool internet_mode = true;
  std::string echo_host;  // [CV_VSS] IP_ECHO_HOST: asked for the public address; empty: nobody is asked
  std::string lua = "lua5.1";  // [DATALINK] LUA: the interpreter of the capture-area script
};
// The settings from the ini file; missing or nonsense values give their defaults.
Settings ReadSettings(const ini::IniFile& ini);
// "M,K" as two numbers 0..255; the default for anything else.
KeyBinding ParseKeyBinding(std::string_view text, KeyBinding fallback);

// ---- UDP 10601 ----------------------------------------------------------------------

inline constexpr std::size_t kMaxControlBytes = 22;
inline constexpr std::size_t kMaxDatagramBytes = 1492;

struct StartFrame {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
};
struct EndFrame {};
struct ModeFrame {
  int value = -1;  // what was asked; other values than 0 and 1 only repaint
};
struct BadControl {
  std::string reason;
};
struct PictureData {};  // not a control frame: picture data while a reception is open
using Datagram = std::variant<StartFrame, EndFrame, ModeFrame, BadControl, PictureData>;
// What a datagram of UDP 10601 is. Datagrams of 1 to 22 bytes beginning
// with "START", "END" or "SET_DLMOD" are control frames; every other one is
// picture data.
Datagram ClassifyDatagram(std::string_view datagram);

struct ModeSwitch {
  int mode = kTransmitting;
  bool switched = false;  // false: only repaint
  int width = 0, height = 0;  // the new client area when switched
  const char* log = nullptr;
};
ModeSwitch SwitchMode(int current, int asked);
inline constexpr int kTransmitWidth = 270, kTransmitHeight = 30;
inline constexpr int kReceiveWidth = 400, kReceiveHeight = 400;

// ---- channels and frames --------------------------------------------------------------

// [IP] "CHANNEL_A".."CHANNEL_D".
std::string ChannelKey(int channel);
struct ChannelTarget {
  std::string address;  // empty: no server to send to
  std::string message;  // why not, as logged
};
// A channel's ini value as a place to send to: "none", "overrange" and
// "127.0.0.1" (the default, nobody filled the table in) name no server;
// anything else must be a dotted IPv4 address of at most 15 characters.
ChannelTarget LookUpChannel(std::string_view value);

std::string DalisFrame(int channel, std::string_view public_address);  // "SET_DALIS: %d %s"
inline constexpr std::string_view kTransponderFrame = "SET_TRNSP: N0000001";

// "Received: %d" read from a receiver's answer; a transfer succeeded when
// the answer is longer than 12 bytes and its number equals the bytes sent.
std::optional<long> ReceivedCount(std::string_view answer);
bool TransferSucceeded(std::string_view answer, std::size_t sent);
std::string ReceivedAnswer(std::size_t count);  // "Received: %d"

// The address in an echo host's HTTP answer: the number after
// "Content-Length: " up to the line's end, that many bytes from the end of
// the answer, at most 16 characters; empty when the length is below 1 or
// missing, or the text is no dotted IPv4 address.
std::string AddressFromEchoAnswer(std::string_view answer);
std::string EchoRequest(std::string_view host);
bool IsIpv4(std::string_view text);

// ---- the joystick variant ------------------------------------------------------------------

inline constexpr int kJoysticks = 32;
using ButtonMasks = std::array<std::uint32_t, kJoysticks>;
struct ButtonPress {
  int joystick = 0;  // 0..31
  int button = 0;    // 1-based
  friend bool operator==(const ButtonPress&, const ButtonPress&) = default;
};
// The first newly pressed button of the first joystick whose buttons
// changed between two polls; nothing when that joystick only let go.
std::optional<ButtonPress> FirstNewPress(const ButtonMasks& before, const ButtonMasks& now);

}  // namespace cv::datalink
