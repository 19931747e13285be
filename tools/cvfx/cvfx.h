// cvfx: runs a sound file through the receiving radio, as a listener would
// hear it, block by block (960 samples, 20 ms at 48 kHz), and writes the
// result as a mono 48 kHz 16-bit WAV file.
//
//   cvfx --in IN.wav --out OUT.wav --loss L --type T --freq MHZ --mod M
//        [--local-mod M] [--unreadable-code C] [--gray G] [--volume V]
//        [--encrypted] [--level X]
//
// The input may be any sound file the audio library reads; it is mixed down
// to mono and resampled to 48 kHz first. The front (main.cpp) only wires
// AddCommandLine and Run to the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/audio/voice_effects.h"

namespace CLI {
class App;
}

namespace cv::cvfx {

inline constexpr int kExitOk = 0;
inline constexpr int kExitWriteError = 1;
inline constexpr int kExitUsage = 2;  // also: the input cannot be read

inline constexpr std::size_t kBlockSamples = 960;
inline constexpr std::uint64_t kBlockMs = 20;

struct Options {
  std::filesystem::path in;
  std::filesystem::path out;
  float loss = 0.0f;               // 0 perfect .. 20 lost
  int talker_type = 100;           // the talker's altitude type: chooses the filter
  double freq_mhz = 0.0;           // the receiving radio's frequency
  char modulation = 'A';           // the talker's radio
  char local_modulation = 'A';     // the receiving radio; --mod when not given
  bool unreadable = false;         // the listener cannot read the encryption
  int code = 0;                    // ... of this transmitter code
  float gray_gain = 0.0f;          // noise of other talkers
  int volume = 100;                // the receiving radio's volume, percent
  bool encryption_switch = false;  // the receiving radio's encryption switch: static
  double level = 3.0;              // the voice effect level
  bool help = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line was accepted
  bool ok() const { return error.empty(); }
};

// Describes the command line on `app` (the suite's common helper: --help,
// --version, the same wording for a missing or bad value); a parse fills
// `options`, which must outlive it.
void AddCommandLine(CLI::App& app, Options& options);
// Reads the arguments after the program name in-process, printing nothing.
ParseResult ParseArgs(const std::vector<std::string>& args);
std::string Usage();

// What the receiving chain is told about the talker, from the options:
// the frequency decides intercom ("925.000"), conference (above 925.975
// MHz) and the peer line ("950.000" or letter 'P'); the receiving letter 'D'
// the digital radio.
audio::VoiceParams ParamsFor(const Options& options);

// Runs the receiving chain over `samples` in place, 960 at a time, the
// clock starting at 0 and moving 20 ms per block. Deterministic.
void ProcessVoice(const Options& options, std::span<std::int16_t> samples);

// Reads, processes and writes; reports on `out` and `err`.
int Run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace cv::cvfx
