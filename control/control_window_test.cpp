// The control panel's window on the offscreen platform: its pages, learning
// a key and a joystick button, "Save and Apply", the auto-diagnostic.
#include "control/control_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>

#include <atomic>

#include "common/ini/ini.h"
#include "tests/support/qt_support.h"
#include "tests/support/test_support.h"

namespace cv::control {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// One stick whose button 5 goes down when the test says so.
class FakeStick : public input::IJoystickBackend {
 public:
  // The shared flag lets the test press the button from outside while the window's joystick scan
  // reads it through this backend.
  explicit FakeStick(std::shared_ptr<std::atomic<bool>> pressed) : pressed_(std::move(pressed)) {}
  // Only one device is listed, so every Read is for it and its index argument is ignored.
  std::vector<Device> Enumerate() override { return {{"X52 Flight Control", "Saitek X52"}}; }
  std::optional<input::JoystickState> Read(int) override {
    input::JoystickState s;
    // Index 4 is the fifth button, which the window shows as "5" followed by the device's second
    // name. Until the flag is set, a state with no buttons down is returned, so the capture dialog
    // keeps waiting.
    if (*pressed_) s.buttons[4] = 0x80;
    return s;
  }

 private:
  std::shared_ptr<std::atomic<bool>> pressed_;
};

// Each test gets its own temporary tree: a Wine prefix under a fake home, the suite's user folder
// and an install folder, all built before the session detects anything.
class ControlWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Wine prefix with the release, two modules in its install folder.
    const fs::path pfx = home_ / ".wine";
    // The Saved Games folder inside the prefix; KNEEBOARD is created up front so the kneeboard
    // written by "Save and Apply" has a place to go.
    user_dir_ = pfx / "drive_c/users/me/Saved Games/DCS";
    fs::create_directories(user_dir_ / "KNEEBOARD");
    install_ = pfx / "drive_c/DCS World";
    // The registry file gives the install folder as a Windows path inside the prefix, which is
    // what makes install_ below the folder found.
    WriteFile(pfx / "user.reg", "WINE REGISTRY Version 2\n\n[Software\\\\Eagle Dynamics\\\\DCS World] 1\n\"Path\"=\"C:\\\\DCS World\"\n");
    // Only A-10C and M-2000C get an entry.lua, so F-14B, though listed in the modules file, is not
    // offered.
    WriteFile(install_ / "Mods/aircraft/A-10C/entry.lua", "");
    WriteFile(install_ / "Mods/aircraft/M-2000C/entry.lua", "");
    // The radio file starts with other content, so the test can later check that forced presets
    // were written into it.
    WriteFile(install_ / RadioFilePath(RadioFile::M2000C_VHF), "simulator's own\n");
    // The hook line written twice makes the export check report corruption as soon as the window
    // opens.
    WriteFile(user_dir_ / "Scripts/Export.lua", std::string(kHookLine) + "\n" + kHookLine + "\n");
    // Both installed modules set FORCEPRESET=1; M-2000C has two radios with their own labels,
    // A-10C three.
    WriteFile(suite_ / "DCS Modules.dat",
              "[List]\nmodules=A-10C,M-2000C,F-14B,\n[A-10C]\nCHECK=A-10C\nN=3\nFORCEPRESET=1\n"
              "[M-2000C]\nCHECK=M-2000C\nN=2\nMULTICREW=0\nFORCEPRESET=1\nR1=V/UHF :\nR2=UHF :\n[F-14B]\nCHECK=F-14B\nN=4\n");
    // Channel 1 of the first radio, 124000, is what ends up as the Mirage's presets[1]=124000000,
    // that is multiplied by 1000.
    WriteFile(suite_ / "DefaultRadios.ini", "[RADIO1]\nCHANNEL01=124000\n[RADIO2]\nCHANNEL01=251000\n");
    WriteFile(suite_ / "Squadron.ini", "");
    // The key-name table comes from beside the build's binaries; without it, bindings could not be
    // turned into names such as "Left Shift + T".
    fs::copy_file(fs::path(std::getenv("CIRROVOX_BIN_DIR")).parent_path() / "keyname.dat", install_dir_ / "keyname.dat");
    // Detection without a folder callback, so it never asks the user for an install folder.
    session_.Detect({});
    // Message boxes are recorded rather than shown, and every yes/no question is answered yes, so
    // removing a profile goes ahead.
    seams_.box = [this](const std::string& caption, const std::string& text) { boxes_.push_back(caption + ": " + text); };
    seams_.ask = [](const std::string&, const std::string&) { return true; };
  }

  // A new window each call, with its joystick layer reading the stick above; the capture, apply
  // and diagnostic seams stay as each test set them before calling.
  std::unique_ptr<ControlWindow> Open() {
    auto joysticks = std::make_unique<input::CJoystickDX>(log_);
    joysticks->Initialize(std::make_unique<FakeStick>(stick_), [](int, int, int) {});
    auto w = std::make_unique<ControlWindow>(session_, std::vector<std::string>{"00:Built-in Audio", "01:USB Headset"},
                                             std::move(joysticks), seams_);
    // Shown at a fixed size so the screenshots come out the same each run.
    w->resize(820, 560);
    w->show();
    return w;
  }

  // Named after the test case, the same at every run: the diagnostic's screenshot shows these paths.
  TempDir tmp_{std::string("ctl-window-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
               test::TempName::kSameEachRun};
  // The install folder is the temp root itself, so keyname.dat and the Scripts files the tests
  // write land where the session looks for them.
  fs::path home_ = tmp_.Path() / "home", suite_ = tmp_.Path() / "Cirrovox", install_dir_ = tmp_.Path();
  fs::path user_dir_, install_;
  CLog log_;
  // Declared after the paths and the log it uses, since members are built in order; the unnamed
  // empty member is passed as an empty value.
  Session session_{{home_, {}, suite_, install_dir_, tmp_.Path() / "proc"}, log_};
  WindowSeams seams_;
  std::vector<std::string> boxes_;
  // Starts released; a test sets it to press the stick's button.
  std::shared_ptr<std::atomic<bool>> stick_ = std::make_shared<std::atomic<bool>>(false);
};

