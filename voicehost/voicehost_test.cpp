// Tests of the stand-in voice host: the wire format, cvchannel in-process
// with raw protocol clients, cvhost's host functions in-process over a real
// server with the probe plugin, the command lines, and whole stations as
// real processes driven through their standard input.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <asio.hpp>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/audio/wav_io.h"
#include "common/cli/cli.h"
#include "plugin/host/host_api.h"
#include "plugin/station/compress_meta.h"
#include "plugin/station/record.h"
#include "tests/support/child_process.h"
#include "tests/support/port_offsets.h"
#include "tests/support/private_x_server.h"
#include "tests/support/test_support.h"
#include "voicehost/cvchannel/accept_backoff.h"
#include "voicehost/cvchannel/channel_server.h"
#include "voicehost/cvhost/commands.h"
#include "voicehost/cvhost/host_args.h"
#include "voicehost/cvhost/host_mirror.h"
#include "voicehost/cvhost/meta_view.h"
#include "voicehost/cvhost/opus_codec.h"
#include "voicehost/cvhost/voice_host.h"
#include "voicehost/protocol/wire.h"
#include "voicehost/testdata/voice_signals.h"

// Last: Xlib defines macros (None, Bool, Status, ClientMessage) that would clash with the rest.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status
#undef ClientMessage

// Readable messages in failure reports.
namespace cv::voicehost::wire {

// gtest finds PrintTo overloads by argument-dependent lookup in the printed type's namespace,
// which is why these sit in wire; without them a failed EXPECT_EQ on these types would show only a
// byte dump. Any variable other than kNickname is labelled metadata.
void PrintTo(const VariableValue& v, std::ostream* os) {
  *os << (v.variable == Variable::kNickname ? "nickname=" : "metadata=") << '"' << v.value << '"';
}
// The talking marker appears only when set, so a quiet client reads like {client 4 channel 2 "B"
// ""}.
void PrintTo(const ClientEntry& c, std::ostream* os) {
  *os << "{client " << c.id << " channel " << c.channel << (c.talking ? " talking" : "") << " \""
      << c.nickname << "\" \"" << c.metadata << "\"}";
}
// For example, Welcome{2, 3, {{1, "L", "d"}}, {{3, 1, true, "A", "m"}}, true} prints as
// Welcome{own 3, 1 channels, clients{client 3 channel 1 talking "A" "m"}, more}; the entries
// follow the word clients with no separator.
void PrintTo(const ServerMessage& message, std::ostream* os) {
  // The generic lambda is instantiated once per alternative of the variant, and if constexpr keeps
  // only the matching branch, so each branch may use fields only its own type has; the final
  // branch takes every alternative not named above and is written for Error's code and message.
  std::visit(
      [os](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Welcome>) {
          *os << "Welcome{own " << m.own_id << ", " << m.channels.size() << " channels, clients";
          for (const ClientEntry& c : m.clients) PrintTo(c, os);
          *os << (m.more ? ", more}" : "}");
        } else if constexpr (std::is_same_v<T, WelcomeMore>) {
          *os << "WelcomeMore{" << m.channels.size() << " channels, clients";
          for (const ClientEntry& c : m.clients) PrintTo(c, os);
          *os << (m.more ? ", more}" : "}");
        } else if constexpr (std::is_same_v<T, Joined>) {
          *os << "Joined";
          PrintTo(m.client, os);
        } else if constexpr (std::is_same_v<T, Left>) {
          *os << "Left{" << m.id << " reason " << static_cast<int>(m.reason) << "}";
        } else if constexpr (std::is_same_v<T, Moved>) {
          *os << "Moved{" << m.id << " " << m.from << "->" << m.to << "}";
        } else if constexpr (std::is_same_v<T, Variables>) {
          *os << "Variables{" << m.id;
          for (const VariableValue& v : m.values) {
            *os << " ";
            PrintTo(v, os);
          }
          *os << "}";
        } else if constexpr (std::is_same_v<T, TalkStatus>) {
          *os << "TalkStatus{" << m.id << " " << m.talking << "}";
        } else if constexpr (std::is_same_v<T, Result>) {
          *os << "Result{" << m.request << " " << CodeName(m.code) << " \"" << m.message << "\"}";
        } else if constexpr (std::is_same_v<T, VoiceRelay>) {
          *os << "VoiceRelay{talker " << m.talker << " #" << m.sequence << ", " << m.packet.size()
              << " bytes}";
        } else {
          *os << "Error{" << CodeName(m.code) << " \"" << m.message << "\"}";
        }
      },
      message);
}

}  // namespace cv::voicehost::wire

