// cvlink: the video datalink. Parses its command line before any window
// exists (so --help, --version and --write-sounds need no display), then
// wires the core, the window, the sound layer and the input devices.
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "common/cli/cli.h"
#include "common/ini/ini.h"
#include "common/input/input.h"
#include "common/platform/platform.h"
#include "common/simfinder/simfinder.h"
#include "common/sound/sound.h"
#include "datalink/link_input.h"
#include "datalink/sounds.h"
#include "datalink/window.h"

namespace {

using namespace cv;
using namespace cv::datalink;

// The sounds of the datalink through the suite's audio layer; silent when
// there is no output device or a file is missing.
class SoundPlayer final : public ISoundPlayer {
 public:
  // A failed Init is only logged; Play then returns at once, which leaves the datalink silent.
  SoundPlayer(CLog& log, std::filesystem::path dir) : log_(log), dir_(std::move(dir)) {
    if (const int rc = system_.Init({}); rc != sound::kOk) {
      log_.Writef(1, "CDataLink::Sound", "? No sound: %s", sound::ErrorText(rc));
    }
  }
  void Play(std::string_view file) override {
    if (!system_.Initialized()) return;
    // The lock covers both the map lookup and the lazy load, so one name is loaded at most once
    // while the lock is held.
    std::lock_guard lock(mutex_);
    // operator[] inserts id 0 for an unseen name, and 0 means not loaded; a failed load resets it
    // to 0, so the next Play tries the file again.
    auto& id = sounds_[std::string(file)];
    if (id == 0) {
      if (const int rc = system_.CreateSound(dir_ / file, sound::SoundMode::Once, &id); rc != sound::kOk) {
        log_.Writef(0, "CDataLink::Sound", "! Can not load %s: %s", (dir_ / file).string().c_str(), sound::ErrorText(rc));
        id = 0;
        return;
      }
    }
    sound::ChannelId channel = 0;
    // The channel id is not kept, so a sound that is playing is never tracked or stopped here.
    system_.PlaySound(id, false, &channel);
  }

 private:
  CLog& log_;
  std::filesystem::path dir_;
  sound::System system_;
  std::mutex mutex_;
  std::map<std::string, sound::SoundId> sounds_;
};

// Reads the /proc/self/exe link, which exists on Linux, and falls back to the working directory
// when that link cannot be read.
std::filesystem::path ProgramDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app;
  cli::Describe(app, "cvlink", "Video datalink: sends a grab of the MFCD to a controller's datalink and shows the pictures it receives");
  std::string variant_argument;
  // -1 means the option was not given; the level from the ini file is used instead.
  int log_level = -1;
  std::string bind = "0.0.0.0";
  std::string sounds_dir;
  std::string saved_games;
  std::string write_sounds;
  app.add_option("variant", variant_argument, "the simulator's variant: DCS.openbeta or DCS.openalpha (anything else: the release)");
  app.add_option("--log-level", log_level, "log level, instead of [LOG] LOGLEVEL")->check(CLI::Range(0, 9));
  app.add_option("--bind", bind, "local IPv4 address of UDP and TCP 10601 (default: every interface)")
      ->check(CLI::ValidIPV4);
  app.add_option("--sounds", sounds_dir, "folder of button.wav, DL_SUCCESS.wav, DL_FAILED.wav (default: sounds beside the program)");
  app.add_option("--saved-games", saved_games, "the simulator's Saved Games folder, for the capture area (default: the one the simulator finder finds for the variant)");
  app.add_option("--write-sounds", write_sounds, "write the three sounds into this folder and exit");
  int exit_code = 0;
  // When Parse returns false, main ends with the exit code it set, before any Qt object exists.
  if (!cli::Parse(app, argc, argv, exit_code)) return exit_code;
  // Exits with 0 after writing the files, or with 1 and the error text on stderr.
  if (!write_sounds.empty()) {
    std::string error;
    if (!WriteSounds(write_sounds, &error)) {
      std::cerr << "cvlink: " << error << "\n";
      return 1;
    }
    return 0;
  }