// The window's title, the export warning shown on opening, the offered profiles and what each
// control shows after it is changed.
TEST_F(ControlWindowTest, PagesAndWhatTheyShow) {
  auto w = Open();
  EXPECT_EQ(w->windowTitle(), "Cirrovox Control Panel v0.2.2.0");
  EXPECT_EQ(boxes_, std::vector<std::string>{"Check LUA Export: Export for Cirrovox is corrupted.\n Too many calling !!!\n\n"
                                             "Click on 'Install' button to correct."});
  EXPECT_EQ(w->status->text(), "Corrupted !  Click Install");
  EXPECT_EQ(w->variants->currentText(), "DCS");
  // The offered modules (F-14B is not installed) and the default profile.
  ASSERT_EQ(w->profiles->count(), 3);
  EXPECT_EQ(w->profiles->itemText(1), "M-2000C");
  EXPECT_EQ(w->profiles->currentText(), "! Default !");
  EXPECT_EQ(w->profile_status->text(), "Not created");
  // Lists the modules with FORCEPRESET=1, each followed by ", ".
  EXPECT_EQ(w->presets_list->text(), "A-10C, M-2000C, ");

  const char* names[] = {"Input Selectors", "Presets File", "System", "VazizavoRidur / ATC", "Transponder"};
  const char* shots[] = {"cvcontrol-inputs", "cvcontrol-presets", "cvcontrol-system", "cvcontrol-panel", "cvcontrol-transponder"};
  ASSERT_EQ(w->tabs->count(), 5);
  // The Mirage profile is chosen before the screenshots, so the inputs page shows its two labelled
  // rows.
  w->profiles->setCurrentText("M-2000C");
  // Each click toggles advanced mode; this one turns it on for the screenshots, the click below
  // turns it off again.
  QTest::mouseClick(w->advanced, Qt::LeftButton);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(w->tabs->tabText(i), names[i]);
    w->tabs->setCurrentIndex(i);
    test::SaveScreenshot(*w, shots[i]);
  }
  // Two rows for the Mirage, with its labels; the multicrew columns in advanced mode.
  w->tabs->setCurrentIndex(0);
  EXPECT_EQ(w->radio_labels[0]->text(), "V/UHF :");
  // M-2000C has N=2, so the second row shows and the third does not.
  EXPECT_TRUE(w->selector_set[1]->isVisibleTo(w.get()));
  EXPECT_FALSE(w->selector_set[2]->isVisibleTo(w.get()));
  EXPECT_TRUE(w->ptt_set[0]->isVisibleTo(w.get()));
  QTest::mouseClick(w->advanced, Qt::LeftButton);
  // With advanced mode off again, the push-to-talk column is hidden.
  EXPECT_FALSE(w->ptt_set[0]->isVisibleTo(w.get()));

  // The sliders' texts and colours.
  w->latency->setValue(0);
  // A latency of 0 is shown in red, 3 in orange.
  EXPECT_EQ(w->latency_label->styleSheet(), "color: red");
  w->latency->setValue(3);
  EXPECT_EQ(w->latency_label->styleSheet(), "color: orange");
  w->volume->setValue(5);
  EXPECT_EQ(w->state->text(), "Video editing mode");
  w->zoom->setValue(0);
  EXPECT_EQ(w->zoom_text->text(), "x0.50 ");
  w->effect->setChecked(false);
  // Turning the effect off also clears the two options that depend on it.
  EXPECT_FALSE(w->relief->isChecked());
  EXPECT_FALSE(w->alarm->isChecked());
}

