#include "plugin/config/version_check.h"

#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "plugin/config/settings.h"

extern char** environ;

namespace cv::config {
namespace {
constexpr const char* kSource = "CPluginInformation::GetCVVersion";
constexpr const char* kNone = "0.0.0.0-AA";
}  // namespace

std::string VersionFromAnswer(std::string_view body, std::string* why) {
  // Bodies of 2047 bytes or more are refused before any parsing.
  if (body.empty() || body.size() >= 2047) {
    *why = "! Can not get CV Version from Internet";
    return {};
  }
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) {
    *why = "Bad raw data";
    return {};
  }
  // At most 15 characters are kept: a 20-character line returns its first 15.
  return std::string(body.substr(0, 15));
}

std::string CheckOnlineVersion(CLog& log, const std::string& host, const std::string& own_version,
                               const BoxFunction& box) {
  if (host.empty()) {
    log.Write(kSource, "No host for the online version check (SYSTEM VERSION_HOST): not checked", 1);
    return kNone;
  }
  std::string online = kNone;
  httplib::Client client("http://" + host);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(1, 0);
  client.set_write_timeout(1, 0);
  httplib::Headers headers{{"User-Agent", "Mozilla/5.0"}, {"Accept", "text/html"}};
  // Only status 200 is read; no answer, a time-out or any other status logs the failure and keeps
  // kNone.
  if (auto answer = client.Get("/Cirrovox/download/version.txt", headers); answer && answer->status == 200) {
    std::string why;
    std::string text = VersionFromAnswer(answer->body, &why);
    if (text.empty()) log.Write(kSource, why, 0);
    else online = text;
  } else {
    log.Write(kSource, "! Can not get CV Version from Internet", 0);
  }
  log.Writef(1, kSource, "Current online Cirrovox : %s", online.c_str());

  char text[512];
  // A leading '-' marks a test build: "-1.2" is shown as " 1.2", and no newer-version comparison
  // is made.
  if (!own_version.empty() && own_version[0] == '-') {
    std::string shown = own_version;
    shown[0] = ' ';
    std::snprintf(text, sizeof text, "You are launching a TEST VERSION.\n\nOnline version : %s\nYour version :%s",
                  online.c_str(), shown.c_str());
    log.Write(kSource, text, 0);
    box(platform::BoxKind::Information, "Cirrovox version", text);
  } else if (OnlineVersionIsNewer(online, own_version)) {
    const std::string page = "http://" + host + "/Cirrovox/download/";
    std::snprintf(text, sizeof text,
                  "An online stable version is newer !\n\nOnline version : %s\nYour version : %s\n\n"
                  "Download it from %s",
                  online.c_str(), own_version.c_str(), page.c_str());
    log.Write(kSource, text, 0);
    OpenInBrowser(page);
    box(platform::BoxKind::Information, "Cirrovox version", text);
  }
  return online;
}

void OpenInBrowser(const std::string& url) {
  // Found before forking: between fork and exec only the simplest calls are safe.
  std::string program;
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    std::size_t start = 0;
    // Using <= lets a trailing ':' yield one empty entry, so "/usr/bin:" tries "/usr/bin/xdg-open"
    // and then a relative "xdg-open".
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      std::filesystem::path candidate =
          std::filesystem::path(dirs.substr(start, end - start)) / "xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate.string();
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // With no executable xdg-open on PATH, nothing is opened and nothing is logged.
  if (program.empty()) return;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    // The grandchild runs the browser; the child leaves at once, so nobody waits on the browser.
    if (::fork() == 0) {
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    ::_exit(0);
  }
  // Only the middle child is reaped, and it exits at once; a failed fork (-1) skips the wait.
  if (child > 0) ::waitpid(child, nullptr, 0);
}

}  // namespace cv::config
