// The plugin's cue sounds, synthesised: squelch tail, key click, the secure
// radio's tones, the bad-frequency and blocked alarms, the telephone ring of
// a peer call, and the white noise under ATIS and voice services. The build
// writes them with cvcues into the plugin's data folder; nothing is
// downloaded and every run writes the same bytes.
//
//   cvcues --out DIR [--noise-seconds N]
//
// Each file is mono, 48 kHz, 16-bit PCM with the canonical 44-byte header.
// The looping ones (BADFQ, BLOCKED, WhiteNoise) end where they begin: every
// tone in them makes whole cycles over the file, and nothing fades in or out.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace cv::cvcues {

inline constexpr int kRate = 48000;

struct Cue {
  std::string_view file;
  std::string_view what;
  bool loops;  // played looping by the plugin: must loop without a seam
};

inline constexpr std::array<Cue, 9> kCues{{
    {"postPTT.wav", "squelch tail: band-passed noise ending in a click", false},
    {"prePTT.wav", "key click", false},
    {"ENCRX.wav", "secure reception: falling two-tone beep", false},
    {"ENCTX.wav", "secure transmission: rising two-tone beep", false},
    {"ENCON.wav", "secure mode asked while off: high warble", false},
    {"BADFQ.wav", "bad frequency: warbling buzz", true},
    {"BLOCKED.wav", "blocked communication: two-tone alarm", true},
    {"PEER_CALL.wav", "peer-to-peer call: telephone ring", false},
    {"WhiteNoise.wav", "white noise", true},
}};

inline constexpr int kDefaultNoiseSeconds = 4;

struct Options {
  std::filesystem::path out;
  int noise_seconds = kDefaultNoiseSeconds;
};

// The samples of one cue (`file` as in kCues); nothing for another name.
std::vector<std::int16_t> Synthesize(std::string_view file, int noise_seconds = kDefaultNoiseSeconds);

// Writes every cue into `dir` (created when missing), each through a
// temporary name renamed into place, so a reader never sees half a file.
bool WriteAll(const std::filesystem::path& dir, int noise_seconds, std::string* error);

void AddCommandLine(CLI::App& app, Options& options);
// Exit status: 0 written, 1 a file could not be written.
int Run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace cv::cvcues