// Each "Set" button runs the capture seam, which shows the dialog, lets the test act in it, and
// returns its input only when accepted.
TEST_F(ControlWindowTest, LearnsAKeyAndAButton) {
  // Each "Set" opens the capture dialog; the test presses what the user would.
  std::function<void(CaptureDialog&)> press;
  seams_.capture = [&](QDialog& dialog) {
    auto& d = dynamic_cast<CaptureDialog&>(dialog);
    EXPECT_EQ(d.windowTitle(), "Capture key or button");
    d.show();
    press(d);
    // An aborted or closed dialog gives "", and the window then keeps the old binding.
    return d.result() == QDialog::Accepted ? d.Input() : std::string();
  };
  auto w = Open();
  auto learn = [&](QPushButton* set, std::function<void(CaptureDialog&)> how) {
    press = std::move(how);
    QTest::mouseClick(set, Qt::LeftButton);
  };
  // A key with a modifier held: the binding names both, with the modifier first.
  learn(w->selector_set[0], [](CaptureDialog& d) { QTest::keyClick(&d, Qt::Key_T, Qt::ShiftModifier); });
  EXPECT_EQ(w->selector_texts[0]->text(), "Left Shift + T");
  // The button is only seen by the dialog's 75 ms scan, so the test waits up to two seconds for
  // the dialog to close by itself.
  learn(w->selector_set[1], [this](CaptureDialog& d) {
    *stick_ = true;  // the scan every 75 ms sees the button
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d.isVisible(); }, 2000));
  });
  EXPECT_EQ(w->selector_texts[1]->text(), "5 (Saitek X52)");
  learn(w->selector_set[1], [](CaptureDialog& d) {
    // The dialog's second button aborts it.
    QTest::mouseClick(d.findChildren<QPushButton*>().at(1), Qt::LeftButton);  // Abort
  });
  EXPECT_EQ(w->selector_texts[1]->text(), "5 (Saitek X52)") << "Abort keeps the binding";
  // The first button resets the binding, which then shows "none".
  learn(w->panel_set[4], [](CaptureDialog& d) { QTest::mouseClick(d.findChildren<QPushButton*>().at(0), Qt::LeftButton); });
  EXPECT_EQ(w->panel_texts[4]->text(), "none") << "Reset";

  // The apply dialog is declined, and the first window is dropped before the second opens.
  seams_.apply = [](ApplyDialog&) { return false; };
  w = nullptr;
  auto w2 = Open();
  w2->SaveAndApply();
  const auto f = ini::IniFile::Load(session_.Ini());
  // The second window shows what is on file, not the first window's unsaved bindings; the file's
  // value is read back from the session's ini.
  EXPECT_EQ(f.GetString("! Default !", "INPUT_RADIO1", ""), "999n999") << "a new window starts from the file";
}

