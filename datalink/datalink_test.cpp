// The datalink's core: its rules as tables, pictures over real UDP and TCP
// sockets (well-formed, cut short, too long, lying), SEND with its tries,
// and the capture-area script run by lua5.1 against a made-up Saved Games folder.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "common/ini/ini.h"
#include "datalink/datalink.h"
#include "datalink/link_input.h"
#include "datalink/sounds.h"
#include "tests/support/port_offsets.h"
#include "tests/support/test_support.h"

namespace cv::datalink {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A picture whose pixel (x, y) is 0xRRGGBB = (x, y, x ^ y).
Bytes TestPicture(int seed = 0) {
  // Pixels are 4 bytes, top row first: blue = x^y^seed, green = y, red = x, alpha = 0xFF.
  // Different seeds give pictures that differ only in blue.
  Bytes pixels(kImageBytes);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kSide + x) * 4;
      p[0] = static_cast<std::uint8_t>(x ^ y ^ seed);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x);
      p[3] = 0xFF;
    }
  }
  // MakePicture is expected to succeed on a full kImageBytes buffer.
  return *MakePicture(pixels);
}

// ---- the picture file ----------------------------------------------------------------

TEST(Picture, HeaderFieldByFieldAndBottomUpRows) {
  const Bytes p = TestPicture();
  const std::string head = AsString(p).substr(0, 54);
  EXPECT_EQ(head, test::Bytes({'B', 'M',              // magic
                               0x36, 0x71, 0x02, 0,   // file size 160054
                               0, 0, 0, 0,            // reserved
                               54, 0, 0, 0,           // pixel offset
                               40, 0, 0, 0,           // information header size
                               200, 0, 0, 0,          // width
                               200, 0, 0, 0,          // height, bottom-up
                               1, 0,                  // planes
                               32, 0,                 // bits per pixel
                               0, 0, 0, 0,            // no compression
                               0x00, 0x71, 0x02, 0,   // image size 160000
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The first row in the file is the bottom one: (0, 199) is blue 199, green 199, red 0, alpha 0.
  EXPECT_EQ(AsString(p).substr(54, 4), test::Bytes({199, 199, 0, 0}));
  // PixelAt gives 0xRRGGBB; at (10, 20) that is red 10, green 20 and blue 10^20 = 30, so 0x0A141E.
  EXPECT_EQ(PixelAt(p, 10, 20), (10u << 16) | (20u << 8) | (10 ^ 20));
  EXPECT_EQ(CheckPicture(p), "");

  // The black start picture has full length but an image size field of 0, yet CheckPicture accepts
  // it. Only IsBlank tells it from a captured picture.
  const Bytes black = BlackPicture();
  EXPECT_EQ(black.size(), kPictureBytes);
  EXPECT_EQ(test::Le32(AsString(black), 34), 0u) << "the start picture's image size";
  EXPECT_EQ(CheckPicture(black), "");
  EXPECT_TRUE(IsBlank(black));
  EXPECT_FALSE(IsBlank(p));
}

TEST(Picture, WhatIsNoPictureOfTheLayout) {
  // Each case copies a valid picture and changes one byte. For example, byte 23 is the second byte
  // of the height, so setting it to 1 makes the height 200 + 256 = 456, and byte 2 turns the file
  // size 160054 into 160055.
  auto with = [](std::size_t at, std::uint8_t v) {
    Bytes p = TestPicture();
    p[at] = v;
    return p;
  };
  const Bytes whole = TestPicture();
  Bytes long_one = whole;
  // Padded with 0x55 up to 1048576 bytes, the number the reason must name.
  long_one.resize(1 << 20, 0x55);
  const struct {
    const char* what;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"cut short", Bytes(whole.begin(), whole.begin() + 100000), "not 100000"},
      {"1 MB", long_one, "not 1048576"},
      {"empty", Bytes{}, "not 0"},
      {"no BM", with(0, 'X'), "no \"BM\""},
      {"file size field lies", with(2, 0x37), "file size"},
      {"width 201", with(18, 201), "width"},
      {"height lies", with(23, 1), "height"},
      {"24 bits", with(28, 24), "bits per pixel"},
      {"compressed", with(30, 3), "compression"},
      {"image size lies", with(34, 1), "image size"},
      {"pixel offset lies", with(10, 50), "pixel offset"},
  };
  for (const auto& c : cases) {
    // Only a substring of the reason is checked, so the wording around it may change.
    EXPECT_NE(CheckPicture(c.bytes).find(c.reason), std::string::npos) << c.what << ": " << CheckPicture(c.bytes);
  }
}

TEST(Picture, UdpReceptionKeepsAtMostTheAnnouncedSizeAndAtMostOnePicture) {
  UdpReception r;
  // Append returns how many bytes were kept; with no reception open that is 0.
  EXPECT_EQ(r.Append(AsBytes("stray")), 0u) << "no reception open";
  // Sizes of 0 and one more than a picture are both refused.
  EXPECT_FALSE(r.Start(0));
  EXPECT_FALSE(r.Start(kPictureBytes + 1));
  EXPECT_FALSE(r.Open());
  ASSERT_TRUE(r.Start(10));
  // With 10 announced, the first 8 bytes fit, then 2 of the next 8, then none; End still reports
  // all 3 frames and all 20 bytes received, while the data holds only 10.
  EXPECT_EQ(r.Append(AsBytes("abcdefgh")), 8u);
  EXPECT_EQ(r.Append(AsBytes("ijklmnop")), 2u);
  EXPECT_EQ(r.Append(AsBytes("qrst")), 0u);
  auto done = r.End();
  ASSERT_TRUE(done);
  EXPECT_EQ(AsString(done->data), "abcdefghij");
  EXPECT_EQ(done->frames, 3);
  EXPECT_EQ(done->bytes, 20u);
  // End closes the reception, so a second End yields nothing.
  EXPECT_FALSE(r.End());
}

// ---- rules ------------------------------------------------------------------------------

TEST(Rules, ControlFramesOfUdp10601) {
  // The variant index is compared first, then the fields of START and mode frames.
  struct Case {
    std::string datagram;
    Datagram want;
  };
  const Case cases[] = {
      {"START 1A2B 160054", StartFrame{0x1A2B, 160054}},
      {"START ff 10", StartFrame{0xFF, 10}},
      {"START", BadControl{}},
      {"START zz 10", BadControl{}},
      {"END", EndFrame{}},
      {"SET_DLMOD: 0", ModeFrame{0}},
      {"SET_DLMOD: 1", ModeFrame{1}},
      {"SET_DLMOD: 7", ModeFrame{7}},
      {"SET_DLMOD: x", ModeFrame{-1}},
      {"SET_DLMOD", ModeFrame{-1}},
      {"hello", PictureData{}},                      // short, but no control frame: picture data
      {"START 1 2 and more than 22", PictureData{}},  // too long for a control frame
      {"", PictureData{}},
  };
  for (const Case& c : cases) {
    const Datagram got = ClassifyDatagram(c.datagram);
    ASSERT_EQ(got.index(), c.want.index()) << c.datagram;
    if (auto* s = std::get_if<StartFrame>(&got)) {
      EXPECT_EQ(s->id, std::get<StartFrame>(c.want).id) << c.datagram;
      EXPECT_EQ(s->size, std::get<StartFrame>(c.want).size) << c.datagram;
    }
    if (auto* m = std::get_if<ModeFrame>(&got)) {
      EXPECT_EQ(m->value, std::get<ModeFrame>(c.want).value) << c.datagram;
    }
  }
}

// Value 0 means receiving (400x400) and 1 means transmitting (270x30); the current mode or any
// other value gives no switch and a size of 0x0.
TEST(Rules, ModeSwitching) {
  const struct {
    int current, asked;
    int mode;
    bool switched;
    int width, height;
  } cases[] = {
      {kTransmitting, 0, kReceiving, true, 400, 400},
      {kReceiving, 1, kTransmitting, true, 270, 30},
      {kTransmitting, 1, kTransmitting, false, 0, 0},  // asks for the current mode: only repaints
      {kReceiving, 0, kReceiving, false, 0, 0},        // repeated: refreshes the shown picture
      {kReceiving, 5, kReceiving, false, 0, 0},
      {kTransmitting, -1, kTransmitting, false, 0, 0},
  };
  for (const auto& c : cases) {
    const ModeSwitch m = SwitchMode(c.current, c.asked);
    EXPECT_EQ(m.mode, c.mode) << c.current << " asked " << c.asked;
    EXPECT_EQ(m.switched, c.switched) << c.current << " asked " << c.asked;
    EXPECT_EQ(m.width, c.width);
    EXPECT_EQ(m.height, c.height);
  }
}

TEST(Rules, ChannelTable) {
  const struct {
    const char* value;
    const char* address;
    const char* message;
  } cases[] = {
      {"none", "", "No CVDL server for this channel"},
      {"overrange", "", "Overrange CVDL server for this channel"},
      {"127.0.0.1", "", "Undefined CVDL server"},
      {"82.64.1.20", "82.64.1.20", ""},
      {"82.64.1.300", "", "! Bad CVDL server address {82.64.1.300}"},
      {"controller.example", "", "! Bad CVDL server address"},
      {"", "", "! Bad CVDL server address {}"},
  };
  for (const auto& c : cases) {
    const ChannelTarget t = LookUpChannel(c.value);
    EXPECT_EQ(t.address, c.address) << c.value;
    EXPECT_EQ(t.message.rfind(c.message, 0), 0u) << c.value << ": " << t.message;
  }
  EXPECT_EQ(ChannelKey(0), "CHANNEL_A");
  EXPECT_EQ(ChannelKey(3), "CHANNEL_D");
}

// The answer must give the exact sent size and be long enough: "Received: 99" is 12 characters and
// fails even though the count matches, while "Received: 100" passes.
TEST(Rules, AnswersOfTheReceiver) {
  const struct {
    const char* answer;
    std::size_t sent;
    bool ok;
  } cases[] = {
      {"Received: 160054", 160054, true},
      {"Received: 160053", 160054, false},
      {"Received: 99", 99, false},  // 12 bytes: too short to count
      {"Received: 100", 100, true},
      {"OK", 160054, false},
      {"", 160054, false},
      {"Received: -160054", 160054, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TransferSucceeded(c.answer, c.sent), c.ok) << c.answer;
  // ReceivedAnswer builds the text a receiver answers with.
  EXPECT_EQ(ReceivedAnswer(160054), "Received: 160054");
}

// The body is cut by Content-Length, and a trailing newline is dropped. A missing length, a length
// beyond the body or a body that is no address all give an empty result.
TEST(Rules, EchoHostAnswers) {
  const struct {
    const char* answer;
    const char* address;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n82.64.1.20", "82.64.1.20"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n82.64.1.20\n", "82.64.1.20"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\n82.64.1.20", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\n1.2.3.4", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n<html></html>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressFromEchoAnswer(c.answer), c.address) << c.answer;
  EXPECT_EQ(EchoRequest("ip.example"), "GET / HTTP/1.1\r\nHost: ip.example\r\nConnection: keep-alive\r\n\r\n");
}

// Variant names match exactly and case-sensitively; anything else, even with a trailing space, is
// 0 with folder "DCS".
TEST(Rules, VariantsKeysAndSettings) {
  const struct {
    const char* argument;
    int variant;
    const char* folder;
  } variants[] = {{"DCS.openbeta", 1, "DCS.openbeta"}, {"DCS.openalpha", 2, "DCS.openalpha"},
                  {"DCS.openbeta ", 0, "DCS"},        {"dcs.openbeta", 0, "DCS"},
                  {"", 0, "DCS"}};
  for (const auto& v : variants) {
    EXPECT_EQ(VariantFromArgument(v.argument), v.variant) << v.argument;
    EXPECT_STREQ(VariantFolder(VariantFromArgument(v.argument)), v.folder);
  }
  EXPECT_EQ(ParseKeyBinding("160,83", {0, 1}).modifier, 160);
  EXPECT_EQ(ParseKeyBinding("160,83", {0, 1}).key, 83);
  // A key binding must be "modifier,key" with both numbers in range; otherwise the fallback given
  // as the second argument is returned.
  for (const char* bad : {"", "83", "1,2,3", "x,83", "0,300", "-1,5"}) {
    EXPECT_EQ(ParseKeyBinding(bad, {7, 8}).key, 8) << bad;
  }

  TempDir dir("dl-settings");
  // "BUTTON=2 5" gives device 2 and button 5; the unparsable HOTKEY falls back to its default key.
  test::WriteFile(dir.Path() / "a.ini",
                  "[DATALINK]\nBUTTON=2 5\nMFD=1\nHOTKEY=nonsense\nLUA=/opt/lua\n[CV_VSS]\nINTERNET_MODE=0\nIP_ECHO_HOST=ip.example\n");
  const Settings s = ReadSettings(ini::IniFile::Load(dir.Path() / "a.ini"));
  EXPECT_EQ(s.button_device, 2);
  EXPECT_EQ(s.button, 5);
  EXPECT_EQ(s.mfd, 1);
  EXPECT_EQ(s.send_key.key, 83);
  EXPECT_EQ(s.top_hide.key, 84);
  EXPECT_FALSE(s.internet_mode);
  EXPECT_EQ(s.echo_host, "ip.example");
  EXPECT_EQ(s.lua, "/opt/lua");
  // A missing ini file gives defaults: device -1, MFD 0, internet mode on, no echo host and lua5.1
  // as the interpreter.
  const Settings d = ReadSettings(ini::IniFile::Load(dir.Path() / "missing.ini"));
  EXPECT_EQ(d.button_device, -1);
  EXPECT_EQ(d.mfd, 0);
  EXPECT_TRUE(d.internet_mode);
  EXPECT_EQ(d.echo_host, "") << "nobody is asked unless the user names an echo host";
  EXPECT_EQ(d.lua, "lua5.1");
}

TEST(Rules, FirstNewlyPressedButton) {
  // Each joystick has a mask with bit b-1 standing for button b, so 1u << 2 is button 3 and 1u <<
  // 31 is button 32.
  ButtonMasks none{};
  ButtonMasks j2b3 = none;
  j2b3[2] = 1u << 2;
  ButtonMasks j0b1_j2b3 = j2b3;
  j0b1_j2b3[0] = 1u;
  ButtonMasks j2b3b32 = j2b3;
  j2b3b32[2] |= 1u << 31;
  EXPECT_EQ(FirstNewPress(none, none), std::nullopt);
  EXPECT_EQ(FirstNewPress(none, j2b3), (ButtonPress{2, 3}));
  EXPECT_EQ(FirstNewPress(none, j0b1_j2b3), (ButtonPress{0, 1})) << "the first joystick that changed";
  EXPECT_EQ(FirstNewPress(j2b3, j2b3b32), (ButtonPress{2, 32}));
  // Only bits that are newly set count, so clearing a bit reports nothing.
  EXPECT_EQ(FirstNewPress(j2b3, none), std::nullopt) << "a release reports nothing";
}

// A joystick whose buttons the test sets.
class FakeSticks final : public input::IJoystickBackend {
 public:
  // Two devices, so Read indexes 0 and 1 of `pressed`.
  std::vector<Device> Enumerate() override { return {{"Stick", "Stick"}, {"Throttle", "Throttle"}}; }
  std::optional<input::JoystickState> Read(int index) override {
    input::JoystickState s;
    // Each listed button, numbered from 1, reads as held (0x80) in the state.
    for (int b : pressed[index]) s.buttons[b - 1] = 0x80;
    return s;
  }
  std::vector<int> pressed[2];
};

TEST(Rules, JoystickPollerReportsEachNewPressOnce) {
  CLog log;
  auto sticks = std::make_unique<FakeSticks>();
  FakeSticks* raw = sticks.get();
  // The poller owns the backend; `raw` stays usable only while the poller lives.
  JoystickPoller poller(log, std::move(sticks));
  EXPECT_EQ(poller.PollOnce(), std::nullopt);
  raw->pressed[1] = {4};
  EXPECT_EQ(poller.PollOnce(), (ButtonPress{1, 4}));
  // A button that is still held is not reported again; it must be released and pressed anew.
  EXPECT_EQ(poller.PollOnce(), std::nullopt) << "held, not pressed again";
  raw->pressed[1] = {};
  EXPECT_EQ(poller.PollOnce(), std::nullopt);
  raw->pressed[1] = {40};  // beyond the 32 buttons of the mask
  EXPECT_EQ(poller.PollOnce(), std::nullopt);
}

// ---- the grab ---------------------------------------------------------------------------

TEST(Capture, StretchKeepsTheUpperLeftTwoThirds) {
  // Each grab pixel stores x in blue, y in green and x >> 8 in red, so the source column can be
  // told even above 255.
  auto grab = [](int w, int h) {
    Bytes b(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = b.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x >> 8);
      }
    return b;
  };
  const struct {
    int w, h;
    int px, py;  // a pixel of the picture
    int sx, sy;  // the grab's pixel it comes from
  } cases[] = {
      {300, 300, 199, 199, 199, 199}, {600, 300, 199, 10, 398, 10}, {150, 150, 199, 199, 99, 99},
      {300, 600, 0, 199, 0, 398},     {1, 1, 199, 199, 0, 0},
  };
  for (const auto& c : cases) {
    const Bytes g = grab(c.w, c.h);
    const auto pixels = StretchToPicture(g, c.w, c.h);
    ASSERT_TRUE(pixels) << c.w << "x" << c.h;
    const std::uint8_t* p = pixels->data() + (static_cast<std::size_t>(c.py) * kSide + c.px) * 4;
    EXPECT_EQ(p[0], static_cast<std::uint8_t>(c.sx)) << c.w << "x" << c.h;
    EXPECT_EQ(p[1], static_cast<std::uint8_t>(c.sy)) << c.w << "x" << c.h;
    EXPECT_EQ(p[2], static_cast<std::uint8_t>(c.sx >> 8)) << c.w << "x" << c.h;
  }
  // A buffer that does not match width x height x 4 (10 bytes for 2x2 needs 16) or an empty grab
  // gives nothing.
  EXPECT_FALSE(StretchToPicture(Bytes(10), 2, 2));
  EXPECT_FALSE(StretchToPicture(Bytes{}, 0, 0));
}

// Clipped against a 320x240 screen: (300,200,100,100) keeps 20x40. Rectangles fully outside, with
// zero or negative width, or whose right edge would pass the int range give nothing.
TEST(Capture, VisiblePartOfTheRectangle) {
  const struct {
    Rect r;
    std::optional<Rect> visible;
  } cases[] = {
      {{10, 20, 100, 50}, Rect{10, 20, 100, 50}}, {{-10, -10, 30, 30}, Rect{0, 0, 20, 20}},
      {{300, 200, 100, 100}, Rect{300, 200, 20, 40}}, {{400, 0, 10, 10}, std::nullopt},
      {{0, 0, 0, 10}, std::nullopt}, {{0, 0, -5, 10}, std::nullopt},
      {{2147483000, 0, 2000, 10}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VisiblePart(c.r, 320, 240), c.visible) << c.r.x << "," << c.r.y;
}

// ---- the capture-area script under lua5.1 ----------------------------------------------

struct LuaCase {
  // One run of the script: the variant picks the Saved Games folder and `mfd` picks the right (0)
  // or left (1) MFCD.
  const char* what;
  int variant, mfd;
  std::string monitor_setup;  // the monitor-setup file's text
  std::string options = "options = { graphics = { multiMonitorSetup = \"wide\" } }\n";
  bool ok;
  std::string capture;  // the capture file after the run
};

// The RIGHT_MFCD height is computed by the script from the screen: 1080 - 700 = 380.
TEST(Capture, ScriptRunByLuaWritesTheCaptureFile) {
  const std::string setup =
      "_ = function(p) return p end\nname = _('Wide with MFCDs')\n"
      "RIGHT_MFCD = { x = 1500, y = 600, width = 400, height = screen.height - 700 }\n"
      "LEFT_MFCD = { x = 20, y = 610, width = 410, height = 380 }\n";
  const LuaCase cases[] = {
      {"right", 0, 0, setup, {}, true, "[RIGHT_MFCD]\r\nx=1500\r\ny=600\r\nw=400\r\nh=380\r\n"},
      {"left, OpenBeta", 1, 1, setup, {}, true, "[LEFT_MFCD]\r\nx=20\r\ny=610\r\nw=410\r\nh=380\r\n"},
      {"no MFCD in the setup", 0, 0, "name = 'plain'\n", {}, false, "[RIGHT_MFCD]\r\n"},
      {"options that do not parse", 0, 0, setup, "options = {{{", false, ""},
  };
  for (LuaCase c : cases) {
    // Cases written with {} leave `options` empty instead of taking the member default, so the
    // valid options text is put back here.
    if (c.options.empty()) c.options = "options = { graphics = { multiMonitorSetup = \"wide\" } }\n";
    TempDir saved(std::string("dl-lua"));
    const std::filesystem::path config = saved.Path() / "Saved Games" / VariantFolder(c.variant) / "Config";
    test::WriteFile(config / "options.lua", c.options);
    test::WriteFile(config / "MonitorSetup" / "wide.lua", c.monitor_setup);
    const std::filesystem::path temp = saved.Path() / "Cirrovox" / "temp";
    // The capture file starts with a channel table, to check that the script's run keeps the [IP]
    // section.
    test::WriteFile(temp / "CVDL.ini", "[IP]\nCHANNEL_B=82.64.1.20\n");
    CLog log;
    Discovery d;
    // The fields are Saved Games folder, temp folder, variant, MFD, screen width and screen
    // height.
    d.script = {saved.Path() / "Saved Games", temp, c.variant, c.mfd, 1920, 1080};
    EXPECT_EQ(DiscoverCaptureArea(d, log), c.ok) << c.what;
    const std::string capture = test::ReadFile(temp / "CVDL.ini");
    if (c.ok) {
      EXPECT_EQ(capture.substr(0, c.capture.size()), c.capture) << c.what;
      EXPECT_EQ(ini::ReadString(temp / "CVDL.ini", "IP", "CHANNEL_B", ""), "82.64.1.20") << c.what << ": the channel table stays";
      const Rect r = ReadCaptureRect(temp / "CVDL.ini", c.mfd);
      EXPECT_EQ(r.width, c.mfd == 1 ? 410 : 400) << c.what;
    } else if (!c.capture.empty()) {
      EXPECT_EQ(capture, c.capture) << c.what;
    }
  }
}

TEST(Capture, ScriptTextAndFailingInterpreters) {
  // Quotes in the path must come out escaped in the Lua string, and the aspect is 1920/1080
  // written with six decimals.
  const std::string script = GenerateScript({"/home/u/Saved \"Games\"", "/home/u/.local/share/Cirrovox/temp", 0, 0, 1920, 1080});
  for (const char* line : {"pathMMS = \"/home/u/Saved \\\"Games\\\"/DCS/Config/MonitorSetup/\"\n",
                           "pathCV  = \"/home/u/.local/share/Cirrovox/temp\"\n", "    width  = 1920;\n",
                           "    height = 1080;\n", "    aspect = 1.777778;\n",
                           "windowfile = io.open ( \"CVDL.ini\" , \"w\" )\n",
                           "windowfile:write ( string.format ( \"h=%d\\r\\n\" , RIGHT_MFCD.height ) )\n",
                           "windowfile:close ()\n"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line << "in\n" << script;
  }
  TempDir dir("dl-lua-fail");
  const std::filesystem::path config = dir.Path() / "DCS" / "Config";
  // An options file that loops forever makes a real lua5.1 hang, so the 300 ms limit has to end
  // it.
  test::WriteFile(config / "options.lua", "while true do end\n");
  const struct {
    const char* what;
    std::string interpreter;
    const char* log;
  } cases[] = {
      {"missing interpreter", "no-such-lua-here", "! cannot start no-such-lua-here"},
      {"interpreter that hangs", "lua5.1", "was still running after 300 ms"},
      {"interpreter that fails", "false", "Command terminated with 1 exit code"},
  };
  for (const auto& c : cases) {
    CLog log;
    ASSERT_TRUE(log.Initialize(dir.Path() / (std::string(c.what) + ".log"), 1, logopt::kDirect));
    Discovery d;
    d.script = {dir.Path(), dir.Path() / "temp", 0, 0, 800, 600};
    d.interpreter = c.interpreter;
    d.limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DiscoverCaptureArea(d, log)) << c.what;
    // Each failure must be reported well within 5 s, so a hanging or missing interpreter cannot
    // block discovery.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    log.Terminate();
    const std::string text = test::ReadFile(log.FileName());
    EXPECT_NE(text.find(c.log), std::string::npos) << c.what << ":\n" << text;
    EXPECT_NE(text.find("! can not create the file"), std::string::npos) << c.what;
  }
  test::WriteFile(dir.Path() / "nonsense.ini", "[RIGHT_MFCD]\nx=abc\ny=\nw=12px\n");
  // Non-numeric and empty values read as 0, while "12px" reads as 12 from its leading digits.
  EXPECT_EQ(ReadCaptureRect(dir.Path() / "nonsense.ini", 0), (Rect{0, 0, 12, 0}));
}

// ---- the core over real sockets -----------------------------------------------------------

class RecordingFront final : public IDatalinkFront {
 public:
  // The core calls the front from the UDP and sender threads, so every record goes through the
  // mutex.
  void ModeChanged(int mode, int width, int height) override {
    std::lock_guard l(m);
    events.push_back("mode " + std::to_string(mode) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  void Repaint() override {
    std::lock_guard l(m);
    events.push_back("repaint");
  }
  void SendAsked(SendSource) override {
    std::lock_guard l(m);
    events.push_back("send asked");
  }
  std::vector<std::string> Events() {
    std::lock_guard l(m);
    return events;
  }
  std::mutex m;
  std::vector<std::string> events;
};

class RecordingSound final : public ISoundPlayer {
 public:
  // Sounds are played from the test thread and the sender thread, hence the lock.
  void Play(std::string_view file) override {
    std::lock_guard l(m);
    played.emplace_back(file);
  }
  std::vector<std::string> Played() {
    std::lock_guard l(m);
    return played;
  }
  std::mutex m;
  std::vector<std::string> played;
};

struct Link {
  // Each Link is a separate core with its own user folder and port offset. Short send and server
  // timings keep the ten-try and time-out tests fast.
  Link(const std::string& tag, int offset, const std::string& bind = "127.0.0.1")
      : dir(tag), offset_(offset) {
    CoreOptions o;
    o.user_dir = dir.Path() / "Cirrovox";
    o.bind_address = bind;
    o.port_offset = offset;
    o.send.between_tries = 5ms;
    o.send.answer_wait = 5ms;
    o.send.answer_limit = 500ms;
    o.server.read_limit = 500ms;
    core = std::make_unique<CDataLink>(log, o, front, sound);
    // The log is opened after the core is built but before LoadSettings, so every settings and
    // picture line is captured.
    EXPECT_TRUE(log.Initialize(o.user_dir / "Log" / "CVDataLink.log", 9, logopt::kDirect));
    core->LoadSettings();
    // Every Link starts with the black picture on disk, which later cases compare against.
    EXPECT_TRUE(core->WriteBlackPicture());
  }
  std::string Log() const { return test::ReadFile(log.FileName()); }
  // It matches the core's own 10601 plus the offset.
  std::uint16_t Port() const { return static_cast<std::uint16_t>(10601 + offset_); }
  TempDir dir;
  int offset_;
  CLog log;
  RecordingFront front;
  RecordingSound sound;
  std::unique_ptr<CDataLink> core;
};

// Sends `bytes` to a picture server in pieces (`piece` bytes, `pause`
// between), then reads the answer until the server closes.
std::string Deliver(std::uint16_t port, const std::string& bytes, std::size_t piece, std::chrono::milliseconds pause) {
  // Writing stops at the first error, since a server that refuses the rest closes; reading then
  // collects everything until the connection ends.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  asio::error_code ec;
  for (std::size_t at = 0; at < bytes.size() && !ec; at += piece) {  // a server that has had enough closes
    asio::write(s, asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)), ec);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  std::string answer;
  char buffer[256];
  while (true) {
    const std::size_t n = s.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer, n);
  }
  return answer;
}

TEST(Core, PicturesByTcpAreKeptOnlyWhenWhole) {
  Link rx("dl-tcp", test::ReservePortOffsets());
  ASSERT_TRUE(rx.core->StartNetwork(nullptr));
  const std::string good = AsString(TestPicture());
  const std::string other = AsString(TestPicture(0x40));
  std::string lying = other;
  // Byte 18 is the width's low byte, so the header claims 199 columns and CheckPicture refuses it.
  lying[18] = static_cast<char>(199);  // width 199
  // This makes exactly 1048576 bytes, more than one picture.
  std::string long_one = other + std::string((1 << 20) - other.size(), 'x');
  const struct {
    const char* what;
    std::string bytes;
    std::size_t piece;
    std::chrono::milliseconds pause;
    std::string answer;
    const std::string* stored;  // the picture file afterwards
  } cases[] = {
      {"whole, in one go", good, good.size(), 0ms, "Received: 160054", &good},
      // Over a real network a picture comes in pieces: one receive would keep the first.
      {"whole, in pieces", other, 30000, 30ms, "Received: 160054", &other},
      {"cut short", good.substr(0, 100000), 100000, 0ms, "Received: 0", &other},
      {"1 MB", long_one, 65536, 0ms, "", &other},  // cut off at 204800 bytes: its answer may be lost in the reset
      {"lying header", lying, lying.size(), 0ms, "Received: 0", &other},
  };
  // The cases run in order against one server, so after the second case `other` is on disk and
  // every refused case must leave it there.
  for (const auto& c : cases) {
    const std::string answer = Deliver(rx.Port(), c.bytes, c.piece, c.pause);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer) << c.what;
    }
    EXPECT_TRUE(test::ReadFile(rx.core->PicturePath()) == *c.stored) << c.what;
    // No temporary file may be left behind, whether the picture was kept or refused.
    EXPECT_FALSE(std::filesystem::exists(rx.core->PicturePath().string() + ".tmp")) << c.what;
  }
  // A peer that connects and says nothing holds the server only until its time-out.
  {
    asio::io_context io;
    asio::ip::tcp::socket silent(io);
    // The silent socket stays open for the whole block, so the next delivery must get through
    // while it is still connected.
    silent.connect({asio::ip::address_v4::loopback(), rx.Port()});
    EXPECT_EQ(Deliver(rx.Port(), good, good.size(), 0ms), "Received: 160054");
  }
  // The cut-short case names both the required size and the received one in the log.
  EXPECT_NE(rx.Log().find("! Refused picture: a picture is 160054 bytes, not 100000"), std::string::npos) << rx.Log();
}

TEST(Core, ControlFramesAndPicturesByUdp) {
  Link rx("dl-udp", test::ReservePortOffsets());
  ASSERT_TRUE(rx.core->StartNetwork(nullptr));
  test::UdpPeer panel;
  auto send = [&](std::string_view d) {
    panel.SendTo(rx.Port(), d);
    std::this_thread::sleep_for(5ms);
  };
  // The core starts in transmitting mode, so the three frames give a repaint, a switch to
  // receiving and a repaint.
  send("SET_DLMOD: 1");  // already transmitting: only repaints
  send("SET_DLMOD: 0");
  send("SET_DLMOD: 0");
  ASSERT_TRUE(test::WaitFor([&] { return rx.front.Events().size() >= 3; }));
  EXPECT_EQ(rx.front.Events(), (std::vector<std::string>{"repaint", "mode 0 400x400", "repaint"}));
  EXPECT_EQ(rx.core->Mode(), kReceiving);

  const std::string good = AsString(TestPicture(7));
  auto deliver = [&](const std::string& start, const std::string& bytes) {
    send(start);
    // Waiting until START is taken before sending data ensures the data is not dropped as stray.
    EXPECT_TRUE(test::WaitFor([&] { return rx.core->ReceivingByUdp(); }, 1000ms)) << start;
    // The data goes out in 1400-byte datagrams; 165054 bytes make the 118 frames named in the log
    // below.
    for (std::size_t at = 0; at < bytes.size(); at += 1400) send(bytes.substr(at, 1400));
    send("END");
    EXPECT_TRUE(test::WaitFor([&] { return !rx.core->ReceivingByUdp(); }));
  };
  const std::string black = test::ReadFile(rx.core->PicturePath());
  deliver("START 1F 160054", good.substr(0, 100000));  // cut short: refused
  EXPECT_TRUE(test::ReadFile(rx.core->PicturePath()) == black);
  deliver("START 1F 160054", good + std::string(5000, 'z'));  // data beyond the announced size is not written
  EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(rx.core->PicturePath()) == good; }));
  // The refused START opens nothing, so the garbage is dropped and the END finds no reception.
  send("START 1F 1048576");  // more than one picture: refused, nothing opens
  send("garbage");
  send("END");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rx.core->ReceivingByUdp());
  EXPECT_TRUE(test::ReadFile(rx.core->PicturePath()) == good);
  // DCSID 31 is the hex id 1F from the START frames.
  for (const char* line : {"Start receiving file. DCSID : 31, File size : 160054", "End of receiving. 118 frames (165054 bytes)",
                           "! Refused START: a picture is 1 to 160054 bytes, not 1048576"}) {
    EXPECT_NE(rx.Log().find(line), std::string::npos) << line << "\n" << rx.Log();
  }
}