namespace cv::voicehost {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Far beyond any real delay; only a hung run ever reaches it.
constexpr auto kPatience = 10s;

// Channel ids follow this order, so the tests expect Lobby as channel 1 and Tower as channel 2; a
// hello without a channel name lands in the Lobby, as the welcomes below show.
const std::vector<ChannelSpec> kChannels = {{"Lobby", "Welcome +blocking"},
                                            {"Tower", "Second channel"}};

// ---------------------------------------------------------------------------
// Wire format

TEST(Wire, MessagesAreLaidOutFieldByField) {
  // Each case pairs what the encoder produced with bytes written out by hand, so a field in the
  // wrong order, width or byte order fails under the case's name.
  struct Case {
    const char* what;
    Bytes frame;
    Bytes expected;
  };
  // clang-format off
  const Case cases[] = {
      {"hello", wire::Encode(wire::ClientMessage{wire::Hello{2, "Al", "Tower"}}), {
           0x00, 0x00, 0x00, 0x0E,  // length: type + 13 payload bytes
           0x01,                    // type: hello
           0x00, 0x02,              // protocol version 2
           0x00, 0x02, 'A', 'l',    // nickname "Al"
           0x00, 0x05, 'T', 'o', 'w', 'e', 'r',  // channel "Tower"
       }},
      {"voice", wire::Encode(wire::ClientMessage{wire::Voice{0x0102, {0xAA, 0xBB, 0xCC}}}), {
           0x00, 0x00, 0x00, 0x06,  // length: type + 5 payload bytes
           0x05,                    // type: voice
           0x01, 0x02,              // sequence 258
           0xAA, 0xBB, 0xCC,        // the Opus packet: the rest of the frame
       }},
      {"voice relay", wire::Encode(wire::ServerMessage{wire::VoiceRelay{7, 0xFFFF, {0x42}}}), {
           0x00, 0x00, 0x00, 0x06,  // length: type + 5 payload bytes
           0x89,                    // type: voice relay
           0x00, 0x07,              // talker: client 7
           0xFF, 0xFF,              // sequence 65535
           0x42,                    // the Opus packet
       }},
      {"welcome", wire::Encode(wire::ServerMessage{wire::Welcome{
           2, 3, {{1, "L", "d"}}, {{3, 1, true, "A", "m"}}, true}}), {
           0x00, 0x00, 0x00, 0x29,  // length: type + 40 payload bytes
           0x81,                    // type: welcome
           0x00, 0x02,              // protocol version 2
           0x00, 0x03,              // own id 3
           0x00, 0x01,              // one channel:
           0, 0, 0, 0, 0, 0, 0, 1,  //   id 1
           0x00, 0x01, 'L',         //   name "L"
           0x00, 0x01, 'd',         //   description "d"
           0x00, 0x01,              // one client:
           0x00, 0x03,              //   id 3
           0, 0, 0, 0, 0, 0, 0, 1,  //   in channel 1
           0x01,                    //   talking
           0x00, 0x01, 'A',         //   nickname "A"
           0x00, 0x01, 'm',         //   metadata "m"
           0x01,                    // more: welcome parts follow
       }},
      {"welcome part", wire::Encode(wire::ServerMessage{wire::WelcomeMore{
           {}, {{4, 2, false, "B", ""}}, false}}), {
           0x00, 0x00, 0x00, 0x16,  // length: type + 21 payload bytes
           0x8A,                    // type: welcome more
           0x00, 0x00,              // no channel
           0x00, 0x01,              // one client:
           0x00, 0x04,              //   id 4
           0, 0, 0, 0, 0, 0, 0, 2,  //   in channel 2
           0x00,                    //   not talking
           0x00, 0x01, 'B',         //   nickname "B"
           0x00, 0x00,              //   no metadata
           0x00,                    // more: this was the last part
       }},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;

  // The microphone's encoder writes the same bytes into a buffer it keeps,
  // and refuses what no decoder would take.
  Bytes frame;
  // Sequence 0x0102 with three packet bytes must give exactly the frame of the "voice" case, so
  // EncodeVoice and Encode agree byte for byte.
  ASSERT_TRUE(wire::EncodeVoice(0x0102, Bytes{0xAA, 0xBB, 0xCC}, frame));
  EXPECT_EQ(frame, cases[1].expected);
  // A refused packet leaves the buffer empty rather than holding the previous frame.
  EXPECT_FALSE(wire::EncodeVoice(1, Bytes{}, frame));
  EXPECT_TRUE(frame.empty());
  // The limit is inclusive: a packet of exactly kMaxVoicePacketBytes is encoded and one byte more
  // is refused, the same bound the decoder applies in RefusesMalformedInput.
  EXPECT_TRUE(wire::EncodeVoice(1, Bytes(wire::kMaxVoicePacketBytes, 1), frame));
  EXPECT_FALSE(wire::EncodeVoice(1, Bytes(wire::kMaxVoicePacketBytes + 1, 1), frame));
}

// Each message is encoded, its four-byte length header checked against the frame's real size, and
// the body after it decoded and compared with the original, so encoder and decoder must agree on
// every field.
TEST(Wire, EveryMessageComesBackAsItWent) {
  // The values sit at edges: a non-ASCII nickname, an empty channel name, a channel id using all
  // eight bytes, the largest request number and a voice packet at the size limit.
  const std::vector<wire::ClientMessage> client_messages = {
      wire::Hello{1, "Ålice", ""},
      wire::Move{7, 0x0102030405060708ull},
      wire::SetVariables{8, {{wire::Variable::kNickname, "N"}, {wire::Variable::kMetadata, ""}}},
      wire::Talk{0xFFFFFFFFu, true},
      wire::Voice{0xBEEF, Bytes(wire::kMaxVoicePacketBytes, 0xFC)},
  };
  // A welcome with no channels or clients but the more flag set, and an empty final part, show
  // that the flag round-trips apart from the lists.
  const std::vector<wire::ServerMessage> server_messages = {
      wire::Welcome{1,
                    3,
                    {{1, "Lobby", "d"}, {2, "Tower", ""}},
                    {{1, 1, false, "A", "<U2>x</U2>"}, {3, 2, true, "B", ""}}},
      wire::Welcome{2, 1, {}, {}, true},
      wire::WelcomeMore{{{1, "Lobby", ""}}, {{1, 1, false, "A", ""}}, true},
      wire::WelcomeMore{{}, {}, false},
      wire::Joined{{9, 2, false, "C", "m"}},
      wire::Left{9, wire::LeaveReason::kDropped},
      wire::Moved{9, 1, 2},
      wire::Variables{9, {{wire::Variable::kMetadata, "é"}}},
      wire::TalkStatus{9, true},
      wire::Result{5, wire::Code::kValueTooLong, "too long"},
      wire::Error{wire::Code::kServerFull, "full"},
      wire::VoiceRelay{65535, 0, {0xF8, 0xFF, 0xFE}},
  };
  // Returns the body even when the header check fails, so the decode below still runs and reports
  // its own error beside the failed expectation.
  const auto body = [](const Bytes& frame) {
    std::string error;
    // BodyLength reads only the first four bytes, the big-endian length of type byte plus payload;
    // the frame size minus those four must equal it.
    const auto n = wire::BodyLength(std::span<const std::uint8_t, 4>(frame.data(), 4), error);
    EXPECT_EQ(n, frame.size() - 4) << error;
    return std::span<const std::uint8_t>(frame).subspan(4);
  };
  for (const wire::ClientMessage& m : client_messages) {
    const Bytes frame = wire::Encode(m);
    std::string error;
    EXPECT_EQ(wire::DecodeClientMessage(body(frame), error), m) << error;
  }
  for (const wire::ServerMessage& m : server_messages) {
    const Bytes frame = wire::Encode(m);
    std::string error;
    EXPECT_EQ(wire::DecodeServerMessage(body(frame), error), m) << error;
  }
}

// The welcome holds the whole server; where that is more than one frame
// may carry, it goes in parts, each within the limit, and comes back whole.
TEST(Wire, AWelcomeTooLargeForOneFrameGoesInParts) {
  // Encodes a welcome with EncodeWelcome, decodes each frame, expects the first to be a Welcome
  // and every later one a WelcomeMore appended onto it, and finally compares the joined result
  // with the input. It returns the number of frames, or 0 as soon as a header or body does not
  // decode, so the caller's count check fails as well.
  const auto frames_of = [](const wire::Welcome& whole) {
    std::vector<Bytes> frames = wire::EncodeWelcome(whole);
    std::optional<wire::Welcome> joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::string error;
      const std::optional<std::size_t> n = wire::BodyLength(
          std::span<const std::uint8_t, 4>(frames[i].data(), 4), error);
      EXPECT_EQ(n, frames[i].size() - 4) << "frame " << i << ": " << error;
      if (!n) return std::size_t{0};
      std::optional<wire::ServerMessage> m =
          wire::DecodeServerMessage(std::span(frames[i]).subspan(4), error);
      EXPECT_TRUE(m) << "frame " << i << ": " << error;
      if (!m) return std::size_t{0};
      // Only the first frame carries the version and own id; every later frame is a part that
      // Append merges into it.
      if (i == 0) {
        EXPECT_TRUE(std::holds_alternative<wire::Welcome>(*m));
        joined = std::get<wire::Welcome>(*m);
      } else {
        auto* part = std::get_if<wire::WelcomeMore>(&*m);
        EXPECT_TRUE(part && joined && wire::Append(*joined, std::move(*part), error)) << error;
      }
      // After each frame the joined welcome's more flag must be set exactly while frames remain:
      // with three frames it reads true, true, false, so Append is expected to take over each
      // part's flag.
      EXPECT_EQ(joined && joined->more, i + 1 < frames.size()) << "frame " << i;
    }
    EXPECT_TRUE(joined == whole) << "the welcome came back otherwise";
    return frames.size();
  };

  // The largest server: 64 channels with 8 KiB descriptions, 4096 clients
  // with 127 four-byte characters of metadata, about 3 MB.
  wire::Welcome largest{wire::kProtocolVersion, 4096, {}, {}, false};
  // Channel ids run from 1 to kMaxChannels, and client id goes to channel 1 + id % kMaxChannels,
  // which stays in that range: client 63 goes to channel 64, client 64 back to channel 1.
  for (std::uint64_t i = 1; i <= kMaxChannels; ++i)
    largest.channels.push_back(
        {i, "Channel " + std::to_string(i), std::string(kMaxChannelDescriptionBytes, 'd')});
  std::string metadata;
  // The limit counts characters, so each client's metadata is kMaxMetadataCharacters four-byte
  // sequences, four times as many bytes as characters.
  for (std::size_t i = 0; i < kMaxMetadataCharacters; ++i) metadata += "\xF0\x9D\x84\x9E";
  for (std::uint16_t id = 1; id <= 4096; ++id)
    largest.clients.push_back({id, 1u + id % kMaxChannels, id % 2 == 0,
                               "Pilot " + std::to_string(id), metadata});
  // A client entry takes 15 bytes of fields plus its nickname and about 508 bytes of metadata, a
  // channel about 8 KiB; some 4096 × 533 plus 64 × 8210 bytes, roughly 2.7 MB, need more than 40
  // bodies of at most 65536 bytes.
  EXPECT_GT(frames_of(largest), 40u);

  // At the edge: a welcome of one channel and one client (16 bytes) whose
  // body is 65536 bytes goes whole; one byte more and the client moves on.
  struct Edge {
    std::size_t description;
    std::size_t frames;
  };
  // kFixed counts type 1, version 2, own id 2, channel count 2, client count 2 and the more flag
  // 1, 10 bytes; kChannel counts id 8, name length 2, "L" 1 and description length 2, 13 bytes;
  // kClient is id 2, channel 8, talking 1, two lengths 4 and "A" 1.
  constexpr std::size_t kFixed = 1 + 2 + 2 + 2 + 2 + 1, kChannel = 8 + 2 + 1 + 2, kClient = 16;
  // With a 65536-byte body the longest description that still fits beside the one client is 65536
  // − 10 − 13 − 16 = 65497 bytes; at 65498 the client no longer fits and goes into a second frame.
  const Edge edges[] = {
      {0, 1},
      {wire::kMaxBodyBytes - kFixed - kChannel - kClient, 1},
      {wire::kMaxBodyBytes - kFixed - kChannel - kClient + 1, 2},
  };
  for (const Edge& e : edges) {
    const wire::Welcome w{wire::kProtocolVersion, 1, {{1, "L", std::string(e.description, 'd')}},
                          {{1, 1, false, "A", ""}}, false};
    EXPECT_EQ(frames_of(w), e.frames) << e.description;
  }

  // A part nobody announced is refused, and changes nothing.
  wire::Welcome whole{wire::kProtocolVersion, 1, {{1, "L", ""}}, {}, false};
  // Append must refuse a part when the welcome did not set more, and the refusal must leave the
  // welcome exactly as it was, which the copy checks.
  const wire::Welcome before = whole;
  std::string error;
  EXPECT_FALSE(wire::Append(whole, wire::WelcomeMore{{}, {{2, 1, false, "B", ""}}, false}, error));
  EXPECT_EQ(whole, before);
  EXPECT_NE(error.find("not announced"), std::string::npos) << error;
}

// Bodies here start at the type byte, as they do after the length header. The valid cases show the
// field widths: a two-byte version or sequence, a four-byte request number, and texts as a
// two-byte length followed by the bytes.
TEST(Wire, RefusesMalformedInput) {
  struct Case {
    const char* what;
    Bytes body;  // type byte + payload
    const char* error;
  };
  // The set-variables cases show the count must lie from 1 to 8, as 0 and 9 are both refused; the
  // server's type 0x81 is unknown to DecodeClientMessage, which knows only client types.
  const Case cases[] = {
      {"no type byte", {}, "empty message"},
      {"unknown type", {0x42}, "unknown message type 0x42"},
      {"voice without its sequence", {0x05, 0}, "truncated sequence"},
      {"voice without a packet", {0x05, 0, 1}, "empty voice packet"},
      {"server type sent by a client", {0x81}, "unknown message type 0x81"},
      {"truncated request number", {0x04, 0, 0, 0}, "truncated request"},
      {"truncated text", {0x01, 0, 1, 0, 5, 'a', 'b'}, "truncated text nickname"},
      {"text not UTF-8", {0x01, 0, 1, 0, 1, 0xC3, 0, 0}, "not UTF-8"},
      {"overlong UTF-8", {0x01, 0, 1, 0, 2, 0xC0, 0xAF, 0, 0}, "not UTF-8"},
      {"NUL in a text", {0x01, 0, 1, 0, 1, 0, 0, 0}, "holds a NUL"},
      {"flag neither 0 nor 1", {0x04, 0, 0, 0, 1, 2}, "bad flag"},
      {"no variables", {0x03, 0, 0, 0, 1, 0}, "bad variable count"},
      {"nine variables", {0x03, 0, 0, 0, 1, 9}, "bad variable count"},
      {"unknown variable", {0x03, 0, 0, 0, 1, 1, 3, 0, 0}, "unknown variable 3"},
      {"trailing bytes", {0x04, 0, 0, 0, 1, 1, 0}, "trailing bytes"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(wire::DecodeClientMessage(c.body, error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  // Type 0x05, sequence 1, then kMaxVoicePacketBytes + 1 bytes of packet; the expected message
  // names 1501 bytes, so the limit the decoder applies is 1500.
  Bytes oversized = {0x05, 0, 1};
  oversized.resize(3 + wire::kMaxVoicePacketBytes + 1, 0xFC);
  std::string voice_error;
  EXPECT_FALSE(wire::DecodeClientMessage(oversized, voice_error));
  EXPECT_NE(voice_error.find("voice packet of 1501 bytes is over the limit"), std::string::npos)
      << voice_error;
  // A relay with talker 7 and sequence 1 but no packet; DecodeServerMessage refuses an empty
  // packet just as DecodeClientMessage refuses an empty voice.
  const Bytes relay_without_packet = {0x89, 0, 7, 0, 1};
  EXPECT_FALSE(wire::DecodeServerMessage(relay_without_packet, voice_error));
  EXPECT_NE(voice_error.find("empty voice packet"), std::string::npos) << voice_error;

  // The header is a big-endian count of type byte plus payload; the body must hold at least the
  // type byte and at most 65536 bytes: 00 01 00 00 is 65536 and accepted, 00 01 00 01 is 65537 and
  // refused.
  struct Header {
    std::array<std::uint8_t, 4> bytes;
    std::optional<std::size_t> body;
  };
  const Header headers[] = {
      {{0, 0, 0, 0}, std::nullopt},  // nothing, not even a type
      {{0, 0, 0, 1}, 1},             // a bare type
      {{0, 1, 0, 0}, 65536},         // the largest body
      {{0, 1, 0, 1}, std::nullopt},  // one byte over
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
  };
  for (const Header& h : headers) {
    std::string error;
    EXPECT_EQ(wire::BodyLength(h.bytes, error), h.body) << error;
  }
}

// ---------------------------------------------------------------------------
// cvchannel in-process, with clients that speak the protocol by hand

// One client connection, read with a time-out.
class RawClient {
 public:
  // Each client owns an io_context that is never run; only blocking calls are made, which asio
  // completes without it. connect throws when nothing accepts, and gtest reports the exception as
  // a failure.
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }

  // asio::write blocks until every byte is written and throws on an error.
  void SendBytes(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Encode adds the four-byte length header, so what goes out is one whole frame.
  void Send(const wire::ClientMessage& m) { SendBytes(wire::Encode(m)); }

  // The next message, or nothing at the end of the connection or of patience.
  std::optional<wire::ServerMessage> Receive() {
    // The time-out covers only the wait for the first byte; once the socket is readable, the
    // header and body reads below block without limit. poll also reports readable at the end of
    // the connection, and the read then fails.
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0)
      return std::nullopt;
    std::array<std::uint8_t, 4> header{};
    asio::error_code ec;
    asio::read(socket_, asio::buffer(header), ec);
    if (ec) return std::nullopt;
    std::string error;
    // A header the protocol refuses, an end of connection and a body that does not decode all give
    // nullopt, the same as a time-out.
    const std::optional<std::size_t> n = wire::BodyLength(header, error);
    if (!n) return std::nullopt;
    Bytes body(*n);
    asio::read(socket_, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    return wire::DecodeServerMessage(body, error);
  }

  // The next message, which must be a T.
  template <class T>
  std::optional<T> Expect() {
    // On a mismatch the report names the expected type through typeid, whose text the library
    // chooses, and the received alternative by its index in ServerMessage.
    std::optional<wire::ServerMessage> m = Receive();
    if (!m || !std::holds_alternative<T>(*m)) {
      ADD_FAILURE() << "expected " << typeid(T).name() << ", got "
                    << (m ? "message #" + std::to_string(m->index()) : "nothing");
      return std::nullopt;
    }
    return std::get<T>(*m);
  }

  // The whole welcome, put together from its parts.
  std::optional<wire::Welcome> Join(const std::string& nickname, const std::string& channel = "") {
    // Sends the hello, then reads parts for as long as the welcome says more follow; a first reply
    // that is not a Welcome, a missing part or a part Append refuses gives nullopt.
    Send(wire::Hello{wire::kProtocolVersion, nickname, channel});
    std::optional<wire::Welcome> welcome = Expect<wire::Welcome>();
    while (welcome && welcome->more) {
      std::optional<wire::WelcomeMore> part = Expect<wire::WelcomeMore>();
      std::string error;
      if (!part || !wire::Append(*welcome, std::move(*part), error)) return std::nullopt;
    }
    return welcome;
  }

  // True when the server closes the connection (after whatever it still sends).
  bool Closed() {
    // Drains up to 100 messages; the first nullopt, whether end of connection, time-out or
    // undecodable frame, counts as closed, so a silence of kPatience also counts. A hundred
    // messages without an end return false.
    for (int i = 0; i < 100; ++i)
      if (!Receive()) return true;
    return false;
  }

 private:
  // io_ is declared before socket_, so it is built first and destroyed last; the socket refers to
  // it throughout its life.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A server on a free loopback port, stopped and joined on scope exit; its
// log lines are kept.
class ServerUnderTest {
 public:
  // Delegates with default options, so a test varies only the client limit or the hello time-out.
  explicit ServerUnderTest(std::size_t max_clients = kDefaultMaxClients,
                           std::chrono::milliseconds hello_timeout = 10s)
      : ServerUnderTest(Options(max_clients, hello_timeout)) {}
  // Start runs in the constructor; on failure the runtime_error carries the server's error text,
  // which gtest reports before the test ends.
  explicit ServerUnderTest(ChannelServerOptions options)
      : server_(std::move(options), [this](const std::string& line) {
          // The mutex orders this callback's push against Logged's search over the same vector.
          std::lock_guard lock(mutex_);
          log_.push_back(line);
        }) {
    std::string error;
    if (!server_.Start(error)) throw std::runtime_error(error);
  }

  // The port the started server reports, which RawClient connects to.
  std::uint16_t Port() const { return server_.Port(); }
  void Stop() { server_.Stop(); }

  // True when any logged line contains the text anywhere, so tests check a nickname in quotes or a
  // fragment of a refusal reason.
  bool Logged(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const std::string& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static ChannelServerOptions Options(std::size_t max_clients,
                                      std::chrono::milliseconds hello_timeout) {
    ChannelServerOptions o;
    o.bind_address = "127.0.0.1";
    o.channels = kChannels;
    o.max_clients = max_clients;
    o.hello_timeout = hello_timeout;
    return o;
  }

 public:
  // Public so that a test can start from these options and change fields such as the channels and
  // the queue limit before building a server.
  static ChannelServerOptions Options() { return Options(kDefaultMaxClients, 10s); }

 private:

  // mutex_ and log_ are declared before server_, so they are built before it starts and destroyed
  // after it, and a log line written while it stops still finds them.
  std::mutex mutex_;
  std::vector<std::string> log_;
  ChannelServer server_;
};

// Gives the request number of messages that carry one and 0 for those that do not, such as Hello
// and Voice, so the table tests can predict each Result.
std::uint32_t RequestOf(const wire::ClientMessage& m) {
  return std::visit(
      [](const auto& r) -> std::uint32_t {
        // The requires-expression is checked per alternative at compile time; only types with a
        // member named request take the first branch.
        if constexpr (requires { r.request; })
          return r.request;
        else
          return 0;
      },
      m);
}

// Ids count from 1 in join order; Alice, naming no channel, lands in the Lobby, Bob asks for the
// Tower and his welcome lists both clients, while Alice gets a Joined for him.
TEST(ChannelServer, RelaysJoinsMovesVariablesTalkAndLeaves) {
  ServerUnderTest server;
  RawClient alice(server.Port());
  const std::optional<wire::Welcome> welcome_a = alice.Join("Alice");
  ASSERT_TRUE(welcome_a);
  EXPECT_EQ(welcome_a->own_id, 1);
  EXPECT_EQ(welcome_a->channels, (std::vector<wire::ChannelEntry>{{1, "Lobby", "Welcome +blocking"},
                                                                  {2, "Tower", "Second channel"}}));
  EXPECT_EQ(welcome_a->clients, (std::vector<wire::ClientEntry>{{1, 1, false, "Alice", ""}}));

  // Held by unique_ptr so that reset can close Bob's connection in the middle of the test.
  auto bob = std::make_unique<RawClient>(server.Port());
  const std::optional<wire::Welcome> welcome_b = bob->Join("Bob", "Tower");
  ASSERT_TRUE(welcome_b);
  EXPECT_EQ(welcome_b->own_id, 2);
  EXPECT_EQ(welcome_b->clients,
            (std::vector<wire::ClientEntry>{{1, 1, false, "Alice", ""}, {2, 2, false, "Bob", ""}}));
  EXPECT_EQ(alice.Receive(), (wire::ServerMessage{wire::Joined{{2, 2, false, "Bob", ""}}}));

  // Everyone hears of a request's effect, the requester too; then the
  // requester has its answer.
  struct Step {
    wire::ClientMessage request;
    wire::ServerMessage effect;
  };
  // Each request carries its own number, 10 to 14, matched later through RequestOf; each step
  // changes something, so each must produce an effect.
  const Step steps[] = {
      {wire::SetVariables{10, {{wire::Variable::kMetadata, "<U2>a</U2>"}}},
       wire::Variables{1, {{wire::Variable::kMetadata, "<U2>a</U2>"}}}},
      {wire::SetVariables{11, {{wire::Variable::kNickname, "Ann"}}},
       wire::Variables{1, {{wire::Variable::kNickname, "Ann"}}}},
      {wire::Move{12, 2}, wire::Moved{1, 1, 2}},
      {wire::Talk{13, true}, wire::TalkStatus{1, true}},
      {wire::Talk{14, false}, wire::TalkStatus{1, false}},
  };
  for (const Step& s : steps) {
    // For the requester the broadcast effect comes before the Result; the order is checked, not
    // just the set of messages.
    alice.Send(s.request);
    EXPECT_EQ(alice.Receive(), s.effect);
    EXPECT_EQ(alice.Receive(),
              (wire::ServerMessage{wire::Result{RequestOf(s.request), wire::Code::kOk, ""}}));
    EXPECT_EQ(bob->Receive(), s.effect);
  }

  // What changes nothing is answered and told to nobody.
  alice.Send(wire::Move{15, 2});
  alice.Send(wire::Talk{16, false});
  // Alice already sits in channel 2 and is not talking, so each request gets only its Result; any
  // broadcast would arrive first and fail these checks.
  EXPECT_EQ(alice.Receive(), (wire::ServerMessage{wire::Result{15, wire::Code::kOk, ""}}));
  EXPECT_EQ(alice.Receive(), (wire::ServerMessage{wire::Result{16, wire::Code::kOk, ""}}));

  // A connection closed by its own client is reported as kLeft, unlike the kDropped of one closed
  // for breaking the protocol.
  bob.reset();
  EXPECT_EQ(alice.Receive(), (wire::ServerMessage{wire::Left{2, wire::LeaveReason::kLeft}}));

  // A newcomer gets a fresh id and the state as it now is.
  RawClient carol(server.Port());
  // Carol gets id 3, not the freed 2, and her welcome shows Alice under her new nickname, metadata
  // and channel, with Bob gone.
  const std::optional<wire::Welcome> welcome_c = carol.Join("Carol");
  ASSERT_TRUE(welcome_c);
  EXPECT_EQ(welcome_c->own_id, 3);
  EXPECT_EQ(welcome_c->clients, (std::vector<wire::ClientEntry>{{1, 2, false, "Ann", "<U2>a</U2>"},
                                                                {3, 1, false, "Carol", ""}}));
}

TEST(ChannelServer, RefusesABadRequestWholeAndTellsNobody) {
  ServerUnderTest server;
  RawClient alice(server.Port());
  RawClient bob(server.Port());
  ASSERT_TRUE(alice.Join("Alice"));
  ASSERT_TRUE(bob.Join("Bob"));
  ASSERT_TRUE(alice.Expect<wire::Joined>());

  using wire::Variable;
  // One character over the metadata limit; the accented case below shows that 127 characters pass.
  const std::string x128(128, 'x');
  struct Case {
    const char* what;
    wire::ClientMessage request;
    wire::Code code;
  };
  // The second case pairs a valid nickname with too long metadata; Carol's welcome at the end
  // still shows Alice, so the valid half was not applied either. A 31-character nickname and one
  // with a line break are refused as invalid values.
  const Case cases[] = {
      {"metadata of 128 characters", wire::SetVariables{1, {{Variable::kMetadata, x128}}},
       wire::Code::kValueTooLong},
      {"a good nickname beside too long metadata",
       wire::SetVariables{2, {{Variable::kNickname, "Ann"}, {Variable::kMetadata, x128}}},
       wire::Code::kValueTooLong},
      {"a nickname in use", wire::SetVariables{3, {{Variable::kNickname, "Bob"}}},
       wire::Code::kNicknameInUse},
      {"an empty nickname", wire::SetVariables{4, {{Variable::kNickname, ""}}},
       wire::Code::kInvalidValue},
      {"a nickname of 31 characters",
       wire::SetVariables{5, {{Variable::kNickname, std::string(31, 'n')}}},
       wire::Code::kInvalidValue},
      {"a nickname with a line break", wire::SetVariables{6, {{Variable::kNickname, "A\nB"}}},
       wire::Code::kInvalidValue},
      {"a move to a channel that is not there", wire::Move{7, 3}, wire::Code::kNoSuchChannel},
      {"a move to channel 0", wire::Move{8, 0}, wire::Code::kNoSuchChannel},
  };
  for (const Case& c : cases) {
    alice.Send(c.request);
    // Expect<Result> fails if any effect comes first, so each refusal must be answered without a
    // broadcast, even to the requester, and its message must not be empty.
    const std::optional<wire::Result> result = alice.Expect<wire::Result>();
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->request, RequestOf(c.request)) << c.what;
    EXPECT_EQ(result->code, c.code) << c.what;
    EXPECT_FALSE(result->message.empty()) << c.what;
  }

  // The limit counts characters: 127 two-byte characters pass.
  std::string accented;
  // Each é is two bytes in UTF-8, so the value is 254 bytes but 127 characters, and passes only
  // because the limit counts characters.
  for (int i = 0; i < 127; ++i) accented += "é";
  alice.Send(wire::SetVariables{9, {{Variable::kMetadata, accented}}});
  const wire::ServerMessage update = wire::Variables{1, {{Variable::kMetadata, accented}}};
  EXPECT_EQ(alice.Receive(), update);
  EXPECT_EQ(alice.Receive(), (wire::ServerMessage{wire::Result{9, wire::Code::kOk, ""}}));
  // Bob heard of none of the refused requests: this is his next message.
  EXPECT_EQ(bob.Receive(), update);

  // Carol's welcome shows the state after all the refusals: the nickname is still Alice, and only
  // the accepted metadata is there.
  RawClient carol(server.Port());
  const std::optional<wire::Welcome> welcome = carol.Join("Carol");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->clients.front(), (wire::ClientEntry{1, 1, false, "Alice", accented}));
}

TEST(ChannelServer, TurnsAwayHellosItCannotHonour) {
  // A hello time-out of 300 ms lets the silent case end quickly instead of after the default ten
  // seconds.
  ServerUnderTest server(kDefaultMaxClients, /*hello_timeout=*/300ms);
  RawClient alice(server.Port());
  ASSERT_TRUE(alice.Join("Alice"));

  struct Case {
    const char* what;
    std::optional<wire::ClientMessage> first;  // nothing: says nothing at all
    wire::Code code;
  };
  // The cases cover the refusals a hello can get: a nickname in use, an empty one, one with a
  // trailing blank, an unknown channel, protocol version 1, a request sent first and no message at
  // all.
  constexpr std::uint16_t v = wire::kProtocolVersion;
  const Case cases[] = {
      {"a nickname in use", wire::Hello{v, "Alice", ""}, wire::Code::kNicknameInUse},
      {"an empty nickname", wire::Hello{v, "", ""}, wire::Code::kInvalidValue},
      {"a nickname ending in a blank", wire::Hello{v, "Bob ", ""}, wire::Code::kInvalidValue},
      {"a channel that is not there", wire::Hello{v, "Bob", "Hangar"}, wire::Code::kNoSuchChannel},
      {"the protocol of single-frame welcomes", wire::Hello{1, "Bob", ""},
       wire::Code::kUnsupportedVersion},
      {"a request before the hello", wire::Talk{1, true}, wire::Code::kHelloExpected},
      {"silence", std::nullopt, wire::Code::kHelloExpected},
  };
  for (const Case& c : cases) {
    RawClient client(server.Port());
    // In the silent case nothing is sent, and the server's hello time-out produces the Error.
    if (c.first) client.Send(*c.first);
    const std::optional<wire::Error> error = client.Expect<wire::Error>();
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->code, c.code) << c.what;
    // After the Error the server must close the connection.
    EXPECT_TRUE(client.Closed()) << c.what;
  }
  // Alice saw none of them come or go: this is her next message.
  alice.Send(wire::Talk{1, true});
  // Alice's next message is the effect of her own request, so no Joined or Left for any
  // turned-away client reached her.
  EXPECT_EQ(alice.Receive(), (wire::ServerMessage{wire::TalkStatus{1, true}}));
}

// A frame with any length field, true or not.
Bytes Frame(std::uint32_t length, const Bytes& body) {
  // Writes the length big-endian without comparing it with the body, so a test can claim any
  // length: 70000 becomes 00 01 11 70 with no body after it.
  Bytes frame;
  // Shifts of 24, 16, 8 and 0 take the most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<std::uint8_t>(length >> shift));
  for (std::uint8_t b : body) frame.push_back(b);
  return frame;
}

// Each round a fresh victim joins and sends one bad frame; it must get a kMalformed Error and be
// closed, while the observer sees it leave as kDropped and the log names it and the reason.
TEST(ChannelServer, ClosesOnlyTheConnectionThatBreaksTheProtocol) {
  ServerUnderTest server;
  RawClient observer(server.Port());
  ASSERT_TRUE(observer.Join("Observer"));

  struct Case {
    const char* what;
    Bytes bytes;
    const char* logged;
  };
  // The oversized case sends only the header, so its length alone must be enough for a refusal; a
  // second hello after joining counts as malformed too.
  const Case cases[] = {
      {"a length of 0", Frame(0, {}), "empty message"},
      {"an unknown type", Frame(1, {0x42}), "unknown message type 0x42"},
      {"a truncated field", Frame(3, {0x04, 0, 0}), "truncated request"},
      {"a text running past the end", Frame(5, {0x01, 0, 1, 0, 9}), "truncated text"},
      {"an oversized message", Frame(70000, {}), "over the limit"},
      {"a voice frame without its packet", Frame(3, {0x05, 0, 0}), "empty voice packet"},
      {"a second hello", wire::Encode(wire::ClientMessage{wire::Hello{1, "Again", ""}}),
       "a second hello"},
  };
  // Numbers the rounds: it gives the victims the nicknames Victim1 onwards and the observer's Talk
  // its request number.
  std::uint32_t round = 0;
  for (const Case& c : cases) {
    ++round;
    const std::string nickname = "Victim" + std::to_string(round);
    RawClient victim(server.Port());
    const std::optional<wire::Welcome> welcome = victim.Join(nickname);
    ASSERT_TRUE(welcome) << c.what;
    // The observer must see the victim's Joined first, so that the next message it reads can be
    // the Left.
    ASSERT_TRUE(observer.Expect<wire::Joined>()) << c.what;

    victim.SendBytes(c.bytes);
    const std::optional<wire::Error> error = victim.Expect<wire::Error>();
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->code, wire::Code::kMalformed) << c.what;
    EXPECT_TRUE(victim.Closed()) << c.what;
    // The Left carries the id from the victim's welcome and the reason kDropped.
    EXPECT_EQ(observer.Receive(),
              (wire::ServerMessage{wire::Left{welcome->own_id, wire::LeaveReason::kDropped}}))
        << c.what;
    // The log names the client by nickname in single quotes and carries the decoder's error text.
    EXPECT_TRUE(server.Logged("'" + nickname + "'")) << c.what;
    EXPECT_TRUE(server.Logged(c.logged)) << c.what;

    // The observer carries on.
    const bool talking = round % 2 == 1;
    // talking is true on odd rounds and false on even ones, so every request changes the state and
    // yields a TalkStatus, which an unchanged state would not.
    observer.Send(wire::Talk{round, talking});
    EXPECT_EQ(observer.Receive(), (wire::ServerMessage{wire::TalkStatus{1, talking}})) << c.what;
    EXPECT_EQ(observer.Receive(), (wire::ServerMessage{wire::Result{round, wire::Code::kOk, ""}}))
        << c.what;
  }
}

TEST(ChannelServer, TurnsAwayClientsBeyondItsLimit) {
  // With a limit of 2, the third connection gets a kServerFull Error before it sends anything.
  ServerUnderTest server(/*max_clients=*/2);
  auto first = std::make_unique<RawClient>(server.Port());
  RawClient second(server.Port());
  ASSERT_TRUE(first->Join("First"));
  ASSERT_TRUE(second.Join("Second"));
  ASSERT_TRUE(first->Expect<wire::Joined>());

  RawClient third(server.Port());
  const std::optional<wire::Error> error = third.Expect<wire::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, wire::Code::kServerFull);
  EXPECT_TRUE(third.Closed());

  // Closing First frees a slot, which lets Fourth in.
  first.reset();
  EXPECT_EQ(second.Receive(), (wire::ServerMessage{wire::Left{1, wire::LeaveReason::kLeft}}));
  RawClient fourth(server.Port());
  const std::optional<wire::Welcome> welcome = fourth.Join("Fourth");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->own_id, 3);  // ids are not reused
}

// Alice, Bob and Carol get ids 1 to 3 in join order, which the expected messages use.
TEST(ChannelServer, RelaysVoiceToTheTalkersChannelMatesWhileHeTalks) {
  ServerUnderTest server;
  RawClient alice(server.Port()), bob(server.Port()), carol(server.Port());
  ASSERT_TRUE(alice.Join("Alice"));           // 1, Lobby
  ASSERT_TRUE(bob.Join("Bob"));               // 2, Lobby
  ASSERT_TRUE(carol.Join("Carol", "Tower"));  // 3, Tower
  ASSERT_TRUE(alice.Expect<wire::Joined>());
  ASSERT_TRUE(alice.Expect<wire::Joined>());
  ASSERT_TRUE(bob.Expect<wire::Joined>());

  // The packets are arbitrary bytes; the relays must carry them unchanged, as the VoiceRelay
  // expectations show.
  const Bytes one = {0x78, 0x01}, two = {0x78, 0x02}, three = {0x78, 0x03};
  using wire::ServerMessage;
  using wire::TalkStatus;
  using wire::VoiceRelay;
  // Voice messages carry no request number and get no Result; only the Talk and Move requests
  // appear as ok(n) in Alice's lists.
  const auto ok = [](std::uint32_t request) {
    return ServerMessage{wire::Result{request, wire::Code::kOk, ""}};
  };
  // Each step: what Alice sends, then the next messages of each client, in
  // order. A relay that should not be would show up in place of the next
  // expected message; the talk states are the markers between steps.
  struct Step {
    const char* what;
    std::vector<wire::ClientMessage> sent;
    std::vector<ServerMessage> alice, bob, carol;
  };
  // In the second step Bob's relays carry talker 1 and the sequences Alice sent, Carol in the
  // Tower gets none and Alice none of her own. After the Move, Alice is in the Tower and her voice
  // reaches only Carol.
  const Step steps[] = {
      {"voice before talking is dropped",
       {wire::Voice{0, one}, wire::Talk{1, true}},
       {TalkStatus{1, true}, ok(1)},
       {TalkStatus{1, true}},
       {TalkStatus{1, true}}},
      {"while talking, to the channel mate only, never back",
       {wire::Voice{1, two}, wire::Voice{2, three}, wire::Talk{2, false}},
       {TalkStatus{1, false}, ok(2)},
       {VoiceRelay{1, 1, two}, VoiceRelay{1, 2, three}, TalkStatus{1, false}},
       {TalkStatus{1, false}}},
      {"voice after talking is dropped",
       {wire::Voice{3, one}, wire::Move{3, 2}},
       {wire::Moved{1, 1, 2}, ok(3)},
       {wire::Moved{1, 1, 2}},
       {wire::Moved{1, 1, 2}}},
      {"in the other channel, the other mates",
       {wire::Talk{4, true}, wire::Voice{0, one}, wire::Talk{5, false}},
       {TalkStatus{1, true}, ok(4), TalkStatus{1, false}, ok(5)},
       {TalkStatus{1, true}, TalkStatus{1, false}},
       {TalkStatus{1, true}, VoiceRelay{1, 0, one}, TalkStatus{1, false}}},
  };
  for (const Step& step : steps) {
    // Everything is sent before anything is read; the answers wait in each socket until read.
    for (const wire::ClientMessage& m : step.sent) alice.Send(m);
    // Reads each client's expected messages in order; a relay that should not be would take the
    // place of the next marker and fail.
    for (auto [client, expected] : {std::pair{&alice, &step.alice}, std::pair{&bob, &step.bob},
                                    std::pair{&carol, &step.carol}})
      for (const ServerMessage& m : *expected) EXPECT_EQ(client->Receive(), m) << step.what;
  }
}

// A server whose state no longer fits one frame, through long channel
// descriptions or many clients with long metadata: a newcomer still gets
// all of it, in frames a client accepts, and the stream goes on in step.
TEST(ChannelServer, WelcomesNewcomersToAServerLargerThanOneFrame) {
  // queue_limit sets max_queued_bytes, the bytes that may wait for one client.
  struct Case {
    const char* what;
    std::size_t channels;
    std::size_t clients;        // before the newcomer
    std::size_t queue_limit;    // bytes waiting for one client
  };
  // The first case's 12 descriptions of 8 KiB, about 96 KiB, exceed its 32 KiB queue limit; in the
  // second, 130 entries of roughly 530 bytes exceed one 65536-byte body.
  const Case cases[] = {
      // 12 × 8 KiB of descriptions, more than the newcomer's queue may hold.
      {"long channel descriptions", 12, 1, 32 * 1024},
      // 130 × 127 four-byte characters of metadata.
      {"many clients with long metadata", 2, 130, 1024 * 1024},
  };
  // The same four-byte sequence used for the largest welcome in the wire tests.
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes of UTF-8
  for (const Case& c : cases) {
    ChannelServerOptions options = ServerUnderTest::Options();
    options.max_queued_bytes = c.queue_limit;
    options.channels.clear();
    std::vector<wire::ChannelEntry> channels;
    for (std::size_t i = 1; i <= c.channels; ++i) {
      std::string description = "channel " + std::to_string(i) + " ";
      // resize pads each description to the maximum with a letter that differs per channel, 'b'
      // for channel 1 and 'c' for channel 2, so a mixed-up description would show.
      description.resize(kMaxChannelDescriptionBytes, static_cast<char>('a' + i));
      options.channels.push_back({"Channel " + std::to_string(i), description});
      // Ids 1 to n follow the order in which the channels were given, as the expected list
      // assumes.
      channels.push_back({i, options.channels.back().name, description});
    }
    ServerUnderTest server(options);
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<wire::ClientEntry> entries;
    for (std::size_t i = 1; i <= c.clients; ++i) {
      auto client = std::make_unique<RawClient>(server.Port());
      const std::string nickname = "Pilot " + std::to_string(i);
      ASSERT_TRUE(client->Join(nickname)) << c.what << ": " << nickname;
      // Starting with the client's number keeps every value different; four-byte characters are
      // then added until the character count reaches the limit, so client 12 gets "12" and 125 of
      // them, 502 bytes.
      std::string metadata = std::to_string(i);
      while (wire::CharacterCount(metadata) < kMaxMetadataCharacters) metadata += clef;
      // Each client waits for its own Variables and Result before the next joins, so its entry is
      // complete when the newcomer arrives.
      client->Send(wire::SetVariables{1, {{wire::Variable::kMetadata, metadata}}});
      ASSERT_TRUE(client->Expect<wire::Variables>()) << c.what;
      const std::optional<wire::Result> result = client->Expect<wire::Result>();
      ASSERT_TRUE(result && result->code == wire::Code::kOk) << c.what;
      // Every earlier client stays in channel 1, not talking, with id i, which the welcome's
      // client list must match in id order.
      entries.push_back({static_cast<std::uint16_t>(i), 1, false, nickname, metadata});
      clients.push_back(std::move(client));
    }

    RawClient newcomer(server.Port());
    const std::optional<wire::Welcome> welcome = newcomer.Join("Newcomer");
    ASSERT_TRUE(welcome) << c.what;
    // The newcomer comes last in the list, with the next id and no metadata.
    entries.push_back({static_cast<std::uint16_t>(c.clients + 1), 1, false, "Newcomer", ""});
    EXPECT_EQ(welcome->own_id, c.clients + 1) << c.what;
    EXPECT_EQ(welcome->channels, channels) << c.what;
    EXPECT_EQ(welcome->clients, entries) << c.what;
    // In step after the welcome: a request, its effect, its answer.
    newcomer.Send(wire::Talk{7, true});
    // The newcomer's own request is answered right after the welcome, effect then Result, so the
    // stream stayed in step across the parts.
    EXPECT_EQ(newcomer.Receive(),
              (wire::ServerMessage{wire::TalkStatus{welcome->own_id, true}})) << c.what;
    EXPECT_EQ(newcomer.Receive(), (wire::ServerMessage{wire::Result{7, wire::Code::kOk, ""}}))
        << c.what;
    // The others were told of him.
    const auto told = [&](RawClient& other) {
      // Drains the first client's backlog of the others' Joined and Variables messages until the
      // newcomer's Joined; only the end of messages, by time-out or close, returns false.
      while (const std::optional<wire::ServerMessage> m = other.Receive())
        if (const auto* joined = std::get_if<wire::Joined>(&*m))
          if (joined->client.nickname == "Newcomer") return true;
      return false;
    };
    EXPECT_TRUE(told(*clients.front())) << c.what;
  }
}

// Accepting out of descriptors: ever longer waits, a line now and then.
TEST(ChannelServer, AcceptFailuresWaitLongerEachTimeAndAreLoggedNowAndThen) {
  // The clock is never read: each Failed gets an explicit time from t0, so waits and log lines are
  // checked for exact moments.
  AcceptBackoff backoff;
  // t0 is the clock's epoch; only the distances from it matter.
  const AcceptBackoff::Clock::time_point t0{};
  const auto no_files = std::make_error_code(std::errc::too_many_files_open);
  const auto no_files_in_system = std::make_error_code(std::errc::too_many_files_open_in_system);
  const auto aborted = std::make_error_code(std::errc::connection_aborted);
  struct Step {
    int at_ms;
    std::error_code error;
    int wait_ms;
    const char* logged;  // a part of the line; nullptr: no line
  };
  // Waits double from 100 ms up to 1600 ms and stay there, and the system-wide shortage carries on
  // the same sequence. The first failure is logged, then nothing until the line at 6300 ms, whose
  // count of 7 matches the calls after the first logged one.
  const Step steps[] = {
      {0, no_files, 100, "cannot accept a connection: Too many open files; trying again in 100 ms"},
      {100, no_files, 200, nullptr},
      {300, no_files_in_system, 400, nullptr},
      {700, no_files, 800, nullptr},
      {1500, no_files, 1600, nullptr},
      {3100, no_files, 1600, nullptr},  // the longest wait
      {4700, no_files, 1600, nullptr},
      {6300, no_files, 1600, "Too many open files (7 failures in the last 6 s)"},
      // One connection's trouble: the next accept at once.
      {7900, aborted, 0, nullptr},
  };
  // Each step checks the wait to the millisecond, and that the line contains the given text when
  // one is expected and is empty otherwise.
  for (const Step& s : steps) {
    const AcceptBackoff::Step step =
        backoff.Failed(s.error, t0 + std::chrono::milliseconds(s.at_ms));
    EXPECT_EQ(step.wait.count(), s.wait_ms) << s.at_ms;
    if (s.logged)
      EXPECT_NE(step.log.find(s.logged), std::string::npos) << s.at_ms << ": " << step.log;
    else
      EXPECT_EQ(step.log, "") << s.at_ms;
  }
  // The all-clear counts all nine failures, the aborted connection included.
  EXPECT_EQ(backoff.Succeeded(), "accepting connections again after 9 failures");

  // Afterwards all starts afresh; a lone failure of one connection is
  // logged, and needs no all-clear.
  const AcceptBackoff::Step lone = backoff.Failed(aborted, t0 + 10s);
  // Outside a burst an aborted connection gets no wait but does get a line, and Succeeded then has
  // nothing to report.
  EXPECT_EQ(lone.wait.count(), 0);
  EXPECT_NE(lone.log.find("cannot accept a connection"), std::string::npos) << lone.log;
  EXPECT_EQ(backoff.Succeeded(), "");
  // A new shortage after that starts again at 100 ms.
  EXPECT_EQ(backoff.Failed(no_files, t0 + 11s).wait.count(), 100);
}

// ---------------------------------------------------------------------------
// cvhost in-process: the host function table over a real server

TEST(VoiceHost, AnswersThePluginFromItsCopyOfTheServer) {
  // Bob joins first, in the Tower, and publishes metadata before the host connects, so the host
  // learns it from the welcome rather than from an update.
  ServerUnderTest server;
  auto bob = std::make_unique<RawClient>(server.Port());
  ASSERT_TRUE(bob->Join("Bob", "Tower"));
  bob->Send(wire::SetVariables{1, {{wire::Variable::kMetadata, "<U2>bob</U2>"}}});
  ASSERT_TRUE(bob->Expect<wire::Variables>());
  ASSERT_TRUE(bob->Expect<wire::Result>());

  std::ostringstream out, err;
  HostOptions options;
  options.server_port = server.Port();
  options.nickname = "Alice";
  // The probe, loaded by the host, publishes its own metadata on connecting, which Bob sees as a
  // Variables after the Joined.
  options.plugin_path = CV_PROBE_PLUGIN;
  // The host's printed lines go to out and its errors to err, both checked at the end.
  VoiceHost host(options, out, err);
  ASSERT_EQ(host.Start(), kExitOk) << err.str();
  // Bob sees Alice come and publish her record (the probe does it on connecting).
  ASSERT_TRUE(bob->Expect<wire::Joined>());
  ASSERT_TRUE(bob->Expect<wire::Variables>());

  // The table of host functions the plugin calls; the test calls them directly, as the plugin
  // would, against the host started above.
  const cv_host_functions& f = VoiceHost::Functions();
  // kConnection is the only connection id answered; ids 2, 3 and 4 give CV_HOST_NOT_CONNECTED
  // below.
  constexpr cv_connection_t c = kConnection;
  // Bob is 1 and Alice 2 because Bob joined the server first; 99 is an id no client has.
  constexpr cv_client_t kBob = 1, kAlice = 2, kNobody = 99;
  const cv_vector place{3.0f, -4.0f, 0.5f};

  struct TextCase {
    const char* what;
    std::function<unsigned int(char**)> call;
    unsigned int code;
    std::string text;
  };
  // Builds a call per case; connection, client and variable are captured by value and the table by
  // reference, so each call reads the host's state when the case runs.
  const auto client_text = [&](cv_connection_t connection, cv_client_t client, std::size_t v) {
    return [=, &f](char** r) { return f.getClientVariableAsString(connection, client, v, r); };
  };
  const auto channel_text = [&](cv_channel_t channel, std::size_t v) {
    return [=, &f](char** r) { return f.getChannelVariableAsString(c, channel, v, r); };
  };
  const TextCase texts[] = {
      {"own nickname", client_text(c, kAlice, CV_CLIENT_NICKNAME), CV_HOST_OK, "Alice"},
      {"own metadata", client_text(c, kAlice, CV_CLIENT_META_DATA), CV_HOST_OK, "<U2>probe</U2>"},
      {"another's metadata", client_text(c, kBob, CV_CLIENT_META_DATA), CV_HOST_OK, "<U2>bob</U2>"},
      {"an unknown client", client_text(c, kNobody, CV_CLIENT_NICKNAME), CV_HOST_INVALID_CLIENT,
       ""},
      {"an unknown client variable", client_text(c, kBob, 7), CV_HOST_INVALID_PARAMETER, ""},
      {"another connection", client_text(2, kBob, CV_CLIENT_NICKNAME), CV_HOST_NOT_CONNECTED, ""},
      {"a channel name", channel_text(2, CV_CHANNEL_NAME), CV_HOST_OK, "Tower"},
      {"a channel description", channel_text(1, CV_CHANNEL_DESCRIPTION), CV_HOST_OK,
       "Welcome +blocking"},
      {"an unknown channel", channel_text(9, CV_CHANNEL_NAME), CV_HOST_INVALID_CHANNEL, ""},
      {"an unknown channel variable", channel_text(1, 9), CV_HOST_INVALID_PARAMETER, ""},
  };
  // Runs a call, copies its text and returns the buffer to the host through freeMemory; a null
  // result reads as empty, which the failing cases expect.
  const auto read_text = [&](const std::function<unsigned int(char**)>& call, unsigned int& code) {
    char* text = nullptr;
    code = call(&text);
    const std::string copy = text ? text : "";
    if (text) f.freeMemory(text);
    return copy;
  };
  for (const TextCase& t : texts) {
    unsigned int code = 0;
    EXPECT_EQ(read_text(t.call, code), t.text) << t.what;
    EXPECT_EQ(code, t.code) << t.what;
  }

  struct ListCase {
    const char* what;
    std::function<unsigned int(cv_client_t**)> call;
    unsigned int code;
    std::vector<cv_client_t> ids;
  };
  // The lists come back in id order: Bob, then Alice.
  const ListCase lists[] = {
      {"all clients",
       [&](cv_client_t** r) { return f.getClientList(c, r); },
       CV_HOST_OK,
       {kBob, kAlice}},
      {"the Lobby",
       [&](cv_client_t** r) { return f.getChannelClientList(c, 1, r); },
       CV_HOST_OK,
       {kAlice}},
      {"the Tower",
       [&](cv_client_t** r) { return f.getChannelClientList(c, 2, r); },
       CV_HOST_OK,
       {kBob}},
      {"an unknown channel",
       [&](cv_client_t** r) { return f.getChannelClientList(c, 5, r); },
       CV_HOST_INVALID_CHANNEL,
       {}},
      {"another connection",
       [&](cv_client_t** r) { return f.getClientList(3, r); },
       CV_HOST_NOT_CONNECTED,
       {}},
  };
  for (const ListCase& l : lists) {
    cv_client_t* list = nullptr;
    EXPECT_EQ(l.call(&list), l.code) << l.what;
    std::vector<cv_client_t> ids;
    // A returned list ends at a zero id; the loop stops there, or at once on a null list, so the
    // failing cases read as empty.
    for (cv_client_t* p = list; p && *p; ++p) ids.push_back(*p);
    if (list) f.freeMemory(list);
    EXPECT_EQ(ids, l.ids) << l.what;
  }

  // Setting only stages the value and the flush sends it; the combined code is the set's refusal
  // if there is one and the flush's code otherwise, so a refusal may come from either step.
  const auto set_and_flush = [&](std::size_t variable, const std::string& value) {
    const unsigned int set = f.setClientSelfVariableAsString(c, variable, value.c_str());
    return set != CV_HOST_OK ? set : f.flushClientSelfUpdates(c, nullptr);
  };
  // The output of getChannelOfClient, shared by the cases and the later wait for Bob's departure.
  cv_channel_t channel = 0;
  struct CodeCase {
    const char* what;
    std::function<unsigned int()> call;
    unsigned int code;
  };
  // A null position is refused, while the listener call accepts null for the parts it does not
  // set. A nickname in use comes back as CV_HOST_INVALID_PARAMETER, too long metadata as
  // CV_HOST_VALUE_TOO_LONG.
  const CodeCase codes[] = {
      {"the channel of an unknown client",
       [&] { return f.getChannelOfClient(c, kNobody, &channel); }, CV_HOST_INVALID_CLIENT},
      {"placing an unknown client", [&] { return f.channelset3DAttributes(c, kNobody, &place); },
       CV_HOST_INVALID_CLIENT},
      {"placing nowhere", [&] { return f.channelset3DAttributes(c, kBob, nullptr); },
       CV_HOST_INVALID_PARAMETER},
      {"placing Bob", [&] { return f.channelset3DAttributes(c, kBob, &place); }, CV_HOST_OK},
      {"3D settings", [&] { return f.systemset3DSettings(c, 2.0f, 0.5f); }, CV_HOST_OK},
      {"the listener, in part",
       [&] { return f.systemset3DListenerAttributes(c, &place, nullptr, nullptr); }, CV_HOST_OK},
      {"a flush with nothing to send", [&] { return f.flushClientSelfUpdates(c, nullptr); },
       CV_HOST_OK},
      {"setting an unknown variable", [&] { return f.setClientSelfVariableAsString(c, 7, "x"); },
       CV_HOST_INVALID_PARAMETER},
      {"setting no text",
       [&] { return f.setClientSelfVariableAsString(c, CV_CLIENT_META_DATA, nullptr); },
       CV_HOST_INVALID_PARAMETER},
      {"metadata of 128 characters",
       [&] { return set_and_flush(CV_CLIENT_META_DATA, std::string(128, 'x')); },
       CV_HOST_VALUE_TOO_LONG},
      {"a nickname in use", [&] { return set_and_flush(CV_CLIENT_NICKNAME, "Bob"); },
       CV_HOST_INVALID_PARAMETER},
      {"the own id on another connection",
       [&] {
         cv_client_t id = 0;
         return f.getClientID(4, &id);
       },
       CV_HOST_NOT_CONNECTED},
  };
  // Runs each call and compares its code; placing Bob succeeds, and its 3d line is checked in the
  // output at the end.
  for (const CodeCase& k : codes) EXPECT_EQ(k.call(), k.code) << k.what;

  // Refused updates changed nothing.
  unsigned int code = 0;
  // Neither refused update reached the host's copy: Alice's metadata and nickname are still what
  // the probe and the options set.
  EXPECT_EQ(read_text(client_text(c, kAlice, CV_CLIENT_META_DATA), code), "<U2>probe</U2>");
  EXPECT_EQ(read_text(client_text(c, kAlice, CV_CLIENT_NICKNAME), code), "Alice");

  // The host writes the directory of the plugin file, with a trailing slash.
  char path[512];
  f.getPluginPath(path, sizeof path, kPluginId);
  EXPECT_EQ(std::string(path), std::filesystem::path(CV_PROBE_PLUGIN).parent_path().string() + "/");
  // The buffer starts as "abc" so that an untouched buffer would fail the check: a path too long
  // for it must be written as the empty string.
  char tiny[4] = "abc";
  f.getPluginPath(tiny, sizeof tiny, kPluginId);
  EXPECT_EQ(std::string(tiny), "");  // rather no folder than a cut one

  // The copy follows the server.
  bob->Send(wire::SetVariables{2, {{wire::Variable::kMetadata, "<U2>bob2</U2>"}}});
  // The host updates its copy as the server's messages arrive, so the test polls until Bob's new
  // metadata shows or patience runs out.
  EXPECT_TRUE(test::WaitFor(
      [&] { return read_text(client_text(c, kBob, CV_CLIENT_META_DATA), code) == "<U2>bob2</U2>"; },
      kPatience));
  // Closing Bob's connection makes the server report his leave; once the copy has it, Bob is an
  // unknown client.
  bob.reset();
  EXPECT_TRUE(test::WaitFor(
      [&] { return f.getChannelOfClient(c, kBob, &channel) == CV_HOST_INVALID_CLIENT; },
      kPatience));

  // Without its server, every connection function says so.
  server.Stop();
  // The host notices the closed connection by itself; ConnectionLost is polled until it does.
  EXPECT_TRUE(test::WaitFor([&] { return host.ConnectionLost(); }, kPatience));
  cv_client_t self = 0;
  // After the loss the connection functions answer CV_HOST_NOT_CONNECTED, both before and after
  // the host is stopped.
  EXPECT_EQ(f.getClientID(c, &self), CV_HOST_NOT_CONNECTED);
  // Stop still returns kExitOk after a lost connection.
  EXPECT_EQ(host.Stop(), kExitOk);
  EXPECT_EQ(f.getClientID(c, &self), CV_HOST_NOT_CONNECTED);

  // The connected line names the nickname, id 2 and the Lobby; the 3d lines show Alice at 1, 0, 0
  // and Bob at the position placed above.
  const std::string printed = out.str();
  for (const char* line : {"cvhost: connected as Alice (id 2) in Lobby\n",
                           "3d: Alice 1.00 0.00 0.00\n", "3d: Bob 3.00 -4.00 0.50\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
  EXPECT_NE(err.str().find("lost the connection"), std::string::npos) << err.str();
}

// ---------------------------------------------------------------------------
// Command lines

TEST(Commands, LinesBecomeTypedCommands) {
  // ParseCommand skips leading blanks and a trailing carriage return; the first word picks the
  // command and the rest of the line, spaces included, is its argument.
  struct Case {
    const char* line;
    Command command;
  };
  // A bare setmeta gives empty metadata rather than a usage error, while move, menu and meta need
  // an argument; menu wants a whole number, so "9x" fails, and clients and help take none.
  const Case cases[] = {
      {"", NoCommand{}},
      {"   ", NoCommand{}},
      {"move Tower", MoveCommand{"Tower"}},
      {"move Ready Room\r", MoveCommand{"Ready Room"}},
      {"move", BadCommand{"usage: move CHANNEL"}},
      {"  talk on", TalkCommand{true}},
      {"talk off", TalkCommand{false}},
      {"talk loud", BadCommand{"usage: talk on|off"}},
      {"menu 9", MenuCommand{9}},
      {"menu 9x", BadCommand{"usage: menu N"}},
      {"menu", BadCommand{"usage: menu N"}},
      {"info Alice", InfoCommand{"Alice"}},
      {"meta Big Bob", MetaCommand{"Big Bob"}},
      {"meta", BadCommand{"usage: meta NICKNAME"}},
      {"setmeta <U2>a b</U2>", SetMetaCommand{"<U2>a b</U2>"}},
      {"setmeta", SetMetaCommand{""}},
      {"clients", ClientsCommand{}},
      {"clients all", BadCommand{"usage: clients"}},
      {"help", HelpCommand{}},
      {"help me", BadCommand{"usage: help"}},
      {"quit", QuitCommand{}},
      {"frobnicate now", BadCommand{"unknown command frobnicate"}},
  };
  // Commands are compared with ==, so the alternative and all its fields must match.
  for (const Case& c : cases) EXPECT_EQ(ParseCommand(c.line), c.command) << c.line;
}

// `meta` unpacks the plugin's record with the plugin's own code.
TEST(Commands, MetaShowsTheStationRecordFieldByField) {
  // DefaultRecord(100) gives the type 100 the expected line shows; the fields set here are the
  // ones the lines check.
  station::CVDATA record = station::DefaultRecord(100);
  record.lat_text.Assign("041.5000");
  record.lon_text.Assign("041.2500");
  record.lat_deg = 41.5f;
  record.lon_deg = 41.25f;
  record.alt_text.Assign("5000");
  record.alt_ft = 5000.0f;
  record.radios[0].on = 1;
  record.radios[0].freq = *station::FreqText::Parse("251.000");
  record.radios[0].freq_mhz = 251.0f;
  record.radios[0].status = station::RadioStatus::TR;
  // The record is packed by the plugin's own compressor, so DescribeMetadata is tested against the
  // real layout.
  const std::string packed = station::CCompressMETA::Compress(record);
  // Another tag before the <U2> block shows that the block is found inside other text.
  const std::string tagged = "<UA>10.0.0.1</UA>" + station::FormatU2Tag(packed);

  struct Case {
    const char* what;
    std::string metadata;
    std::vector<std::string> lines;  // each must be a line of the answer, in this order
  };
  // Lines are checked as whole lines and in order, not as the whole answer; the hex line comes
  // from the same formatter the answer must use.
  const Case cases[] = {
      {"a station record",
       tagged,
       {"meta Alice:", "  record:", "    station Alice  model (unknown)  DCS id 00000000  type 100",
        "    position 041.5000 041.2500 alt 5000 ft  transponder ----------",
        "      radio  1  251.000 A  TR  vol  75 ear +0",
        "  hex: " + station::CCompressMETA::FormatLogToHex(packed), "end"}},
      {"no record", "hello\nthere", {"meta Alice:", "  text: hello\\x0Athere",
                                      "  record: none (no <U2> block)", "end"}},
      {"a record cut short", "<U2>" + packed.substr(0, 90) + "</U2>",
       {"  record: a <U2> block of 90 bytes, not a record of 94", "end"}},
  };
  for (const Case& c : cases) {
    const std::string answer = DescribeMetadata("Alice", c.metadata);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      // The search starts one before the end of the previous match, so that match's closing
      // newline serves as this line's opening one: after "meta Alice:" at the start, at is 12 and
      // the search from 11 finds "\n  record:\n".
      const std::size_t found = answer.find("\n" + line + "\n", at == 0 ? 0 : at - 1);
      // Only the first expected line may sit at the very start of the answer, where no newline
      // precedes it.
      const bool first_line = at == 0 && answer.starts_with(line + "\n");
      ASSERT_TRUE(first_line || found != std::string::npos)
          << c.what << ": no line '" << line << "' in\n" << answer;
      // at moves past the matched line and its closing newline.
      at = first_line ? line.size() + 1 : found + line.size() + 2;
    }
    // Nothing unprintable reaches the terminal.
    for (char ch : answer)
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << c.what << ": byte " << int(ch);
  }
}

TEST(Commands, ProgramOptionsAreCheckedBeforeAnythingStarts) {
  // The brackets around the IPv6 host are stripped before it is stored.
  const HostArgs host = ParseHostArgs(
      {"--server", "[::1]:9987", "--nickname", "Alice", "--plugin", "p.so", "--channel", "Tower"});
  ASSERT_TRUE(host.ok()) << host.error;
  EXPECT_EQ(host.options.server_host, "::1");
  EXPECT_EQ(host.options.server_port, 9987);
  EXPECT_EQ(host.options.channel, "Tower");
  EXPECT_TRUE(host.options.mic_path.empty());
  EXPECT_TRUE(host.options.out_path.empty());
  const HostArgs voice =
      ParseHostArgs({"--server", "h:1", "--nickname", "A", "--plugin", "p", "--mic", "m.ogg",
                     "--out", "o.wav", "--trace-voice", "t.txt"});
  ASSERT_TRUE(voice.ok()) << voice.error;
  EXPECT_EQ(voice.options.mic_path, "m.ogg");
  EXPECT_EQ(voice.options.out_path, "o.wav");
  EXPECT_EQ(voice.options.trace_path, "t.txt");
  EXPECT_FALSE(voice.no_stdin);
  const HostArgs quiet =
      ParseHostArgs({"--server", "h:1", "--nickname", "A", "--plugin", "p", "--no-stdin"});
  ASSERT_TRUE(quiet.ok()) << quiet.error;
  EXPECT_TRUE(quiet.no_stdin);
  // --help alone is enough for either parser, without the options otherwise required.
  EXPECT_TRUE(ParseHostArgs({"--help"}).help);
  EXPECT_TRUE(ParseChannelArgs({"--help"}).help);

  // The text after the first = is the description, later = signs included; a channel with no =
  // gets an empty description.
  const ChannelArgs channel =
      ParseChannelArgs({"--port", "0", "--channel", "Lobby=Welcome = all", "--channel", "Tower"});
  ASSERT_TRUE(channel.ok()) << channel.error;
  ASSERT_EQ(channel.options.channels.size(), 2u);
  EXPECT_EQ(channel.options.channels[0].description, "Welcome = all");
  EXPECT_EQ(channel.options.channels[1].description, "");

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Ports 0 and 70000 are refused in the server address, though cvchannel accepts --port 0; an
  // empty nickname, an unknown option and an option missing its value are each named in the error.
  const Case host_cases[] = {
      {{"--server", "localhost", "--nickname", "A", "--plugin", "p"}, "HOST:PORT"},
      {{"--server", "localhost:0", "--nickname", "A", "--plugin", "p"}, "HOST:PORT"},
      {{"--server", "localhost:70000", "--nickname", "A", "--plugin", "p"}, "HOST:PORT"},
      {{"--server", "localhost:1", "--plugin", "p"}, "--nickname"},
      {{"--server", "localhost:1", "--nickname", "A"}, "--plugin"},
      {{"--server", "localhost:1", "--nickname", "A", "--plugin", "p", "--loud"}, "--loud"},
      {{"--server", "localhost:1", "--nickname", "A", "--plugin", "p", "--mic"}, "--mic"},
      {{"--server", "localhost:1", "--nickname", "", "--plugin", "p"}, "--nickname"},
  };
  for (const Case& c : host_cases) {
    const std::string error = ParseHostArgs(c.args).error;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.error << ": " << error;
  }
  // cvchannel's limits: a port from 0 to 65535, 1 to 4096 clients, a non-empty channel name, no
  // name twice and at least one channel.
  const Case channel_cases[] = {
      {{"--channel", "Lobby"}, "--port"},
      {{"--port", "0"}, "at least one channel"},
      {{"--port", "65536", "--channel", "Lobby"}, "--port: Value 65536 not in range 0 to 65535"},
      {{"--port"}, "--port"},
      {{"--port", "0", "--channel", "=Nameless"}, "channel name"},
      {{"--port", "0", "--channel", "Lobby", "--channel", "Lobby=again"}, "given twice"},
      {{"--port", "0", "--channel", "Lobby", "--max-clients", "0"},
       "--max-clients: Value 0 not in range 1 to 4096"},
  };
  for (const Case& c : channel_cases) {
    const std::string error = ParseChannelArgs(c.args).error;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.error << ": " << error;
  }
}

// ---------------------------------------------------------------------------
// End to end: cvchannel and cvhost as processes

std::string Bin(const std::string& program) {
  // CIRROVOX_BIN_DIR, when set, overrides the directory built in as CV_BIN_DIR.
  const char* dir = std::getenv("CIRROVOX_BIN_DIR");
  return std::string(dir ? dir : CV_BIN_DIR) + "/" + program;
}

// cvchannel on a free port, stopped on scope exit by the process helper.
struct ChannelProcess {
  // Port 0 lets cvchannel take a free port; the constructor waits for its listening line and
  // builds the address from what follows the prefix.
  ChannelProcess()
      : process({Bin("cvchannel"), "--port", "0", "--bind", "127.0.0.1", "--channel",
                 "Lobby=Welcome +blocking", "--channel", "Tower=Second channel"}) {
    const std::string prefix = "cvchannel: listening on ";
    if (const auto line = process.WaitForPrefix(prefix, kPatience))
      address = "127.0.0.1:" + line->substr(prefix.size());
  }
  test::ChildProcess process;
  // Stays empty when the line does not come within kPatience; every test asserts it is set before
  // going on.
  std::string address;  // empty when it did not start
};

// A CIRROVOX_PORT_OFFSET whose station port (UDP 10602 + offset) is free
// now: an ephemeral port the system hands out, away from the fixed blocks
// of other tests, which may run real plugins at the same time.

std::unique_ptr<test::ChildProcess> Station(const std::string& address, const std::string& nickname,
                                            const test::TempDir& user_dir, int port_offset,
                                            const char* plugin = CV_PROBE_PLUGIN,
                                            const std::vector<std::string>& options = {}) {
  // Each station gets its own user directory and port offset through the environment; extra
  // options follow the required ones.
  std::vector<std::string> argv = {Bin("cvhost"), "--server", address, "--nickname",
                                   nickname,      "--plugin", plugin};
  argv.insert(argv.end(), options.begin(), options.end());
  return std::make_unique<test::ChildProcess>(
      argv,
      std::map<std::string, std::string>{{"CIRROVOX_USER_DIR", user_dir.Path().string()},
                                         {"CIRROVOX_PORT_OFFSET", std::to_string(port_offset)}});
}

TEST(EndToEnd, TwoStationsMeetThroughTheChannelServer) {
  ChannelProcess server;
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const test::TempDir dir_a("alice"), dir_b("bob");
  // The trailing slash matches the form in which the host gives the plugin path.
  const std::string probe_dir = std::filesystem::path(CV_PROBE_PLUGIN).parent_path().string() + "/";

  auto alice = Station(server.address, "Alice", dir_a, test::ReservePortOffsets());
  // In this order: the plugin starts in its station's environment, goes
  // through the connection states and does its connect-time work before the
  // host reports the connection.
  for (const std::string& line : {
           "probe: init id cvplugin path " + probe_dir + " user dir " + dir_a.Path().string(),
           std::string("probe: connect 1 (0x0000)"),
           std::string("probe: connect 2 (0x0000)"),
           std::string("probe: connect 3 (0x0000)"),
           std::string("probe: connect 4 (0x0000)"),
           std::string(
               "probe: self 1 channel 1 description \"Welcome +blocking\" (0x0000 0x0000 0x0000)"),
           std::string("probe: clients 1 here 1 in all"),
           std::string("probe: flush 0x0000"),
           std::string("3d: Alice 1.00 0.00 0.00"),
           std::string("probe: move 1 0 1 0"),
           std::string("cvhost: connected as Alice (id 1) in Lobby"),
       })
    ASSERT_TRUE(alice->WaitForExactLine(line, kPatience)) << line << "\n--- so far:\n"
                                                          << alice->Transcript() << alice->Errors();

  // Bob is the second client, id 2, and his probe sees two clients.
  auto bob = Station(server.address, "Bob", dir_b, test::ReservePortOffsets());
  ASSERT_TRUE(bob->WaitForExactLine("probe: clients 2 here 2 in all", kPatience))
      << bob->Transcript() << bob->Errors();
  ASSERT_TRUE(bob->WaitForExactLine("cvhost: connected as Bob (id 2) in Lobby", kPatience))
      << bob->Transcript() << bob->Errors();
  // In the probe's move lines the middle numbers follow the channel change: 0 1 as Bob arrives in
  // the Lobby here, 1 2 when Alice moves to the Tower, 2 0 when she quits.
  ASSERT_TRUE(alice->WaitForExactLine("probe: move 2 0 1 0", kPatience)) << alice->Transcript();

  // Each step: a command to one station (or none), then a line that must
  // come from one station.
  test::ChildProcess* const a = alice.get();
  // Plain pointers for the table; the unique_ptrs keep owning the stations.
  test::ChildProcess* const b = bob.get();
  struct Step {
    test::ChildProcess* to;
    std::string command;
    test::ChildProcess* from;
    std::string line;
    // Searched only in what the station prints after the command was sent.
    std::string absent = {};  // must not come before `line`
  };
  // Steps without a command only wait for a further line from a station.
  const Step steps[] = {
      // The probe's record is a word, not the plugin's 94 bytes.
      {b, "meta Alice", b, "meta Alice:"},
      {nullptr, "", b, "  text: <U2>probe</U2>"},
      {nullptr, "", b, "  record: a <U2> block of 5 bytes, not a record of 94"},
      {nullptr, "", b, "end"},
      {b, "help", b, "commands:"},
      {nullptr, "", b, "  help            this list"},
      {nullptr, "", b, "end"},
      {b, "info Alice", b, "info Alice:"},
      {nullptr, "", b, "nickname Alice"},
      {nullptr, "", b, "metadata <U2>probe</U2>"},
      {nullptr, "", b, "end"},
      {a, "talk on", b, "probe: talk 1 1"},
      {nullptr, "", a, "probe: talk 1 1"},  // the own talk event
      {nullptr, "", a, "talk: on"},
      {a, "talk off", b, "probe: talk 1 0"},
      {a, "menu 8", a, "box: Probe: first line second line"},
      {a, "menu 9", a, "probe: long metadata 200 0x0605"},
      {b, "meta Alice", b, "  text: <U2>probe</U2>"},  // the refusal changed nothing
      {b, "setmeta " + std::string(128, 'x'), b, "setmeta: refused"},
      {b, "setmeta <U2>bob</U2>", b, "setmeta: ok"},
      // Variables raise no event; a request of Alice's is answered after the
      // server has sent her Bob's update, so once it is, her copy has it.
      {a, "talk off", a, "talk: off"},
      {a, "meta Bob", a, "  text: <U2>bob</U2>"},
      {a, "menu 3", a, "error: the plugin offers no menu item 3"},
      {a, "move Hangar", a, "error: no channel named Hangar"},
      {a, "move Tower", b, "probe: move 1 1 2 1"},
      {nullptr, "", a, "probe: move 1 1 2 1"},
      {nullptr, "", a, "move: Tower"},
      // Talk states come for the own channel only. The server tells Bob of
      // Alice's talk before Bob's own, so it would show before his answer.
      {a, "talk on", a, "talk: on"},
      {b, "talk on", b, "talk: on", "probe: talk 1 1"},
      {a, "talk off", a, "talk: off"},
      {b, "clients", b, "clients: Bob"},
      {a, "clients", a, "clients: Alice"},
      {a, "frobnicate", a, "error: unknown command frobnicate"},
  };
  for (const Step& s : steps) {
    if (s.to) {
      ASSERT_TRUE(s.to->Send(s.command)) << s.command;
    }
    // The transcript length before waiting marks where this step's output begins, for the absent
    // check.
    const std::size_t seen = s.from->Transcript().size();
    ASSERT_TRUE(s.from->WaitForExactLine(s.line, kPatience))
        << "after '" << s.command << "' waiting for '" << s.line << "'\n--- so far:\n"
        << s.from->Transcript() << s.from->Errors();
    // absent is searched together with its newline, so only a whole line matches; here Bob's own
    // answer must come without Alice's talk line among his output.
    if (!s.absent.empty()) {
      EXPECT_EQ(s.from->Transcript().find(s.absent + "\n", seen), std::string::npos)
          << s.absent << "\n--- so far:\n"
          << s.from->Transcript();
    }
  }

  // Quitting: the plugin is shut down while the host still answers, the
  // other station sees the client go, and no thread is left behind (cvhost
  // exits 3 otherwise).
  ASSERT_TRUE(alice->Send("quit"));
  // The probe reports its shutdown before the process exits with 0.
  EXPECT_TRUE(alice->WaitForExactLine("probe: shutdown self 1 (0x0000)", kPatience))
      << alice->Transcript();
  EXPECT_EQ(alice->WaitExit(kPatience), 0) << alice->Errors();
  // Bob's probe sees Alice leave as a move out of the Tower to channel 0.
  EXPECT_TRUE(bob->WaitForExactLine("probe: move 1 2 0 2", kPatience)) << bob->Transcript();
  bob->CloseInput();  // the end of the input quits as well
  EXPECT_TRUE(bob->WaitForExactLine("probe: shutdown self 2 (0x0000)", kPatience))
      << bob->Transcript();
  EXPECT_EQ(bob->WaitExit(kPatience), 0) << bob->Errors();

  // SIGTERM must end cvchannel with exit code 0.
  server.process.Signal(SIGTERM);
  EXPECT_EQ(server.process.WaitExit(kPatience), 0) << server.process.Errors();
}

// The next talk state or voice relay, past the joins and variables of
// stations coming up.
std::optional<wire::ServerMessage> NextVoiceOrTalk(RawClient& client) {
  // Joins and variables of stations coming up are skipped; nullopt at the end of the connection or
  // after kPatience without a message.
  while (std::optional<wire::ServerMessage> m = client.Receive())
    if (std::holds_alternative<wire::VoiceRelay>(*m) ||
        std::holds_alternative<wire::TalkStatus>(*m))
      return m;
  return std::nullopt;
}

TEST(EndToEnd, VoiceGoesFromAMicrophoneThroughTheServerToTheEars) {
  using signals::PeakToneLevel;
  ChannelProcess server;
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const auto port = static_cast<std::uint16_t>(std::stoi(server.address.substr(10)));
  const test::TempDir dir_a("alice"), dir_b("bob"), files("voice");
  // Alice's microphone: 15 blocks of a 1 kHz tone.
  const std::filesystem::path mic = files.Path() / "mic.wav", out = files.Path() / "bob.wav";
  std::string error;
  // The file is mono at signals::kRate, 15 blocks of kBlockSamples samples of a 1 kHz tone.
  ASSERT_TRUE(audio::WriteWav(mic, signals::kRate, 1,
                              signals::Tones(15 * kBlockSamples, {{1000, 8000}}), &error))
      << error;

  // A listener that reads the wire itself, in the talkers' channel.
  RawClient radio(port);
  // The radio joins first, so Alice gets id 2 and Bob id 3, as the connected lines expect.
  ASSERT_TRUE(radio.Join("Radio"));  // id 1
  auto alice = Station(server.address, "Alice", dir_a, test::ReservePortOffsets(), CV_PROBE_PLUGIN, {"--mic", mic});
  ASSERT_TRUE(alice->WaitForExactLine("cvhost: connected as Alice (id 2) in Lobby", kPatience))
      << alice->Transcript() << alice->Errors();
  auto bob = Station(server.address, "Bob", dir_b, test::ReservePortOffsets(), CV_PROBE_PLUGIN, {"--out", out});
  ASSERT_TRUE(bob->WaitForExactLine("cvhost: connected as Bob (id 3) in Lobby", kPatience))
      << bob->Transcript() << bob->Errors();

  // Alice talks: her whole file goes out in 20 ms blocks numbered from 0,
  // each through her plugin first, off the event thread.
  ASSERT_TRUE(alice->Send("talk on"));
  // Each line is awaited in turn; the capture line shows the plugin got blocks of 960 mono samples
  // off the event thread.
  for (const char* line : {"talk: on", "probe: captured 960 x 1, flags 2, off the event thread",
                           "talk: end of mic file"})
    ASSERT_TRUE(alice->WaitForExactLine(line, kPatience)) << line << "\n" << alice->Transcript();
  // Talk goes off only after the end of the mic file, so the relays read below cover the whole
  // file.
  ASSERT_TRUE(alice->Send("talk off"));
  ASSERT_TRUE(alice->WaitForExactLine("talk: off", kPatience)) << alice->Transcript();
  // The radio's first talk or voice message must be Alice's talk state, so no voice came before
  // it.
  EXPECT_EQ(NextVoiceOrTalk(radio), (wire::ServerMessage{wire::TalkStatus{2, true}}));
  std::vector<std::int16_t> heard;
  // One decoder for the whole stream, fed in sequence order.
  VoiceDecoder decoder;
  // Exactly 15 relays, sequences 0 to 14 from talker 2, each decoded into one block; a 16th would
  // take the place of the TalkStatus checked after the loop.
  for (std::uint16_t sequence = 0; sequence < 15; ++sequence) {
    const std::optional<wire::ServerMessage> m = NextVoiceOrTalk(radio);
    const auto* relay = m ? std::get_if<wire::VoiceRelay>(&*m) : nullptr;
    ASSERT_TRUE(relay) << "block " << sequence;
    EXPECT_EQ(relay->talker, 2);
    EXPECT_EQ(relay->sequence, sequence);
    VoiceBlock block;
    ASSERT_TRUE(decoder.Decode(relay->packet, block, error)) << error;
    heard.insert(heard.end(), block.begin(), block.end());
  }
  EXPECT_EQ(NextVoiceOrTalk(radio), (wire::ServerMessage{wire::TalkStatus{2, false}}));
  EXPECT_GT(PeakToneLevel(heard, 1000), 6000) << "the tone came through the codec";
  // Bob's probe reports playback of Alice's voice as blocks of 960 mono samples on the audio
  // thread.
  EXPECT_TRUE(
      bob->WaitForExactLine("probe: playback from 2: 960 x 1, on the audio thread", kPatience))
      << bob->Transcript();

  // Alice's plugin cuts her microphone: she talks, and nothing is sent.
  for (const char* command : {"menu 10", "talk on", "talk off"}) {
    // menu 10 makes the probe cut the microphone, which its "mic cut on" line confirms below.
    ASSERT_TRUE(alice->Send(command));
    // The file still plays to its end, but the cut keeps any voice from reaching the server.
    if (std::string_view(command) == "talk on") {
      ASSERT_TRUE(alice->WaitForExactLine("talk: end of mic file", kPatience));
    }
  }
  ASSERT_TRUE(alice->WaitForExactLine("talk: off", kPatience)) << alice->Transcript();
  EXPECT_NE(alice->Transcript().find("probe: mic cut on\n"), std::string::npos);
  // Only the two talk states reach the radio, with no relay between them.
  EXPECT_EQ(NextVoiceOrTalk(radio), (wire::ServerMessage{wire::TalkStatus{2, true}}));
  EXPECT_EQ(NextVoiceOrTalk(radio), (wire::ServerMessage{wire::TalkStatus{2, false}}));

  // The radio talks to Bob at the pace of a voice, 400 Hz, and among its
  // packets are a corrupted one and one cut short: Bob drops those with
  // one line and plays the rest.
  VoiceEncoder encoder;
  const std::vector<std::int16_t> voice = signals::Tones(25 * kBlockSamples, {{400, 8000}});
  // Request number 1 for talk on and 2 for talk off; the radio reads no answers here.
  radio.Send(wire::Talk{1, true});
  // The deadline advances by 20 ms per packet rather than sleeping 20 ms each time, so time spent
  // sending does not add up: packet n goes about n × 20 ms after the start.
  auto deadline = std::chrono::steady_clock::now();
  // 25 packets, sequences 0 to 24; numbers 8 and 9 are replaced by malformed packets, the others
  // are encoded slices of the tone.
  for (std::uint16_t sequence = 0; sequence < 25; ++sequence) {
    Bytes packet;
    if (sequence == 8) {
      packet = {0xF1, 1, 2, 3};  // two 10 ms frames of equal size in 3 bytes
    } else if (sequence == 9) {
      packet = {0xF2, 250, 1, 2};  // a first frame of 250 bytes, of which 2 came
    } else {
      VoiceBlock block;
      // Packet n takes samples from n × kBlockSamples on, e.g. samples 2880 to 3839 for sequence 3
      // with 960 samples a block.
      std::copy_n(voice.begin() + sequence * kBlockSamples, kBlockSamples, block.begin());
      // packet takes its own copy of the encoded bytes before the next Encode.
      const std::span<const std::uint8_t> encoded = encoder.Encode(block);
      packet.assign(encoded.begin(), encoded.end());
    }
    radio.Send(wire::Voice{sequence, packet});
    std::this_thread::sleep_until(deadline += 20ms);
  }
  radio.Send(wire::Talk{2, false});
  // Bob plays the radio's voice and then sees its talk end.
  EXPECT_TRUE(
      bob->WaitForExactLine("probe: playback from 1: 960 x 1, on the audio thread", kPatience))
      << bob->Transcript();
  EXPECT_TRUE(bob->WaitForExactLine("probe: talk 1 0", kPatience)) << bob->Transcript();

  // Voice stops before the plugin does.
  for (test::ChildProcess* station : {alice.get(), bob.get()}) {
    // Each station must quit with 0, and no line of voice after shutdown may appear in its
    // transcript.
    ASSERT_TRUE(station->Send("quit"));
    EXPECT_EQ(station->WaitExit(kPatience), 0) << station->Errors();
    EXPECT_EQ(station->Transcript().find("voice after shutdown"), std::string::npos)
        << station->Transcript();
  }
  const std::string& errors = bob->Errors();
  // Frame 8 is reported as corrupted; no further "dropped voice frame" may appear after the end of
  // that line, so frame 9 gets no line of its own.
  const std::size_t dropped = errors.find("cvhost: dropped voice frame 8 of client 1: corrupted");
  EXPECT_NE(dropped, std::string::npos) << errors;
  EXPECT_EQ(errors.find("dropped voice frame", errors.find('\n', dropped)), std::string::npos)
      << "one line for the burst\n"
      << errors;

  // Bob heard both talkers in both ears (the probe places nobody).
  const std::optional<signals::Stereo> wav = signals::ReadStereoWav(out);
  // Bob's --out file holds what he played, in two channels.
  ASSERT_TRUE(wav);
  // Both tones must reach both ears at a level above 4000.
  for (const auto& [hz, who] : {std::pair{1000.0, "Alice"}, std::pair{400.0, "the radio"}}) {
    EXPECT_GT(PeakToneLevel(wav->left, hz), 4000) << who;
    EXPECT_GT(PeakToneLevel(wav->right, hz), 4000) << who;
  }
}

TEST(EndToEnd, AStationThatLosesItsServerTellsThePluginAndExits) {
  ChannelProcess server;
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const test::TempDir dir("alone");
  auto alice = Station(server.address, "Alice", dir, test::ReservePortOffsets());
  ASSERT_TRUE(alice->WaitForExactLine("cvhost: connected as Alice (id 1) in Lobby", kPatience))
      << alice->Transcript() << alice->Errors();

  // SIGKILL gives the server no chance to send anything; the station learns of the loss only from
  // its connection.
  server.process.Signal(SIGKILL);
  // The probe sees a connect state of 0 and then its shutdown, each with the codes shown, and the
  // host exits with kExitConnection.
  EXPECT_TRUE(alice->WaitForExactLine("probe: connect 0 (0x0701)", kPatience))
      << alice->Transcript();
  EXPECT_TRUE(alice->WaitForExactLine("probe: shutdown self 0 (0x0702)", kPatience))
      << alice->Transcript();
  EXPECT_EQ(alice->WaitExit(kPatience), kExitConnection);
  EXPECT_NE(alice->Errors().find("lost the connection to the server"), std::string::npos)
      << alice->Errors();
}

// Counts the entries of /proc/PID/fd, the process's open descriptors on Linux.
std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// Counts non-overlapping occurrences, resuming after each match, rather than lines.
std::size_t CountLines(const std::string& text, std::string_view containing) {
  std::size_t n = 0;
  for (std::size_t at = text.find(containing); at != std::string::npos;
       at = text.find(containing, at + containing.size()))
    ++n;
  return n;
}

// Out of file descriptors, the connections waiting to be accepted stay
// waiting: cvchannel waits between tries instead of spinning, logs a few
// lines rather than one per try, and serves again once descriptors are free.
TEST(EndToEnd, AServerOutOfDescriptorsWaitsAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' build checks dynamic types (UBSan's vptr check), and
  // the check reads memory through a pipe it opens: in a process without a
  // free descriptor it fails and ends the process itself.
  GTEST_SKIP() << "UBSan's vptr check needs a free file descriptor";
#endif
  ChannelProcess server;
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const auto port = static_cast<std::uint16_t>(std::stoi(server.address.substr(10)));
  const pid_t pid = server.process.Pid();
  // Room for three connections more than it has open now.
  const auto limit = static_cast<rlim_t>(OpenDescriptors(pid) + 3);
  // Both the soft and the hard limit are lowered, on the running server through prlimit.
  const rlimit lowered{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

  // The first three are accepted; the kernel completes the others, which
  // wait in the backlog while every accept fails.
  std::vector<std::unique_ptr<RawClient>> clients;
  // Eight connections against room for three: the rest complete in the kernel and wait in the
  // backlog while every try to accept them fails.
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<RawClient>(port));
  // ReadLine serves as a 1.5 s wait during which standard error is collected; the test allows one
  // or two "cannot accept" lines in that time.
  server.process.ReadLine(1500ms);  // nothing comes on standard output; its errors are read
  const std::string& errors = server.process.Errors();
  EXPECT_GE(CountLines(errors, "cannot accept a connection"), 1u) << errors.substr(0, 2000);
  EXPECT_LE(CountLines(errors, "cannot accept a connection"), 2u) << errors.substr(0, 2000);
  EXPECT_NE(errors.find("Too many open files"), std::string::npos) << errors.substr(0, 2000);

  // Closing the clients lets the server read the end of the three connections it accepted and
  // close them, which frees descriptors.
  clients.clear();  // their descriptors in the server close as it reads their end
  // The newcomer gets id 1, since none of the earlier connections joined.
  RawClient newcomer(port);
  const std::optional<wire::Welcome> welcome = newcomer.Join("Newcomer");
  ASSERT_TRUE(welcome) << server.process.Errors().substr(0, 2000);
  EXPECT_EQ(welcome->own_id, 1);
  server.process.Signal(SIGTERM);
  EXPECT_EQ(server.process.WaitExit(kPatience), 0);
  // The tries in between, counted: a few waits of 100 ms and more, not a spin.
  const std::string all_clear = "accepting connections again after ";
  // The all-clear line carries the count of failed tries.
  const std::size_t at = server.process.Errors().find(all_clear);
  ASSERT_NE(at, std::string::npos) << server.process.Errors().substr(0, 2000);
  // atoi reads the count right after the text.
  const int failures = std::atoi(server.process.Errors().c_str() + at + all_clear.size());
  // One to 30 failures over about 1.5 s means the server waited between tries rather than retrying
  // without pause.
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 30);
  // One burst, one all-clear.
  EXPECT_EQ(CountLines(server.process.Errors(), all_clear), 1u);
}

