/*
 * Sets cvvoiced up and runs it. The command line and the settings file give its paths, ports and
 * addresses. The airfield database and the store are then loaded, and the voice server and the
 * administration pages are started over that same store and log. Core::Start does these steps in
 * order; if any server fails to start it returns null, and destroying the partly built core stops
 * whatever had already started. RunHeadless blocks the stop signals, starts the core and sleeps
 * until SIGINT or SIGTERM arrives.
 */
#include "voiced/app.h"

#include "common/net/http_server.h"
#include <signal.h>

#include <asio/ip/address_v4.hpp>
#include <fstream>
#include <sstream>

#include "common/cli/cli.h"
#include "common/platform/platform.h"
#include "plugin/atis/metar.h"
#include "voiced/server.h"
#include "voiced/store.h"

namespace cv::voiced {
namespace fs = std::filesystem;
namespace {
// The settings-file section that every key of ResolveSettings is read from.
constexpr const char* kSection = "CV_VSS";
constexpr const char* kSource = "CVoiceService";
}  // namespace

// Only the accepted range is checked here; an option that was not given keeps its value in
// Options, and ResolveSettings fills in the defaults.
void AddCommandLine(CLI::App& app, Options& options) {
  cli::Describe(app, "cvvoiced", "Voice-service server: ATIS, voice files and URLs on radio frequencies");
  app.add_flag("--headless", options.headless, "run without a window until SIGINT or SIGTERM");
  app.add_option("--store", options.store, "the store file (default: VoiceService.dat in the user folder)")
      ->type_name("FILE");
  app.add_option("--voices", options.voices, "the folder of the voice files (default: Voices in the user folder)")
      ->type_name("DIR");
  app.add_option("--ini", options.ini, "the settings file (default: Cirrovox.ini in the user folder)")
      ->type_name("FILE");
  app.add_option("--airfields", options.airfields, "the airfield database that ATIS services are checked against")
      ->type_name("FILE");
  app.add_option("--port", options.port, "TCP and UDP port of the voice requests (default: VSS_PORT, 10600)")
      ->type_name("P")
      ->check(CLI::Range(1, 65535));
  app.add_option("--log-level", options.log_level, "log level (default: LOGLEVEL, 0)")
      ->type_name("N")
      ->check(CLI::Range(0, 9));
}

// A command-line value wins over the settings file: an empty path, a port of 0 or less, or a
// negative log level counts as not given. The HTTP port and address come only from the file.
Settings ResolveSettings(const Options& options, const ini::IniFile& ini, const fs::path& user_dir,
                         const fs::path& install_dir) {
  Settings s;
  s.store = options.store.empty() ? user_dir / "VoiceService.dat" : fs::path(options.store);
  s.voices = options.voices.empty() ? user_dir / "Voices" : fs::path(options.voices);
  s.airfields = options.airfields.empty() ? install_dir / "ATIS" / "AirfieldDB.dat" : fs::path(options.airfields);
  s.log = user_dir / "Log" / "CVVoiceService.log";
  s.port = options.port > 0 ? options.port : ini::ToInt(ini.GetString(kSection, "VSS_PORT", "10600"));
  s.http_port = ini::ToInt(ini.GetString(kSection, "HTTP_PORT", "10680"));
  s.http_address = ini.GetString(kSection, "HTTP_ADDRESS", "127.0.0.1");
  s.log_level = options.log_level >= 0 ? options.log_level : ini::ToInt(ini.GetString(kSection, "LOGLEVEL", "0"));
  s.internet_mode = ini::ToInt(ini.GetString(kSection, "INTERNET_MODE", "1")) == 1;
  // At most 16 characters of IP_ADDRESS are kept.
  s.ip_address = ini.GetString(kSection, "IP_ADDRESS", "").substr(0, 16);
  s.ip_echo_host = ini.GetString(kSection, "IP_ECHO_HOST", "");
  return s;
}

std::string PublicAddress(const Settings& settings, CLog& log) {
  std::string address;
  // An IP_ADDRESS of one character counts as unset and falls through to the echo host.
  if (settings.ip_address.size() > 1) {
    address = settings.ip_address;
  } else if (settings.internet_mode && !settings.ip_echo_host.empty()) {
    httplib::Client client(settings.ip_echo_host);
    client.set_connection_timeout(3);
    client.set_read_timeout(3);
    if (httplib::Result answer = client.Get("/"); answer && answer->status == 200) {
      std::string body = answer->body.substr(0, 64);
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.pop_back();
      std::error_code ec;
      asio::ip::make_address_v4(body, ec);
      if (!ec) address = body;
    }
    if (address.empty()) log.Writef(0, kSource, "! No address from %s", settings.ip_echo_host.c_str());
  }
  if (address.empty()) {
    log.Write(kSource, "? No public address (set IP_ADDRESS or IP_ECHO_HOST): no announcement to the plugin", 0);
  } else {
    log.Writef(0, kSource, "Public address IP is : %s", address.c_str());
  }
  return address;
}

// A file that cannot be opened gives an empty list, which Core::Start reports. Otherwise the list
// always begins with the kLatLong entry, so a parsed code equal to it, or longer than 7
// characters, is skipped. Metres become whole feet by truncation: 45 m gives 147.6, which is
// stored as 147.
std::vector<Airfield> LoadAirfields(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<Airfield> airfields{{std::string(kLatLong), 0, 0, 0}};
  for (const atis::AirfieldRecord& a : atis::ParseAirfieldDB(text.str())) {
    if (a.code.size() > 7 || a.code == kLatLong) continue;
    airfields.push_back({a.code, a.lat_deg, a.lon_deg, static_cast<int>(a.elevation_m * 3.28)});
  }
  return airfields;
}

std::unique_ptr<Core> Core::Start(const Options& options, std::ostream& err) {
  std::unique_ptr<Core> core(new Core);
  const fs::path user_dir = platform::UserDir();
  const ini::IniFile ini = ini::IniFile::Load(options.ini.empty() ? user_dir / "Cirrovox.ini" : fs::path(options.ini));
  const Settings& settings = core->settings_ = ResolveSettings(options, ini, user_dir, platform::InstallDir());
  CLog& log = core->log_;
  // Directory errors are dropped here; a log folder that could not be made shows up as the failed
  // Initialize below.
  std::error_code ec;
  fs::create_directories(settings.log.parent_path(), ec);
  fs::create_directories(settings.voices, ec);
  if (!log.Initialize(settings.log, settings.log_level, logopt::kDirect | logopt::kStampIfVerbose)) {
    err << "cvvoiced: cannot create the log " << settings.log.string() << "\n";
  }
  log.Writef(0, kSource, "Cirrovox Voice Service Server %s is initializing", cli::kVersion);

  // The airfield codes also go to the store, which checks the ATIS services against them.
  core->airfields_ = LoadAirfields(settings.airfields);
  if (core->airfields_.empty()) {
    log.Writef(0, kSource, "! No airfield database %s: every ATIS will be refused", settings.airfields.string().c_str());
  }
  std::vector<std::string> codes;
  for (const Airfield& a : core->airfields_) codes.push_back(a.code);
  core->store_ = std::make_unique<ServiceStore>(log, settings.store, settings.voices, std::move(codes));
  core->store_->Load();

  ServerOptions voice_options;
  AdminOptions admin_options;
  try {
    // The catch handles a throw from platform::Port; start-up then ends with null, before any
    // server runs.
    voice_options.port = platform::Port(static_cast<std::uint16_t>(settings.port));
    voice_options.announce_port = platform::Port(10602);
    admin_options.port = platform::Port(static_cast<std::uint16_t>(settings.http_port));
  } catch (const std::exception& e) {
    err << "cvvoiced: port " << settings.port << " or " << settings.http_port
        << " with the port offset is out of range\n";
    return nullptr;
  }
  admin_options.bind_address = settings.http_address;
  admin_options.version = cli::kVersion;
  // May block for up to the echo host's connect and read time-outs of 3 seconds each.
  voice_options.public_address = PublicAddress(settings, log);
  core->voice_ = std::make_unique<VoiceServer>(*core->store_, log, voice_options);
  std::string error;
  if (!core->voice_->Start(&error)) {
    err << "cvvoiced: cannot start on port " << voice_options.port << ": " << error << "\n";
    return nullptr;
  }
  // If this fails, returning null destroys the core, and its Stop stops the voice server that is
  // already running and saves the store.
  core->admin_ = std::make_unique<AdminServer>(*core->store_, log, core->airfields_, admin_options);
  if (!core->admin_->Start(&error)) {
    err << "cvvoiced: cannot serve the administration pages on " << settings.http_address << ":"
        << admin_options.port << ": " << error << "\n";
    return nullptr;
  }
  err << "cvvoiced: serving voice requests on TCP and UDP port " << core->voice_->TcpPort() << "\n";
  err << "cvvoiced: administration pages on http://" << settings.http_address << ":" << core->admin_->Port()
      << "/\n";
  return core;
}

Core::~Core() { Stop(); }

// Resetting store_ at the end makes a second call, such as the destructor after an explicit Stop,
// return at once. Both servers are stopped before the save, so no request can change the store
// after it is written.
void Core::Stop() {
  if (!store_) return;
  if (admin_) admin_->Stop();
  if (voice_) voice_->Stop();
  store_->Save();
  store_.reset();
  log_.Terminate();
}

// The sum over the servers that exist; a server that was never created adds 0.
std::uint32_t Core::Requests() const {
  return (voice_ ? voice_->Requests() : 0) + (admin_ ? admin_->Requests() : 0);
}

int RunHeadless(const Options& options, std::ostream& err) {
  // Blocked before any thread starts, so every thread leaves them to sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<Core> core = Core::Start(options, err);
  // Start-up errors have already been written to err.
  if (!core) return 1;
  int signal_number = 0;
  // Blocks until one of the two blocked signals is pending, and takes it without running any
  // handler.
  sigwait(&stop_signals, &signal_number);
  core->Log().Writef(0, kSource, "Signal %d: stopping", signal_number);
  core->Stop();
  return 0;
}

}  // namespace cv::voiced
