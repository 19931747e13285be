// The whole plugin against a fake voice host: connection, publishing in the
// metadata, channel keywords, menu, information text, IFF answers, relay mode
// and the status page, with real UDP frames and real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <set>
#include <mutex>

#include "plugin/host/plugin.h"
#include "plugin/station/compress_meta.h"
#include "tests/support/port_offsets.h"
#include "tests/support/sdl_stick.h"
#include "tests/support/test_support.h"

namespace cv::host {
namespace {

using test::TempDir;
using test::UdpPeer;
using test::WaitFor;

// An in-memory IVoiceHost that the plugin drives as if it were the real host. All its maps sit
// behind one mutex, because the plugin calls in from its own threads while the test body reads the
// same maps. Tests fill clients and descriptions directly.
class FakeHost final : public IVoiceHost {
 public:
  // One user as the host would report him: nickname, metadata string and channel. The channel is 1
  // unless a test sets another.
  struct Client {
    std::string name, meta;
    ChannelId channel = 1;
  };

  unsigned GetClientId(ConnectionId, ClientId& out) override {
    out = own;
    return CV_HOST_OK;
  }
  unsigned GetChannelOfClient(ConnectionId, ClientId client, ChannelId& out) override {
    std::lock_guard lock(mutex);
    if (!clients.count(client)) return CV_HOST_INVALID_CLIENT;
    out = clients[client].channel;
    return CV_HOST_OK;
  }
  unsigned GetChannelVariable(ConnectionId, ChannelId channel, int, std::string& out) override {
    std::lock_guard lock(mutex);
    // An unknown channel gets an empty description from operator[], so it carries no keyword.
    out = descriptions[channel];
    return CV_HOST_OK;
  }
  unsigned GetChannelClientList(ConnectionId, ChannelId channel, std::vector<ClientId>& out) override {
    std::lock_guard lock(mutex);
    out.clear();
    for (auto& [id, c] : clients) if (c.channel == channel) out.push_back(id);
    return CV_HOST_OK;
  }
  unsigned GetClientList(ConnectionId, std::vector<ClientId>& out) override {
    std::lock_guard lock(mutex);
    out.clear();
    for (auto& [id, c] : clients) out.push_back(id);
    return CV_HOST_OK;
  }
  unsigned GetClientVariable(ConnectionId, ClientId client, int variable, std::string& out) override {
    std::lock_guard lock(mutex);
    if (!clients.count(client)) return CV_HOST_INVALID_CLIENT;
    // Any variable other than the nickname answers with the metadata, so the fake needs no table
    // of variable ids.
    out = variable == CV_CLIENT_NICKNAME ? clients[client].name : clients[client].meta;
    return CV_HOST_OK;
  }
  unsigned SetSelfVariable(ConnectionId, int, std::string_view value) override {
    std::lock_guard lock(mutex);
    // Only stored here. It becomes the client's metadata at the next FlushSelfUpdates, following
    // the same set-then-flush order as the real host.
    pending = std::string(value);
    return CV_HOST_OK;
  }
  unsigned FlushSelfUpdates(ConnectionId) override {
    std::lock_guard lock(mutex);
    // More than 127 characters is refused and the published metadata stays as it was. The
    // over-limit test relies on this to see other plugins' data untouched.
    if (pending.size() > 127) return CV_HOST_VALUE_TOO_LONG;
    clients[own].meta = pending;
    flushes++;
    return CV_HOST_OK;
  }
  unsigned Set3DAttributes(ConnectionId, ClientId client, Vec3 p) override {
    std::lock_guard lock(mutex);
    positions[client] = p;
    return CV_HOST_OK;
  }
  // Empty until the plugin has placed that client in 3D. A test can thus tell "never placed" from
  // a placement at the origin.
  std::optional<Vec3> Position(ClientId client) {
    std::lock_guard lock(mutex);
    if (!positions.count(client)) return std::nullopt;
    return positions[client];
  }
  unsigned Set3DSettings(ConnectionId, float, float) override { return CV_HOST_OK; }
  unsigned Set3DListener(ConnectionId, Vec3, Vec3, Vec3) override { return CV_HOST_OK; }
  unsigned RequestChannelDescription(ConnectionId, ChannelId) override { return CV_HOST_OK; }
  std::string PluginPath(const std::string&) override { return "/tmp/"; }
  void ShowMessageBox(platform::BoxKind, std::string_view caption, std::string_view text) override {
    std::lock_guard lock(mutex);
    // Kept as "caption: text", the same line HostTable writes to the chat tab, so tests compare
    // whole messages.
    boxes.push_back(std::string(caption) + ": " + std::string(text));
  }