// The leaky probe leaves a thread running after its shutdown; the host must name it and exit with
// kExitThreadsLeft.
TEST(EndToEnd, APluginThatLeavesAThreadBehindIsNotUnloadedUnderIt) {
  ChannelProcess server;
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const test::TempDir dir("leaky");
  auto alice = Station(server.address, "Alice", dir, test::ReservePortOffsets(), CV_PROBE_PLUGIN_LEAKY);
  ASSERT_TRUE(alice->WaitForExactLine("cvhost: connected as Alice (id 1) in Lobby", kPatience))
      << alice->Transcript() << alice->Errors();
  ASSERT_TRUE(alice->Send("quit"));
  EXPECT_EQ(alice->WaitExit(kPatience), kExitThreadsLeft);
  EXPECT_NE(alice->Errors().find("the plugin left 1 thread(s) running"), std::string::npos)
      << alice->Errors();
}

TEST(EndToEnd, ProgramsThatCannotStartSayWhy) {
  // A port where nothing listens: bound, never listening.
  asio::io_context io;
  // Bound but never listening, so a connection to this port is refused.
  asio::ip::tcp::socket closed_port(io);
  closed_port.open(asio::ip::tcp::v4());
  closed_port.bind({asio::ip::address_v4::loopback(), 0});
  const std::string nowhere = "127.0.0.1:" + std::to_string(closed_port.local_endpoint().port());

  // A station port someone holds, a server port someone listens on.
  asio::ip::udp::socket station(io, {asio::ip::udp::v4(), 0});
  // These sockets live until the test ends, so their ports stay taken through all the cases.
  const std::uint16_t busy_station = station.local_endpoint().port();
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t busy_server = listener.local_endpoint().port();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string error;
    // The default member initializer runs for every case that gives no offset, so each gets its
    // own reserved one.
    std::string port_offset = std::to_string(test::ReservePortOffsets());
  };
  // A cvhost command line aimed at the port where nothing listens, with the given plugin.
  const auto host = [&](const char* plugin) {
    return std::vector<std::string>{Bin("cvhost"), "--server", nowhere, "--nickname",
                                    "A",           "--plugin", plugin};
  };
  // Takes the arguments by value and returns the extended copy.
  const auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The station-port case sets the offset to busy_station − kStationCommandPort, so the station's
  // own port is the one held above; "12x" tests the offset's parsing. cvchannel exits 2 on bad
  // options and 1 when it cannot listen.
  const Case cases[] = {
      {"a plugin that is not there", host("/nonexistent/libnothing.so"), kExitSetup,
       "cannot load plugin"},
      {"a plugin without a shutdown", host(CV_PROBE_PLUGIN_INCOMPLETE), kExitSetup,
       "lacks ts3plugin_shutdown"},
      {"a plugin of another API version", host(CV_PROBE_PLUGIN_OLD_API), kExitSetup,
       "API version 22"},
      {"no server", host(CV_PROBE_PLUGIN), kExitConnection, "cannot connect"},
      // Checked before connecting: these do not get as far as "cannot connect".
      {"a microphone file that is not there",
       with(host(CV_PROBE_PLUGIN), {"--mic", "/nonexistent/mic.wav"}), kExitSetup,
       "cannot read /nonexistent/mic.wav"},
      {"a microphone file that is no sound",
       with(host(CV_PROBE_PLUGIN), {"--mic", CV_PROBE_PLUGIN}), kExitSetup, "(the --mic file)"},
      {"an output file that cannot be made",
       with(host(CV_PROBE_PLUGIN), {"--out", "/nonexistent/out.wav"}), kExitSetup,
       "cannot write the --out file"},
      // A sound device that is not there is named with the ones that are
      // (SDL's dummy driver has one of each).
      {"an output device that is not there",
       with(host(CV_PROBE_PLUGIN), {"--out-device", "Nope"}), kExitSetup,
       "cvhost: no output device named 'Nope'; there are: 'System audio output device' (or "
       "'default') (--out-device)"},
      {"a recording device that is not there",
       with(host(CV_PROBE_PLUGIN), {"--mic-device", "Nope"}), kExitSetup,
       "cvhost: no recording device named 'Nope'; there are: 'System audio capture device' (or "
       "'default') (--mic-device)"},
      {"a push-to-talk input that is none",
       with(host(CV_PROBE_PLUGIN), {"--ptt", "999n999"}), kExitSetup,
       "--ptt: wants MMMkKKK or BBBjDEVICE, not '999n999'"},
      {"a bad host option", {Bin("cvhost"), "--server", "nowhere"}, kExitSetup, "HOST:PORT"},
      {"a server without channels", {Bin("cvchannel"), "--port", "0"}, 2, "at least one channel"},
      // A second station on the same ports would run deaf: it ends instead,
      // before the plugin is loaded.
      {"a station port in use", host(CV_PROBE_PLUGIN), kExitSetup,
       "cvhost: cannot bind UDP 0.0.0.0:" + std::to_string(busy_station) +
           ": Address already in use; is another station running with the same "
           "CIRROVOX_PORT_OFFSET?",
       std::to_string(busy_station - kStationCommandPort)},
      {"a port offset that is no number", host(CV_PROBE_PLUGIN), kExitSetup,
       "CIRROVOX_PORT_OFFSET is not a whole number", "12x"},
      {"a server port in use",
       {Bin("cvchannel"), "--port", std::to_string(busy_server), "--bind", "127.0.0.1",
        "--channel", "Lobby"},
       1,
       "cvchannel: cannot listen on TCP 127.0.0.1:" + std::to_string(busy_server) +
           ": Address already in use; is another cvchannel running on that port?"},
  };
  for (const Case& c : cases) {
    // The dummy audio driver lets every case run without sound hardware.
    test::ChildProcess program(c.args, {{"CIRROVOX_PORT_OFFSET", c.port_offset},
                                        {"SDL_AUDIODRIVER", "dummy"}});
    EXPECT_EQ(program.WaitExit(kPatience), c.exit_code) << c.what << "\n" << program.Errors();
    EXPECT_NE(program.Errors().find(c.error), std::string::npos) << c.what << "\n"
                                                                 << program.Errors();
  }
}

