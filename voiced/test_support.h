// What the voiced tests share: a scratch folder with a Voices folder, a log
// in it, and a store over them; reading a connection to its end.
#pragma once

#include <array>
#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/log/log.h"
#include "voiced/store.h"

namespace cv::voiced::test {

// Each Scratch lives in its own folder under the system temp directory, with a Voices folder and a
// log file inside it; everything the test writes goes there and is removed with it.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    // The random suffix keeps two scratches in one run from sharing a folder, short of a
    // collision.
    root_ = std::filesystem::temp_directory_path() / ("cvvoiced-" + std::to_string(random()));
    std::filesystem::create_directories(root_ / "Voices");
    log_.Initialize(root_ / "voiced.log", 9, logopt::kDirect);
  }
  ~Scratch() {
    // The log file lies under root_, so it is closed before remove_all deletes the tree; any error
    // from the removal is dropped.
    log_.Terminate();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Voices() const { return root_ / "Voices"; }
  std::filesystem::path StoreFile() const { return root_ / "VoiceService.dat"; }
  CLog& Log() { return log_; }
  // Each call builds a fresh store over the same file and Voices folder that knows only UGKO and
  // UGTB, so a METAR for any other airfield is refused.
  ServiceStore MakeStore() { return ServiceStore(log_, StoreFile(), Voices(), {"UGKO", "UGTB"}); }

  void Write(const std::filesystem::path& file, const std::string& bytes) const {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string LogText() const { return Read(root_ / "voiced.log"); }

 private:
  std::filesystem::path root_;
  CLog log_;
};

// Defaults give an ATIS with letter '-' and METAR version 1.
inline ServiceItem Atis(std::string frequency, std::string metar, char letter = '-', int version = 1) {
  ServiceItem i;
  i.kind = Kind::Atis;
  i.frequency = std::move(frequency);
  i.metar = std::move(metar);
  i.letter = letter;
  i.metar_version = version;
  return i;
}

// Every voice gets the same fixed location; "--:--" stands as the time for kinds that are not
// timed.
inline ServiceItem Voice(Kind kind, std::string frequency, std::string path, std::string time = "--:--") {
  ServiceItem i;
  i.kind = kind;
  i.frequency = std::move(frequency);
  i.path = std::move(path);
  i.lat = "42.176600";
  i.lon = "42.482600";
  i.alt = "148";
  i.time = std::move(time);
  return i;
}

inline ServiceItem Range(Kind kind, std::string low, std::string high, std::string path) {
  // The range's frequency is its low end, as `low` is passed both as the frequency and as `low`.
  ServiceItem i = Voice(kind, low, std::move(path));
  i.low = std::move(low);
  i.high = std::move(high);
  return i;
}

// Everything the server sends on `socket` until it closes.
inline std::string ReadToClose(asio::ip::tcp::socket& socket) {
  std::string all;
  std::array<char, 4096> piece;
  std::error_code ec;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(piece), ec);
    // Any error ends the loop, end of file included, so the bytes read before the server closed
    // are what is returned.
    if (ec) break;
    all.append(piece.data(), n);
  }
  return all;
}

}  // namespace cv::voiced::test
