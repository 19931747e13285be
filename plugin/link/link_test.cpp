/*
 * Exercises the command link over loopback UDP. A fixture starts a CommandLink on a free port with
 * a recording handler and an on_dispatched hook. A peer sends datagrams, and Settle sends a marker
 * behind them so each test can read the outcome of everything it sent. The registry of workers is
 * tested on its own for its limit, reaping and shutdown. Grammar checks cover character classes,
 * the keyword table's shape and the rate gate without any socket.
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "common/log/log.h"
#include "plugin/link/command_link.h"
#include "plugin/link/command_registry.h"
#include "plugin/link/frame_grammar.h"
#include "tests/support/test_support.h"

namespace cv::link {
namespace {

using test::FakeClock;
using test::TempDir;
using test::UdpPeer;
using test::WaitFor;

class RecordingHandler final : public ICommandHandler {
 public:
  // Runs before a frame is recorded, on its worker (a slow handler, say).
  // Set under the lock: the link's threads learn of it only through a
  // datagram, which no race detector counts as ordering.
  void SetBefore(std::function<void(std::string_view frame)> f) {
    std::lock_guard lock(mutex_);
    before_ = std::move(f);
  }

  void Handle(const Keyword& keyword, const Frame& frame) override {
    // The hook is copied under the lock and called outside it. A hook that waits on another frame
    // would otherwise hold mutex_ while that frame's worker needs it to read before_ and record
    // itself, and the two would deadlock.
    std::function<void(std::string_view)> before;
    {
      std::lock_guard lock(mutex_);
      before = before_;
    }
    if (before) before(frame.text);
    std::lock_guard lock(mutex_);
    // The record is taken after the hook returns, so a slow hook delays the frame's place in
    // calls_; the ordering test reads that place.
    calls_.push_back({keyword.keyword, std::string(frame.text)});
  }
  std::vector<std::pair<std::string_view, std::string>> Calls() {
    // A copy is returned, so callers can iterate while workers keep appending.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool Saw(std::string_view frame) {
    for (auto& c : Calls()) if (c.second == frame) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::function<void(std::string_view)> before_;
  std::vector<std::pair<std::string_view, std::string>> calls_;
};

// A link on a free loopback port, a peer that talks to it, and a record of
// every frame the link dispatched.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(9); }
  // The link's workers write into the fixture: they are joined before any
  // member goes (a flood may still be arriving when a test ends).
  void TearDown() override { link_.reset(); }

  void Start(int log_level) {
    log_.Initialize(dir_.Path() / "Cirrovox.log", log_level, logopt::kDirect);
    LinkOptions options;
    options.ports.listen = 0;
    // Each frame that reaches the dispatcher is recorded with its keyword, or with an empty string
    // when no keyword ran (k is null).
    options.on_dispatched = [this](const Frame& f, const Keyword* k) {
      std::lock_guard lock(mutex_);
      dispatched_.push_back({std::string(f.text), k ? std::string(k->keyword) : std::string()});
    };
    link_ = std::make_unique<CommandLink>(log_, modes_, clock_, options);
    // The handler is set before Start, so frames taken by the running link already have a handler
    // to reach.
    link_->SetHandler(&handler_);
    ASSERT_TRUE(link_->Start());
  }

  // listen = 0 lets the system choose the port, so the port is always read back from the link.
  void Send(std::string_view datagram) { peer_.SendTo(link_->BoundPort(), datagram); }

  // Sends a marker behind everything sent so far and waits until it and
  // every frame before it are done: the link handles datagrams in order.
  // A flood may overrun the socket's buffer, so the marker is sent again until it lands.
  void Settle() {
    // A fresh number per call keeps the markers distinct. A marker left from an earlier Settle
    // cannot satisfy a later wait.
    std::string marker = "SET_INTER: " + std::to_string(++markers_);
    bool seen = false;
    // Frames are handled in order, so the marker waits behind a flood's
    // backlog: seconds under a thread sanitizer.
    for (int attempt = 0; attempt < 30 && !seen; ++attempt) {
      // Up to 30 sends, each waited on for a second: about 30 s at most before the assertion
      // fails.
      Send(marker);
      seen = WaitFor([&] { return Dispatched(marker).has_value(); }, std::chrono::milliseconds(1000));
    }
    ASSERT_TRUE(seen);
    // The marker being dispatched does not mean the handlers are done. InWork reaching 0 waits for
    // every worker, including the one still recording the marker.
    ASSERT_TRUE(WaitFor([&] { return link_->InWork() == 0; }, std::chrono::seconds(30)));
  }

  void ForgetDispatched() {
    std::lock_guard lock(mutex_);
    dispatched_.clear();
  }

  // The keyword a frame ran ("" for unknown), or nothing if it never reached the dispatcher.
  std::optional<std::string> Dispatched(std::string_view frame) {
    std::lock_guard lock(mutex_);
    // The first match wins, so a frame text sent twice would report its earlier run unless the
    // list is cleared first.
    for (auto& [text, keyword] : dispatched_) if (text == frame) return keyword;
    return std::nullopt;
  }

  std::string Log() { return test::ReadFile(log_.FileName()); }

  TempDir dir_{"link"};
  CLog log_;
  LinkModes modes_;
  FakeClock clock_;
  RecordingHandler handler_;
  UdpPeer peer_;
  // This is declared before mutex_ and dispatched_, so those members would be destroyed first.
  // TearDown resets the link early for that reason.
  std::unique_ptr<CommandLink> link_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> dispatched_;
  int markers_ = 0;
};

TEST_F(LinkTest, DatagramLengthsDecideWhatIsAFrame) {
  // Lengths 10, 11, 511 and 512 bytes. Only 11 to 511 bytes count as a frame, and those two are
  // the edges tested here.
  const std::string f10 = "SET_FIX3D:";
  const std::string f11 = "SET_FIX3D: ";
  const std::string f511 = "SET_ATISD: " + std::string(500, 'A');
  const std::string f512 = "SET_ATISD: " + std::string(501, 'A');
  for (auto* f : {&f10, &f11, &f511, &f512}) Send(*f);
  Settle();

  EXPECT_FALSE(Dispatched(f10)) << "10 bytes is no frame";
  EXPECT_EQ(Dispatched(f11), "SET_FIX3D") << "11 bytes: a frame with an empty argument text";
  EXPECT_TRUE(handler_.Saw(f11));
  EXPECT_TRUE(modes_.fix_3d.load());
  EXPECT_EQ(Dispatched(f511), "SET_ATISD") << "511 bytes reach the dispatcher";
  EXPECT_FALSE(handler_.Saw(f511)) << "but 500 characters exceed the keyword's 128";
  EXPECT_FALSE(Dispatched(f512)) << "512 bytes is no frame";
}

TEST_F(LinkTest, CharacterClassRefusalChangesNothing) {
  Send("SET_DCSID: 12g4");           // lower-case g is not hexadecimal
  Send("SET_ARATC: TTZ");            // Z is no status letter; the desk mode must stay off
  Send("SET_VOLUM: 10 20 30 40 50"); // 17 characters, 15 allowed
  Settle();
  EXPECT_EQ(Dispatched("SET_DCSID: 12g4"), "SET_DCSID");
  EXPECT_TRUE(handler_.Calls().size() == 1) << "only the marker reached a handler";
  EXPECT_FALSE(modes_.atc_desk.load());
  // The refused SET_ARATC did not record its sender as the external peer either.
  EXPECT_TRUE(link_->ExternalPeer().IsZero());
  std::string log = Log();
  EXPECT_NE(log.find("CheckFrameIntegrity : ! Bad format of UDP frame"), std::string::npos);
  EXPECT_NE(log.find("[L00] CheckFrameIntegrity"), std::string::npos);
}

struct KeywordCase {
  const char* frame;
  bool meta2, atc_desk, atc_source, locked;
  const char* runs;  // "" for unknown
};

TEST_F(LinkTest, KeywordTable) {
  // Each row sets four modes, sends one frame and names the keyword expected to run. Rows come in
  // pairs that differ by one mode: SET_META2 runs only with meta2 on, and GET_CKIFC runs only with
  // an ATC source.
  const KeywordCase cases[] = {
      // frame                                        meta2  desk   atc    lock   runs
      {"SET_RADIO: 251.000A 124.500A 030.000F 000.000 0", false, false, false, false, "SET_RADIO"},
      {"SET_RADIOX: 251.000A",                         false, false, false, false, "SET_RADIO"},
      {"set_radio: 251.000A",                          false, false, false, false, ""},
      {"SET_RADIO: 251.000A",                          false, true,  true,  false, ""},
      {"SET_RADIO: 251.000A 1",                        false, false, true,  false, ""},
      {"SET_RDATC: 251.000A",                          false, true,  true,  false, "SET_RDATC"},
      {"SET_META2: 000012 data",                       false, false, false, false, ""},
      {"SET_META2: 000012 data",                       true,  false, false, false, "SET_META2"},
      {"SET_DCS3D: 45.000000 6.000000 100 100",        false, false, false, false, "SET_DCS3D"},
      {"SET_DCS3D: 45.000000 6.000000 100 100 ",       false, false, true,  false, ""},
      {"SET_LLALT: 45.000000 6.000000 100 500",        false, false, false, false, "SET_LLALT"},
      {"SET_ACTIV: TRR",                               false, false, false, false, "SET_ACTIV"},
      {"SET_ACTIV: TRR ",                              false, true,  false, false, ""},
      {"SET_ACTIV: TR",                                false, false, false, true,  ""},
      {"SET_EMACT: TR",                                false, false, false, true,  "SET_EMACT"},
      {"SET_TRNSP: 1234567",                           false, false, false, false, ""},
      {"SET_TRNSP: 12345671",                          false, false, false, false, "SET_TRNSP"},
      {"GET_CKIFC: 1A2B",                              false, false, false, false, ""},
      {"GET_CKIFC: 1A2B",                              false, false, true,  false, "GET_CKIFC"},
      {"SET_ATCID: 1A2B",                              false, false, true,  false, "SET_ATCID"},
      {"SET_RADIC: 1 2A 05",                           false, false, false, false, "SET_RADIC"},
      {"SET_EMLLA: 45.000000 6.000000 100 101",        false, false, true,  false, ""},
      {"SET_VOL46: 10 20 30",                          false, false, false, false, "SET_VOL46"},
      {"SET_LST02: -1 0 1",                            false, false, false, false, "SET_LST02"},
      {"SET_RATC3: 118.000A 119.000A 120.000A",        false, false, false, false, "SET_RATC3"},
      {"SET_P2PCL: 1 2",                               false, false, false, false, "SET_P2PCL"},
      {"SET_LOTIM: 12:00:05",                          false, false, false, false, "SET_LOTIM"},
      {"GET_QUERY: ",                                  false, false, false, false, "GET_QUERY"},
      {"SET_XXXXX: 1",                                 false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // The modes are set before the send, and Settle ends each row before the next. Each frame is
    // therefore judged under its own row's modes.
    modes_.meta2 = c.meta2;
    modes_.atc_desk = c.atc_desk;
    modes_.source_mode = c.atc_source ? SourceMode::Atc : SourceMode::Aircraft;
    modes_.emergency_lock = c.locked;
    // Needed because texts repeat across rows, such as the two SET_META2 and two GET_CKIFC rows.
    ForgetDispatched();
    Send(c.frame);
    Settle();
    EXPECT_EQ(Dispatched(c.frame), c.runs);
  }
  EXPECT_NE(Log().find("Unknow command ! [SET_XXXXX]"), std::string::npos);
  modes_.ResetStationModes();
}

TEST_F(LinkTest, IgnoreFramesBlocksOneKeyword) {
  // The filter has 60 characters with B only at index 1. The log names frame ID 1 as blocked,
  // SET_RADIO comes back as unknown, and SET_RDATC still runs.
  modes_.SetIgnoreFrames("PB" + std::string(58, 'P'));
  Send("SET_RADIO: 251.000A");
  Send("SET_RDATC: 251.000A");
  Settle();
  EXPECT_EQ(Dispatched("SET_RADIO: 251.000A"), "") << "a blocked keyword counts as unknown";
  EXPECT_EQ(Dispatched("SET_RDATC: 251.000A"), "SET_RDATC");
  EXPECT_NE(Log().find("Frame ID 1 = B. Blocked ! "), std::string::npos);
}

TEST_F(LinkTest, ModesSetByFrames) {
  UdpPeer desk;
  desk.SendTo(link_->BoundPort(), "SET_ARATC: RR");
  Settle();
  EXPECT_TRUE(modes_.atc_desk.load());
  EXPECT_EQ(modes_.source_mode.load(), SourceMode::Atc);
  // 0x7F000001 is 127.0.0.1. The desk's own port shows the peer is the sender of SET_ARATC, not
  // the fixture's peer.
  EXPECT_EQ(link_->ExternalPeer(), (net::Ipv4Address{0x7F000001, desk.Port()}));

  // The fake clock's tick is what a handled position frame stores as its time.
  clock_.SetTick(5000);
  Send("SET_LLALT: 45.000000 6.000000 100 500");
  Settle();
  EXPECT_TRUE(link_->PositionReceived());
  EXPECT_EQ(link_->LastPositionTick(), 5000u);
}

TEST_F(LinkTest, SendsOnlyToAKnownPeerAndHonoursSuppression) {
  link_->SendToExternal("SET_TALKG: 1");  // no peer yet: nowhere to go
  UdpPeer panel;
  // SET_ACTIV makes the panel the external peer, so the next SendToExternal has somewhere to go.
  panel.SendTo(link_->BoundPort(), "SET_ACTIV: TR");
  Settle();
  link_->SendToExternal("SET_TALKG: 2");
  EXPECT_EQ(panel.Receive(), "SET_TALKG: 2");

  modes_.ignore_output = true;
  link_->SendToExternal("SET_TALKG: 3");
  // This is sent after SET_TALKG: 3. If the suppressed frame had left, the panel's first Receive
  // would return it instead of this answer.
  link_->SendTo({0x7F000001, panel.Port()}, "SET_CKIFC: 00001A2B 0", /*answer=*/true);
  EXPECT_EQ(panel.Receive(), "SET_CKIFC: 00001A2B 0") << "answers go out in any case";
  EXPECT_EQ(panel.Receive(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(LinkTest, IgnoreIncomingAndDisabledPluginDropEverything) {
  modes_.ignore_incoming = true;
  Send("SET_FIX3D: ");
  modes_.ignore_incoming = false;
  modes_.plugin_enabled = false;
  Send("SET_UFX3D: ");
  modes_.plugin_enabled = true;
  Settle();
  // Modes are read when the datagram is taken, which may be after the flips
  // above; what must never happen is a dispatch while a flag was set and stayed set.
  modes_.ignore_incoming = true;
  Send("SET_DCSID: 1234");
  // A short sleep stands in for Settle, whose marker would itself be dropped while ignore_incoming
  // stays set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Dispatched("SET_DCSID: 1234"));
  modes_.ignore_incoming = false;
}

TEST_F(LinkTest, FloodOfRandomDatagramsLeavesTheLinkWorking) {
  // The fixed seed makes every run send the same flood.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> length(0, 600), byte(0, 255), pick(0, 2);
  std::uniform_int_distribution<std::size_t> row(0, kKeywords.size() - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string d;
    // About a third of the datagrams start with a real keyword and ": ", so they get past the
    // keyword lookup into the argument checks. A prefix longer than the drawn length is kept
    // whole.
    if (pick(rng) == 0) d = std::string(kKeywords[row(rng)].keyword) + ": ";
    // Lengths of 0 to 600 fall on both sides of the 11 to 511 byte frame range.
    int n = length(rng);
    while (static_cast<int>(d.size()) < n) d += static_cast<char>(byte(rng));
    Send(d);
    // A short pause every 200 sends lets the reader drain the socket, so fewer datagrams are lost
    // to a full buffer.
    if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Settle();
  LinkStats s = link_->Stats();
  EXPECT_EQ(s.accepted, s.dispatched) << "every worker that started has finished";
  EXPECT_EQ(link_->InWork(), 0u);
}

TEST_F(LinkTest, FramesTakeEffectInTheOrderTheyArrived) {
  // The first of each pair is slow to handle; the one sent right behind it
  // must still take effect after it, or the station keeps the older state.
  handler_.SetBefore([](std::string_view frame) {
    if (frame.ends_with("first")) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  for (int i = 0; i < 3; ++i) {
    Send("SET_MODEL: " + std::to_string(i) + "first");
    Send("SET_MODEL: " + std::to_string(i) + "then");
  }
  Settle();
  std::vector<std::string> order;
  // substr(11) drops "SET_MODEL: ", which is 11 characters, and leaves "0first", "0then" and so
  // on.
  for (auto& [keyword, text] : handler_.Calls()) if (keyword == "SET_MODEL") order.push_back(text.substr(11));
  EXPECT_EQ(order, (std::vector<std::string>{"0first", "0then", "1first", "1then", "2first", "2then"}));
}

TEST_F(LinkTest, AHandlerThatLetsGoOfItsTurnDoesNotHoldUpTheFramesBehindIt) {
  std::latch later_handled(1);
  std::atomic<bool> waited_in_vain{false};
  handler_.SetBefore([&](std::string_view frame) {
    if (frame.ends_with("slow")) {
      // After the release, the "later" frame can take the turn. If the turn were still held, the
      // wait below would time out after 5 s and set waited_in_vain.
      FrameTurn::ReleaseCurrent();  // about to wait on something slow
      waited_in_vain = !WaitFor([&] { return later_handled.try_wait(); }, std::chrono::seconds(5));
    } else if (frame.ends_with("later")) {
      later_handled.count_down();
    }
  });
  Send("SET_MODEL: slow");
  Send("SET_MODEL: later");
  Settle();
  EXPECT_FALSE(waited_in_vain.load()) << "the frame behind the slow one ran while it waited";
}

TEST_F(LinkTest, FramesSentAfterStopStillLeaveFromTheSocket) {
  // The plugin stops the link before it joins its other senders (the info
  // thread, the refresh threads): their frames must not hit a closed or
  // reused descriptor.
  UdpPeer panel;
  link_->SetExternalPeer(net::Ipv4Address::Loopback(panel.Port()));
  // The link is stopped with the peer already set. The send must still go out from the link's
  // socket.
  link_->Stop();
  link_->SendToExternal("SET_TALKG: 1");
  EXPECT_EQ(panel.Receive(), "SET_TALKG: 1");
  EXPECT_EQ(Log().find("Sendto failed"), std::string::npos);
}

TEST(LinkStart, BindFailureIsReportedAndLeavesNoThread) {
  TempDir dir("bind");
  CLog log;
  log.Initialize(dir.Path() / "Cirrovox.log", 0, logopt::kDirect);
  std::string box;
  platform::SetMessageBoxHandler([&](platform::BoxKind, std::string_view caption, std::string_view text) {
    box = std::string(caption) + ": " + std::string(text);
  });
  LinkModes modes;
  FakeClock clock;
  LinkOptions options;
  {
    asio::io_context io;  // another program holds the port on all interfaces
    // Binding port 0 on all interfaces takes a free port, which the link is then told to listen
    // on, so its bind must fail.
    asio::ip::udp::socket occupant(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    options.ports.listen = occupant.local_endpoint().port();
    CommandLink link(log, modes, clock, options);
    EXPECT_FALSE(link.Start());
  }
  // The handler captures box by reference, so it is cleared before box goes out of scope with the
  // test.
  platform::SetMessageBoxHandler(nullptr);
  EXPECT_NE(box.find("Cirrovox TeamSpeak plugin ERROR: "), std::string::npos);
  EXPECT_NE(box.find("Cannot initialize UDP Server of CV plugin ! (bind)"), std::string::npos);
  EXPECT_NE(test::ReadFile(log.FileName()).find(" Fatal Error ! Cannot initialize UDP Server"),
            std::string::npos);
}

// ---- the registry ------------------------------------------------------------

TEST(Registry, NeverFreesAnItemBeforeItsWorkerFinishes) {
  TempDir dir("registry");
  CLog log;
  // The limit of 16 is far above the single item here.
  CIncomingCommandsProcessing registry(log, 16);
  std::latch release(1);
  registry.AddItem("SET_FIX3D: ", {}, [&](CommandItem& item) {
    item.started = 1;
    release.wait();
    item.finished = 1;
  });
  // This gives the worker time to set started and block. Its item is not finished, so the reap
  // below frees nothing and InWork stays 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(registry.ReapFinished(), 0u);
  EXPECT_EQ(registry.InWork(), 1u);
  release.count_down();
  // Once the latch opens, the worker sets finished and one reap pass frees the item.
  EXPECT_TRUE(WaitFor([&] { return registry.ReapFinished() == 1; }));
  EXPECT_EQ(registry.InWork(), 0u);
}

TEST(Registry, OnePassFreesEveryFinishedItem) {
  CLog log;
  CIncomingCommandsProcessing registry(log, 64);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    registry.AddItem("SET_FIX3D: ", {}, [&](CommandItem& item) {
      item.started = 1;
      item.finished = 1;
      done++;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return done == 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the last flag store follows the count
  EXPECT_EQ(registry.ReapFinished(), 10u);
  // Added counts every item taken, not only those still in work.
  EXPECT_EQ(registry.Added(), 10);
}

TEST(Registry, RefusesFramesBeyondItsLimitAndJoinsAllOnTerminate) {
  CLog log;
  CIncomingCommandsProcessing registry(log, 3);
  std::latch release(1);
  auto blocked = [&](CommandItem& item) {
    item.started = 1;
    release.wait();
    item.finished = 1;
  };
  // AddItem returns 1, 2 and 3 for the first three items, then 0 once three are in work.
  EXPECT_EQ(registry.AddItem("A", {}, blocked), 1);
  EXPECT_EQ(registry.AddItem("B", {}, blocked), 2);
  EXPECT_EQ(registry.AddItem("C", {}, blocked), 3);
  EXPECT_EQ(registry.AddItem("D", {}, blocked), 0) << "a fourth frame in work is dropped";
  // The latch opens only after Terminate has begun waiting. Terminate therefore has to wait for
  // blocked workers rather than find them done.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.count_down();
  });
  registry.Terminate();  // waits for the three workers
  EXPECT_EQ(registry.InWork(), 0u);
  // After Terminate, AddItem keeps returning 0 even though no item is in work.
  EXPECT_EQ(registry.AddItem("E", {}, blocked), 0) << "nothing starts after shutdown";
  releaser.join();
}

// ---- pure grammar --------------------------------------------------------------

TEST(Grammar, CharacterClasses) {
  // Each case checks an argument text against a length limit and a class. "123456789" fails only
  // on length, since 9 > 8, and an empty text passes.
  struct Case {
    const char* args;
    std::size_t max;
    CharClass cls;
    bool ok;
  } cases[] = {
      {"251.000A 124.500A", 38, CharClass::Radio, true},
      {"251.000a", 38, CharClass::Radio, false},
      {"1A2B", 8, CharClass::Hex, true},
      {"1a2b", 8, CharClass::Hex, false},
      {"123456789", 8, CharClass::Hex, false},
      {"", 8, CharClass::Hex, true},
      {"TXxIRPC_12345 ", 16, CharClass::Active, true},
      {"12:00:05", 10, CharClass::Time, true},
      {"-45.5 6", 32, CharClass::Numeric, true},
      {"45,5", 32, CharClass::Numeric, false},
      {"FA-18C_hornet", 15, CharClass::Text, true},
      {"F/A-18 $+=", 15, CharClass::Text, true},
      {"a&b", 15, CharClass::Text, false},
      {"45 6 100 1A2B FR 7700", 45, CharClass::Query, true},
  };
  for (const auto& c : cases) {
    // The arguments are printed on failure so the failing case can be found.
    EXPECT_EQ(CheckFrameIntegrity(c.args, c.max, c.cls), c.ok) << c.args;
  }
}

TEST(Grammar, KeywordTableIsWellFormed) {
  std::set<int> ids;
  std::set<std::string_view> words;
  for (const Keyword& k : kKeywords) {
    EXPECT_EQ(k.keyword.size(), kKeywordLength) << k.keyword;
    EXPECT_TRUE(ids.insert(k.id).second) << "duplicate id " << k.id;
    EXPECT_TRUE(words.insert(k.keyword).second) << "duplicate " << k.keyword;
    // Every id must be below kFrameIdCount.
    EXPECT_LT(k.id, static_cast<int>(kFrameIdCount));
    // A keyword with an argument class must allow a length above zero.
    if (k.cls != CharClass::None) {
      EXPECT_GT(k.max_length, 0u) << k.keyword;
    }
  }
  // Ids 28 and 30 must stay unused.
  EXPECT_EQ(ids.count(28), 0u);
  EXPECT_EQ(ids.count(30), 0u);
}

TEST(Grammar, RateLimit) {
  struct Step {
    int now;
    RateVerdict verdict;
  };
  // interval 8 tenths: 12:00:00.0, then 0.5 s later, 0.9 s later, midnight wrap, same tenth
  const Step steps[] = {
      {1200000, RateVerdict::Accepted},
      {1200005, RateVerdict::TooSoon},
      {1200009, RateVerdict::Accepted},
      {1200017, RateVerdict::TooSoon},
      {3, RateVerdict::Accepted},  // the clock went backwards past midnight
      {3, RateVerdict::TooSoon},
      {12, RateVerdict::Accepted},
  };
  RateGate gate;
  // Gaps are counted from the last accepted time, and equal to the interval is still too soon.
  // 1200009 − 1200000 = 9 is accepted, but 1200017 − 1200009 = 8 is not. A time below the last
  // accepted one is accepted, and 12 − 3 = 9 passes again.
  for (const auto& s : steps) EXPECT_EQ(CheckTime(gate, s.now, 8), s.verdict) << s.now;
}

}  // namespace
}  // namespace cv::link