  std::string Meta(ClientId id) {
    std::lock_guard lock(mutex);
    return clients[id].meta;
  }
  std::vector<std::string> Boxes() {
    std::lock_guard lock(mutex);
    return boxes;
  }

  std::mutex mutex;
  ClientId own = 1;
  std::map<ClientId, Client> clients;
  std::map<ChannelId, std::string> descriptions;
  std::string pending;
  int flushes = 0;
  std::vector<std::string> boxes;
  std::map<ClientId, Vec3> positions;
};

// A remote station's metadata, as its own plugin would publish it.
std::string MetaOf(station::CVDATA record) { return station::FormatU2Tag(station::CCompressMETA::Compress(record)); }

// Fills each position field in both forms the record holds, text and number. Radio 1 gets status
// TR on 251.000 and radio 2 status RC on 124.500, the frequencies the tests tune their own radios
// to.
station::CVDATA Station(const char* lat, const char* lon, int alt_ft, int type, std::uint32_t dcs_id,
                        const char* transponder) {
  station::CVDATA r;
  r.lat_text.Assign(lat);
  r.lon_text.Assign(lon);
  r.lat_deg = std::stof(lat);
  r.lon_deg = std::stof(lon);
  r.alt_text.Assign(std::to_string(alt_ft));
  r.alt_ft = static_cast<float>(alt_ft);
  r.alt_type = type;
  r.dcs_id = dcs_id;
  r.transponder.Assign(transponder);
  r.radios[0].freq = *station::FreqText::Parse("251.000");
  r.radios[0].status = station::RadioStatus::TR;
  r.radios[1].freq = *station::FreqText::Parse("124.500");
  r.radios[1].status = station::RadioStatus::RC;
  return r;
}

// Sets an environment variable for its own lifetime. On destruction it restores the earlier value,
// or unsets the variable if there was none.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PluginTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order. dir_ therefore exists before user_ takes its
  // path, and both variables are set before any plugin is built. The relay test adds the same
  // offset to its port.
  PluginTest()
      : offset_(test::ReservePortOffsets()),
        user_(dir_.Path().string()),
        env_user_("CIRROVOX_USER_DIR", user_),
        env_offset_("CIRROVOX_PORT_OFFSET", std::to_string(offset_)) {}

  void SetUp() override {
    // Writes the ini file under the user directory and seeds four channels and three users. Tests
    // that change ini_text_ call SetUp() again, so the new file is on disk before Start(). Channel
    // 2 has an upper-case keyword, channel 3 a minus keyword, channel 4 the instruction keyword.
    test::WriteFile(dir_.Path() / "Cirrovox" / "Cirrovox.ini", ini_text_);
    host_.descriptions = {{1, "Training area"}, {2, "Strike package +BLOCKING"}, {3, "-blocking"},
                          {4, "Classroom +instruction"}};
    host_.clients[1] = {"Viper 1-1", "", 1};
    host_.clients[2] = {"Viper 1-2", MetaOf(Station("42.100000", "41.800000", 15000, 100, 0xA2, "1123456100")), 1};
    host_.clients[3] = {"Tower", MetaOf(Station("42.050000", "41.750000", 0, 500, 0xC3, "----------")), 1};
  }

  void Start() {
    plugin_ = std::make_unique<CPlugin>(&host_);
    // Init must succeed before the connection event. 7 is the connection id that the later
    // InfoData, move and talk calls repeat.
    ASSERT_EQ(plugin_->Init(), 0);
    plugin_->OnConnectStatusChange(7, CV_STATUS_ESTABLISHED);
  }
  void TearDown() override {
    if (plugin_) plugin_->Shutdown();
  }

