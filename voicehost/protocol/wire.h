// The messages between cvchannel and its clients, as typed values, and their
// encoding on the TCP stream (docs/voicehost-protocol.md draws it byte by byte).
//
// Every message is a frame: a 4-byte big-endian length, then that many bytes,
// of which the first is the message type and the rest its payload. Integers
// are big-endian; a text is a 2-byte big-endian byte count followed by that
// many bytes of UTF-8 (valid, without NUL, so it can be handed to C as is).
// Voice frames end with their Opus packet, which takes the rest of the frame.
//
// Pure logic: the codec checks structure only (lengths, known types and
// variables, UTF-8). What a value may hold (a nickname's length, the 127
// characters of the metadata) is the server's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv::voicehost::wire {

// 2: the welcome may come in several frames (Welcome, then WelcomeMore).
inline constexpr std::uint16_t kProtocolVersion = 2;
inline constexpr std::size_t kHeaderBytes = 4;
// The largest body (type byte + payload) a peer accepts. An Opus packet of
// 20 ms is at most about 1500 bytes, so voice fits with room to spare.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// An Opus packet holds at most 1275 bytes per frame and up to 3 frames in
// 20 ms, plus a few bytes of framing: 1500 covers every 20 ms packet a
// voice encoder makes. Empty packets carry nothing and are refused too.
inline constexpr std::size_t kMaxVoicePacketBytes = 1500;

enum class Type : std::uint8_t {
  // Client to server.
  kHello = 0x01,
  kMove = 0x02,
  kSetVariables = 0x03,
  kTalk = 0x04,
  kVoice = 0x05,
  // Server to client.
  kWelcome = 0x81,
  kJoined = 0x82,
  kLeft = 0x83,
  kMoved = 0x84,
  kVariables = 0x85,
  kTalkStatus = 0x86,
  kResult = 0x87,
  kError = 0x88,
  kVoiceRelay = 0x89,
  kWelcomeMore = 0x8A,
};

// The client variables a client may set; the numbers are the wire values.
enum class Variable : std::uint8_t { kNickname = 1, kMetadata = 2 };

// Result and error codes. Unknown values are carried through as they are.
enum class Code : std::uint16_t {
  kOk = 0,
  kValueTooLong = 1,
  kInvalidValue = 2,
  kNoSuchChannel = 3,
  kNicknameInUse = 4,
  kMalformed = 16,
  kServerFull = 17,
  kUnsupportedVersion = 18,
  kHelloExpected = 19,
  kTooSlow = 20,
  kNoIdsLeft = 21,
};

enum class LeaveReason : std::uint8_t {
  kLeft = 0,            // the client closed its connection
  kConnectionLost = 1,  // the connection failed
  kDropped = 2,         // the server closed it: malformed message, too slow a reader
};

struct VariableValue {
  Variable variable = Variable::kNickname;
  std::string value;
  friend bool operator==(const VariableValue&, const VariableValue&) = default;
};

// --- client to server ---

