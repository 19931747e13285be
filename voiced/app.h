// cvvoiced's start-up, shared by its fronts: the command line, the settings
// (ini section CV_VSS under the command line's choices), the public address,
// and the headless run until SIGINT or SIGTERM.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/ini/ini.h"
#include "common/log/log.h"
#include "voiced/admin.h"
#include "voiced/admin_server.h"
#include "voiced/server.h"
#include "voiced/store.h"

namespace cv::voiced {

struct Options {
  bool headless = false;
  std::string store;      // --store FILE; default <user dir>/VoiceService.dat
  std::string voices;     // --voices DIR; default <user dir>/Voices
  std::string ini;        // --ini FILE; default <user dir>/Cirrovox.ini
  std::string airfields;  // --airfields FILE; default <install dir>/ATIS/AirfieldDB.dat
  int port = 0;           // --port; 0: the ini's VSS_PORT
  int log_level = -1;     // --log-level; -1: the ini's LOGLEVEL
};

void AddCommandLine(CLI::App& app, Options& options);

struct Settings {
  std::filesystem::path store, voices, airfields, log;
  int port = 10600;       // before the port offset
  int http_port = 10680;  // HTTP_PORT, before the port offset
  std::string http_address = "127.0.0.1";  // HTTP_ADDRESS: where the administration pages listen
  int log_level = 0;
  bool internet_mode = true;
  std::string ip_address;    // IP_ADDRESS: announced as it is when longer than one character
  std::string ip_echo_host;  // IP_ECHO_HOST: asked for the public address; empty: nobody is asked
};

// The settings from the ini snapshot, the command line winning.
Settings ResolveSettings(const Options& options, const ini::IniFile& ini, const std::filesystem::path& user_dir,
                         const std::filesystem::path& install_dir);

// The address announced to the plugin: IP_ADDRESS when set, else (with
// INTERNET_MODE) the echo host's answer when it is an IPv4 address; empty
// when neither gives one.
std::string PublicAddress(const Settings& settings, CLog& log);

// The airfields of the database file, "LatLong" first; empty when the file
// cannot be read.
std::vector<Airfield> LoadAirfields(const std::filesystem::path& file);

// The running server as every front runs it: the log, the store loaded from
// its file, the voice server and the administration pages.
class Core {
 public:
  // Starts everything; nullptr, with the reason written to `err`, when a
  // port cannot be bound.
  static std::unique_ptr<Core> Start(const Options& options, std::ostream& err);
  ~Core();  // Stop()
  // Stops the servers (joining their threads) and saves the store.
  void Stop();

  ServiceStore& Store() { return *store_; }
  CLog& Log() { return log_; }
  const Settings& Config() const { return settings_; }
  const std::vector<Airfield>& Airfields() const { return airfields_; }
  VoiceServer& Voice() { return *voice_; }
  AdminServer& Admin() { return *admin_; }
  // Requests received: UDP, TCP and HTTP.
  std::uint32_t Requests() const;

 private:
  Core() = default;
  Settings settings_;
  CLog log_;
  std::vector<Airfield> airfields_;
  std::unique_ptr<ServiceStore> store_;
  std::unique_ptr<VoiceServer> voice_;
  std::unique_ptr<AdminServer> admin_;
};

// Runs the server without a window until SIGINT or SIGTERM; the exit code.
int RunHeadless(const Options& options, std::ostream& err);

}  // namespace cv::voiced
