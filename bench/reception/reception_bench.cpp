// The cost of deciding how a talker is heard: GetTransmittionData with terrain
// masking for talkers 0.5, 1 and 3 degrees away (over flat ground, where the
// first masking test clears, and behind a ridge that makes every test run),
// and a whole talk event (start and stop) with 50 clients in the channel.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <vector>

#include "common/log/log.h"
#include "plugin/reception/common_frequency.h"
#include "plugin/reception/talk_status.h"
#include "plugin/reception/terrain.h"
#include "plugin/station/compress_meta.h"
#include "tools/cvtile/synthetic_tile.h"

namespace {

using namespace cv;
using Clock = std::chrono::steady_clock;

template <class F>
double MedianMicros(int reps, F&& f) {
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(reps));
  for (int i = 0; i < reps; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  // nth_element only places the middle value where a full sort would put it, so no sort is needed.
  // With 400 runs this is index 200, the upper of the two middle values, not their average.
  std::nth_element(t.begin(), t.begin() + reps / 2, t.end());
  return t[static_cast<std::size_t>(reps / 2)];
}

// Builds a station's metadata with its position both as six-decimal text and as floats, and radio
// 0 on and tuned to 251.000. Radio 0's status is TR when `talks` is set, else RC.
station::CVDATA Station(double lat, double lon, int alt_ft, int type, bool talks, std::uint16_t id) {
  station::CVDATA r;
  char text[16];
  std::snprintf(text, sizeof text, "%.6f", lat);
  r.lat_text.Assign(text);
  std::snprintf(text, sizeof text, "%.6f", lon);
  r.lon_text.Assign(text);
  r.alt_text.Assign(std::to_string(alt_ft));
  r.lat_deg = static_cast<float>(lat);
  r.lon_deg = static_cast<float>(lon);
  r.alt_ft = static_cast<float>(alt_ft);
  r.alt_type = type;
  r.client_id = id;
  r.name.Assign("Station " + std::to_string(id));
  r.radios[0].freq = *station::FreqText::Parse("251.000");
  r.radios[0].freq_mhz = 251.0f;
  r.radios[0].on = 1;
  r.radios[0].status = talks ? station::RadioStatus::TR : station::RadioStatus::RC;
  return r;
}

// Earth-curvature bulge in feet halfway between two points `nm` apart, as the line-of-sight test computes it.
double BulgeFt(double nm) {
  // Example for 60 nm: arc is 30/3440 ≈ 0.00872, so 3440·(1 − cos 0.00436) ≈ 0.0327, times 6074.56
  // gives about 199 ft.
  const double arc = nm / 2.0 / 3440.0;
  return (3440.0 - std::cos(arc * 0.5) * 3440.0) * 6074.56;
}

// ---- a voice host with 50 clients, for the talk event -----------------------------

class Host final : public host::IVoiceHost {
 public:
  // Keyed by client id, so GetClientList returns ids in ascending order.
  std::map<host::ClientId, std::pair<std::string, std::string>> clients;  // name, metadata
  // Always client 1 in channel 1, the values the session below is given.
  unsigned GetClientId(host::ConnectionId, host::ClientId& out) override { out = 1; return 0; }
  unsigned GetChannelOfClient(host::ConnectionId, host::ClientId, host::ChannelId& out) override { out = 1; return 0; }
  unsigned GetChannelVariable(host::ConnectionId, host::ChannelId, int, std::string& out) override { out.clear(); return 0; }
  // Every client counts as in the channel, whichever channel is asked for.
  unsigned GetChannelClientList(host::ConnectionId c, host::ChannelId, std::vector<host::ClientId>& out) override {
    return GetClientList(c, out);
  }
  unsigned GetClientList(host::ConnectionId, std::vector<host::ClientId>& out) override {
    out.clear();
    for (auto& [id, v] : clients) out.push_back(id);
    return 0;
  }
  // The nickname variable gives the name and any other variable gives the metadata. An id not in
  // the map gives CV_HOST_INVALID_CLIENT.
  unsigned GetClientVariable(host::ConnectionId, host::ClientId id, int variable, std::string& out) override {
    auto it = clients.find(id);
    if (it == clients.end()) return CV_HOST_INVALID_CLIENT;
    out = variable == CV_CLIENT_NICKNAME ? it->second.first : it->second.second;
    return 0;
  }
  unsigned SetSelfVariable(host::ConnectionId, int, std::string_view) override { return 0; }
  unsigned FlushSelfUpdates(host::ConnectionId) override { return 0; }
  unsigned Set3DAttributes(host::ConnectionId, host::ClientId, host::Vec3) override { return 0; }
  unsigned Set3DSettings(host::ConnectionId, float, float) override { return 0; }
  unsigned Set3DListener(host::ConnectionId, host::Vec3, host::Vec3, host::Vec3) override { return 0; }
  unsigned RequestChannelDescription(host::ConnectionId, host::ChannelId) override { return CV_HOST_OK; }
  std::string PluginPath(const std::string&) override { return {}; }
  void ShowMessageBox(platform::BoxKind, std::string_view, std::string_view) override {}
};


}  // namespace