  QApplication qt(argc, argv);
  platform::SetMessageBoxHandler([](platform::BoxKind, std::string_view caption, std::string_view text) {
    // Never modal: a box must not stop the window or the network.
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(caption.data(), static_cast<int>(caption.size())),
                                QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    // The box has no other owner after new, so it frees itself when the user closes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
    // The text also goes to stdout, so a box is visible in console output.
    std::printf("box: %.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(), static_cast<int>(text.size()),
                text.data());
    std::fflush(stdout);
  });

  const std::filesystem::path user_dir = platform::UserDir();
  CoreOptions options;
  options.user_dir = user_dir;
  options.bind_address = bind;
  options.port_offset = platform::PortOffset();

  CLog log;
  {
    // Settings are read this early only to choose the log level before the core exists; the block
    // drops them, and the core loads its own at LoadSettings.
    const Settings first = ReadSettings(ini::IniFile::Load(user_dir / "Cirrovox.ini"));
    log.Initialize(user_dir / "Log" / "CVDataLink.log", log_level >= 0 ? log_level : first.log_level, logopt::kDirect);
  }
  SoundPlayer sound(log, sounds_dir.empty() ? ProgramDir() / "sounds" : std::filesystem::path(sounds_dir));
  DatalinkWindow window;
  CDataLink core(log, options, window, sound);
  window.on_send_done = [](const SendReport& r) {
    std::printf("cvlink: %s after %d tries\n", r.succeeded ? "picture sent" : "send failed", r.tries);
    std::fflush(stdout);
  };

  const int variant = VariantFromArgument(variant_argument);
  core.LoadSettings();
  // Only variant numbers below 2 are searched; without HOME an empty home is passed, and the first
  // matching installation wins.
  if (saved_games.empty() && variant < 2) {
    // Under Wine or Proton: the first installation of the variant the finder sees.
    const char* home = std::getenv("HOME");
    for (const simfinder::Installation& i :
         simfinder::FindInstallations(home ? home : "", simfinder::ProcessEnvironment())) {
      if (static_cast<int>(i.variant) == variant) {
        saved_games = i.saved_games.string();
        break;
      }
    }
  }
  if (!saved_games.empty()) {
    // Without a primary screen the default QSize is invalid, so -1 is passed as width and height.
    const QSize screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry().size() : QSize();
    Discovery d;
    d.script = {saved_games, core.TempDir(), variant, core.CurrentSettings().mfd, screen.width(), screen.height()};
    d.interpreter = core.CurrentSettings().lua;
    // A failed discovery only shows an information box; startup continues and ReadCaptureArea
    // reads whatever capture file exists.
    if (!DiscoverCaptureArea(d, log)) {
      platform::ShowMessageBox(platform::BoxKind::Information, kCaptureErrorTitle, kCaptureErrorText);
    }
  } else {
    log.Write("CDataLink::Initialize", "? No Saved Games folder of the simulator: the capture file is read as it is", 1);
  }
  // Runs after discovery, which may have rewritten the capture file.
  core.ReadCaptureArea();
  core.WriteBlackPicture();
  core.LookUpPublicAddress();
  window.Attach(core);
  window.show();

  std::string udp_error;
  // A network failure is reported, but the window stays open.
  if (!core.StartNetwork(&udp_error)) {
    platform::ShowMessageBox(platform::BoxKind::Error, "Cirrovox Datalink error", udp_error);
  }
  // The printed port is 10601 plus the platform offset, e.g. offset 2 gives 10603.
  std::printf("cvlink: listening on %s port %u\n", bind.c_str(), static_cast<unsigned>(10601 + options.port_offset));
  std::fflush(stdout);

  std::unique_ptr<input::IKeyListener> keys = input::MakeX11KeyListener(log);
  // Key events go straight to the core's hotkey object.
  keys->Start([&core](bool down, std::uint16_t vk) { core.Keys().OnKeyEvent(down, vk); });
  JoystickPoller joysticks(log, input::MakeSdlJoystickBackend(log));
  joysticks.Start([&core](ButtonPress p) { core.OnJoystick(p); });

  const int rc = qt.exec();
  // Both input callbacks hold a reference to core, so they stop before core.Stop and before core
  // is destroyed; the log is terminated last, after every writer is done.
  keys->Stop();
  joysticks.Stop();
  core.Stop();
  log.Write("CDataLink", "Terminated", 1);
  log.Terminate();
  return rc;
}
