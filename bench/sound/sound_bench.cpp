// sound_bench: what the audio layer costs and how soon a cue is heard.
//
// 1. Mixing: one 10 ms period (480 stereo frames at 48 kHz) of the load the
//    plugin puts on the mixer at its busiest: the ATIS and voice-service
//    players (looping, each with a high-pass unit), their two white-noise
//    companions, two cues and the sidetone (looping over its recording at
//    2 % off pitch, as its drift control leaves it, with a high-pass unit).
//    Timed on the Mixer itself, with no device; reported as the median and
//    the 99th percentile of single periods, for the mix as described and
//    with every channel off pitch (every sample interpolated).
// 2. Cue delay: from PlaySound to the cue's first sample, through SDL's
//    real device thread with the disk driver (output to a temporary file),
//    at the default period of 480 frames. Two figures per cue:
//      - mixed: until the device's callback has mixed the cue's first
//        samples (seen as its channel position leaving 0); a real device
//        adds its own hardware buffer after this;
//      - in the file: until the first sample of the cue is in the output
//        file, which adds the C library's write buffer of the disk driver
//        (about one period), something no real device has.
//
// It measures and reports; it asserts nothing about time. Run it by hand or
// through bench/run.sh. Arguments: [periods (20000)] [cues (40)].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/audio/wav_io.h"
#include "common/sound/mixer.h"
#include "common/sound/sound.h"

namespace {

namespace fs = std::filesystem;
namespace snd = cv::sound;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr std::size_t kPeriod = 480;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::vector<float> Tone(double hz, double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  return s;
}

std::vector<float> WhiteNoise(double seconds) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> s(static_cast<std::size_t>(seconds * kRate));
  for (float& v : s) v = d(gen);
  return s;
}

void Check(int result, const char* what) {
  if (result != snd::kOk) {
    std::fprintf(stderr, "sound_bench: %s: %s\n", what, snd::ErrorText(result));
    std::exit(1);
  }
}

// One channel of the busy mix; `high_pass` where the callers put one.
void AddChannel(snd::Mixer& mixer, std::vector<float> samples, snd::SoundMode mode, float rate_factor,
                bool high_pass) {
  snd::SoundId sound = 0;
  snd::ChannelId channel = 0;
  Check(mixer.AddSound(std::move(samples), mode, &sound), "AddSound");
  Check(mixer.Play(sound, false, &channel), "Play");
  Check(mixer.SetVolume(channel, 0.4f), "SetVolume");
  Check(mixer.SetMixLevelsOutput(channel, 1.0f, 0.0f), "SetMixLevelsOutput");
  if (rate_factor != 1.0f) Check(mixer.SetFrequency(channel, rate_factor * kRate), "SetFrequency");
  if (high_pass) {
    snd::DspId dsp = 0;
    Check(mixer.CreateHighPass(&dsp), "CreateHighPass");
    Check(mixer.SetParameterFloat(dsp, snd::kHighPassCutoff, 1000.0f), "cut-off");
    Check(mixer.SetParameterFloat(dsp, snd::kHighPassResonance, 4.0f), "resonance");
    Check(mixer.AddDsp(channel, dsp), "AddDsp");
  }
}