TEST(Core, FramesToThePluginInReceivingMode) {
  const int offset = test::ReservePortOffsets();
  // The fake plugin listens before the core starts, so no frame is lost.
  test::UdpPeer plugin(static_cast<std::uint16_t>(10602 + offset));
  Link rx("dl-dalis", offset);
  rx.core->SetPublicAddress("82.64.1.20");
  ASSERT_TRUE(rx.core->StartNetwork(nullptr));
  // In transmitting mode the timer sends nothing, which the 100 ms receive confirms.
  rx.core->OnTimer();  // transmitting: nothing
  EXPECT_EQ(plugin.Receive(100ms), std::nullopt);
  rx.core->SelectChannel(2);  // a channel button sends in both modes
  EXPECT_EQ(plugin.Receive(), "SET_DALIS: 2 82.64.1.20");
  EXPECT_EQ(plugin.Receive(), "SET_TRNSP: N0000001");
  // Called directly instead of over UDP, the mode switch is done before the next timer tick.
  rx.core->OnDatagram("SET_DLMOD: 0");
  rx.core->OnTimer();
  EXPECT_EQ(plugin.Receive(), "SET_DALIS: 2 82.64.1.20");
  EXPECT_EQ(plugin.Receive(), "SET_TRNSP: N0000001");
  rx.core->SelectChannel(4);  // no such channel: nothing
  EXPECT_EQ(plugin.Receive(100ms), std::nullopt);
}

