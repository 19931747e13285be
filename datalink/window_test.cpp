// The datalink's window on the offscreen platform: both modes as the docs
// show them, the red error text, the channel buttons, and SEND's grab of
// the screen through Qt.
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include "datalink/window.h"
#include "tests/support/qt_support.h"
#include "tests/support/test_support.h"

namespace cv::datalink {
namespace {

class Silent final : public ISoundPlayer {
 public:
  // Play discards every sound, so the core can run without audio.
  void Play(std::string_view) override {}
};

// A picture of four quarters: red, green, blue, white.
Bytes Quarters() {
  // Rows and columns below 100 get the first colour of their pair.
  Bytes pixels(kImageBytes);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const std::uint32_t rgb = y < 100 ? (x < 100 ? 0xFF0000u : 0x00FF00u) : (x < 100 ? 0x0000FFu : 0xFFFFFFu);
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kSide + x) * 4;
      // The bytes go blue, green, red, matching the window's ARGB32 copy: red 0xFF0000 gives
      // p[0]=0, p[1]=0, p[2]=0xFF.
      p[0] = static_cast<std::uint8_t>(rgb);
      p[1] = static_cast<std::uint8_t>(rgb >> 8);
      p[2] = static_cast<std::uint8_t>(rgb >> 16);
    }
  }
  // MakePicture's result is dereferenced without a check, so Quarters assumes it succeeds.
  return *MakePicture(pixels);
}

void Settle() {
  // Five rounds of event processing let the window's queued calls (ModeChanged, Repaint,
  // ToggleOnTop) run before the checks.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

bool HasColour(const QImage& image, QRgb colour) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) return true;
  return false;
}

struct Fixture {
  Fixture() : dir("dl-window") {
    CoreOptions o;
    o.user_dir = dir.Path() / "Cirrovox";
    // The members are built in declaration order and destroyed in reverse. core is last, so it
    // goes first, while window, sound and log, which it was given, still exist.
    core = std::make_unique<CDataLink>(log, o, window, sound);
    core->LoadSettings();
    // A black picture is written first, so the picture file exists before any test reads or paints
    // it.
    core->WriteBlackPicture();
    window.Attach(*core);
    window.show();
    Settle();
  }
  test::TempDir dir;
  CLog log;
  Silent sound;
  DatalinkWindow window;
  std::unique_ptr<CDataLink> core;
};

TEST(DatalinkWindow, BothModesAndTheReceptionError) {
  Fixture f;
  EXPECT_EQ(f.window.windowTitle().toStdString(), kWindowTitle);
  // In transmitting mode the window is 270 x 30, just the row of controls.
  EXPECT_EQ(f.window.size(), QSize(270, 30));
  test::SaveScreenshot(f.window, "cvlink-transmitting");

  // Mode 0 switches to receiving; the queued ModeChanged then resizes the window once Settle runs.
  f.core->OnDatagram("SET_DLMOD: 0");
  EXPECT_TRUE(f.core->OnPictureBytes(Quarters()));
  Settle();
  EXPECT_EQ(f.window.size(), QSize(400, 400));
  const QImage shown = f.window.grab().toImage();
  // The picture fills the window below the controls: red top-left, white bottom-right.
  EXPECT_EQ(shown.pixel(100, 120) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(shown.pixel(300, 120) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(shown.pixel(300, 350) & 0xFFFFFF, 0xFFFFFFu);
  test::SaveScreenshot(f.window, "cvlink-receiving");

  // Overwriting the file with text makes the next paint fail to decode it and draw
  // kReceptionError.
  test::WriteFile(f.core->PicturePath(), "not a picture");  // someone else spoilt it
  f.window.update();
  Settle();
  const QImage error = f.window.grab().toImage();
  EXPECT_TRUE(HasColour(error, qRgb(255, 64, 64))) << "the red error text";
  // No pure red is left, which shows the red quarter of the old picture is no longer drawn.
  EXPECT_FALSE(HasColour(error, qRgb(255, 0, 0)));
  test::SaveScreenshot(f.window, "cvlink-reception-error");

  f.core->OnDatagram("SET_DLMOD: 1");
  Settle();
  EXPECT_EQ(f.window.size(), QSize(270, 30));
}

TEST(DatalinkWindow, ChannelButtonsAndOnTop) {
  Fixture f;
  EXPECT_TRUE(f.window.ChannelButton(0).isChecked());
  // A real click emits idClicked, which reaches SelectChannel(2).
  QTest::mouseClick(&f.window.ChannelButton(2), Qt::LeftButton);
  EXPECT_EQ(f.core->Channel(), 2);
  QTest::mouseClick(&f.window.OnTopButton(), Qt::LeftButton);
  Settle();
  EXPECT_TRUE(f.window.windowFlags() & Qt::WindowStaysOnTopHint);
  // The core's key slot 0 reaches ToggleOnTop, whose queued toggle only runs during Settle.
  f.core->OnKeySlot(0);  // TOP_HIDE toggles it back
  Settle();
  EXPECT_FALSE(f.window.windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST(DatalinkWindow, SendGrabsTheCaptureRectangleOfTheScreen) {
  Fixture f;
  // A frameless widget filled with 0x2080C0 covers the screen area that the capture file names.
  QWidget display;  // stands where the simulator draws the MFCD
  display.setWindowFlag(Qt::FramelessWindowHint);
  display.setGeometry(500, 300, 300, 300);
  display.setAutoFillBackground(true);
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(0x20, 0x80, 0xC0));
  display.setPalette(palette);
  display.show();
  Settle();
  // The RIGHT_MFCD rectangle matches the widget's geometry, so the grab sees only its colour.
  test::WriteFile(f.core->CaptureFile(), "[RIGHT_MFCD]\nx=500\ny=300\nw=300\nh=300\n[IP]\nCHANNEL_A=none\n");
  f.core->ReadCaptureArea();
  f.window.GrabAndSend();
  // WaitSent is called before the file is read, so the send started by GrabAndSend has finished.
  f.core->WaitSent();
  const std::string file = test::ReadFile(f.core->PicturePath());
  ASSERT_EQ(CheckPicture(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())), "");
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  EXPECT_EQ(PixelAt(bytes, 100, 100), 0x2080C0u);
  EXPECT_EQ(PixelAt(bytes, 199, 199), 0x2080C0u);
  ASSERT_TRUE(f.core->LastSend());
  // CHANNEL_A=none gives the send no server, but the picture file is still written.
  EXPECT_FALSE(f.core->LastSend()->succeeded) << "channel A names no server";

  // A rectangle off the screen: the grab fails and the picture stays.
  test::WriteFile(f.core->CaptureFile(), "[RIGHT_MFCD]\nx=90000\ny=0\nw=300\nh=300\n");
  f.core->ReadCaptureArea();
  f.window.GrabAndSend();
  f.core->WaitSent();
  // The file must be byte-for-byte what the first send wrote.
  EXPECT_TRUE(test::ReadFile(f.core->PicturePath()) == file);
}

}  // namespace
}  // namespace cv::datalink
