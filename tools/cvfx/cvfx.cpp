/*
 * Turns command-line options into a listener's receiving-radio settings and runs a sound file
 * through that chain. AddCommandLine fills Options, and ParseArgs and Usage each build their own
 * throwaway App around it. ParamsFor turns Options into VoiceParams. Run first tries to stream the
 * input; otherwise it reads the whole input into memory, processes it in place and writes it out.
 * Both paths use the same EffectSettings (filter_level from --level), one TalkerDsp and a clock
 * that starts at 0 and moves 20 ms per 960-sample block. An unreadable input gives exit code 2 and
 * an unwritable output gives 1.
 */
#include "tools/cvfx/cvfx.h"

#include <cmath>
#include <cstdio>
#include <ostream>

#include "common/audio/wav_io.h"
#include "common/cli/cli.h"

namespace cv::cvfx {
namespace {

// Formats the frequency zero-padded to seven characters with three decimals, so 124.5 gives
// "124.500" and 1.5 gives "001.500". If Parse rejects the text, a default FreqText is returned.
station::FreqText FreqTextOf(double mhz) {
  char text[16];
  std::snprintf(text, sizeof text, "%07.3f", mhz);
  return station::FreqText::Parse(text).value_or(station::FreqText{});
}

}  // namespace

void AddCommandLine(CLI::App& app, Options& options) {
  cli::Describe(app, "cvfx",
                "Runs a sound file through the receiving radio and writes what the listener\n"
                "hears (mono, 48 kHz, 16-bit WAV).");
  const auto letter = CLI::IsMember({"A", "F", "D", "S", "P"});
  // Stores only the first character of the value; check(letter) limits the value to one of the
  // five letters.
  const auto set_letter = [](char& into) { return [&into](const std::string& v) { into = v[0]; }; };
  app.add_option("--in", options.in, "any sound file; mixed to mono and resampled to 48 kHz")
      ->type_name("IN")
      ->required();
  app.add_option("--out", options.out, "the WAV file to write")->type_name("OUT")->required();
  app.add_option("--loss", options.loss, "link loss, 0 (perfect) to 20 (lost)")
      ->type_name("L")
      ->required()
      ->check(cli::Between(0, 20));
  app.add_option("--type", options.talker_type,
                 "the talker's altitude type: 1, 2, 101 handheld; 200, 500 console; anything else aircraft")
      ->type_name("T")
      ->required();
  app.add_option("--freq", options.freq_mhz,
                 "frequency in MHz (0.001 to 999.999); 925 intercom, above 925.975 conference, 950 peer "
                 "line, below 30 HF (loss 5)")
      ->type_name("MHZ")
      ->required()
      ->check(cli::Between(0.001, 999.999));
  app.add_option_function<std::string>("--mod", set_letter(options.modulation),
                                        "the talker's modulation: A, F, D, S or P")
      ->type_name("M")
      ->required()
      ->check(letter);
  app.add_option_function<std::string>("--local-mod", set_letter(options.local_modulation),
                                        "the receiving radio's modulation (default: --mod); a different "
                                        "letter garbles")
      ->type_name("M")
      ->check(letter);
  // Giving the option at all marks the link unreadable, so a code is never set without unreadable.
  app.add_option_function<int>(
         "--unreadable-code",
         [&options](const int& code) {
           options.unreadable = true;
           options.code = code;
         },
         "the link is encrypted and unreadable; C (0 to 9999) is the transmitter's code (tones)")
      ->type_name("C")
      ->check(CLI::Range(0, 9999));
  app.add_option("--gray", options.gray_gain, "gray gain of other talkers, 0 to 21 (noise above 0.1)")
      ->type_name("G")
      ->check(cli::Between(0, 21));
  app.add_option("--volume", options.volume, "the receiving radio's volume, 0 to 100")
      ->type_name("V")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  app.add_flag("--encrypted", options.encryption_switch,
               "the receiving radio's encryption switch is on (static)");
  app.add_option("--level", options.level, "voice effect level, 0 to 10")
      ->type_name("X")
      ->capture_default_str()
      ->check(cli::Between(0, 10));
  app.footer(
      "Exit status: 0 done, 1 the output cannot be written, 2 bad arguments or an\n"
      "input that cannot be read.");
  // Runs after all options are read, so --mod is known whatever its position; without --local-mod
  // the receiving radio copies the talker's letter and nothing is garbled.
  app.final_callback([&app, &options] {
    if (app.count("--local-mod") == 0) options.local_modulation = options.modulation;
  });
}

// An empty error means the arguments were accepted; help is reported through options.help.
ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult result;
  CLI::App app;
  AddCommandLine(app, result.options);
  const cli::Outcome outcome = cli::ParseWords(app, args);
  result.options.help = outcome.help;
  result.error = outcome.error;
  return result;
}

// Options here are defaults and only give the App something to bind to while rendering help.
std::string Usage() {
  CLI::App app;
  Options options;
  AddCommandLine(app, options);
  return app.help();
}

