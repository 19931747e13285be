// CVoiceService against a scripted server over real TCP (and a real HTTP
// server for URL services): what is downloaded, when, and what a hostile
// answer leaves behind.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "plugin/voiceservice/fake_vs_server.h"
#include "plugin/voiceservice/voice_service.h"
#include "tests/support/test_support.h"

namespace cv::voiceservice {
namespace {

using namespace std::chrono_literals;
using testing::FakeVsServer;

// The three position fields of an announcement (latitude, longitude and altitude) with their
// leading space, appended after the frequency in scripted answers.
constexpr const char* kPlace = " 42.176600 42.482600 148";

// Hashes `bytes` by writing them to a probe file in the fixture folder and running the same
// Md5OfFile the service uses, so the announced digest matches exactly; OnlyTheFile skips this
// probe.
std::string Md5Of(const test::TempDir& dir, const std::string& bytes) {
  const auto file = dir.Path() / "md5-probe";
  test::WriteFile(file, bytes);
  return Md5OfFile(file);
}

// Builds `n` bytes of a fixed pattern that is not one repeated value, so a truncated or shifted
// download gives a different file and digest.
std::string Sound(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// A local station near the services' transmitter, radios 1..3 receiving on 124, 125 and 126 MHz.
station::CVDATA LocalStation() {
  station::CVDATA r = station::DefaultRecord(80);
  r.lat_text.Assign("42.200000");
  r.lon_text.Assign("42.500000");
  r.alt_text.Assign("3000");
  r.lat_deg = 42.2f;
  r.lon_deg = 42.5f;
  r.alt_ft = 3000.0f;
  const char* freqs[] = {"124.000", "125.000", "126.000"};
  // Radio indexes 0, 1 and 2 get 124, 125 and 126 MHz; the tests refer to the radios by these
  // indexes.
  for (int i = 0; i < 3; ++i) {
    station::Radio& radio = r.radios[i];
    radio.freq = *station::FreqText::Parse(freqs[i]);
    radio.freq_mhz = static_cast<float>(radio.freq.Mhz());
    radio.on = 1;
    radio.status = station::RadioStatus::RC;
  }
  return r;
}

// Builds a CVoiceService around a fresh temporary folder whose VoiceService.wav starts as "OLD",
// the marker every failing case must leave untouched.
struct Fixture {
  explicit Fixture(std::uint16_t port, Limits limits = {}, int max_requests = 4)
      : dir("vs"), vs_file(dir.Path() / "VoiceService.wav") {
    test::WriteFile(vs_file, "OLD");
    VoiceServiceOptions options;
    options.vs_file = vs_file;
    options.port = port;
    options.limits = limits;
    options.max_requests = max_requests;
    // The station lambda returns `local` at each call, so a test can change radios after
    // construction, as the guard test does. The last lambda appends ATIS frames under `mutex`
    // because they come from the service's request threads.
    service = std::make_unique<CVoiceService>(
        CVoiceService::Deps{log, players, [this] { return local; }, [] { return nullptr; }, [] { return false; },
                            [] { return std::optional<std::string>("127.0.0.1"); },
                            [this](std::string_view frame) {
                              std::lock_guard lock(mutex);
                              atis_frames.emplace_back(frame);
                            }},
        options);
  }
  // Waits up to 10 s for every request to finish, since requests run on their own threads after
  // AddThread returns.
  bool Idle() {
    return test::WaitFor([&] { return service->InProgress() == 0; }, 10s);
  }
  // Only the played file itself in the folder: no half download left over.
  bool OnlyTheFile() const {
    // Counts folder entries other than the md5 probe; exactly one means no ".part" temporary of a
    // failed download was left.
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
      if (e.path().filename() != "md5-probe") ++n;
    }
    return n == 1;
  }

  test::TempDir dir;
  std::filesystem::path vs_file;
  CLog log;
  atis::CFMod players{log};  // no sound system: the players only keep their state
  station::CVDATA local = LocalStation();
  // Guards atis_frames, which is written by the service's callback and read by the tests.
  std::mutex mutex;
  std::vector<std::string> atis_frames;
  std::unique_ptr<CVoiceService> service;
};

TEST(VoiceService, AFileIsDownloadedOnceThenPlayedOnTheRadioThatReceivesIt) {
  FakeVsServer server;
  ASSERT_TRUE(server.Ok());
  Fixture f(server.Port());
  const std::string sound = Sound(2500);  // two blocks of 1024 and one of 452
  // The script pairs the announcement with the bytes sent after "GetFile"; the digest is of all
  // 2500 bytes, so the install succeeds.
  server.SetScript({"VoiceFileSize: 2500 " + Md5Of(f.dir, sound) + " 124.000A" + kPlace, sound});

  ASSERT_TRUE(f.service->AddThread("124.000A"));
  ASSERT_TRUE(f.Idle());
  EXPECT_EQ(test::ReadFile(f.vs_file), sound);
  // Transfers counts "GetFile" exchanges: one download so far.
  EXPECT_EQ(server.Transfers(), 1);
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET_VOICE: 124.000A"});
  // The transmitter's frequency is taken from the announcement fields.
  EXPECT_EQ(f.service->Transmitter().radios[0].freq, "124.000");
  // Radio index 0 is tuned to 124.000, so it is the one that plays.
  EXPECT_EQ(f.service->PlayingRadio(), 0);
  EXPECT_TRUE(f.OnlyTheFile());

  // The same digest again: played at once, "GetFile" never sent.
  ASSERT_TRUE(f.service->AddThread("124.000A"));
  ASSERT_TRUE(f.Idle());
  // Both GET_VOICE requests reached the server; only the transfer was skipped.
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Transfers(), 1);
  EXPECT_EQ(f.service->PlayingRadio(), 0);