  // Sends frames to the plugin's link, each waited for.
  void Send(UdpPeer& from, std::initializer_list<std::string_view> frames) {
    for (auto f : frames) {
      // Waits on the link's dispatched counter, which rises only after the frame's handler
      // returns. The next frame or check therefore sees this frame's effect. A frame that is never
      // dispatched fails here, with its text.
      auto before = plugin_->Core().Link().Stats().dispatched;
      from.SendTo(plugin_->Core().Link().BoundPort(), f);
      ASSERT_TRUE(WaitFor([&] { return plugin_->Core().Link().Stats().dispatched > before; })) << f;
    }
  }

  TempDir dir_{"plugin"};
  int offset_;
  std::string user_;
  EnvGuard env_user_, env_offset_;
  // LOGLEVEL=0 turns the log off, which the information-text test relies on for how radios are
  // listed.
  std::string ini_text_ = "[LOG]\nLOGLEVEL=0\n";
  FakeHost host_;
  std::unique_ptr<CPlugin> plugin_;
  // Stands for the simulator cockpit: its frames reach the plugin's listen port.
  UdpPeer cockpit_;
};

TEST_F(PluginTest, ConnectingPublishesTheRecordBesideOtherPluginsData) {
  // A foreign tag already in our metadata must survive. rfind(..., 0) == 0 checks that it is still
  // the prefix.
  host_.clients[1].meta = "<XX>other plugin</XX>";
  Start();
  std::string meta = host_.Meta(1);
  ASSERT_EQ(meta.rfind("<XX>other plugin</XX>", 0), 0u) << meta;
  auto block = station::ExtractTag(meta, "U2");
  ASSERT_TRUE(block);
  // 94 characters of compressed record. The relay test's 112-byte frame is this same block behind
  // an 18-character header.
  EXPECT_EQ(block->size(), 94u);
  EXPECT_EQ(plugin_->Core().Station().Record().name, "Viper 1-1");
  EXPECT_EQ(plugin_->Clients().Count(), 3);

  Send(cockpit_, {"SET_RADIO: 251.000A 124.500A 030.000F 000.000 0"});
  station::CVDATA decoded;
  // Decoding the republished U2 block shows the new radio 1 frequency, while the foreign prefix
  // stays in front.
  ASSERT_EQ(station::CCompressMETA::Recover(*station::ExtractTag(host_.Meta(1), "U2"), decoded), 0);
  EXPECT_EQ(decoded.radios[0].freq, "251.000");
  EXPECT_EQ(host_.Meta(1).rfind("<XX>other plugin</XX>", 0), 0u);
}

// A game controller's button bound as radio 1's selector: pressing it keys
// the radio, and the published record says so.
TEST_F(PluginTest, AJoystickButtonKeysTheRadioInThePublishedRecord) {
  test::SdlStick stick("Cirrovox Test Stick", 8, 1);
  ASSERT_TRUE(stick.Ready()) << stick.Error();
  ini_text_ = "[LOG]\nLOGLEVEL=0\n[! Default !]\nRADIO1=Radio 1\nINPUT_RADIO1=003jCirrovox Test Stick\n";
  SetUp();
  Start();
  Send(cockpit_, {"SET_RADIO: 251.000A 124.500A 030.000F 000.000 0", "SET_ACTIV: RRR"});
  // Reads radio 1's status back from the published metadata. The result is Off when there is no
  // block or it does not decode.
  auto radio1 = [&] {
    station::CVDATA decoded;
    auto block = station::ExtractTag(host_.Meta(1), "U2");
    if (!block || station::CCompressMETA::Recover(*block, decoded) != 0) return station::RadioStatus::Off;
    return decoded.radios[0].status;
  };
  // Waits for RC first, so the later change to TR can only come from the button.
  ASSERT_TRUE(WaitFor([&] { return radio1() == station::RadioStatus::RC; }));
  stick.Button(2, true);  // the third button: "003j..."
  EXPECT_TRUE(WaitFor([&] { return radio1() == station::RadioStatus::TR; })) << "the button keys radio 1";
  stick.Button(2, false);
}

TEST_F(PluginTest, MetadataOverTheLimitDisablesThePlugin) {
  // 40 foreign characters leave too little room for our block under the fake's 127-character
  // limit, so the flush fails.
  host_.clients[1].meta = std::string(40, 'x');  // 40 + 103 > 126
  Start();
  EXPECT_FALSE(plugin_->Core().Modes().plugin_enabled.load());
  EXPECT_EQ(host_.Meta(1), std::string(40, 'x')) << "other plugins' data stay as they were";
  auto boxes = host_.Boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(),
            "Cirrovox can not work !: Cirrovox is now disabled\nbecause it can not work, due to "
            "missing memory.\n\nCheck and unload other TS communication plugin !");
  // Even when disabled, the plugin answers the info query, with the disabled note first.
  auto info = plugin_->InfoData(7, 1, CV_INFO_CLIENT);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rfind("Cirrovox is disabled.", 0), 0u);
}