audio::VoiceParams ParamsFor(const Options& o) {
  audio::VoiceParams p;
  p.heard = true;
  p.loss = o.loss;
  // freq_mhz comes from the rounded text rather than the raw option, so 124.0004 becomes "124.000"
  // and then 124.0.
  p.freq = FreqTextOf(o.freq_mhz);
  p.freq_mhz = static_cast<float>(p.freq.Mhz());
  p.local_modulation = o.local_modulation;
  p.remote_modulation = o.modulation;
  p.local_radio = 0;
  p.volume = o.volume;
  p.peer_line = p.freq == "950.000" || o.local_modulation == 'P';
  // The peer line wins over conference: 950.000 is above 925.975 but is a peer line, not a
  // conference.
  p.conference = !p.peer_line && p.freq_mhz > 925.975f;
  p.intercom = p.freq == "925.000";
  p.digital = o.local_modulation == 'D';
  p.encryption_switch = o.encryption_switch;
  p.unreadable_encryption = o.unreadable;
  p.transmitter_code = o.code;
  p.gray_gain = o.gray_gain;
  p.talker_alt_type = o.talker_type;
  return p;
}

void ProcessVoice(const Options& options, std::span<std::int16_t> samples) {
  const audio::VoiceParams params = ParamsFor(options);
  audio::EffectSettings settings;
  settings.filter_level = options.level;
  audio::TalkerDsp dsp(1);
  std::uint64_t tick_ms = 0;
  // The last block may be short: 2000 samples are processed as 960, 960 and 80 at ticks 0, 20 and
  // 40 ms.
  for (std::size_t at = 0; at < samples.size(); at += kBlockSamples, tick_ms += kBlockMs) {
    const std::size_t n = std::min(kBlockSamples, samples.size() - at);
    audio::ProcessPlaybackBlock(params, dsp, samples.subspan(at, n), settings, tick_ms);
  }
}

// A 48 kHz mono input streams through in large runs of blocks, so a long
// file never needs a whole copy in memory.
int RunStreaming(const Options& options, audio::Mono48kBlocks& in, std::ostream& out, std::ostream& err) {
  std::string error;
  audio::WavStreamWriter writer;
  if (!writer.Open(options.out, 48000, 1, &error)) {
    err << "cvfx: " << error << "\n";
    return kExitWriteError;
  }
  const audio::VoiceParams params = ParamsFor(options);
  audio::EffectSettings settings;
  settings.filter_level = options.level;
  audio::TalkerDsp dsp(1);
  // Each run holds 64 blocks (61440 samples); tick_ms carries on across runs, so the clock matches
  // ProcessVoice when every read returns whole runs.
  std::vector<std::int16_t> run(kBlockSamples * 64);
  std::uint64_t tick_ms = 0;
  std::size_t total = 0;
  for (std::size_t got; (got = in.Read(run)) > 0;) {
    total += got;
    std::span<std::int16_t> samples(run.data(), got);
    for (std::size_t at = 0; at < got; at += kBlockSamples, tick_ms += kBlockMs) {
      const std::size_t n = std::min(kBlockSamples, got - at);
      audio::ProcessPlaybackBlock(params, dsp, samples.subspan(at, n), settings, tick_ms);
    }
    // A failed append stops reading; the failure is then reported through writer.Failed() after
    // Close.
    if (!writer.Append(samples)) break;
  }
  // The input is checked before the writer, so a truncated input gives exit code 2 even if writing
  // also failed.
  if (in.Failed()) {
    err << "cvfx: cannot read " << options.in.string() << " to its end\n";
    return kExitUsage;
  }
  if (!writer.Close() || writer.Failed()) {
    err << "cvfx: " << writer.Error() << "\n";
    return kExitWriteError;
  }
  // The block count rounds up: 2000 samples report 3 blocks.
  out << "cvfx: wrote " << options.out.string() << " (" << total << " samples, "
      << (total + kBlockSamples - 1) / kBlockSamples << " blocks)\n";
  return kExitOk;
}

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  // The whole-file fallback is used only when streaming cannot open the input; its own read error
  // is what gets reported.
  if (auto blocks = audio::Mono48kBlocks::Open(options.in)) return RunStreaming(options, *blocks, out, err);
  std::string error;
  std::optional<audio::MonoPcm> pcm = audio::ReadMono48k(options.in, &error);
  if (!pcm) {
    err << "cvfx: " << error << "\n";
    return kExitUsage;
  }
  ProcessVoice(options, pcm->samples);
  if (!audio::WriteWav(options.out, pcm->sample_rate, 1, pcm->samples, &error)) {
    err << "cvfx: " << error << "\n";
    return kExitWriteError;
  }
  out << "cvfx: wrote " << options.out.string() << " (" << pcm->samples.size() << " samples, "
      << (pcm->samples.size() + kBlockSamples - 1) / kBlockSamples << " blocks)\n";
  return kExitOk;
}

}  // namespace cv::cvfx