// --list-devices needs no other option and prints what the audio layer
// lists, whichever driver SDL runs.
TEST(EndToEnd, AStationListsTheSoundDevices) {
  // The listing must be the same under both SDL drivers, one device of each kind.
  for (const char* driver : {"dummy", "disk"}) {
    test::ChildProcess program({Bin("cvhost"), "--list-devices"}, {{"SDL_AUDIODRIVER", driver}});
    EXPECT_EQ(program.WaitExit(kPatience), 0) << driver << "\n" << program.Errors();
    EXPECT_EQ(program.Transcript(),
              "output devices (--out-device):\n"
              "  0: System audio output device\n"
              "recording devices (--mic-device):\n"
              "  0: System audio capture device\n")
        << driver;
  }
}

// A push-to-talk key: the station talks while Space is held on its X
// display, and only then; another key does nothing.
TEST(EndToEnd, AStationTalksWhileItsPushToTalkKeyIsHeld) {
  // Program is empty when no Xvfb is found, and the test is then skipped.
  const std::string program = test::PrivateXServer::Program();
  if (program.empty()) GTEST_SKIP() << "Xvfb is not installed: push-to-talk is not tested";
  test::PrivateXServer x(program);
  ASSERT_FALSE(x.Name().empty()) << x.Errors();
  ChannelProcess server;
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const test::TempDir dir("ptt");
  // The station watches the private display named in DISPLAY and records from the default device
  // of SDL's dummy driver.
  test::ChildProcess alice(
      {Bin("cvhost"), "--server", server.address, "--nickname", "Alice", "--plugin",
       CV_PROBE_PLUGIN, "--ptt", "000k032", "--mic-device", "default"},
      {{"CIRROVOX_USER_DIR", dir.Path().string()},
       {"CIRROVOX_PORT_OFFSET", std::to_string(test::ReservePortOffsets())},
       {"SDL_AUDIODRIVER", "dummy"},
       {"DISPLAY", x.Name()}});
  // The station echoes its ptt setting; keys are pressed only after that line.
  ASSERT_TRUE(alice.WaitForExactLine("ptt: 000k032", kPatience)) << alice.Transcript()
                                                                  << alice.Errors();
  ::Display* display = XOpenDisplay(x.Name().c_str());
  ASSERT_NE(display, nullptr);
  // Sends a fake press or release for the keysym's keycode and flushes with XSync, so the event
  // has reached the X server before the test goes on.
  const auto key = [&](unsigned long sym, bool down) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? 1 : 0, CurrentTime);
    XSync(display, False);
  };
  // Pressing and releasing 'a' first; it must start no talking, which the check at the end
  // confirms.
  key(XK_a, true);
  key(XK_a, false);
  key(XK_space, true);
  ASSERT_TRUE(alice.WaitForExactLine("talk: on", kPatience)) << alice.Transcript();
  // Holding the key for 300 ms must not end the talk.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(alice.Transcript().find("talk: off"), std::string::npos) << "still held";
  key(XK_space, false);
  ASSERT_TRUE(alice.WaitForExactLine("talk: off", kPatience)) << alice.Transcript();
  XCloseDisplay(display);
  ASSERT_TRUE(alice.Send("quit"));
  EXPECT_EQ(alice.WaitExit(kPatience), 0) << alice.Errors();
  // One spurt: the key 'a' started none.
  const std::string& t = alice.Transcript();
  // find and rfind agree only when "talk: on" occurs once.
  EXPECT_EQ(t.find("talk: on"), t.rfind("talk: on")) << t;
}

