/*
 * Checks that SaveScreenshot, pointed at a temporary folder through CIRROVOX_SCREENSHOT_DIR,
 * writes a second grab over the first under the same name and leaves no temporary file behind.
 */
#include "tests/support/qt_support.h"
#include "tests/support/test_support.h"

#include <QImage>
#include <QLabel>

namespace {

TEST(QtSupport, ScreenshotLandsWholeUnderItsNameAndReplacesTheOldOne) {
 cv::test::TempDir dir("qt");
 qputenv("CIRROVOX_SCREENSHOT_DIR", QByteArray::fromStdString(dir.Path().string()));
 QLabel label("Cirrovox");
 label.resize(120, 40);
 cv::test::SaveScreenshot(label, "label");
 label.resize(200, 50);
 cv::test::SaveScreenshot(label, "label");
 const QImage picture(QString::fromStdString((dir.Path() / "label.png").string()));
 // 200x50 can only come from the second grab, so the rename replaced the earlier 120x40 picture.
 EXPECT_EQ(picture.size(), QSize(200, 50));
 EXPECT_FALSE(QFile::exists(QString::fromStdString((dir.Path() / "label.png.tmp.png").string())));
}

}  // namespace