TEST_F(PluginTest, ChannelDescriptionsDriveBlockingAndInstruction) {
  Start();
  EXPECT_TRUE(plugin_->BlockingActive()) << "on by default";
  // The fake is moved before the event is raised, in the same order the host would use.
  host_.clients[1].channel = 2;
  plugin_->OnClientMove(7, 1, 1, 2);
  EXPECT_TRUE(plugin_->BlockingForcedByChannel()) << "keywords ignore case";
  // Menu item 2 toggles blocking. It is refused while a channel keyword forces the setting.
  plugin_->OnMenuItem(2);
  EXPECT_EQ(host_.Boxes().back(), "Cirrovox Blocked comm switching (ON/OFF): This menu is unavailable in this channel");
  EXPECT_TRUE(plugin_->BlockingActive());

  host_.clients[1].channel = 3;
  plugin_->OnClientMove(7, 1, 2, 3);
  EXPECT_FALSE(plugin_->BlockingActive()) << "-blocking forces it off";

  host_.clients[1].channel = 4;
  plugin_->OnClientMove(7, 1, 3, 4);
  EXPECT_FALSE(plugin_->BlockingForcedByChannel()) << "a channel without the keyword releases it";
  EXPECT_TRUE(plugin_->InstructionMode());
  // Channel 4 has no blocking keyword, so the menu switch works again.
  plugin_->OnMenuItem(2);
  EXPECT_EQ(host_.Boxes().back(), "Cirrovox Blocked comm switching (ON/OFF): Blocked communication is now OFF");
  EXPECT_FALSE(plugin_->BlockingActive());

  host_.clients[1].channel = 1;
  // Channel 1 lacks the instruction keyword, so instruction mode ends.
  plugin_->OnClientMove(7, 1, 4, 1);
  EXPECT_FALSE(plugin_->InstructionMode());
}

TEST_F(PluginTest, MenuSwitchesAndReset) {
  Start();
  // Item 1 toggles plugin_enabled, and the second call turns it back on.
  plugin_->OnMenuItem(1);
  EXPECT_FALSE(plugin_->Core().Modes().plugin_enabled.load());
  EXPECT_EQ(host_.Boxes().back(), "Cirrovox Enable plugin (ON/OFF): Cirrovox is now OFF");
  plugin_->OnMenuItem(1);
  EXPECT_TRUE(plugin_->Core().Modes().plugin_enabled.load());

  // Item 3 turns on exclusive mode and also writes EXCLUSIVE=1 to the ini.
  plugin_->OnMenuItem(3);
  EXPECT_TRUE(plugin_->Exclusive());
  EXPECT_EQ(ini::ReadInt(plugin_->Paths().ini_file, "SYSTEM", "EXCLUSIVE", 0), 1);

  Send(cockpit_, {"SET_LLALT: 42.000000 41.000000 100 500"});
  EXPECT_EQ(plugin_->Core().Modes().source_mode.load(), link::SourceMode::Atc);
  // Item 4 is the reset: source mode goes back to Aircraft and alt_type to 100, while the nickname
  // stays.
  plugin_->OnMenuItem(4);
  EXPECT_EQ(plugin_->Core().Modes().source_mode.load(), link::SourceMode::Aircraft);
  EXPECT_EQ(plugin_->Core().Station().Record().alt_type, 100);
  EXPECT_EQ(plugin_->Core().Station().Record().name, "Viper 1-1") << "the reset keeps who we are";
}

