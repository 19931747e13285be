/*
 * Checks the radio-file texts and "Save and apply" against temporary folders. It also checks the
 * kneeboard JPEG by painting its own reference and comparing grey levels band by band.
 */
#include "control/presets.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QImageReader>
#include <QPainter>

#include "common/ini/ini.h"
#include "tests/support/test_support.h"

namespace cv::control {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Counts every occurrence, overlapping ones included, since each search resumes one character
// after the last hit.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RadioFiles, ForcedAndNotForcedTexts) {
  TempDir tmp("ctl-radio");
  // CHANNEL02=x<y is not digits, and RADIO7 feeds the SA342. Every other channel falls back to its
  // section's default.
  WriteFile(tmp.Path() / "Radios.ini", "[RADIO1]\nCHANNEL01=124000\nCHANNEL02=x<y\n[RADIO2]\nCHANNEL01=251000\n[RADIO7]\nCHANNEL08=045500\n");
  const auto presets = ini::IniFile::Load(tmp.Path() / "Radios.ini");
  // A missing file loads as empty presets, so every channel takes its default.
  const auto none = ini::IniFile::Load(tmp.Path() / "absent.ini");
  struct Case {
    RadioFile file;
    bool forced;
    const ini::IniFile* presets;
    std::vector<std::string> lines;  // whole lines that must be there
    int channel_lines;               // lines that set one channel
  } cases[] = {
      // With no presets file every channel takes its section's default.
      {RadioFile::M2000C_VHF, true, &none, {"\t\tpresets[1]=118000000", "\t\tpresets[20]=118000000", "\t\t--]]",
                                            "\tlocal  uvhf_radio = radio_from_mission[2]",
                                            "\t\tpresets[i] = (uvhf_radio.channels[i] or 131 ) * 1e6"}, 20},
      {RadioFile::M2000C_UHF, true, &none, {"\t\tpresets[1]=225000000", "\tlocal  uvhf_radio = radio_from_mission[1]"}, 20},
      {RadioFile::M2000C_VHF, false, &presets, {"\t\tfor i = 1,20 do", "\t\tend", "need_to_be_closed = true"}, 0},
      // A channel that is no number is written with the default rather than break the script.
      {RadioFile::AV8BNA_UHF, true, &presets, {"\t\tpresets[1]=124000000", "\t\tpresets[2]=118000000", "\t\tfor i = 21,26 do",
                                               "\t\tpresets[i] = (uvhf_radio.channels[i] or 131 ) * 1e6"}, 20},
      {RadioFile::AV8BNA_UVHF, true, &presets, {"\t\tpresets[1]=251000000", "\tlocal  uvhf_radio = radio_from_mission[1]"}, 20},
      {RadioFile::AV8BNA_UVHF, false, &presets, {"\t\tfor i = 1,26 do", "\t\tpresets[i] = (uvhf_radio.channels[i] or 225 ) * 1e6"}, 0},
      {RadioFile::SA342_FM, true, &presets, {"presets[1]=030000000", "presets[8]=045500000", "--]]", "presets[6]  = 40 * 1e6 --MHz"}, 8},
      {RadioFile::SA342_FM, false, &presets, {"presets[1]  = 30 * 1e6 --MHz", "presets[8]  = 42 * 1e6 --MHz", "--GUI.channels = presets"}, 0},
      {RadioFile::FA18C_COM1, true, &presets, {"presets[1]=124000000.0", "presets[20]=118000000.0", "\tdisplayName = _('COMM1: ARC-210'),"}, 20},
      {RadioFile::FA18C_COM2, false, &presets, {"presets[ 1] = 305000000.0", "presets[20] = 266000000.0", "\tdisplayName = _('COMM2: ARC-210'),",
                                                "need_to_be_closed = true -- close lua state after initialization"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WriterName(c.file) + std::string(c.forced ? " forced" : " not forced"));
    const std::string text = RadioFileText(c.file, c.forced, *c.presets);
    // The leading newline lets the text's first line match too. Each expected line must appear
    // exactly once, as a whole line.
    for (const std::string& l : c.lines) EXPECT_EQ(Count("\n" + text, "\n" + l + "\n"), 1) << l << "\n" << text;
    int channel_lines = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.find("presets[") != std::string::npos && l.find("]=") != std::string::npos) ++channel_lines;
    EXPECT_EQ(channel_lines, c.channel_lines);
    // The marker holds the product name, so it appears once in a forced text and never otherwise.
    EXPECT_EQ(Count(text, "Cirrovox"), c.forced ? 1 : 0) << "the marker of forced presets";
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}

TEST(RadioFiles, SaveAndApplyWritesBothVariantsAndWarnsOnlyForTheSelected) {
  TempDir tmp("ctl-apply");
  const fs::path ini = tmp.Path() / "Cirrovox/Cirrovox.ini";
  const fs::path install = tmp.Path() / "DCS World";
  const fs::path m2k = install / RadioFilePath(RadioFile::M2000C_VHF);
  const fs::path fa18 = install / RadioFilePath(RadioFile::FA18C_COM1);
  WriteFile(m2k, "simulator's own\n");
  WriteFile(fa18, "simulator's own F/A-18\n");
  // Only Release knows its install folder. The second path is the user folder that holds
  // KNEEBOARD.
  SimVariant release{true, tmp.Path() / "DCS", install};
  SimVariant openbeta{true, tmp.Path() / "DCS.openbeta", {}};  // install folder unknown
  CLog log;
  ApplyChoices c;
  c.m2000c = true;

  // With Release selected, OpenBeta's unknown install is only logged, so there is no box. With no
  // presets file, the M2000C channels take the default 118000.
  EXPECT_TRUE(SaveAndApply(c, ini, tmp.Path() / "absent.ini", release, openbeta, Variant::Release, log).empty());
  EXPECT_NE(ReadFile(m2k).find("\t\tpresets[1]=118000000\n"), std::string::npos);
  // The simulator's own text survives in a .CVbackup file next to the module file.
  EXPECT_EQ(ReadFile(m2k.string() + ".CVbackup"), "simulator's own\n");
  // The unticked FA-18C is still rewritten, with its default table.
  EXPECT_NE(ReadFile(fa18).find("presets[ 1] = 305000000.0\n"), std::string::npos) << "an empty box writes the usual presets";
  EXPECT_EQ(ini::ReadString(ini, "CONTROL", "M2000C", "?"), "1");
  EXPECT_EQ(ini::ReadString(ini, "CONTROL", "FA18C", "?"), "0");
  EXPECT_TRUE(LoadModuleSwitches(ini).m2000c);
  EXPECT_FALSE(LoadModuleSwitches(ini).fa18c);

  // With OpenBeta selected, both M2000C files fail there, yet their shared text leaves a single
  // box.
  const auto boxes = SaveAndApply(c, ini, tmp.Path() / "absent.ini", release, openbeta, Variant::OpenBeta, log);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "CV Control Panel Error");
  EXPECT_TRUE(boxes[0].text.starts_with("Fatal Error !\nCan not get DCS path !"));

