// cvlink as it runs: two datalinks on one machine, one grabbing a known
// picture from a private X server and sending it at a key press, the other
// storing and showing it; and a controller's datalink announcing itself to
// its plugin, whose <UD> tag another station reads.
#include <gtest/gtest.h>

#include "datalink/picture.h"
#include "tests/support/private_x_server.h"
#include "tests/support/radio_net.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cv::test {
namespace {

using namespace std::chrono_literals;

struct Datalink {
  Datalink(const std::string& tag, int offset, const std::string& bind, std::map<std::string, std::string> env,
           const std::string& ini, const std::string& capture = {})
      : dir(tag) {
    WriteFile(dir.Path() / "Cirrovox" / "Cirrovox.ini", ini);
    if (!capture.empty()) WriteFile(dir.Path() / "Cirrovox" / "temp" / "CVDL.ini", capture);
    env["CIRROVOX_USER_DIR"] = dir.Path().string();
    env["HOME"] = dir.Path().string();  // no simulator here: the capture file is read as it is
    env["CIRROVOX_PORT_OFFSET"] = std::to_string(offset);
    process = std::make_unique<ChildProcess>(std::vector<std::string>{Bin("cvlink"), "--bind", bind, "--log-level", "9"}, env);
    ready = process->WaitForPrefix("cvlink: listening on", kPatience).has_value();
  }
  std::filesystem::path Picture() const { return dir.Path() / "Cirrovox" / "temp" / "MFCD.bmp"; }
  std::string Story() const {
    return process->Transcript() + process->Errors() + ReadFile(dir.Path() / "Cirrovox" / "Log" / "CVDataLink.log");
  }
  TempDir dir;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;
};

TEST(CvlinkNet, APictureGrabbedOnOneDatalinkAppearsOnAnother) {
  const std::string program = PrivateXServer::Program();
  if (program.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  PrivateXServer x(program);
  ASSERT_FALSE(x.Name().empty()) << x.Errors();
  // The simulator's MFCD: four coloured quarters of 150 x 150 pixels at (20, 60).
  ::Display* display = XOpenDisplay(x.Name().c_str());
  ASSERT_NE(display, nullptr);
  const ::Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  const unsigned long colours[4] = {0xFF2010, 0x10E020, 0x2030F0, 0xF0F0F0};
  for (int q = 0; q < 4; ++q) {
    XSetForeground(display, gc, colours[q]);
    XFillRectangle(display, root, gc, 20 + (q % 2) * 75, 60 + (q / 2) * 75, 75, 75);
  }
  XSync(display, False);

  const int offset = ReservePortOffsets(1);
  Datalink rx("dl-net-rx", offset, "127.0.0.2", {{"QT_QPA_PLATFORM", "offscreen"}}, "[CV_VSS]\nINTERNET_MODE=0\n");
  ASSERT_TRUE(rx.ready) << rx.Story();
  Datalink tx("dl-net-tx", offset, "127.0.0.3", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Name()}},
              "[DATALINK]\nBUTTON=-3 -1\nHOTKEY=0,83\n",
              "[RIGHT_MFCD]\nx=20\ny=60\nw=150\nh=150\n[IP]\nCHANNEL_A=127.0.0.2\n");
  ASSERT_TRUE(tx.ready) << tx.Story();
  UdpPeer panel;
  panel.SendTo(static_cast<std::uint16_t>(10601 + offset), "SET_DLMOD: 0");  // reaches the one on every interface only
  {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    const std::string mode = "SET_DLMOD: 0";
    s.send_to(asio::buffer(mode), {asio::ip::make_address_v4("127.0.0.2"), static_cast<std::uint16_t>(10601 + offset)});
  }
  ASSERT_TRUE(WaitFor([&] { return ReadFile(rx.dir.Path() / "Cirrovox" / "Log" / "CVDataLink.log").find("Receiving mode") != std::string::npos; }))
      << rx.Story();

  std::this_thread::sleep_for(300ms);  // the key listener is up
  const KeyCode s = XKeysymToKeycode(display, XK_s);
  XTestFakeKeyEvent(display, s, True, CurrentTime);
  XTestFakeKeyEvent(display, s, False, CurrentTime);
  XFlush(display);
  EXPECT_TRUE(tx.process->WaitForExactLine("cvlink: picture sent after 1 tries", kPatience)) << tx.Story();

  const std::string sent = ReadFile(tx.Picture());
  const std::string received = ReadFile(rx.Picture());
  ASSERT_EQ(sent.size(), datalink::kPictureBytes) << tx.Story();
  EXPECT_TRUE(sent == received) << "the receiver stores exactly the bytes sent\n" << rx.Story();
  // The upper-left two thirds of the MFCD: a quarter of 75 pixels is 150 of the picture.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  EXPECT_EQ(datalink::PixelAt(bytes, 10, 10), 0xFF2010u);
  EXPECT_EQ(datalink::PixelAt(bytes, 160, 10), 0x10E020u);
  EXPECT_EQ(datalink::PixelAt(bytes, 10, 160), 0x2030F0u);
  EXPECT_EQ(datalink::PixelAt(bytes, 199, 199), 0xF0F0F0u);
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

TEST(CvlinkNet, TheControllersPluginPublishesItsDatalink) {
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int base = ReservePortOffsets(2);
  Station controller(server.address, "Magic", base, "[LOG]\nLOGLEVEL=4\n");
  Station pilot(server.address, "Viper", base + 100, "[LOG]\nLOGLEVEL=0\n");
  for (Station* s : {&controller, &pilot}) {
    ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected as " + s->nickname, kPatience)) << s->Story();
  }
  // The controller's datalink, in receiving mode, tells its plugin every 5 s.
  Datalink link("dl-net-ud", base, "127.0.0.1", {{"QT_QPA_PLATFORM", "offscreen"}}, "[CV_VSS]\nINTERNET_MODE=0\n");
  ASSERT_TRUE(link.ready) << link.Story();
  UdpPeer panel;
  panel.SendTo(static_cast<std::uint16_t>(10601 + base), "SET_DLMOD: 0");
  std::string text;
  EXPECT_TRUE(WaitFor([&] {
    pilot.process->Send("meta Magic");
    if (!pilot.process->WaitForExactLine("meta Magic:", kPatience)) return false;
    text.clear();
    while (auto line = pilot.process->ReadLine(kPatience)) {
      if (*line == "end") break;
      text += *line + "\n";
    }
    return text.find("<UD>0 ") != std::string::npos;
  }, 15s)) << text << link.Story() << controller.Story();
  EXPECT_NE(text.find("</UD>"), std::string::npos) << text;
}

}  // namespace
}  // namespace cv::test