TEST_F(PluginTest, InformationTexts) {
  Start();
  // Client 1 has no cockpit data yet, so its text carries the red "No incoming data" note.
  auto own = plugin_->InfoData(7, 1, CV_INFO_CLIENT);
  ASSERT_TRUE(own);
  EXPECT_NE(own->find("[COLOR=#FF0000]No incoming data[/COLOR]"), std::string::npos) << *own;

  // Built from client 2's published record, and compared exactly, so any change to the format
  // shows here.
  auto wingman = plugin_->InfoData(7, 2, CV_INFO_CLIENT);
  ASSERT_TRUE(wingman);
  EXPECT_EQ(*wingman, "\nPilot (12)3456[COLOR=#0000FF]Other[/COLOR]\nRADIO #1\nRADIO #2\n")
      << "with the log off, other users' radios show by number";
  auto tower = plugin_->InfoData(7, 3, CV_INFO_CLIENT);
  ASSERT_TRUE(tower);
  EXPECT_EQ(*tower, "\nATC[COLOR=#0000FF]Other[/COLOR]\n[B]RADIO #1[/B]\nRADIO #2\n");
  // Only client info is answered: a channel query and an unknown client both give no text.
  EXPECT_FALSE(plugin_->InfoData(7, 3, CV_INFO_CHANNEL));
  EXPECT_FALSE(plugin_->InfoData(7, 99, CV_INFO_CLIENT));
}

TEST_F(PluginTest, IffAnswers) {
  ini_text_ = "[LOG]\nLOGLEVEL=0\n[SECURE]\nTRNSPDRKEY=100\n";
  SetUp();
  Start();
  // A second peer stands for the transponder panel, and every answer comes back to it as the
  // query's sender.
  UdpPeer xpdr;
  Send(cockpit_, {"SET_DCS3D: 42.000000 41.700000 5000 100"});

  // Viper 1-2 squawks mode 1 "12", mode 3 "3456" and our key "100" ... in range.
  Send(cockpit_, {"SET_LCKON: 42.100000 41.800000 15000 A2 -- 1234"});
  Send(xpdr, {"GET_QUERY: "});
  EXPECT_EQ(xpdr.Receive(), "SET_SQWQY: 12 3456 FR");

  // An aircraft nobody flies in Cirrovox, reported by its country.
  Send(cockpit_, {"SET_LCKON: 42.100000 41.800000 15000 FFFF UN 7700"});
  Send(xpdr, {"GET_QUERY: "});
  EXPECT_EQ(xpdr.Receive(), "SET_SQWQY: -- 7700 UN");
  Send(cockpit_, {"SET_LCKON: 42.100000 41.800000 15000 FFFE FR 1200"});
  Send(xpdr, {"GET_QUERY: "});
  EXPECT_EQ(xpdr.Receive(), "SET_SQWQY: 37 1200 FR");

  // Both lie to the north-east; the tower's transponder is off.
  Send(xpdr, {"GET_SQAWK: 0 90"});
  // Collects answers until 300 ms pass with none, into a set because the two may arrive in either
  // order. The record holds latitude as a float, which is why 42.1 prints as 42.099998.
  std::set<std::string> squawks;
  while (auto f = xpdr.Receive(std::chrono::milliseconds(300))) squawks.insert(*f);
  EXPECT_EQ(squawks, (std::set<std::string>{"SET_SQAWK: 000000A2 42.099998 41.799999 15000 1123456FR",
                                            "SET_SQAWK: 000000C3 42.049999 41.750000 0 ---------"}));
  Send(xpdr, {"GET_SQKID: 180 270"});
  EXPECT_EQ(xpdr.Receive(std::chrono::milliseconds(200)), std::nullopt) << "nobody to the south-west";

  Send(cockpit_, {"SET_LLALT: 42.000000 41.700000 100 500"});  // the desk mode answers GET_CKIFC
  Send(xpdr, {"GET_CKIFC: C3"});
  EXPECT_EQ(xpdr.Receive(), "SET_CKIFC: 000000C3 1");
  Send(xpdr, {"GET_CKIFC: A2"});
  EXPECT_EQ(xpdr.Receive(), "SET_CKIFC: 000000A2 0");
}