  // Retuning the playing radio stops it; another radio's retuning does not.
  EXPECT_EQ(f.service->Stop(1, "131.000", station::RadioStatus::RC), 0);
  // Stop returns 1 only when the named radio was the one playing.
  EXPECT_EQ(f.service->Stop(0, "131.000", station::RadioStatus::RC), 1);
  EXPECT_EQ(f.service->PlayingRadio(), -1);
}

TEST(VoiceService, HostileAnswersKeepTheOldFile) {
  FakeVsServer server;
  ASSERT_TRUE(server.Ok());
  // The limit is 100000 bytes, so the oversize case, which announces 100001, is one byte over.
  Limits limits;
  limits.max_file_bytes = 100000;
  Fixture f(server.Port(), limits);
  const std::string sound = Sound(3000);
  const std::string md5 = Md5Of(f.dir, sound);
  const struct {
    const char* what;
    FakeVsServer::Script script;
    int transfers;  // "GetFile" sent
  } cases[] = {
      {"truncated file", {"VoiceFileSize: 3000 " + md5 + " 124.000A" + kPlace, sound.substr(0, 1500)}, 1},
      {"lying size", {"VoiceFileSize: 1000 " + md5 + " 124.000A" + kPlace, sound}, 1},
      {"wrong digest", {"VoiceFileSize: 3000 " + Md5Of(f.dir, "x") + " 124.000A" + kPlace, sound}, 1},
      {"oversize file", {"VoiceFileSize: 100001 " + md5 + " 124.000A" + kPlace, sound}, 0},
      {"another frequency", {"VoiceFileSize: 3000 " + md5 + " 125.000A" + kPlace, sound}, 0},
      {"a path for a digest", {"VoiceFileSize: 3000 ../../../../../../etc/passwd/a" + std::string(kPlace), sound}, 0},
      {"non-http URL", {"Voice_URLFile: 124.000A" + std::string(kPlace) + " file:///etc/passwd", ""}, 0},
      {"binary garbage", {std::string("\x7f\x00\xff\x01garbage", 11), ""}, 0},
      {"silence then close", {"", ""}, 0},
  };
  // Each case must keep "OLD", leave no ".part" file, and reach "GetFile" only when the
  // announcement itself passes. For example, "lying size" announces 1000 bytes and sends 3000: at
  // most 1000 are written, but the received count passes 1000, and a digest of 1000 bytes would
  // not match anyway.
  for (const auto& c : cases) {
    // Transfers are counted per case as a difference because the server's counter runs across the
    // whole loop.
    const int before = server.Transfers();
    server.SetScript(c.script);
    ASSERT_TRUE(f.service->AddThread("124.000A")) << c.what;
    ASSERT_TRUE(f.Idle()) << c.what;
    EXPECT_EQ(test::ReadFile(f.vs_file), "OLD") << c.what;
    EXPECT_TRUE(f.OnlyTheFile()) << c.what << ": a half download was left";
    EXPECT_EQ(server.Transfers() - before, c.transfers) << c.what;
    EXPECT_EQ(f.service->PlayingRadio(), -1) << c.what;
  }
  // No hostile answer, the binary garbage included, may reach the ATIS decoder.
  std::lock_guard lock(f.mutex);
  EXPECT_TRUE(f.atis_frames.empty());
}

TEST(VoiceService, AtisAnswersGoToTheDecoderAndNotFoundDoesNothing) {
  FakeVsServer server;
  ASSERT_TRUE(server.Ok());
  Fixture f(server.Port());
  // Plain text that is neither a not-found answer nor an announcement is handed on verbatim as one
  // ATIS frame.
  const std::string atis = "SET_ATISD: 125.000A $KUGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013";
  server.SetScript({atis, ""});
  ASSERT_TRUE(f.service->AddThread("125.000A"));
  ASSERT_TRUE(f.Idle());
  // The length of 13 keeps the terminating zero byte, which the parser strips before matching "VS
  // Not Found".
  server.SetScript({std::string("VS Not Found\0", 13), ""});
  ASSERT_TRUE(f.service->AddThread("126.000A"));
  ASSERT_TRUE(f.Idle());
  std::lock_guard lock(f.mutex);
  // Only the first answer produced a frame; not-found adds nothing.
  EXPECT_EQ(f.atis_frames, std::vector<std::string>{atis});
  EXPECT_EQ(test::ReadFile(f.vs_file), "OLD");
}

TEST(VoiceService, OnlyReceivingRadiosAskAndNeverOnTheGuards) {
  FakeVsServer server;
  ASSERT_TRUE(server.Ok());
  Fixture f(server.Port());
  server.SetScript({std::string("VS Not Found\0", 13), ""});
  // Radio index 1 (125 MHz) gets status CP, which the test expects to stop it from receiving.
  f.local.radios[1].status = station::RadioStatus::CP;
  // Radio index 2 moves to 121.500, and its copy serves as the guard for the direct requests.
  f.local.radios[2].freq = *station::FreqText::Parse("121.500");
  station::Radio guard = f.local.radios[2];
  // Expected to send nothing, as the empty request list after Idle shows; after the switch to 'F',
  // the same call sends exactly one request.
  f.service->SendVoiceServiceRequest(2, guard);
  guard.modulation = 'F';  // only the AM guard is kept from the server
  EXPECT_FALSE(f.service->AddThread("131.000A")) << "no local radio on it";
  EXPECT_FALSE(f.service->AddThread("125.000A")) << "radio 2 cannot receive";
  // "000.000A" is Admission::Off and "124.000" lacks the modulation letter, so neither is asked.
  EXPECT_FALSE(f.service->AddThread("000.000A"));
  EXPECT_FALSE(f.service->AddThread("124.000"));
  ASSERT_TRUE(f.Idle());
  EXPECT_TRUE(server.Requests().empty());
  f.service->SendVoiceServiceRequest(2, guard);
  // The FM guard is asked like any other frequency: exactly one request arrives.
  ASSERT_TRUE(test::WaitFor([&] { return server.Requests().size() == 1; }, 5s));
}

TEST(VoiceService, RequestsAreBoundedAndShutdownEndsAStuckOne) {
  FakeVsServer server;
  ASSERT_TRUE(server.Ok());
  Limits limits;
  limits.idle = std::chrono::hours(1);  // only the stop request can end a wait
  // max_requests of 2 bounds the request table.
  Fixture f(server.Port(), limits, 2);
  // With this script both requests are still in progress when they are counted below.
  server.SetScript({"", "", true});
  ASSERT_TRUE(f.service->AddThread("124.000A"));
  // A second request for a busy frequency is refused even though a slot is still free.
  EXPECT_FALSE(f.service->AddThread("124.000A")) << "one request at a time per frequency";
  ASSERT_TRUE(f.service->AddThread("125.000A"));
  EXPECT_FALSE(f.service->AddThread("126.000A")) << "at most two at once";
  EXPECT_EQ(f.service->InProgress(), 2);
  // Returns quickly despite the one-hour idle limit, because each wait checks for a stop request
  // at least every 100 ms.
  f.service->Shutdown();  // returns only once both threads are joined
  EXPECT_EQ(f.service->InProgress(), 0);
  EXPECT_FALSE(f.service->AddThread("126.000A")) << "nothing starts after shutdown";
  // Stopped requests leave the old file in place.
  EXPECT_EQ(test::ReadFile(f.vs_file), "OLD");
}

TEST(VoiceService, UrlServicesDownloadOverHttpWithinTheLimit) {
  httplib::Server http;
  // 5000 bytes, under the 10000-byte limit set below, so only /voice.wav is installed.
  const std::string sound = Sound(5000);
  http.Get("/voice.wav", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(sound, "audio/wav");
  });
  http.Get("/big.wav", [&](const httplib::Request&, httplib::Response& res) {
    // 20000 bytes with a Content-Length, refused from the header before any body is written.
    res.set_content(std::string(20000, 'x'), "audio/wav");
  });
  // Without a length the limit is kept while the bytes come.
  http.Get("/stream.wav", [&](const httplib::Request&, httplib::Response& res) {
    // Five pieces of 4096 bytes, 20480 in all and with no length, so the running total passes
    // 10000 during the body and the download is cut.
    res.set_chunked_content_provider("audio/wav", [](std::size_t, httplib::DataSink& sink) {
      const std::string piece(4096, 'y');
      for (int i = 0; i < 5; ++i) sink.write(piece.data(), piece.size());
      sink.done();
      return true;
    });
  });
  // Refused because only status 200 is taken.
  http.Get("/missing.wav", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // Binds to a free loopback port first, so the port is known before serving starts on the thread.
  const int http_port = http.bind_to_any_port("127.0.0.1");
  ASSERT_GT(http_port, 0);
  std::jthread serving([&] { http.listen_after_bind(); });
  // Waits until the server runs before any URL is requested.
  ASSERT_TRUE(test::WaitFor([&] { return http.is_running(); }));

  FakeVsServer server;
  ASSERT_TRUE(server.Ok());
  Limits limits;
  limits.max_file_bytes = 10000;
  Fixture f(server.Port(), limits);
  const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
  const struct {
    const char* path;
    bool installed;
  } cases[] = {{"/big.wav", false}, {"/stream.wav", false}, {"/missing.wav", false}, {"/voice.wav", true}};
  // /voice.wav comes last, so the final playing radio reflects its install alone.
  for (const auto& c : cases) {
    // A URL answer carries no digest, so the file is judged only by the size limit and the HTTP
    // status.
    server.SetScript({"Voice_URLFile: 124.000A" + std::string(kPlace) + " " + base + c.path, ""});
    ASSERT_TRUE(f.service->AddThread("124.000A")) << c.path;
    ASSERT_TRUE(f.Idle()) << c.path;
    EXPECT_EQ(test::ReadFile(f.vs_file), c.installed ? sound : "OLD") << c.path;
    EXPECT_TRUE(f.OnlyTheFile()) << c.path;
  }
  // Radio index 0 receives 124.000, where the URL service's transmitter was announced.
  EXPECT_EQ(f.service->PlayingRadio(), 0);
  // Stops listening, so the jthread's join at the end of scope returns.
  http.stop();
}

}  // namespace
}  // namespace cv::voiceservice