// First message of every connection. An empty channel asks for the default one.
struct Hello {
  std::uint16_t version = kProtocolVersion;
  std::string nickname;
  std::string channel;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Requests carry a number of the client's choosing; the server answers each
// with a Result holding the same number.
struct Move {
  std::uint32_t request = 0;
  std::uint64_t channel = 0;
  friend bool operator==(const Move&, const Move&) = default;
};

// All values are applied or none.
struct SetVariables {
  std::uint32_t request = 0;
  std::vector<VariableValue> values;  // 1 to kMaxVariables
  friend bool operator==(const SetVariables&, const SetVariables&) = default;
};

struct Talk {
  std::uint32_t request = 0;
  bool talking = false;
  friend bool operator==(const Talk&, const Talk&) = default;
};

// One 20 ms block of the sender's voice. `sequence` is the block's number in
// the talk spurt: 0 at each start of talking, one more for every captured
// block, the ones the sender kept back included; it wraps after 65535. A
// receiver restarts its decoder where the numbers do not follow.
struct Voice {
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> packet;  // one Opus packet, 1 to kMaxVoicePacketBytes
  friend bool operator==(const Voice&, const Voice&) = default;
};

using ClientMessage = std::variant<Hello, Move, SetVariables, Talk, Voice>;

// --- server to client ---

struct ChannelEntry {
  std::uint64_t id = 0;
  std::string name;
  std::string description;
  friend bool operator==(const ChannelEntry&, const ChannelEntry&) = default;
};

struct ClientEntry {
  std::uint16_t id = 0;
  std::uint64_t channel = 0;
  bool talking = false;
  std::string nickname;
  std::string metadata;
  friend bool operator==(const ClientEntry&, const ClientEntry&) = default;
};

// The answer to Hello: the receiver's own id and the whole server, the
// receiver included. A server with many clients or long channel
// descriptions does not fit one frame: its welcome then holds the first
// entries with `more` set, and WelcomeMore messages carry the rest, in
// order, the last with `more` clear (EncodeWelcome splits, Append joins).
// Nothing else comes between the parts.
struct Welcome {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t own_id = 0;
  std::vector<ChannelEntry> channels;
  std::vector<ClientEntry> clients;
  bool more = false;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct WelcomeMore {
  std::vector<ChannelEntry> channels;
  std::vector<ClientEntry> clients;
  bool more = false;
  friend bool operator==(const WelcomeMore&, const WelcomeMore&) = default;
};

struct Joined {
  ClientEntry client;
  friend bool operator==(const Joined&, const Joined&) = default;
};

struct Left {
  std::uint16_t id = 0;
  LeaveReason reason = LeaveReason::kLeft;
  friend bool operator==(const Left&, const Left&) = default;
};

struct Moved {
  std::uint16_t id = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  friend bool operator==(const Moved&, const Moved&) = default;
};

struct Variables {
  std::uint16_t id = 0;
  std::vector<VariableValue> values;
  friend bool operator==(const Variables&, const Variables&) = default;
};

struct TalkStatus {
  std::uint16_t id = 0;
  bool talking = false;
  friend bool operator==(const TalkStatus&, const TalkStatus&) = default;
};

struct Result {
  std::uint32_t request = 0;
  Code code = Code::kOk;
  std::string message;
  friend bool operator==(const Result&, const Result&) = default;
};

// The last message before the server closes the connection.
struct Error {
  Code code = Code::kMalformed;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// A talker's Voice, as the server passes it on to his channel mates.
struct VoiceRelay {
  std::uint16_t talker = 0;
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> packet;  // 1 to kMaxVoicePacketBytes
  friend bool operator==(const VoiceRelay&, const VoiceRelay&) = default;
};

using ServerMessage = std::variant<Welcome, Joined, Left, Moved, Variables, TalkStatus, Result,
                                   Error, VoiceRelay, WelcomeMore>;

inline constexpr std::size_t kMaxVariables = 8;

// A whole frame, header included.
std::vector<std::uint8_t> Encode(const ClientMessage& message);
std::vector<std::uint8_t> Encode(const ServerMessage& message);

// The frames of a whole welcome (`more` ignored): a Welcome, then as many
// WelcomeMore as it takes to keep every body within kMaxBodyBytes, the
// entries in their order. An entry is never split; the server keeps each
// far below the limit (a channel entry is at most about 8.4 KiB).
std::vector<std::vector<std::uint8_t>> EncodeWelcome(const Welcome& whole);

// Adds the next part of a welcome to what came so far. False (with `error`
// set, `whole` unchanged) when `whole` announced no more parts.
bool Append(Welcome& whole, WelcomeMore&& part, std::string& error);

// The frame of a Voice, written into `frame` (whose capacity is reused, so a
// sender that keeps one buffer allocates nothing per block). False, with
// `frame` left empty, for a packet of 0 or more than kMaxVoicePacketBytes.
bool EncodeVoice(std::uint16_t sequence, std::span<const std::uint8_t> packet,
                 std::vector<std::uint8_t>& frame);

// The body length announced by a frame header, or nothing (with `error` set)
// when it is 0 or above kMaxBodyBytes.
std::optional<std::size_t> BodyLength(std::span<const std::uint8_t, kHeaderBytes> header,
                                      std::string& error);

// Decodes a body (type byte + payload). On failure `error` names what is
// wrong ("unknown message type 0x42", "truncated text", ...).
std::optional<ClientMessage> DecodeClientMessage(std::span<const std::uint8_t> body,
                                                 std::string& error);
std::optional<ServerMessage> DecodeServerMessage(std::span<const std::uint8_t> body,
                                                 std::string& error);

// The number of characters (code points) of a UTF-8 text.
std::size_t CharacterCount(std::string_view utf8);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

std::string_view CodeName(Code code);

}  // namespace cv::voicehost::wire
