// Voice services end to end: a cvvoiced server with a voice file and an
// ATIS, and a station whose plugin asks it as its radios are tuned. The file
// is downloaded once and plays on the tuned radio's ear (through SDL's disk
// driver); the ATIS reaches the ATIS player. Then a scripted hostile server
// answers a station: the station keeps its old file and runs on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/voiceservice/fake_vs_server.h"
#include "tests/support/listening_station.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;

// One second of a 440 Hz tone, 16-bit mono 48 kHz.
void WriteTone(const std::filesystem::path& file) {
  constexpr std::uint32_t kRate = 48000, kSamples = 48000;
  std::string data;
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * 3.14159265 * 440 * i / kRate));
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::ofstream out(file, std::ios::binary);
  out << "RIFF" << u32(36 + kSamples * 2) << "WAVEfmt " << u32(16) << std::string{1, 0, 1, 0} << u32(kRate)
      << u32(kRate * 2) << std::string{2, 0, 16, 0} << "data" << u32(kSamples * 2) << data;
}

std::filesystem::path OutputOf(const std::string& nickname) { return PlayedFile("vs", nickname); }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::unique_ptr<Station> MakeStation(const std::string& server, const std::string& name, int offset,
                                     const std::string& ini) {
  return ListeningStation(server, name, offset, ini, OutputOf(name));
}

void Quit(Station& s) {
  s.process->Send("quit");
  EXPECT_EQ(s.process->WaitExit(kPatience), 0) << s.Story();
  std::filesystem::remove(OutputOf(s.nickname));
}

constexpr const char* kPosition = "SET_DCS3D: 42.226600 42.482600 3000 100";  // 3 nm north of Kutaisi

TEST(VoiceServices, AFileIsDownloadedOnceAndPlaysAndAnAtisReachesTheAtisPlayer) {
  Server channel({"Lobby=Training area"});
  ASSERT_FALSE(channel.address.empty()) << channel.process.Errors();
  const int offset = ReservePortOffsets(1);

  // The voice-service server of this machine: a tone on 131.000 AM, Kutaisi's ATIS on 127.400 AM.
  TempDir vss("vss");
  std::filesystem::create_directories(vss.Path() / "Voices");
  WriteTone(vss.Path() / "Voices" / "tone.wav");
  WriteFile(vss.Path() / "VoiceService.dat",
            "Start of VSS DB\n"
            "1;131.000;A;42.176600;42.482600;148;[tone.wav]\n"
            "0;127.400;A;K;UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013\n"
            "End of VSS DB");
  WriteFile(vss.Path() / "Cirrovox.ini", "[CV_VSS]\nIP_ADDRESS=127.0.0.1\n");
  ChildProcess server({Bin("cvvoiced"), "--headless", "--store", (vss.Path() / "VoiceService.dat").string(),
                       "--voices", (vss.Path() / "Voices").string(), "--ini", (vss.Path() / "Cirrovox.ini").string(),
                       "--airfields", (DataDir() / "ATIS" / "AirfieldDB.dat").string(), "--log-level", "5"},
                      {{"CIRROVOX_USER_DIR", vss.Path().string()}, {"CIRROVOX_PORT_OFFSET", std::to_string(offset)}});

  auto pilot = MakeStation(channel.address, "Pilot", offset, "[LOG]\nLOGLEVEL=5\n");
  ASSERT_TRUE(pilot->process->WaitForPrefix("cvhost: connected as Pilot", kPatience)) << pilot->Story();
  // Radio 1 in the right ear; the server announces itself to this plugin.
  pilot->Frames({"SET_RADIO: 131.000A 251.000A 000.000A 000.000 0", "SET_ACTIV: ___", "SET_LST13: 1 -1 0"});
  PositionFeed feed;
  feed.Add(*pilot, kPosition);
  feed.Start();
  ASSERT_TRUE(WaitFor([&] { return pilot->Log().find("New ATIS server : 127.0.0.1") != std::string::npos; }, 15s))
      << pilot->Story() << server.Errors();
  const std::string log_vs = "ThreadSendVoiceServiceRequest";

  // Tuned: asked, downloaded, played on radio 1.
  pilot->Frames({"SET_ACTIV: R__"});
  ASSERT_TRUE(WaitFor([&] { return Count(pilot->Log(), "CVoiceService::Play : Playing on Radio #1 (131.000)") > 0; },
                      15s))
      << pilot->Story() << server.Errors();
  const std::filesystem::path vs_file = pilot->dir.Path() / "Cirrovox" / "temp" / "VoiceService.wav";
  EXPECT_EQ(ReadFile(vs_file), ReadFile(vss.Path() / "Voices" / "tone.wav"));
  EXPECT_EQ(Count(pilot->Log(), "End of recieving VS file"), 1u);
  // The level over all the output so far, silence before it included: it
  // grows as the sound plays, slower on a loaded machine.
  EarLevels heard;
  EXPECT_TRUE(WaitFor([&] {
    heard = Levels(OutputOf("Pilot"));
    return heard.right > 0.01;
  }, 10s)) << "the tone plays on radio 1's ear";
  EXPECT_LT(heard.left, heard.right / 20) << "and not on the left";

  // Off and on again: the same digest, no second download.
  pilot->Frames({"SET_ACTIV: ___", "SET_ACTIV: R__"});
  ASSERT_TRUE(WaitFor([&] { return Count(pilot->Log(), "MD5 are identical") > 0; }, 10s)) << pilot->Story();
  EXPECT_EQ(Count(pilot->Log(), "Start of receiving VS file"), 1u);
  EXPECT_EQ(ReadFile(vs_file), ReadFile(vss.Path() / "Voices" / "tone.wav"));

  // Radio 2 on the ATIS frequency: the ATIS decoder speaks it, radio 2 plays it.
  pilot->Frames({"SET_RADIO: 131.000A 127.400A 000.000A 000.000 0", "SET_ACTIV: RR_"});
  EXPECT_TRUE(WaitFor([&] { return Count(pilot->Log(), "CATISClient::Play : Playing on Radio #2 (127.400)") > 0; },
                      20s))
      << pilot->Story() << server.Errors();
  EXPECT_EQ(Count(pilot->Log(), log_vs + " : Received : "), 3u) << "three requests, three answers";

  Quit(*pilot);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(kPatience), 0) << server.Errors();
}