// In the background, or from a script whose input ends at once: with
// --no-stdin a station reads nothing and runs until a signal stops it,
// cleanly (plugin shut down, threads joined, exit 0).
TEST(EndToEnd, AStationWithoutInputRunsUntilASignal) {
  ChannelProcess server;
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const auto port = static_cast<std::uint16_t>(std::stoi(server.address.substr(10)));
  // Each signal gets a fresh station against the same server.
  for (const int signal : {SIGTERM, SIGINT}) {
    const test::TempDir dir("quiet");
    auto alice = Station(server.address, "Alice", dir, test::ReservePortOffsets(), CV_PROBE_PLUGIN,
                         {"--no-stdin"});
    ASSERT_TRUE(alice->WaitForPrefix("cvhost: connected as Alice", kPatience))
        << alice->Transcript() << alice->Errors();
    // Neither a command nor the end of the input ends it.
    ASSERT_TRUE(alice->Send("quit"));
    // Neither the quit command nor the end of input may end the station.
    alice->CloseInput();
    RawClient radio(port);
    // The signal in the nickname keeps the two rounds' radios distinct on the server.
    ASSERT_TRUE(radio.Join("Radio " + std::to_string(signal)));
    // The probe's move line for the radio's arrival shows the station still running after its
    // input closed.
    EXPECT_TRUE(alice->WaitForPrefix("probe: move ", kPatience)) << alice->Transcript();

    // Either signal must shut the plugin down and end the station with 0.
    alice->Signal(signal);
    EXPECT_TRUE(alice->WaitForPrefix("probe: shutdown self ", kPatience)) << alice->Transcript();
    EXPECT_EQ(alice->WaitExit(kPatience), 0) << signal << "\n" << alice->Errors();
  }
}