TEST_F(PluginTest, RelayModeSendsAndReadsRecordFrames) {
  ini_text_ = "[LOG]\nLOGLEVEL=0\n[SYSTEM]\nMETA_2=1\n";
  SetUp();
  // Bound before Start(), so the record frame sent at start-up already has a listener. The port is
  // shifted by this test's offset.
  UdpPeer relay(static_cast<std::uint16_t>(10607 + offset_));
  Start();
  auto frame = relay.Receive();
  ASSERT_TRUE(frame);
  // 112 = the 18-character header "SET_META2: 000001 " plus the 94-character block. 000001 is our
  // own client id.
  EXPECT_EQ(frame->size(), 112u);
  EXPECT_EQ(frame->substr(0, 18), "SET_META2: 000001 ");
  EXPECT_TRUE(host_.Meta(1).empty()) << "relay mode leaves the metadata alone";

  // A frame in the same form from id 000002 is stored under client 2's nickname, with lat_text
  // re-formatted as "042.5000".
  std::string from_wingman = "SET_META2: 000002 " +
                             station::CCompressMETA::Compress(Station("42.500000", "41.000000", 9000, 100, 0xB5, "----------"));
  Send(cockpit_, {from_wingman});
  auto stored = plugin_->Remotes().FindByName("Viper 1-2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.dcs_id, 0xB5u);
  EXPECT_EQ(stored->record.lat_text, "042.5000");
}

TEST_F(PluginTest, TalkersArePlacedByTheirReceivingRadioOrMuted) {
  ini_text_ = "[LOG]\nLOGLEVEL=0\n[SYSTEM]\nREFRESHTIME=20\n";
  SetUp();
  station::CVDATA far = Station("45.000000", "41.800000", 15000, 100, 0xF1, "----------");
  // A fourth user far to the north, for the muted case.
  host_.clients[4] = {"Far 1", MetaOf(far), 1};
  Start();
  UdpPeer panel;
  // SET_ACTIV stores the panel's address as the external socket, so talk and heading frames go to
  // the panel.
  Send(panel, {"SET_ACTIV: RR"});
  Send(cockpit_, {"SET_RADIO: 251.000A 124.500A 030.000F 000.000 0", "SET_LST13: 1 -1 0",
                  "SET_DCS3D: 42.000000 41.700000 5000 100"});
  // Drains what the setup frames sent the panel, so the next Receive sees only talk events.
  while (panel.Receive(std::chrono::milliseconds(100))) {
  }

  // Viper 1-2 transmits on 251.000, heard on our radio 1 in the right ear.
  plugin_->OnTalkStatusChange(7, CV_TALK_STARTED, 2);
  auto placed = host_.Position(2);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, (Vec3{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(panel.Receive(), "SET_TALKG: 1");
  auto heading = panel.Receive();
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->rfind("SET_HEADG: 1 0", 0), 0u) << *heading;  // to the north-east, 03x degrees
  // The entry records which local radio heard the talker (index 0 is radio 1) and that he is
  // speaking.
  auto entry = plugin_->Clients().FindById(2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->local_radio, 0);
  EXPECT_EQ(entry->speaking, 1);

  // Stopping clears speaking and sends "SET_TALKG: 0" to the panel.
  plugin_->OnTalkStatusChange(7, CV_TALK_STOPPED, 2);
  EXPECT_EQ(plugin_->Clients().FindById(2)->speaking, 0);
  EXPECT_EQ(panel.Receive(), "SET_TALKG: 0");

  // Three degrees north and below the horizon: muted.
  plugin_->OnTalkStatusChange(7, CV_TALK_STARTED, 4);
  ASSERT_TRUE(host_.Position(4));
  EXPECT_EQ(*host_.Position(4), (Vec3{0.0f, 100.0f, 0.0f}));
  plugin_->OnTalkStatusChange(7, CV_TALK_STOPPED, 4);
}

TEST_F(PluginTest, StatusPageOverHttp) {
  Start();
  // Real HTTP on the port the plugin reports.
  httplib::Client client("127.0.0.1", plugin_->StatusPort());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Server"), "Quillmark Cirrovox HTTP plugin");
  // The Content-Length header must equal the size of the body actually received.
  EXPECT_EQ(page->get_header_value("Content-Length"), std::to_string(page->body.size()));
  EXPECT_NE(page->body.find("Nickname: Viper 1-1"), std::string::npos);
  EXPECT_NE(page->body.find("0.2.3.0-QB"), std::string::npos);
}

}  // namespace
}  // namespace cv::host
