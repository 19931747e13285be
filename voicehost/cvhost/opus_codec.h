// cvhost's voice codec: libopus at 48 kHz, mono, one 20 ms block (960
// samples) per packet, as the voice clients the plugin is made for send.
//
// Each encoder and decoder owns its libopus state through a unique_ptr with
// libopus's own destroy function; both keep one scratch buffer made at
// construction, so encoding and decoding allocate nothing per block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct OpusEncoder;
struct OpusDecoder;

namespace cv::voicehost {

inline constexpr int kVoiceRate = 48000;
inline constexpr std::size_t kBlockSamples = 960;  // 20 ms at 48 kHz
using VoiceBlock = std::array<std::int16_t, kBlockSamples>;

// Speech at this rate keeps everything a radio passes (the receiving filters
// stop below 5 kHz) with room to spare.
inline constexpr int kVoiceBitrate = 32000;

class VoiceEncoder {
 public:
  // Throws std::runtime_error when libopus refuses the set-up (it does not
  // for these fixed settings; it would mean a broken library).
  VoiceEncoder();
  // The packet of one block, valid until the next call; empty when libopus
  // fails (then the block is not sent).
  std::span<const std::uint8_t> Encode(const VoiceBlock& block);
  // A new talk spurt: nothing carried over from the last one.
  void Reset();

 private:
  struct Destroy {
    void operator()(OpusEncoder* encoder) const;
  };
  std::unique_ptr<OpusEncoder, Destroy> encoder_;
  std::array<std::uint8_t, 1500> packet_{};
};

class VoiceDecoder {
 public:
  VoiceDecoder();
  // Decodes one packet into `block`. False, with `why` naming the fault,
  // when the packet is corrupted, cut short or not one 20 ms block; `block`
  // is then unspecified.
  bool Decode(std::span<const std::uint8_t> packet, VoiceBlock& block, std::string& why);
  void Reset();

 private:
  struct Destroy {
    void operator()(OpusDecoder* decoder) const;
  };
  std::unique_ptr<OpusDecoder, Destroy> decoder_;
};

}  // namespace cv::voicehost
