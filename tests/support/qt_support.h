// Helpers of the Qt tests.
#pragma once

#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdio>

namespace cv::test {

// Saves a picture of a widget as NAME.png in the folder the build names in
// CIRROVOX_SCREENSHOT_DIR (the docs' screenshots in the plain build), through a
// temporary name so the docs never hold half a picture. Without the variable
// nothing is written.
inline void SaveScreenshot(QWidget& widget, const QString& name) {
  const QString dir = qEnvironmentVariable("CIRROVOX_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  ASSERT_TRUE(QDir().mkpath(dir)) << dir.toStdString();
  const QString path = dir + "/" + name + ".png";
  const QString tmp = path + ".tmp.png";
  ASSERT_TRUE(widget.grab().save(tmp, "PNG")) << tmp.toStdString();
  ASSERT_EQ(std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()), 0)
    << path.toStdString();
}

}  // namespace cv::test
