// The spoken ATIS, end to end: a bulletin frame reaches stations whose
// plugins play through SDL's disk driver; the one tuned to the ATIS
// frequency hears the bulletin on its radio's ear, louder near the airfield
// than far from it; one on another frequency hears nothing; retuning stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/listening_station.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;

struct Position {
  double lat = 0, lon = 0;
};
std::optional<Position> AirfieldOf(const std::string& code) {
  std::ifstream db(DataDir() / "ATIS" / "AirfieldDB.dat");
  std::string line;
  std::getline(db, line);  // header
  while (std::getline(db, line)) {
    for (char& c : line) if (c == ';') c = ' ';
    std::istringstream in(line);
    std::string name, lat, lon;
    int reserved = 0, runway = 0, elevation = 0;
    if (in >> name >> reserved >> runway >> elevation >> lat >> lon && name == code) {
      return Position{std::stod(lat), std::stod(lon)};
    }
  }
  return std::nullopt;
}

// The loss the station's plugin played the bulletin with, or nothing.
std::optional<double> PlayedLoss(Station& s) {
  static const std::regex re(R"(Playing on Radio #(\d+) \(([0-9.]+)\) with loss gain ([0-9.]+))");
  std::smatch m;
  const std::string log = s.Log();
  std::optional<double> loss;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    loss = std::stod((*it)[3]);
  }
  return loss;
}

// Where a station's plugin writes what it plays.
std::filesystem::path OutputOf(const std::string& nickname) { return PlayedFile("atis", nickname); }

TEST(Atis, TheTunedRadioPlaysTheBulletinLouderNearTheAirfield) {
  const std::optional<Position> kutaisi = AirfieldOf("UGKO");
  ASSERT_TRUE(kutaisi) << "UGKO is not in " << DataDir() / "ATIS" / "AirfieldDB.dat";
  Server server({"Lobby=Training area"});
  ASSERT_FALSE(server.address.empty()) << server.process.Errors();
  const int base = ReservePortOffsets(3);
  const std::string ini = "[LOG]\nLOGLEVEL=5\n";
  auto station = [&](const std::string& name, int offset) {
    return ListeningStation(server.address, name, offset, ini, OutputOf(name));
  };
  auto near = station("Near", base);
  auto far = station("Far", base + 100);
  auto other = station("Other", base + 200);
  for (auto* s : {near.get(), far.get(), other.get()}) {
    ASSERT_TRUE(s->process->WaitForPrefix("cvhost: connected as " + s->nickname, kPatience)) << s->process->Errors();
  }
  // Radio 1 on the ATIS frequency, in the right ear; the other station elsewhere.
  near->Frames({"SET_RADIO: 127.400A 251.000A 000.000A 000.000 0", "SET_ACTIV: RRR", "SET_LST13: 1 0 0",
                "SET_TIMES: 95"});
  far->Frames({"SET_RADIO: 127.400A 251.000A 000.000A 000.000 0", "SET_ACTIV: RRR", "SET_LST13: 1 0 0"});
  other->Frames({"SET_RADIO: 131.000A 251.000A 000.000A 000.000 0", "SET_ACTIV: RRR"});
  char frame[96];
  PositionFeed feed;
  std::snprintf(frame, sizeof frame, "SET_DCS3D: %.6f %.6f 3000 100", kutaisi->lat + 0.05, kutaisi->lon);
  feed.Add(*near, frame);
  std::snprintf(frame, sizeof frame, "SET_DCS3D: %.6f %.6f 3000 100", kutaisi->lat + 0.6, kutaisi->lon);
  feed.Add(*far, frame);
  std::snprintf(frame, sizeof frame, "SET_DCS3D: %.6f %.6f 3000 100", kutaisi->lat + 0.05, kutaisi->lon);
  feed.Add(*other, frame);
  feed.Start();
  std::this_thread::sleep_for(1500ms);

  const std::string bulletin = "SET_ATISD: 127.400A UGKO 121230Z 27012KT 9999 FEW030 SCT100 15/10 Q1013 NOSIG";
  for (auto* s : {near.get(), far.get(), other.get()}) s->Frames({bulletin});
  ASSERT_TRUE(WaitFor([&] { return PlayedLoss(*near) && PlayedLoss(*far); }, 10s)) << near->Log();
  EXPECT_LT(*PlayedLoss(*near), *PlayedLoss(*far)) << "nearer the airfield, less loss";
  EXPECT_FALSE(PlayedLoss(*other)) << "another frequency hears nothing";

  // The level over all the output so far, silence before it included: it
  // grows as the sound plays, slower on a loaded machine.
  EarLevels heard;
  EXPECT_TRUE(WaitFor([&] {
    heard = Levels(OutputOf("Near"));
    return heard.right > 0.01;
  }, 10s)) << "the bulletin plays on the right ear";
  EXPECT_LT(heard.left, heard.right / 20) << "and not on the left";

  // Retuning the radio stops the bulletin.
  near->Frames({"SET_RADIO: 131.000A 251.000A 000.000A 000.000 0"});
  EXPECT_TRUE(WaitFor([&] { return near->Log().find("Force stopping playing.") != std::string::npos; }, 5s));

  for (auto* s : {near.get(), far.get(), other.get()}) {
    s->process->Send("quit");
    EXPECT_EQ(s->process->WaitExit(kPatience), 0) << s->process->Errors();
    std::filesystem::remove(OutputOf(s->nickname));
  }
}

}  // namespace
}  // namespace cv::test
