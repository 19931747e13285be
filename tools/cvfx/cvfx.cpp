#include "tools/cvfx/cvfx.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

#include "common/audio/wav_io.h"

namespace cv::cvfx {
namespace {

constexpr std::string_view kLetters = "AFDSP";

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  const char* last = s.data() + s.size();
  const auto [end, ec] = std::from_chars(s.data(), last, v);
  if (s.empty() || ec != std::errc{} || end != last) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return v;
}

std::optional<char> ParseLetter(std::string_view s) {
  if (s.size() != 1 || kLetters.find(s[0]) == std::string_view::npos) return std::nullopt;
  return s[0];
}

// Reads the command line one option at a time; the first fault stops it.
class Parser {
 public:
  explicit Parser(const std::vector<std::string_view>& args) : args_(args) {}

  ParseResult Parse() {
    ParseResult r;
    r.error = ReadAll();
    if (r.error.empty() && !options_.help) r.error = Check();
    r.options = options_;
    return r;
  }

 private:
  std::string ReadAll() {
    static const std::set<std::string_view> kWithValue = {
        "--in",   "--out",    "--loss",      "--type",
        "--freq", "--mod",    "--local-mod", "--unreadable-code",
        "--gray", "--volume", "--level"};
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string_view opt = args_[i];
      if (opt == "--help" || opt == "-h") {
        options_.help = true;
        continue;
      }
      if (opt == "--encrypted") {
        if (!seen_.insert(opt).second) return "--encrypted is given twice";
        options_.encryption_switch = true;
        continue;
      }
      if (!kWithValue.contains(opt)) return "unknown option " + Quoted(opt);
      if (!seen_.insert(opt).second) return std::string(opt) + " is given twice";
      if (i + 1 >= args_.size()) return std::string(opt) + " needs a value";
      const std::string error = Take(opt, args_[++i]);
      if (!error.empty()) return error;
    }
    return {};
  }

  std::string Take(std::string_view opt, std::string_view value) {
    const std::string bad = "bad value " + Quoted(value) + " for " + std::string(opt);
    if (opt == "--in") {
      options_.in = std::filesystem::path(std::string(value));
    } else if (opt == "--out") {
      options_.out = std::filesystem::path(std::string(value));
    } else if (opt == "--loss") {
      auto v = ParseNumber<float>(value);
      if (!v || *v < 0.0f || *v > 20.0f) return bad + " (0 to 20)";
      options_.loss = *v;
    } else if (opt == "--type") {
      auto v = ParseNumber<int>(value);
      if (!v) return bad + " (an altitude type: 1, 2, 100, 101, 200, 500...)";
      options_.talker_type = *v;
    } else if (opt == "--freq") {
      auto v = ParseNumber<double>(value);
      if (!v || *v <= 0.0 || *v >= 1000.0) return bad + " (MHz, above 0 and below 1000)";
      options_.freq_mhz = *v;
    } else if (opt == "--mod" || opt == "--local-mod") {
      auto v = ParseLetter(value);
      if (!v) return bad + " (one of A, F, D, S, P)";
      (opt == "--mod" ? options_.modulation : options_.local_modulation) = *v;
    } else if (opt == "--unreadable-code") {
      auto v = ParseNumber<int>(value);
      if (!v || *v < 0 || *v > 9999) return bad + " (0 to 9999)";
      options_.unreadable = true;
      options_.code = *v;
    } else if (opt == "--gray") {
      auto v = ParseNumber<float>(value);
      if (!v || *v < 0.0f || *v > 21.0f) return bad + " (0 to 21)";
      options_.gray_gain = *v;
    } else if (opt == "--volume") {
      auto v = ParseNumber<int>(value);
      if (!v || *v < 0 || *v > 100) return bad + " (0 to 100)";
      options_.volume = *v;
    } else if (opt == "--level") {
      auto v = ParseNumber<double>(value);
      if (!v || *v < 0.0 || *v > 10.0) return bad + " (0 to 10)";
      options_.level = *v;
    }
    return {};
  }

  std::string Check() {
    for (std::string_view required : {"--in", "--out", "--loss", "--type", "--freq", "--mod"}) {
      if (!seen_.contains(required)) return std::string(required) + " is required";
    }
    if (!seen_.contains("--local-mod")) options_.local_modulation = options_.modulation;
    return {};
  }

  const std::vector<std::string_view>& args_;
  Options options_;
  std::set<std::string_view> seen_;
};

station::FreqText FreqTextOf(double mhz) {
  char text[16];
  std::snprintf(text, sizeof text, "%07.3f", mhz);
  return station::FreqText::Parse(text).value_or(station::FreqText{});
}

}  // namespace

ParseResult ParseArgs(const std::vector<std::string_view>& args) { return Parser(args).Parse(); }

std::string Usage() {
  return "Usage: cvfx --in IN.wav --out OUT.wav --loss L --type T --freq MHZ --mod M\n"
         "            [--local-mod M] [--unreadable-code C] [--gray G] [--volume V]\n"
         "            [--encrypted] [--level X]\n"
         "\n"
         "Runs a sound file through the receiving radio and writes what the listener\n"
         "hears (mono, 48 kHz, 16-bit WAV).\n"
         "\n"
         "  --in IN             any sound file; mixed to mono and resampled to 48 kHz\n"
         "  --out OUT           the WAV file to write\n"
         "  --loss L            link loss, 0 (perfect) to 20 (lost)\n"
         "  --type T            the talker's altitude type: 1, 2, 101 handheld; 200, 500\n"
         "                      console; anything else aircraft\n"
         "  --freq MHZ          frequency; 925 intercom, above 925.975 conference,\n"
         "                      950 peer line, below 30 HF (loss 5)\n"
         "  --mod M             the talker's modulation: A, F, D, S or P\n"
         "  --local-mod M       the receiving radio's modulation (default: --mod);\n"
         "                      a different letter garbles\n"
         "  --unreadable-code C the link is encrypted and unreadable; C is the\n"
         "                      transmitter's code (tones)\n"
         "  --gray G            gray gain of other talkers, 0 to 21 (noise above 0.1)\n"
         "  --volume V          the receiving radio's volume, 0 to 100 (default 100)\n"
         "  --encrypted         the receiving radio's encryption switch is on (static)\n"
         "  --level X           voice effect level, 0 to 10 (default 3)\n"
         "\n"
         "Exit status: 0 done, 1 the output cannot be written, 2 bad arguments or an\n"
         "input that cannot be read.\n";
}

audio::VoiceParams ParamsFor(const Options& o) {
  audio::VoiceParams p;
  p.heard = true;
  p.loss = o.loss;
  p.freq = FreqTextOf(o.freq_mhz);
  p.freq_mhz = static_cast<float>(p.freq.Mhz());
  p.local_modulation = o.local_modulation;
  p.remote_modulation = o.modulation;
  p.local_radio = 0;
  p.volume = o.volume;
  p.peer_line = p.freq == "950.000" || o.local_modulation == 'P';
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
    if (!writer.Append(samples)) break;
  }
  if (in.Failed()) {
    err << "cvfx: cannot read " << options.in.string() << " to its end\n";
    return kExitUsage;
  }
  if (!writer.Close() || writer.Failed()) {
    err << "cvfx: " << writer.Error() << "\n";
    return kExitWriteError;
  }
  out << "cvfx: wrote " << options.out.string() << " (" << total << " samples, "
      << (total + kBlockSamples - 1) / kBlockSamples << " blocks)\n";
  return kExitOk;
}

int Run(const Options& options, std::ostream& out, std::ostream& err) {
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