void BenchMixing(int periods, bool all_off_pitch) {
  snd::Mixer mixer(kRate, 32);
  const float player_rate = all_off_pitch ? 1.013f : 1.0f;
  AddChannel(mixer, Tone(440, 40), snd::SoundMode::Loop, player_rate, true);   // ATIS
  AddChannel(mixer, Tone(660, 20), snd::SoundMode::Loop, player_rate, true);   // voice service
  AddChannel(mixer, WhiteNoise(4), snd::SoundMode::Loop, player_rate, false);  // their noise
  AddChannel(mixer, WhiteNoise(4), snd::SoundMode::Loop, player_rate, false);
  // Cues play once; long ones here, so they last the whole run.
  AddChannel(mixer, Tone(1000, 600), snd::SoundMode::Once, player_rate, false);
  AddChannel(mixer, Tone(1500, 600), snd::SoundMode::Once, player_rate, false);
  AddChannel(mixer, Tone(300, 1), snd::SoundMode::Loop, 0.98f, true);  // sidetone
  std::vector<float> out(2 * kPeriod);
  for (int i = 0; i < 200; ++i) mixer.Mix(out);  // warm caches and filters
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(periods));
  for (int i = 0; i < periods; ++i) {
    const auto start = Clock::now();
    mixer.Mix(out);
    micros.push_back(MicrosSince(start));
  }
  std::printf("mix one 10 ms period, %d channels, 3 high-pass units%s: median %.2f us, p99 %.2f us "
              "(goal < 25 us)\n",
              mixer.ActiveChannels(), all_off_pitch ? ", every channel off pitch" : "",
              Percentile(micros, 0.5), Percentile(micros, 0.99));
}

// First frame of `path` at or after `frame` with a sample that is not zero.
long FirstSound(const fs::path& path, std::size_t frame) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(frame * 2 * sizeof(float)));
  float lr[2];
  for (long f = static_cast<long>(frame); in.read(reinterpret_cast<char*>(lr), sizeof lr); ++f)
    if (lr[0] != 0.0f || lr[1] != 0.0f) return f;
  return -1;
}

void BenchCueDelay(int cues) {
  const std::string pattern = (fs::temp_directory_path() / "cv-sound-bench-XXXXXX").string();
  std::string dir_text = pattern;
  if (!::mkdtemp(dir_text.data())) {
    std::perror("sound_bench: mkdtemp");
    std::exit(1);
  }
  const fs::path dir = dir_text;
  const fs::path out = dir / "out.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);

  // A 50 ms cue that is never zero, so its first sample shows in the file.
  std::vector<std::int16_t> cue(kRate / 20, 8000);
  std::string error;
  if (!cv::audio::WriteWav(dir / "cue.wav", kRate, 1, cue, &error)) {
    std::fprintf(stderr, "sound_bench: %s\n", error.c_str());
    std::exit(1);
  }
  snd::System system;
  Check(system.Init({}), "Init (disk driver)");
  snd::SoundId sound = 0;
  Check(system.CreateSound(dir / "cue.wav", snd::SoundMode::Once, &sound), "CreateSound");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<double> mixed_ms, file_ms;
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> pause_us(60000, 80000);  // a cue lands anywhere in a period
  for (int i = 0; i < cues; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(gen)));
    const std::size_t frames_before = fs::file_size(out) / (2 * sizeof(float));
    snd::ChannelId channel = 0;
    const auto start = Clock::now();
    Check(system.PlaySound(sound, false, &channel), "PlaySound");
    bool seen_mixed = false;
    while (Clock::now() - start < std::chrono::milliseconds(500)) {
      unsigned position = 0;
      bool playing = true;
      if (!seen_mixed) {
        const int r = system.GetPosition(channel, &position);
        system.IsPlaying(channel, &playing);
        if ((r == snd::kOk && position > 0) || !playing) {
          mixed_ms.push_back(MicrosSince(start) / 1000);
          seen_mixed = true;
        }
      }
      if (FirstSound(out, frames_before) >= 0) {
        file_ms.push_back(MicrosSince(start) / 1000);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  system.Close();
  fs::remove_all(dir);
  if (mixed_ms.empty() || file_ms.empty()) {
    std::fprintf(stderr, "sound_bench: no cue came out\n");
    std::exit(1);
  }
  std::printf("cue delay, %d cues, period 480 frames (disk driver): mixed median %.1f ms, max %.1f ms; "
              "in the file median %.1f ms, max %.1f ms (goal < 30 ms)\n",
              cues, Percentile(mixed_ms, 0.5), Percentile(mixed_ms, 1.0), Percentile(file_ms, 0.5),
              Percentile(file_ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int periods = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int cues = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  BenchMixing(periods, false);
  BenchMixing(periods, true);
  BenchCueDelay(cues);
  return 0;
}
