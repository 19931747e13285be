/*
 * Turns the typed protocol messages into length-prefixed frames and parses frame bodies back into
 * them. Writer appends big-endian fields behind a four-byte length placeholder and fills that in
 * when finished. Reader walks a payload and keeps only its first failure, so each decoder reads
 * every field without checking in between and checks once at the end through Finish, which also
 * refuses leftover bytes. EncodeWelcome first plans which entries fit into each frame from their
 * encoded sizes and then writes the frames; Append joins the parts on the receiving side.
 * EncodeVoice writes a voice frame straight into a buffer the caller keeps.
 */
#include "voicehost/protocol/wire.h"

#include <cstdio>
#include <type_traits>

namespace cv::voicehost::wire {
namespace {

// Builds one frame: kHeaderBytes placeholder bytes, then the type byte, then the fields in call
// order. The length that Finish writes counts the type byte as part of the body.
class Writer {
 public:
  explicit Writer(Type type) {
    bytes_.resize(kHeaderBytes);  // the length, filled in by Finish
    U8(static_cast<std::uint8_t>(type));
  }

  void U8(std::uint8_t v) { bytes_.push_back(v); }
  void U16(std::uint16_t v) { Big(v, 2); }
  void U32(std::uint32_t v) { Big(v, 4); }
  void U64(std::uint64_t v) { Big(v, 8); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  // Texts longer than a text field can hold are cut at the field's limit;
  // every caller keeps its texts far below it.
  void Text(std::string_view s) {
    // Example: a 70000-byte text goes out as the count 0xFFFF and its first 65535 bytes, so the
    // count always matches the bytes that follow and the frame stays readable.
    const std::size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
    U16(static_cast<std::uint16_t>(n));
    bytes_.insert(bytes_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Values(const std::vector<VariableValue>& values) {
    // The count is a single byte; the reader accepts only 1 to kMaxVariables, so a list outside
    // that range yields a frame the peer refuses.
    U8(static_cast<std::uint8_t>(values.size()));
    for (const VariableValue& v : values) {
      U8(static_cast<std::uint8_t>(v.variable));
      Text(v.value);
    }
  }
  // No count is written, so this only works as the last field: the reader's Packet takes every
  // byte that is left.
  void Rest(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void Channel(const ChannelEntry& c) {
    U64(c.id);
    Text(c.name);
    Text(c.description);
  }
  void Client(const ClientEntry& c) {
    U16(c.id);
    U64(c.channel);
    Bool(c.talking);
    Text(c.nickname);
    Text(c.metadata);
  }

  // Callable only on an rvalue (std::move(w)), because it moves the buffer out. Example: a Talk
  // body is type 1 + request 4 + flag 1 = 6 bytes, so the header becomes 00 00 00 06.
  std::vector<std::uint8_t> Finish() && {
    const auto body = static_cast<std::uint32_t>(bytes_.size() - kHeaderBytes);
    for (std::size_t i = 0; i < kHeaderBytes; ++i)
      bytes_[i] = static_cast<std::uint8_t>(body >> (8 * (kHeaderBytes - 1 - i)));
    return std::move(bytes_);
  }

 private:
  // Writes the low `size` bytes of v, most significant first: U16(0x1234) pushes 0x12 and then
  // 0x34.
  void Big(std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

// Reads a payload front to back; the first failure sticks and names itself.
class Reader {
 public:
  // Only views the caller's bytes, which must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> payload) : data_(payload) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Each read names its field, so the stored error says which field ran short.
  std::uint8_t U8(const char* field) { return static_cast<std::uint8_t>(Big(1, field)); }
  std::uint16_t U16(const char* field) { return static_cast<std::uint16_t>(Big(2, field)); }
  std::uint32_t U32(const char* field) { return static_cast<std::uint32_t>(Big(4, field)); }
  std::uint64_t U64(const char* field) { return Big(8, field); }

  bool Bool(const char* field) {
    const std::uint8_t v = U8(field);
    // Any value other than 0 or 1 fails. The returned bool is then meaningless, but the failure
    // sticks and the message is discarded.
    if (v > 1) Fail(std::string("bad flag in ") + field);
    return v == 1;
  }

  // Metadata belong to the plugins that write them: any bytes but NUL, as
  // the record packing uses bytes beyond ASCII that are not UTF-8.
  std::string Text(const char* field, bool utf8 = true) {
    const std::uint16_t n = U16(field);
    if (!ok()) return {};
    // Comparing the bytes left against n cannot underflow, because pos_ never passes data_.size().
    if (data_.size() - pos_ < n) {
      Fail(std::string("truncated text ") + field);
      return {};
    }
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    if (utf8 && !IsValidUtf8(s)) Fail(std::string("text ") + field + " is not UTF-8");
    // The NUL check applies even when the UTF-8 check is skipped for metadata.
    if (s.find('\0') != std::string::npos) Fail(std::string("text ") + field + " holds a NUL");
    // A failed field yields an empty string, never part of a text.
    return ok() ? s : std::string();
  }

  std::vector<VariableValue> Values() {
    std::vector<VariableValue> values;
    const std::uint8_t count = U8("variable count");
    // An empty list is refused as well as one that is too long. Example: with kMaxVariables 8, a
    // count of 9 fails before any entry is read.
    if (ok() && (count == 0 || count > kMaxVariables)) Fail("bad variable count");
    for (std::uint8_t i = 0; ok() && i < count; ++i) {
      const std::uint8_t v = U8("variable");
      if (ok() && v != static_cast<std::uint8_t>(Variable::kNickname) &&
          v != static_cast<std::uint8_t>(Variable::kMetadata))
        Fail("unknown variable " + std::to_string(v));
      // This still runs after an unknown variable, but it returns at once because the reader has
      // already failed. Only metadata skips the UTF-8 check.
      std::string value = Text("variable value", v != static_cast<std::uint8_t>(Variable::kMetadata));
      if (ok()) values.push_back({static_cast<Variable>(v), std::move(value)});
    }
    return values;
  }

  // Fields are read in the order Writer::Channel writes them. A failure midway leaves the later
  // fields at their defaults, so callers keep the entry only while ok() holds.
  ChannelEntry Channel() {
    ChannelEntry c;
    c.id = U64("channel id");
    c.name = Text("channel name");
    c.description = Text("channel description");
    return c;
  }
  ClientEntry Client() {
    ClientEntry c;
    c.id = U16("client id");
    c.channel = U64("channel id");
    c.talking = Bool("talking");
    c.nickname = Text("nickname");
    // Metadata is read without the UTF-8 check, like a metadata variable.
    c.metadata = Text("metadata", false);
    return c;
  }

  // The bytes left, as a voice packet of 1 to kMaxVoicePacketBytes.
  std::vector<std::uint8_t> Packet() {
    if (!ok()) return {};
    const std::size_t n = data_.size() - pos_;
    if (n == 0) {
      Fail("empty voice packet");
      return {};
    }
    if (n > kMaxVoicePacketBytes) {
      Fail("voice packet of " + std::to_string(n) + " bytes is over the limit of " +
           std::to_string(kMaxVoicePacketBytes));
      return {};
    }
    std::vector<std::uint8_t> packet(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                     data_.end());
    pos_ = data_.size();
    return packet;
  }

  // Every byte must have been read.
  bool Done() {
    // Catches bytes after the last field that no field claimed, for example an extra byte after a
    // Talk's flag.
    if (ok() && pos_ != data_.size()) Fail("trailing bytes");
    return ok();
  }

  void Fail(std::string what) {
    // Only the first error is kept, because later ones follow from it: after a truncated count,
    // every read that follows also fails.
    if (error_.empty()) error_ = std::move(what);
  }

 private:
  std::uint64_t Big(std::size_t size, const char* field) {
    // Once failed, every read returns 0 without moving, so decoders can keep assigning fields and
    // check once at the end.
    if (!ok()) return 0;
    if (data_.size() - pos_ < size) {
      Fail(std::string("truncated ") + field);
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += size;
    return v;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::string error_;
};

// The standard overload-set idiom: it inherits every lambda's call operator, so std::visit calls
// the lambda that matches the held alternative. C++20 aggregate deduction works out Ts.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};

std::string Hex(std::uint8_t v) {
  // "0x" plus two hex digits plus the terminator fits in eight bytes; the byte 66 gives "0x42".
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(v));
  return text;
}

// A part of a welcome: its channels and clients, each list with its count.
void WriteEntries(Writer& w, std::span<const ChannelEntry> channels,
                  std::span<const ClientEntry> clients, bool more) {
  // Field order must match ReadEntries: channel count, channels, client count, clients, then the
  // more flag.
  w.U16(static_cast<std::uint16_t>(channels.size()));
  for (const ChannelEntry& c : channels) w.Channel(c);
  w.U16(static_cast<std::uint16_t>(clients.size()));
  for (const ClientEntry& c : clients) w.Client(c);
  w.Bool(more);
}

// Serves both Welcome and WelcomeMore, which share the channels, clients and more members. The
// loops stop at the first failure, and only entries read whole are appended.
template <class Part>
void ReadEntries(Reader& r, Part& m) {
  const std::uint16_t channels = r.U16("channel count");
  for (std::uint16_t i = 0; r.ok() && i < channels; ++i) {
    ChannelEntry c = r.Channel();
    if (r.ok()) m.channels.push_back(std::move(c));
  }
  const std::uint16_t clients = r.U16("client count");
  for (std::uint16_t i = 0; r.ok() && i < clients; ++i) {
    ClientEntry c = r.Client();
    if (r.ok()) m.clients.push_back(std::move(c));
  }
  m.more = r.Bool("more");
}

// Must match Writer::Channel byte for byte: an 8-byte id and two texts, each with a 2-byte count.
// Example: name "Lobby" and an empty description give 8+2+5+2+0 = 17.
std::size_t EntryBytes(const ChannelEntry& c) {
  return 8 + 2 + c.name.size() + 2 + c.description.size();
}
// Mirrors Writer::Client: id 2, channel 8, flag 1, then two counted texts. Nickname "ann" with
// empty metadata gives 18.
std::size_t EntryBytes(const ClientEntry& c) {
  return 2 + 8 + 1 + 2 + c.nickname.size() + 2 + c.metadata.size();
}

template <class T>
std::optional<T> Finish(Reader& r, T message, std::string& error) {
  // Done adds the trailing-bytes check and then reports the first failure of any read.
  if (!r.Done()) {
    error = r.error();
    return std::nullopt;
  }
  // The concrete message converts here into the variant type T that the caller names.
  return message;
}

}  // namespace

std::vector<std::uint8_t> Encode(const ClientMessage& message) {
  // Each lambda writes its fields in the order the matching case of DecodeClientMessage reads
  // them.
  return std::visit(Overload{
                        [](const Hello& m) {
                          Writer w(Type::kHello);
                          w.U16(m.version);
                          w.Text(m.nickname);
                          w.Text(m.channel);
                          return std::move(w).Finish();
                        },
                        [](const Move& m) {
                          Writer w(Type::kMove);
                          w.U32(m.request);
                          w.U64(m.channel);
                          return std::move(w).Finish();
                        },
                        [](const SetVariables& m) {
                          Writer w(Type::kSetVariables);
                          w.U32(m.request);
                          w.Values(m.values);
                          return std::move(w).Finish();
                        },
                        [](const Talk& m) {
                          Writer w(Type::kTalk);
                          w.U32(m.request);
                          w.Bool(m.talking);
                          return std::move(w).Finish();
                        },
                        [](const Voice& m) {
                          Writer w(Type::kVoice);
                          w.U16(m.sequence);
                          w.Rest(m.packet);
                          return std::move(w).Finish();
                        },
                    },
                    message);
}

std::vector<std::uint8_t> Encode(const ServerMessage& message) {
  return std::visit(Overload{
                        [](const Welcome& m) {
                          // Writes the whole welcome into one frame with no size check; a welcome
                          // that may be large goes through EncodeWelcome instead.
                          Writer w(Type::kWelcome);
                          w.U16(m.version);
                          w.U16(m.own_id);
                          WriteEntries(w, m.channels, m.clients, m.more);
                          return std::move(w).Finish();
                        },
                        [](const WelcomeMore& m) {
                          Writer w(Type::kWelcomeMore);
                          WriteEntries(w, m.channels, m.clients, m.more);
                          return std::move(w).Finish();
                        },
                        [](const Joined& m) {
                          Writer w(Type::kJoined);
                          w.Client(m.client);
                          return std::move(w).Finish();
                        },
                        [](const Left& m) {
                          Writer w(Type::kLeft);
                          w.U16(m.id);
                          w.U8(static_cast<std::uint8_t>(m.reason));
                          return std::move(w).Finish();
                        },
                        [](const Moved& m) {
                          Writer w(Type::kMoved);
                          w.U16(m.id);
                          w.U64(m.from);
                          w.U64(m.to);
                          return std::move(w).Finish();
                        },
                        [](const Variables& m) {
                          Writer w(Type::kVariables);
                          w.U16(m.id);
                          w.Values(m.values);
                          return std::move(w).Finish();
                        },
                        [](const TalkStatus& m) {
                          Writer w(Type::kTalkStatus);
                          w.U16(m.id);
                          w.Bool(m.talking);
                          return std::move(w).Finish();
                        },
                        [](const Result& m) {
                          Writer w(Type::kResult);
                          w.U32(m.request);
                          w.U16(static_cast<std::uint16_t>(m.code));
                          w.Text(m.message);
                          return std::move(w).Finish();
                        },
                        [](const Error& m) {
                          Writer w(Type::kError);
                          w.U16(static_cast<std::uint16_t>(m.code));
                          w.Text(m.message);
                          return std::move(w).Finish();
                        },
                        [](const VoiceRelay& m) {
                          Writer w(Type::kVoiceRelay);
                          w.U16(m.talker);
                          w.U16(m.sequence);
                          w.Rest(m.packet);
                          return std::move(w).Finish();
                        },
                    },
                    message);
}

std::vector<std::vector<std::uint8_t>> EncodeWelcome(const Welcome& whole) {
  // Type, version, own id, two counts, the flag; a WelcomeMore has neither
  // version nor own id.
  constexpr std::size_t kWelcomeFixed = 1 + 2 + 2 + 2 + 2 + 1;
  // Type, two counts and the flag: 1+2+2+1 = 6 bytes.
  constexpr std::size_t kMoreFixed = 1 + 2 + 2 + 1;
  struct Part {
    std::size_t channels = 0, clients = 0;  // entries in this part
    std::size_t bytes = kWelcomeFixed;
  };
  // Starts with one empty part, so a welcome with no entries still yields a single Welcome frame
  // with more clear.
  std::vector<Part> parts(1);
  const auto place = [&](std::size_t bytes, std::size_t Part::*count) {
    Part& last = parts.back();
    // A new part starts only if the current one already holds an entry. An entry too large for any
    // frame therefore gets a part of its own instead of an empty part being left behind. Example:
    // a part at 65000 bytes plus an entry of 1000 gives 66000 > 65536, so that entry opens a part
    // of 6 + 1000 bytes.
    if (last.bytes + bytes > kMaxBodyBytes && last.channels + last.clients > 0)
      parts.push_back({0, 0, kMoreFixed});
    parts.back().bytes += bytes;
    // The pointer to member selects which of the part's two counters to increase.
    ++(parts.back().*count);
  };
  // All channels are placed before any client, matching the order WriteEntries writes them, so one
  // part may hold the last channels and the first clients.
  for (const ChannelEntry& c : whole.channels) place(EntryBytes(c), &Part::channels);
  for (const ClientEntry& c : whole.clients) place(EntryBytes(c), &Part::clients);

  std::vector<std::vector<std::uint8_t>> frames;
  std::span<const ChannelEntry> channels = whole.channels;
  std::span<const ClientEntry> clients = whole.clients;
  // The writing pass slices the spans front to back by the planned counts; more is set on every
  // frame except the last.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool more = i + 1 < parts.size();
    Writer w(i == 0 ? Type::kWelcome : Type::kWelcomeMore);
    // Only the first frame carries the version and own id, as kWelcomeFixed counted.
    if (i == 0) {
      w.U16(whole.version);
      w.U16(whole.own_id);
    }
    WriteEntries(w, channels.first(parts[i].channels), clients.first(parts[i].clients), more);
    channels = channels.subspan(parts[i].channels);
    clients = clients.subspan(parts[i].clients);
    frames.push_back(std::move(w).Finish());
  }
  return frames;
}

bool Append(Welcome& whole, WelcomeMore&& part, std::string& error) {
  // Refused before anything moves, so `whole` is untouched on failure.
  if (!whole.more) {
    error = "a welcome part that was not announced";
    return false;
  }
  for (ChannelEntry& c : part.channels) whole.channels.push_back(std::move(c));
  for (ClientEntry& c : part.clients) whole.clients.push_back(std::move(c));
  // The part's flag replaces the old one, so the part that clears more ends the sequence, and a
  // further part is then refused.
  whole.more = part.more;
  return true;
}

bool EncodeVoice(std::uint16_t sequence, std::span<const std::uint8_t> packet,
                 std::vector<std::uint8_t>& frame) {
  // Cleared first, so every return leaves either a complete frame or nothing; the capacity is
  // kept.
  frame.clear();
  if (packet.empty() || packet.size() > kMaxVoicePacketBytes) return false;
  // Example: a 60-byte packet gives a body of 63, a header of 00 00 00 3F and a 67-byte frame.
  // With at most kMaxVoicePacketBytes, a body always stays far below kMaxBodyBytes.
  const auto body = static_cast<std::uint32_t>(1 + 2 + packet.size());  // type, sequence, packet
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<std::uint8_t>(body >> shift));
  frame.push_back(static_cast<std::uint8_t>(Type::kVoice));
  frame.push_back(static_cast<std::uint8_t>(sequence >> 8));
  frame.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
  frame.insert(frame.end(), packet.begin(), packet.end());
  return true;
}

std::optional<std::size_t> BodyLength(std::span<const std::uint8_t, kHeaderBytes> header,
                                      std::string& error) {
  std::size_t n = 0;
  // Reads the header big-endian: 00 01 00 00 is 65536 and passes as exactly kMaxBodyBytes, while
  // 00 01 00 01 is refused.
  for (std::uint8_t b : header) n = (n << 8) | b;
  // A body needs at least its type byte.
  if (n == 0) {
    error = "empty message";
    return std::nullopt;
  }
  if (n > kMaxBodyBytes) {
    error = "message of " + std::to_string(n) + " bytes is over the limit of " +
            std::to_string(kMaxBodyBytes);
    return std::nullopt;
  }
  return n;
}

std::optional<ClientMessage> DecodeClientMessage(std::span<const std::uint8_t> body,
                                                 std::string& error) {
  if (body.empty()) {
    error = "empty message";
    return std::nullopt;
  }
  // The type byte is read here; the Reader sees only the payload after it.
  Reader r(body.subspan(1));
  switch (static_cast<Type>(body[0])) {
    case Type::kHello: {
      Hello m;
      m.version = r.U16("version");
      m.nickname = r.Text("nickname");
      m.channel = r.Text("channel");
      return Finish<ClientMessage>(r, std::move(m), error);
    }
    case Type::kMove: {
      Move m;
      m.request = r.U32("request");
      m.channel = r.U64("channel id");
      return Finish<ClientMessage>(r, m, error);
    }
    case Type::kSetVariables: {
      SetVariables m;
      m.request = r.U32("request");
      m.values = r.Values();
      return Finish<ClientMessage>(r, std::move(m), error);
    }
    case Type::kTalk: {
      Talk m;
      m.request = r.U32("request");
      m.talking = r.Bool("talking");
      return Finish<ClientMessage>(r, m, error);
    }
    case Type::kVoice: {
      Voice m;
      m.sequence = r.U16("sequence");
      m.packet = r.Packet();
      return Finish<ClientMessage>(r, std::move(m), error);
    }
    default:
      // Server types fall here too: 0x81 sent to this decoder yields "unknown message type 0x81".
      break;
  }
  error = "unknown message type " + Hex(body[0]);
  return std::nullopt;
}

std::optional<ServerMessage> DecodeServerMessage(std::span<const std::uint8_t> body,
                                                 std::string& error) {
  if (body.empty()) {
    error = "empty message";
    return std::nullopt;
  }
  Reader r(body.subspan(1));
  switch (static_cast<Type>(body[0])) {
    case Type::kWelcome: {
      Welcome m;
      m.version = r.U16("version");
      m.own_id = r.U16("own id");
      ReadEntries(r, m);
      return Finish<ServerMessage>(r, std::move(m), error);
    }
    case Type::kWelcomeMore: {
      WelcomeMore m;
      ReadEntries(r, m);
      return Finish<ServerMessage>(r, std::move(m), error);
    }
    case Type::kJoined: {
      Joined m;
      m.client = r.Client();
      return Finish<ServerMessage>(r, std::move(m), error);
    }
    case Type::kLeft: {
      Left m;
      m.id = r.U16("client id");
      const std::uint8_t reason = r.U8("reason");
      // Reasons above kDropped (2) fail. The cast that follows still runs, but Finish then
      // discards the message.
      if (r.ok() && reason > static_cast<std::uint8_t>(LeaveReason::kDropped))
        r.Fail("unknown leave reason");
      m.reason = static_cast<LeaveReason>(reason);
      return Finish<ServerMessage>(r, m, error);
    }
    case Type::kMoved: {
      Moved m;
      m.id = r.U16("client id");
      m.from = r.U64("old channel id");
      m.to = r.U64("new channel id");
      return Finish<ServerMessage>(r, m, error);
    }
    case Type::kVariables: {
      Variables m;
      m.id = r.U16("client id");
      m.values = r.Values();
      return Finish<ServerMessage>(r, std::move(m), error);
    }
    case Type::kTalkStatus: {
      TalkStatus m;
      m.id = r.U16("client id");
      m.talking = r.Bool("talking");
      return Finish<ServerMessage>(r, m, error);
    }
    case Type::kResult: {
      Result m;
      m.request = r.U32("request");
      // The code is not range-checked, so unknown numbers pass through as they are; CodeName calls
      // them "unknown code".
      m.code = static_cast<Code>(r.U16("code"));
      m.message = r.Text("message");
      return Finish<ServerMessage>(r, std::move(m), error);
    }
    case Type::kError: {
      Error m;
      m.code = static_cast<Code>(r.U16("code"));
      m.message = r.Text("message");
      return Finish<ServerMessage>(r, std::move(m), error);
    }
    case Type::kVoiceRelay: {
      VoiceRelay m;
      m.talker = r.U16("talker id");
      m.sequence = r.U16("sequence");
      m.packet = r.Packet();
      return Finish<ServerMessage>(r, std::move(m), error);
    }
    default:
      break;
  }
  error = "unknown message type " + Hex(body[0]);
  return std::nullopt;
}

// Counts the bytes that are not continuation bytes (10xxxxxx): "né" is 3 bytes and 2 characters.
// The count is only meaningful for valid UTF-8.
std::size_t CharacterCount(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      more = 1;
      cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
      more = 2;
      cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
      more = 3;
      cp = b0 & 0x07u;
    } else {
      return false;
    }
    // The lead byte plus `more` bytes must fit: a lone 0xC3 at the end leaves 1 byte, which is not
    // more than 1, so it fails.
    if (text.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, code points past the Unicode range and surrogates: C0 80 decodes to
    // 0, below 0x80; ED A0 80 is 0xD800; F4 90 80 80 is 0x110000.
    if (cp < kSmallest[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kOk:
      return "ok";
    case Code::kValueTooLong:
      return "value too long";
    case Code::kInvalidValue:
      return "invalid value";
    case Code::kNoSuchChannel:
      return "no such channel";
    case Code::kNicknameInUse:
      return "nickname in use";
    case Code::kMalformed:
      return "malformed message";
    case Code::kServerFull:
      return "server full";
    case Code::kUnsupportedVersion:
      return "unsupported protocol version";
    case Code::kHelloExpected:
      return "hello expected";
    case Code::kTooSlow:
      return "too slow a reader";
    case Code::kNoIdsLeft:
      return "no client ids left";
  }
  // Reached by numbers outside the enumerators, which Code carries from the wire unchecked.
  return "unknown code";
}

}  // namespace cv::voicehost::wire