TEST(VoiceServices, HostileAnswersLeaveTheOldFileAndTheStationRunning) {
  Server channel({"Lobby=Training area"});
  ASSERT_FALSE(channel.address.empty()) << channel.process.Errors();
  const int offset = ReservePortOffsets(1);
  voiceservice::testing::FakeVsServer fake(static_cast<std::uint16_t>(10600 + offset));
  ASSERT_TRUE(fake.Ok()) << "voice port " << 10600 + offset << " is taken";
  auto station = MakeStation(channel.address, "Target", offset, "[LOG]\nLOGLEVEL=5\n[SYSTEM]\nVS_MAX_DOWNLOAD_MB=1\n");
  ASSERT_TRUE(station->process->WaitForPrefix("cvhost: connected as Target", kPatience)) << station->Story();
  station->Frames({"SET_RADIO: 131.000A 251.000A 000.000A 000.000 0", "SET_ACTIV: ___", "SET_ATISS: 127.0.0.1"});
  PositionFeed feed;
  feed.Add(*station, kPosition);
  feed.Start();
  const std::filesystem::path vs_file = station->dir.Path() / "Cirrovox" / "temp" / "VoiceService.wav";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(vs_file); }, 5s));
  const std::string old_file = ReadFile(vs_file);
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string place = " 131.000A 42.176600 42.482600 148";
  const struct {
    const char* what;
    voiceservice::testing::FakeVsServer::Script script;
  } cases[] = {
      {"lying size", {"VoiceFileSize: 100 " + md5 + place, std::string(5000, 'x')}},
      {"truncated file", {"VoiceFileSize: 5000 " + md5 + place, std::string(1000, 'x')}},
      {"oversize file", {"VoiceFileSize: 1048577 " + md5 + place, std::string(1048577, 'x')}},
      {"non-http URL", {"Voice_URLFile:" + place + " file:///etc/passwd", ""}},
  };
  std::size_t ended = 0;
  for (const auto& c : cases) {
    fake.SetScript(c.script);
    station->Frames({"SET_ACTIV: R__"});
    ++ended;
    EXPECT_TRUE(WaitFor([&] { return Count(station->Log(), "is terminated") >= ended; }, 10s))
        << c.what << "\n" << station->Story();
    station->Frames({"SET_ACTIV: ___"});
    EXPECT_EQ(ReadFile(vs_file), old_file) << c.what;
  }
  EXPECT_EQ(fake.Requests().size(), std::size(cases));
  EXPECT_EQ(Count(station->Log(), "CVoiceService::Play : Playing on Radio"), 0u);
  Quit(*station);
}

}  // namespace
}  // namespace cv::test