int main() {
  // The process id in the name keeps runs that overlap from sharing tiles.
  const auto dir = std::filesystem::temp_directory_path() / ("cv-reception-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  CLog log;  // inactive: the figures are those of the decisions, not of the log

  struct Case {
    double degrees;
    int alt_ft;
  } cases[] = {{0.5, 1000}, {1.0, 1000}, {3.0, 10000}};

  // Behind a ridge whose crest stands between the lines raised by 100 and by
  // 200 ft at the midpoint: the masking runs every one of its tests.
  int row = 0;
  // One tile per case, one degree of latitude apart (42.5, 43.5, 44.5). For 0.5 degrees at 42.5,
  // nm = 30 · cos 42.5° ≈ 22.1. The crest is set 150 ft over the line at that distance's bulge,
  // and the ridge runs along the midpoint meridian.
  for (const Case& c : cases) {
    const double lat = 42.5 + row;
    const double mid = 42.0 + c.degrees / 2.0;
    const double nm = c.degrees * 60.0 * std::cos(lat * std::numbers::pi / 180.0);
    const double crest_ft = c.alt_ft + 150.0 - BulgeFt(nm);
    // Crest height is converted from feet to metres by dividing by 3.28.
    cvtile::Shape ridge{cvtile::RidgeMeridian{mid, 0.02}, static_cast<std::uint16_t>(crest_ft / 3.28), 0};
    // The tile's corner is the cell holding the ridge. For 3 degrees the ridge is at 43.5, so the
    // corner is (44, 43).
    const int corner_lat = static_cast<int>(std::floor(lat)), corner_lon = static_cast<int>(std::floor(mid));
    std::string error;
    if (!cvtile::WriteSyntheticTile(dir / reception::TileFileName(corner_lat, corner_lon), corner_lat, corner_lon,
                                    ridge, &error)) {
      std::fprintf(stderr, "reception_bench: %s\n", error.c_str());
      return 1;
    }
    ++row;
  }
  reception::CHGTFiles terrain(log, dir, true, dir);

  std::printf("reception evaluation (GetTransmittionData with terrain masking), median of 400 runs\n");
  std::printf("  %-8s %-26s %-26s\n", "apart", "clears at the first test", "every masking test runs");
  row = 0;
  for (const Case& c : cases) {
    double medians[2];
    for (int ridge = 0; ridge < 2; ++ridge) {
      // Latitudes 46.5 and up get no tile, so medians[0] fills the flat column and medians[1] the
      // ridge column.
      const double lat = ridge ? 42.5 + row : 46.5 + row;  // flat ground (no tile: sea level) or the ridge
      const station::CVDATA local = Station(lat, 42.0, c.alt_ft, 100, false, 1);
      const station::CVDATA talker = Station(lat, 42.0 + c.degrees, c.alt_ft, 100, true, 2);
      reception::Listener listener{local, {}, &terrain, {false, true}, false};
      // This first call loads the tiles, so the timed runs measure only the evaluation. Assigning
      // td keeps each result in use.
      reception::TransmissionData td = reception::GetTransmittionData(listener, talker, false, nullptr);  // loads the tiles
      medians[ridge] = MedianMicros(400, [&] { td = reception::GetTransmittionData(listener, talker, false, nullptr); });
    }
    std::printf("  %-8.1f %-26.1f %-26.1f  (microseconds)\n", c.degrees, medians[0], medians[1]);
    ++row;
  }

  // ---- a talk event with 50 clients in the channel, without the pauses ----
  Host host;
  host::HostSession session;
  session.host = &host;
  session.connection = 1;
  session.own_client = 1;
  session.own_channel = 1;
  // Client 1 is the local one, with no metadata. Ids 2 to 50 make 50 clients in all.
  host.clients[1] = {"Local", ""};
  for (std::uint16_t id = 2; id <= 50; ++id) {
    // Remote stations sit 0.01 degrees apart northward at 8000 ft, all transmitting on 251.000.
    // The local station is placed at 42.0, 41.5 and 8000 ft below.
    const station::CVDATA r = Station(42.0 + 0.01 * id, 41.5, 8000, 100, true, id);
    host.clients[id] = {"Station " + std::to_string(id), station::FormatU2Tag(station::CCompressMETA::Compress(r))};
  }
  link::LinkModes modes;
  platform::SystemClock clock;
  station::IStationSeams station_seams;
  link::NullFrameOut out;
  station::CCirrovox local(log, modes, clock, station_seams, out, {});
  local.CommandSetRadio("SET_RADIO: 251.000A 000.000A 000.000A 000.000 0");
  local.CommandSetActive("SET_ACTIV: R");
  local.CommandSetLLAltType("SET_LLALT: 42.000000 41.500000 8000 100");
  station::CTS3ClientsBase clients(log);
  station::CRemoteStations remotes(log);
  // The client database is built from the host before any talk event reads it.
  clients.BuildDataBase(host, 1, 1, 1, {});
  station::CMetaPublisher publisher(log, modes, out, session, {});
  p2p::CPeerToPeer peers(log, local);
  reception::ITalkSeams talk_seams;
  // Pauses and refresh are turned off in the settings, so the median counts the decisions and no
  // waiting. The terrain lambda hands over the tiles loaded above.
  reception::CTalkEvents events({log, session, local, clients, remotes, publisher, peers, out, talk_seams, clock,
                                 [] {
                                   reception::TalkSettings s;
                                   s.event_pauses = false;
                                   s.refresh = false;
                                   return s;
                                 },
                                 [] { return true; }, [&]() -> const reception::ITerrain* { return &terrain; },
                                 {}});
  // Each timed run is a start and a stop by client 25, one of the remote stations.
  const double talk = MedianMicros(200, [&] {
    events.OnTalkStatusChange(1, CV_TALK_STARTED, 25);
    events.OnTalkStatusChange(1, CV_TALK_STOPPED, 25);
  });
  // The count comes from the built database, not from the loop above.
  std::printf("talk event with %d clients in the channel (start and stop, no pauses): median %.1f microseconds\n",
              clients.Count(), talk);
  // Reached only when every step succeeded. An early return leaves the directory in place.
  std::filesystem::remove_all(dir);
  return 0;
}
