/*
 * Drives the main window and the Add Service dialog through their public methods and object names,
 * over a scratch store with kutaisi.wav in its Voices folder and two airfields. The checks cover
 * the counter's text, an ATIS and a voice typed into the dialog reaching the store and its file,
 * the last values coming back in a new dialog, and refusals that leave the store empty while the
 * status says why. Screenshots of both windows are saved to the folder named by
 * CIRROVOX_SCREENSHOT_DIR.
 */
#include "voiced/window.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "tests/support/qt_support.h"
#include "voiced/test_support.h"

namespace cv::voiced {
namespace {

class VoicedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's environment may come without the build's screenshot folder.
    if (qEnvironmentVariableIsEmpty("CIRROVOX_SCREENSHOT_DIR")) qputenv("CIRROVOX_SCREENSHOT_DIR", CV_SCREENSHOT_DIR);
    scratch_.Write(scratch_.Voices() / "kutaisi.wav", "RIFF....");
  }

  template <typename W>
  W* Child(QWidget& parent, const char* name) {
    // A missing child fails the check but null is still returned to the caller.
    W* w = parent.findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Type(QWidget& dialog, const char* field, const QString& text) { Child<QLineEdit>(dialog, field)->setText(text); }
  void Press(QWidget& dialog, const char* button) { Child<QPushButton>(dialog, button)->click(); }

  test::Scratch scratch_;
  // scratch_ is declared first, so it is built before the store that uses its log and paths.
  ServiceStore store_ = scratch_.MakeStore();
  const std::vector<Airfield> airfields_{{"LatLong", 0, 0, 0}, {"UGKO", 42.1766, 42.4826, 148}};
};

// The window shows the count of requests received and opens the dialog.
TEST_F(VoicedWindow, CountsRequests) {
  std::uint32_t requests = 42;
  MainWindow window(store_, airfields_, [&] { return requests; }, "1.2.3");
  window.show();
  EXPECT_EQ(window.windowTitle(), "Cirrovox Voice Service v1.2.3");
  EXPECT_EQ(Child<QLabel>(window, "counter")->text(), "Radio requests reveived: 42");
  requests = 43;
  window.Refresh();
  EXPECT_EQ(Child<QLabel>(window, "counter")->text(), "Radio requests reveived: 43");
  cv::test::SaveScreenshot(window, "cvvoiced-window");
}

// An ATIS and a voice typed into the dialog reach the store (and its file);
// an airport fills in its location; the last values come back next time.
TEST_F(VoicedWindow, DialogAddsAtisAndVoice) {
  MainWindow window(store_, airfields_, [] { return 0u; }, "1.2.3");
  AddServiceDialog* dialog = window.OpenDialog(false);
  ASSERT_NE(dialog, nullptr);
  // These are the values a default DialogFields brings to a first dialog.
  EXPECT_EQ(Child<QLineEdit>(*dialog, "frequency")->text(), "134.600");
  EXPECT_EQ(Child<QLineEdit>(*dialog, "metar")->text(), "UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013");

  // The lower-case "k" is stored as 'K', and the added METAR gets version 2.
  Type(*dialog, "letter", "k");
  Press(*dialog, "add_atis");
  std::optional<ServiceItem> atis = store_.FindItem("134.600");
  ASSERT_TRUE(atis) << dialog->Status().toStdString();
  EXPECT_EQ(atis->kind, Kind::Atis);
  EXPECT_EQ(atis->letter, 'K');
  EXPECT_EQ(atis->metar_version, 2);
  EXPECT_TRUE(dialog->Status().startsWith("Add new ATIS service on : 134.600"));

  Type(*dialog, "frequency", "121.5");
  dialog->ChooseFile(QString::fromStdString((scratch_.Voices() / "kutaisi.wav").string()));
  EXPECT_EQ(Child<QLineEdit>(*dialog, "file")->text(), "kutaisi.wav");
  Child<QComboBox>(*dialog, "airport")->setCurrentIndex(1);
  // setCurrentIndex does not emit activated, so the location is filled in by calling SelectAirport
  // directly.
  dialog->SelectAirport(1);
  EXPECT_EQ(Child<QLineEdit>(*dialog, "lat")->text(), "42.176600");
  cv::test::SaveScreenshot(*dialog, "cvvoiced-dialog");
  Press(*dialog, "add_voice");
  std::optional<ServiceItem> voice = store_.FindItem("121.500");
  ASSERT_TRUE(voice) << dialog->Status().toStdString();
  // "148" comes from UGKO's alt_ft, written by QString::number.
  EXPECT_EQ(std::make_tuple(voice->kind, voice->path, voice->alt), std::make_tuple(Kind::File, "kutaisi.wav", "148"));
  EXPECT_EQ(voice->md5, FileMd5(scratch_.Voices() / "kutaisi.wav"));
  EXPECT_NE(test::Scratch::Read(scratch_.StoreFile()).find("1;121.500;A;42.176600;42.482600;148;[kutaisi.wav]"),
            std::string::npos);
  dialog->close();

  AddServiceDialog* again = window.OpenDialog(false);
  // The new dialog shows the text as typed, "121.5", not the stored "121.500", since last_ keeps
  // the trimmed edit text.
  EXPECT_EQ(Child<QLineEdit>(*again, "frequency")->text(), "121.5");
  again->close();
}

// What the core refuses stays out of the store, and the dialog says why.
TEST_F(VoicedWindow, DialogShowsRefusals) {
  MainWindow window(store_, airfields_, [] { return 0u; }, "1.2.3");
  AddServiceDialog* dialog = window.OpenDialog(false);
  struct Case {
    const char* field;
    QString text;
    const char* button;
    QString says;
  } cases[] = {
      {"metar", "ZZZZ 181000Z AUTO 28010KT CAVOK 25/10 Q1013", "add_atis",
       "Can not Update ATIS service on : 134.600 with ZZZZ 181000Z AUTO 28010KT CAVOK 25/10 Q1013 /// Bad or "
       "unknown airflied"},
      {"metar", "UG", "add_atis", "METAR of a bad length"},
      {"file", "../../etc/passwd", "add_voice", "is not a file name inside the Voices folder"},
      {"file", "ftp://example.org/a.mp3", "add_voice", "is not a file name inside the Voices folder"},
      {"lat", "north", "add_voice", "bad location"},
  };
  for (const Case& c : cases) {
    // Each case first restores good values, so only the field under test is bad.
    Type(*dialog, "metar", "UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013");
    Type(*dialog, "file", "kutaisi.wav");
    Type(*dialog, "lat", "42.2401");
    Type(*dialog, c.field, c.text);
    Press(*dialog, c.button);
    EXPECT_TRUE(dialog->Status().contains(c.says)) << dialog->Status().toStdString();
  }
  // A path outside the Voices folder is rejected before any add is tried.
  dialog->ChooseFile("/etc/passwd");
  EXPECT_TRUE(dialog->Status().startsWith("The file must lie in the Voices folder"));
  EXPECT_TRUE(store_.Items().empty());
  dialog->close();
}

}  // namespace
}  // namespace cv::voiced
