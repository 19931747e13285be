// The frames the plugin sends, formatted in one place. The destinations and
// the sending itself belong to the link (IFrameOut).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/address.h"

namespace cv::link {

// Where outgoing frames go. The command link implements it on its socket,
// so every frame leaves from the link's port.
class IFrameOut {
 public:
  virtual ~IFrameOut() = default;
  // To the program that last announced itself ("SET_ACTIV"/"SET_ARATC");
  // nothing while no peer is known or outgoing frames are suppressed.
  virtual void SendToExternal(std::string_view frame) = 0;
  // To a given address. Answers to a query go out even while outgoing
  // frames are suppressed.
  virtual void SendTo(net::Ipv4Address to, std::string_view frame, bool answer) = 0;
  // The transponder, the scanner and the relay listen on fixed local ports.
  virtual net::Ipv4Address TransponderAddress() const = 0;
  virtual net::Ipv4Address ScannerAddress() const = 0;
  virtual std::uint16_t RelayPort() const = 0;
};

// Sends nothing: for a station that runs without a command link.
class NullFrameOut final : public IFrameOut {
 public:
  void SendToExternal(std::string_view) override {}
  void SendTo(net::Ipv4Address, std::string_view, bool) override {}
  net::Ipv4Address TransponderAddress() const override { return {}; }
  net::Ipv4Address ScannerAddress() const override { return {}; }
  std::uint16_t RelayPort() const override { return 0; }
};

std::string FormatTalking(int radio);
// Bearing in whole degrees, or none when the talker has no position.
std::string FormatHeading(int radio, std::optional<int> bearing_deg);
std::string FormatRadioChannel(int radio, int channel, std::string_view freq, char modulation);
std::string FormatModel(std::string_view model);
std::string FormatFix3D(bool fixed);
// `value` is clamped to 0..20.
std::string FormatScanner(std::string_view talker, int value, int bearing_deg);
std::string FormatCheckIff(std::uint32_t dcs_id, bool found);
// "SET_META2: %06d " and the 94 bytes of the compressed record: 112 bytes.
std::string FormatMeta2(int client_id, std::string_view record94);

// Named senders over an IFrameOut.
class FrameSender {
 public:
  explicit FrameSender(IFrameOut& out) : out_(out) {}
  void Talking(int radio) { out_.SendToExternal(FormatTalking(radio)); }
  void Heading(int radio, std::optional<int> bearing) {
    out_.SendToExternal(FormatHeading(radio, bearing));
  }
  void RadioChannel(int radio, int channel, std::string_view freq, char modulation) {
    out_.SendToExternal(FormatRadioChannel(radio, channel, freq, modulation));
  }
  // To the panel, then always to the transponder.
  void Model(std::string_view model) {
    std::string frame = FormatModel(model);
    out_.SendToExternal(frame);
    out_.SendTo(out_.TransponderAddress(), frame, false);
  }
  void Fix3D(bool fixed) { out_.SendToExternal(FormatFix3D(fixed)); }
  void Scanner(std::string_view talker, int value, int bearing) {
    out_.SendTo(out_.ScannerAddress(), FormatScanner(talker, value, bearing), false);
  }
  void Answer(net::Ipv4Address asker, std::string_view frame) { out_.SendTo(asker, frame, true); }
  void ToExternal(std::string_view frame) { out_.SendToExternal(frame); }
  void Meta2(net::Ipv4Address relay_host, int client_id, std::string_view record94) {
    out_.SendTo({relay_host.ip, out_.RelayPort()}, FormatMeta2(client_id, record94), false);
  }

 private:
  IFrameOut& out_;
};

}  // namespace cv::link