// A peer that takes the picture and answers a short text.
class ShortAnswerPeer {
 public:
  explicit ShortAnswerPeer(std::uint16_t port) {
    std::string error;
    EXPECT_TRUE(server_.Start("127.0.0.3", port, [this](Bytes) {
      ++connections;
      return std::nullopt;
    }, {}, &error)) << error;
  }
  std::atomic<int> connections{0};

 private:
  PictureServer server_;
};

TEST(Core, SendTriesTenTimesAndTellsBySound) {
  const int offset = test::ReservePortOffsets();
  // The two cores share one port offset but bind different loopback addresses, so both can hold
  // port 10601 plus the offset.
  Link tx("dl-tx", offset, "127.0.0.1");
  Link rx("dl-rx", offset, "127.0.0.2");
  ASSERT_TRUE(rx.core->StartNetwork(nullptr));
  rx.core->OnDatagram("SET_DLMOD: 0");
  ShortAnswerPeer mute(rx.Port());
  // The capture file sets a 300x300 rectangle and the channel table: A goes to the receiver, B is
  // none, C goes to the short-answer peer, and D is unset so it defaults to 127.0.0.1.
  test::WriteFile(tx.core->CaptureFile(),
                  "[RIGHT_MFCD]\nx=0\ny=0\nw=300\nh=300\n[IP]\nCHANNEL_A=127.0.0.2\nCHANNEL_B=none\nCHANNEL_C=127.0.0.3\n");
  tx.core->ReadCaptureArea();
  const Bytes picture = TestPicture(3);
  Bytes grab(300 * 300 * 4);
  // A 300-wide grab keeps its upper-left 200 columns and rows unscaled, so copying the picture's
  // pixels there in blue, green, red order makes the sent file equal TestPicture(3).
  for (int y = 0; y < 200; ++y)  // the upper-left 200 x 200 of a 300 x 300 grab is the picture itself
    for (int x = 0; x < 200; ++x) {
      const std::uint32_t p = PixelAt(picture, x, y);
      std::uint8_t* g = grab.data() + (static_cast<std::size_t>(y) * 300 + x) * 4;
      g[0] = static_cast<std::uint8_t>(p);
      g[1] = static_cast<std::uint8_t>(p >> 8);
      g[2] = static_cast<std::uint8_t>(p >> 16);
    }

  const struct {
    const char* what;
    int channel;
    std::optional<Bytes> grab;
    bool ok;
    int tries;
  } cases[] = {
      {"to the receiving datalink", 0, grab, true, 1},
      {"channel B is none: no connection", 1, grab, false, 0},
      {"channel D left at 127.0.0.1", 3, grab, false, 0},
      {"a peer answering nothing useful", 2, grab, false, 10},
  };
  for (const auto& c : cases) {
    tx.core->SelectChannel(c.channel);
    tx.sound.played.clear();
    // Each SEND overwrites the transmitter's picture file with the same picture, so every case
    // sends identical bytes.
    tx.core->Send(c.grab, 300, 300);
    tx.core->WaitSent();
    ASSERT_TRUE(tx.core->LastSend()) << c.what;
    EXPECT_EQ(tx.core->LastSend()->succeeded, c.ok) << c.what;
    EXPECT_EQ(tx.core->LastSend()->tries, c.tries) << c.what;
    EXPECT_EQ(tx.sound.Played(), std::vector<std::string>{c.ok ? "DL_SUCCESS.wav" : "DL_FAILED.wav"}) << c.what;
  }
  // Only channel C reached the peer, and all 10 tries connected.
  EXPECT_EQ(mute.connections.load(), 10);
  EXPECT_TRUE(test::ReadFile(rx.core->PicturePath()) == AsString(picture)) << "the receiver keeps exactly the bytes sent";
  EXPECT_TRUE(test::ReadFile(tx.core->PicturePath()) == AsString(picture));
  for (const char* line : {"No CVDL server for this channel", "Undefined CVDL server", "Number of try : 10",
                           "Capture rectangle : (0 , 0)x(300 , 300)"}) {
    EXPECT_NE(tx.Log().find(line), std::string::npos) << line;
  }

  // A failed grab keeps the old picture and sends it; receiving mode ignores SEND.
  tx.core->SelectChannel(0);
  // A failed grab keeps the stored picture, which is sent again and still succeeds.
  tx.core->Send(std::nullopt, 0, 0);
  tx.core->WaitSent();
  EXPECT_TRUE(tx.core->LastSend()->succeeded);
  EXPECT_NE(tx.Log().find("! StretchBlt has failed"), std::string::npos);
  tx.core->OnDatagram("SET_DLMOD: 0");
  tx.core->OnKeySlot(1);
  // After the switch, slot 1 is ignored, so no "send asked" follows the mode change.
  EXPECT_EQ(tx.front.Events().back(), "mode 0 400x400") << "no SEND asked in receiving mode";
}

