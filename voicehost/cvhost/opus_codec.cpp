/*
 * Wraps libopus for 48 kHz mono voice. The encoder is set to the VoIP application, kVoiceBitrate
 * and the voice signal hint. It turns one 960-sample block into a packet held in its own 1500-byte
 * buffer, so each returned span is overwritten by the next Encode. The decoder measures each
 * packet's length in samples before decoding it into a block. Reset on either one clears its
 * libopus state.
 */
#include "voicehost/cvhost/opus_codec.h"

#include <opus.h>

#include <stdexcept>

namespace cv::voicehost {

void VoiceEncoder::Destroy::operator()(OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}
void VoiceDecoder::Destroy::operator()(OpusDecoder* decoder) const {
  opus_decoder_destroy(decoder);
}

VoiceEncoder::VoiceEncoder() {
  int error = OPUS_OK;
  encoder_.reset(opus_encoder_create(kVoiceRate, 1, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder_)
    throw std::runtime_error(std::string("cannot make a voice encoder: ") + opus_strerror(error));
  opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(kVoiceBitrate));
  opus_encoder_ctl(encoder_.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
}

std::span<const std::uint8_t> VoiceEncoder::Encode(const VoiceBlock& block) {
  const opus_int32 n = opus_encode(encoder_.get(), block.data(), static_cast<int>(block.size()),
                                   packet_.data(), static_cast<opus_int32>(packet_.size()));
  // A negative n is a libopus error code and a zero n is no packet; both yield an empty span.
  if (n <= 0) return {};
  return std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n));
}

void VoiceEncoder::Reset() { opus_encoder_ctl(encoder_.get(), OPUS_RESET_STATE); }

VoiceDecoder::VoiceDecoder() {
  int error = OPUS_OK;
  decoder_.reset(opus_decoder_create(kVoiceRate, 1, &error));
  if (error != OPUS_OK || !decoder_)
    throw std::runtime_error(std::string("cannot make a voice decoder: ") + opus_strerror(error));
}

bool VoiceDecoder::Decode(std::span<const std::uint8_t> packet, VoiceBlock& block,
                          std::string& why) {
  if (packet.empty()) {
    why = "empty packet";
    return false;
  }
  // A packet of another length than 20 ms would decode into a block of
  // another size: told apart before decoding, so the decoder's state only
  // ever sees what it can play.
  const int samples = opus_decoder_get_nb_samples(decoder_.get(), packet.data(),
                                                  static_cast<opus_int32>(packet.size()));
  // A negative count is a libopus error code, turned into text by opus_strerror. A 40 ms packet
  // counts 1920 samples and is refused at the next check.
  if (samples < 0) {
    why = std::string("corrupted packet (") + opus_strerror(samples) + ")";
    return false;
  }
  if (samples != static_cast<int>(kBlockSamples)) {
    why =
        "a packet of " + std::to_string(samples) + " samples, not " + std::to_string(kBlockSamples);
    return false;
  }
  const int n = opus_decode(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                            block.data(), static_cast<int>(block.size()), 0);
  // Even after the length check, opus_decode can still fail on a damaged packet body. A negative n
  // becomes error text, while any other n reports the count it did produce.
  if (n != static_cast<int>(kBlockSamples)) {
    why = n < 0 ? std::string("corrupted packet (") + opus_strerror(n) + ")"
                : "a packet of " + std::to_string(n) + " samples";
    return false;
  }
  return true;
}

void VoiceDecoder::Reset() { opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE); }

}  // namespace cv::voicehost