  c.m2000c = false;  // unticked: back to the simulator's behaviour, the original backup kept
  SaveAndApply(c, ini, tmp.Path() / "absent.ini", release, openbeta, Variant::Release, log);
  // Unticking removes the forced channels, and the backup still holds the simulator's text rather
  // than a forced one.
  EXPECT_EQ(ReadFile(m2k).find("=118000000"), std::string::npos);
  EXPECT_EQ(ReadFile(m2k.string() + ".CVbackup"), "simulator's own\n");
  EXPECT_FALSE(fs::exists(install / RadioFilePath(RadioFile::SA342_FM))) << "a missing module file is not made";
}

// ---- kneeboards ---------------------------------------------------------------------

// The channel table as the test expects it, painted here line by line.
QImage Reference(const std::vector<std::string>& lines) {
  // Paints like RenderKneeboard but computes each y itself, so KneeboardLineY is checked rather
  // than reused.
  QImage image(600, 800, QImage::Format_RGB32);
  image.fill(QColor(255, 250, 250));
  QPainter p(&image);
  QFont font("Courier New");
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  const int ys[] = {0, 32, 64};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool small = i + 1 == lines.size();
    // Header lines at 0, 32 and 64. Rows at 96 + 32 × (i - 3), so row 20 (index 22) is at 704.
    // Then 736 and 778.
    const int y = i < 3 ? ys[i] : i < 23 ? 96 + 32 * static_cast<int>(i - 3) : i == 23 ? 736 : 778;
    font.setPixelSize(small ? 10 : 32);
    p.setFont(font);
    p.drawText(QRect(5, y, 595, small ? 12 : 36), Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(lines[i]));
  }
  return image;
}