TEST(Core, SendKeyOnlyWhenTheButtonSaysKeyboard) {
  const struct {
    const char* ini;
    int slot;
    std::optional<ButtonPress> press;
    bool asked;
  } cases[] = {
      {"[DATALINK]\nBUTTON=-3 -1\n", 1, std::nullopt, true},
      {"[DATALINK]\nBUTTON=1 5\n", 1, std::nullopt, true},  // the slot is asked directly here
      {"[DATALINK]\nBUTTON=1 5\n", -1, ButtonPress{1, 5}, true},
      {"[DATALINK]\nBUTTON=1 5\n", -1, ButtonPress{0, 5}, false},
      {"[DATALINK]\nBUTTON=1 5\n", -1, ButtonPress{1, 4}, false},
      {"", 0, std::nullopt, false},  // TOP_HIDE
  };
  for (const auto& c : cases) {
    // Offset 0 is safe here because no network is started.
    Link tx("dl-keys", 0);
    test::WriteFile(tx.core->IniFile(), c.ini);
    tx.core->LoadSettings();
    if (c.press) tx.core->OnJoystick(*c.press);
    else tx.core->OnKeySlot(c.slot);
    const auto events = tx.front.Events();
    EXPECT_EQ(!events.empty() && events.back() == "send asked", c.asked) << c.ini << c.slot;
    EXPECT_EQ(tx.sound.Played().size(), c.asked ? 1u : 0u);
  }
  // Through the key table: 'S' (83) fires SEND only with BUTTON=-3.
  for (const char* ini : {"[DATALINK]\nBUTTON=-3 -1\n", "[DATALINK]\nBUTTON=-1 -1\n"}) {
    Link tx("dl-keys2", 0);
    test::WriteFile(tx.core->IniFile(), ini);
    tx.core->LoadSettings();
    // With BUTTON=-3 slot 1 is bound to the default SEND key 83, so the press yields one event;
    // with -1 the slot is cleared and nothing happens.
    tx.core->Keys().OnKeyEvent(true, 83);
    tx.core->Keys().OnKeyEvent(false, 83);
    EXPECT_EQ(tx.front.Events().size(), std::string(ini).find("-3") != std::string::npos ? 1u : 0u) << ini;
  }
}

TEST(Sounds, ThreeShortMonoFiles) {
  TempDir dir("dl-sounds");
  std::string error;
  ASSERT_TRUE(WriteSounds(dir.Path(), &error)) << error;
  for (std::string_view f : kSoundFiles) {
    const std::string wav = test::ReadFile(dir.Path() / f);
    ASSERT_GT(wav.size(), 44u + 1000) << f;
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The sample rate sits at byte 24 of the header, and the data after the 44-byte header is 2
    // bytes per synthesized sample.
    EXPECT_EQ(test::Le32(wav, 24), 48000u) << f;
    EXPECT_EQ(wav.size() - 44, SynthesizeSound(f).size() * 2) << f;
  }
  // Only the names in kSoundFiles are synthesized; any other name gives no samples.
  EXPECT_TRUE(SynthesizeSound("other.wav").empty());
}

}  // namespace
}  // namespace cv::datalink