// Wrong values are corrected with a message each, then everything is written, presets are forced
// into the Mirage's radio file and its kneeboard is made.
TEST_F(ControlWindowTest, SaveAndApplyCorrectsWritesAndForcesPresets) {
  seams_.apply = [](ApplyDialog& d) {
    EXPECT_EQ(d.windowTitle(), "CV Control Panel : Save and Apply");
    // SA342 is not among the offered modules, so its box is hidden in the apply dialog.
    EXPECT_FALSE(d.sa342->isVisibleTo(&d));
    d.m2000c->setChecked(true);
    d.kneeboards->setChecked(true);
    return true;
  };
  auto w = Open();
  boxes_.clear();
  w->profiles->setCurrentText("A-10C");
  // 51 is above the 0 to 50 range, and "a-1" is not three characters; both are corrected before
  // saving.
  w->voice_code->setText("51");
  w->iff_key->setText("a-1");
  w->latency->setValue(0);
  w->use_default->setChecked(true);
  w->sides[0][2]->setChecked(true);
  QTest::mouseClick(w->save, Qt::LeftButton);
  // Three boxes in order: two corrections, then the confirmation.
  ASSERT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(boxes_[0], "Voice secured code error !: Voice secured code must be between 0 up to 50");
  EXPECT_TRUE(boxes_[1].starts_with("IFF secured code error !: IFF secured code must have 3 characters"));
  EXPECT_EQ(boxes_[2], "Cirrovox Control: Setting is applied");
  // The corrected values are put back into the fields: 10 for the code, 000 for the IFF key.
  EXPECT_EQ(w->voice_code->text(), "10");
  EXPECT_EQ(w->iff_key->text(), "000");
  EXPECT_EQ(w->profile_status->text(), "Existing");
  const auto f = ini::IniFile::Load(session_.Ini());
  EXPECT_EQ(f.GetString("SECURE", "CODE", ""), "10");
  // A latency slider at 0 is saved as 20.
  EXPECT_EQ(f.GetString("SYSTEM", "PLAYBACK_LATENCY", ""), "20");
  // With "use default" checked, the saved device is the default one rather than either listed
  // device.
  EXPECT_EQ(f.GetString("SYSTEM", "OUTPUT_AUDIODEVICE", ""), "00:DefaultSoundDevice");
  EXPECT_EQ(f.GetString("A-10C", "LISTENING_RADIO1", ""), "1");
  EXPECT_EQ(f.GetString("CONTROL", "M2000C", ""), "1");
  // The 124000 from DefaultRadios.ini is written as presets[1]=124000000.
  EXPECT_NE(ReadFile(install_ / RadioFilePath(RadioFile::M2000C_VHF)).find("\t\tpresets[1]=124000000\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(user_dir_ / "KNEEBOARD/M-2000C" / kKneeboardFile));

  // The kneeboard in the docs.
  QLabel board;
  // Drawn from DefaultRadios.ini alone and saved as a picture.
  board.setPixmap(QPixmap::fromImage(RenderKneeboard(ini::IniFile::Load(suite_ / "DefaultRadios.ini"))));
  board.resize(600, 800);
  test::SaveScreenshot(board, "cvcontrol-kneeboard");

  // Removing the profile asks, then deletes its section.
  QTest::mouseClick(w->remove_profile, Qt::LeftButton);
  EXPECT_EQ(w->profile_status->text(), "Not created");
  EXPECT_FALSE(ProfileExists(session_.Ini(), "A-10C"));
}

TEST_F(ControlWindowTest, InstallAndDiagnostic) {
  // The script and the profiles file are put in the suite's install Scripts folder so Install has
  // both to copy.
  WriteFile(install_dir_ / "Scripts/Quillmark_CV_DCSW.lua", "-- script\n");
  WriteFile(install_dir_ / "Scripts" / kProfilesName, "return {}\n");
  std::vector<CheckResult> shown;
  seams_.diagnostic = [&](DiagnosticDialog& d) {
    d.resize(780, 240);
    d.show();
    EXPECT_EQ(d.windowTitle(), "Cirrovox AutoDiagnostic");
    test::SaveScreenshot(d, "cvcontrol-diagnostic");
  };
  auto w = Open();
  boxes_.clear();
  // The first click repairs the doubled hook and reports it installed; the second finds nothing to
  // do.
  QTest::mouseClick(w->install, Qt::LeftButton);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Install Export: Export for Cirrovox is installed"});
  EXPECT_EQ(w->status->text(), "Installed");
  QTest::mouseClick(w->install, Qt::LeftButton);
  EXPECT_EQ(boxes_.back(), "Install Export: Export for Cirrovox is already installed");
  // The diagnostic seam only shows and saves a picture of the dialog; running it leaves the status
  // as it was.
  QTest::mouseClick(w->diagnose, Qt::LeftButton);
  EXPECT_EQ(w->status->text(), "Installed");
}

// Letters and digits map to their ASCII codes, F1 to 112 and F12 to 123; a key with no virtual
// key, such as É, gives 0.
TEST(CaptureKeys, QtKeysToVirtualKeys) {
  const std::pair<int, int> cases[] = {{Qt::Key_T, 84}, {Qt::Key_0, 48}, {Qt::Key_F1, 112}, {Qt::Key_F12, 123},
                                       {Qt::Key_Space, 32}, {Qt::Key_Down, 40}, {Qt::Key_Eacute, 0}};
  for (const auto& [qt, vk] : cases) EXPECT_EQ(CaptureDialog::VirtualKey(qt, 0), vk) << qt;
}

}  // namespace
}  // namespace cv::control