// --version and --help of both programs; the station's help names every
// option, the commands and the environment it passes on.
TEST(EndToEnd, ProgramsSayWhatTheyAreAndHowToRunThem) {
  // Each case lists texts that must appear somewhere in the program's standard output.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{Bin("cvhost"), "--version"}, {std::string("cvhost ") + cli::kVersion}},
      {{Bin("cvchannel"), "--version"}, {std::string("cvchannel ") + cli::kVersion}},
      {{Bin("cvhost"), "--help"},
       {"--server HOST:PORT", "--nickname NAME", "--plugin PATH", "--channel NAME", "--mic FILE",
        "--out FILE.wav", "--trace-voice FILE", "--no-stdin", "--version", "move CHANNEL",
        "meta NICKNAME", "help", "quit", "CIRROVOX_PORT_OFFSET", "CIRROVOX_USER_DIR",
        "CIRROVOX_INSTALL_DIR", "Exit codes"}},
      {{Bin("cvchannel"), "--help"},
       {"--port P", "--channel NAME=DESCRIPTION", "--bind ADDRESS", "--max-clients N",
        "--version"}},
  };
  for (const Case& c : cases) {
    test::ChildProcess program(c.args);
    // --version and --help both exit with 0.
    EXPECT_EQ(program.WaitExit(kPatience), 0) << c.args[1] << "\n" << program.Errors();
    for (const std::string& text : c.shown)
      EXPECT_NE(program.Transcript().find(text), std::string::npos)
          << c.args[0] << " " << c.args[1] << ": no '" << text << "' in\n"
          << program.Transcript();
  }
}

}  // namespace
}  // namespace cv::voicehost
