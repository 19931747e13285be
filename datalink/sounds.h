// The datalink's three sounds, synthesised at build time (cvlink
// --write-sounds DIR): the key click of SEND, the rising chime of a picture
// sent, the falling buzz of a send that failed. Mono, 48 kHz, 16-bit PCM;
// every run writes the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cv::datalink {

inline constexpr std::array<std::string_view, 3> kSoundFiles{"button.wav", "DL_SUCCESS.wav", "DL_FAILED.wav"};

// The samples of one of kSoundFiles; nothing for another name.
std::vector<std::int16_t> SynthesizeSound(std::string_view file);
// Writes the three into `dir` (made when missing), each through a temporary name.
bool WriteSounds(const std::filesystem::path& dir, std::string* error);

}  // namespace cv::datalink