// Mean difference of the grey levels of two pictures over rows [top, bottom).
double Difference(const QImage& a, const QImage& b, int top, int bottom) {
  // Mean absolute qGray difference per pixel over full 600-px rows. JPEG loss keeps it above zero
  // even for identical text.
  double sum = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = 0; x < 600; ++x) sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
  return sum / (600.0 * (bottom - top));
}

TEST(Kneeboard, JpegOfTheChannelTable) {
  TempDir tmp("ctl-knee");
  // CHANNEL05 has ten digits to exercise the cut to 8.
  WriteFile(tmp.Path() / "Radios.ini", "[RADIO1]\nCHANNEL01=124000\nCHANNEL05=1234567890\n[RADIO2]\nCHANNEL20=251000\n");
  const auto presets = ini::IniFile::Load(tmp.Path() / "Radios.ini");
  const auto lines = KneeboardLines(presets);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[1], "  | CH |   VHF   |   UHF   |");
  EXPECT_EQ(lines[3], "  | 01 | 124.000 | ---.--- |");
  EXPECT_EQ(lines[7], "  | 05 | 123.45678 | ---.--- |") << "cut to 8 characters";
  EXPECT_EQ(lines[22], "  | 20 | ---.--- | 251.000 |");
  EXPECT_EQ(lines[24], "Cirrovox 0.2.1.3");

  // Folders for each module of the install, the picture in every one.
  const fs::path install = tmp.Path() / "DCS World";
  fs::create_directories(install / "Mods/aircraft/A-10C");
  fs::create_directories(install / "Mods/aircraft/Ka-50");
  SimVariant v{true, tmp.Path() / "DCS", install};
  CLog log;
  // The user folder has no KNEEBOARD yet, so one is made with A-10C and Ka-50 folders, giving two
  // pictures.
  CreateKneeboardFolders(v, log);
  EXPECT_EQ(WriteKneeboards(v, RenderKneeboard(presets), log), 2);
  EXPECT_EQ(WriteKneeboards(SimVariant{true, tmp.Path() / "none", install}, RenderKneeboard(presets), log), 0)
      << "no KNEEBOARD folder: nothing";

  QImageReader reader(QString::fromStdString((tmp.Path() / "DCS/KNEEBOARD/Ka-50" / kKneeboardFile).string()));
  EXPECT_EQ(reader.format(), "jpeg");
  const QImage jpeg = reader.read().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(jpeg.size(), QSize(600, 800));
  // The corner is background: qGray(255, 250, 250) = (255·11 + 250·16 + 250·5) / 32 = 251.
  EXPECT_EQ(qGray(jpeg.pixel(595, 795)), qGray(qRgb(255, 250, 250)));

  // Each line band reads as the reference; a wrong channel in a band does not.
  const QImage reference = Reference(lines);
  // Every line but the small version line is compared over a 32-row band from its y, allowing 3
  // grey levels for JPEG loss.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const int y = KneeboardLineY(i);
    EXPECT_LT(Difference(jpeg, reference, y, y + 32), 3.0) << "line " << i;
  }
  auto wrong = lines;
  wrong[3] = "  | 01 | 125.000 | ---.--- |";
  EXPECT_GT(Difference(jpeg, Reference(wrong), 96, 128), 2 * Difference(jpeg, reference, 96, 128) + 0.5);
}

}  // namespace
}  // namespace cv::control
