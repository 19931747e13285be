// The plugin library as the voice client drives it: loaded with dlopen, its
// entry points looked up by name, handed a host table laid out slot by slot
// as the client lays it out (written here from the client's slot numbers,
// not from our own declaration of the table), then init, connection, moves,
// talk and voice events, and shutdown.
//
// The host's stubs record every call. The test fails on a call to a slot the
// plugin has no business calling, a text freed twice or never, a write past
// a voice block, or a thread still running after shutdown.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/station/compress_meta.h"
#include "plugin/station/meta_publisher.h"
#include "tests/support/port_offsets.h"
#include "tests/support/test_support.h"

namespace {

// ---- the client's side, from its published slot numbers -----------------------

constexpr int kSlots = 230;
struct RawTable {
  void* slot[kSlots];  // 1840 bytes, handed over by value
};
static_assert(sizeof(RawTable) == 1840);

constexpr std::uint64_t kConnection = 1;
constexpr std::uint64_t kChannel = 5;
constexpr std::uint16_t kOwnId = 1;
constexpr std::uint16_t kWingmanId = 2;
constexpr unsigned kOk = 0, kNotConnected = 0x0702, kInvalidClient = 0x0200, kInvalidParameter = 0x0602;
// Client and channel properties, as the client numbers them.
constexpr std::size_t kNickname = 1, kMetaData = 15, kChannelDescription = 2, kChannelName = 0;

struct Host {
  std::mutex mutex;
  std::vector<int> calls;       // slot numbers, in order
  std::vector<int> unexpected;  // calls to slots the plugin must not use
  std::set<void*> handed_out;   // texts and lists not yet given back
  std::vector<std::string> bad_frees;
  std::map<std::uint16_t, std::string> nicknames{{kOwnId, "Viper 1-1"}, {kWingmanId, "Viper 1-2"}};
  std::map<std::uint16_t, std::string> metadata;
  std::string pending_meta;  // set, not yet flushed
  std::vector<std::string> chat_lines, log_lines;
  bool connected = true;

  // While set, a read of the wingman's metadata waits here: an event held
  // inside the plugin.
  bool hold_reads = false;
  bool read_waiting = false;
  std::condition_variable changed;

  void Called(int slot) {
    std::lock_guard lock(mutex);
    calls.push_back(slot);
  }
  char* Text(const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(p, text.c_str(), text.size() + 1);
    handed_out.insert(p);
    return p;
  }
  std::uint16_t* List(const std::vector<std::uint16_t>& ids) {
    auto* p = static_cast<std::uint16_t*>(std::calloc(ids.size() + 1, sizeof(std::uint16_t)));
    std::copy(ids.begin(), ids.end(), p);
    handed_out.insert(p);
    return p;
  }
};
Host* g = nullptr;

template <int N>
unsigned Unexpected() {
  std::lock_guard lock(g->mutex);
  g->unexpected.push_back(N);
  return 0x0002;  // not implemented
}
template <int... N>
std::array<void*, kSlots> UnexpectedStubs(std::integer_sequence<int, N...>) {
  return {reinterpret_cast<void*>(&Unexpected<N>)...};
}

unsigned FreeMemory(void* p) {
  g->Called(5);
  std::lock_guard lock(g->mutex);
  if (g->handed_out.erase(p) == 0) g->bad_frees.push_back("a pointer the host never handed out, or freed twice");
  else std::free(p);
  return kOk;
}
unsigned LogMessage(const char* text, int, const char*, std::uint64_t) {
  g->Called(6);
  std::lock_guard lock(g->mutex);
  g->log_lines.emplace_back(text);
  return kOk;
}
unsigned Listener(std::uint64_t, const float*, const float*, const float*) { g->Called(42); return kOk; }
unsigned Settings3D(std::uint64_t, float, float) { g->Called(44); return kOk; }
unsigned Place(std::uint64_t, std::uint16_t, const float*) { g->Called(45); return kOk; }
unsigned RequestDescription(std::uint64_t, std::uint64_t, const char*) { g->Called(63); return kOk; }
unsigned GetClientId(std::uint64_t c, std::uint16_t* out) {
  g->Called(73);
  if (c != kConnection) return kNotConnected;
  *out = kOwnId;
  return kOk;
}
unsigned SetSelfString(std::uint64_t, std::size_t flag, const char* value) {
  g->Called(77);
  if (flag != kMetaData || !value) return kInvalidParameter;
  std::lock_guard lock(g->mutex);
  g->pending_meta = value;
  return kOk;
}
unsigned Flush(std::uint64_t, const char*) {
  g->Called(78);
  std::lock_guard lock(g->mutex);
  g->metadata[kOwnId] = g->pending_meta;
  return kOk;
}
unsigned GetClientString(std::uint64_t c, std::uint16_t client, std::size_t flag, char** out) {
  g->Called(81);
  std::unique_lock lock(g->mutex);
  if (c != kConnection) return kNotConnected;
  if (client == kWingmanId && flag == kMetaData && g->hold_reads) {
    g->read_waiting = true;
    g->changed.notify_all();
    g->changed.wait(lock, [] { return !g->hold_reads; });
  }
  if (!g->nicknames.contains(client)) return kInvalidClient;
  if (flag == kNickname) *out = g->Text(g->nicknames[client]);
  else if (flag == kMetaData) *out = g->Text(g->metadata[client]);
  else return kInvalidParameter;
  return kOk;
}
unsigned GetClientList(std::uint64_t, std::uint16_t** out) {
  g->Called(82);
  std::lock_guard lock(g->mutex);
  *out = g->List({kOwnId, kWingmanId});
  return kOk;
}
unsigned GetChannelOfClient(std::uint64_t c, std::uint16_t client, std::uint64_t* out) {
  g->Called(83);
  if (c != kConnection) return kNotConnected;
  if (client != kOwnId && client != kWingmanId) return kInvalidClient;
  *out = kChannel;
  return kOk;
}
unsigned GetChannelString(std::uint64_t, std::uint64_t, std::size_t flag, char** out) {
  g->Called(86);
  std::lock_guard lock(g->mutex);
  if (flag == kChannelDescription) *out = g->Text("Strike package +blocking");
  else if (flag == kChannelName) *out = g->Text("Strike");
  else return kInvalidParameter;
  return kOk;
}
unsigned GetChannelClientList(std::uint64_t, std::uint64_t, std::uint16_t** out) {
  g->Called(94);
  std::lock_guard lock(g->mutex);
  *out = g->List({kOwnId, kWingmanId});
  return kOk;
}
void GetPluginPath(char* buffer, std::size_t size, const char*) {
  g->Called(182);
  std::snprintf(buffer, size, "/nonexistent/plugins/");
}
void PrintToCurrentTab(const char* text) {
  g->Called(185);
  std::lock_guard lock(g->mutex);
  g->chat_lines.emplace_back(text);
}

RawTable MakeTable() {
  RawTable t{};
  auto stubs = UnexpectedStubs(std::make_integer_sequence<int, kSlots>());
  std::copy(stubs.begin(), stubs.end(), t.slot);
  auto set = [&](int slot, auto* f) { t.slot[slot] = reinterpret_cast<void*>(f); };
  set(5, &FreeMemory);
  set(6, &LogMessage);
  set(42, &Listener);
  set(44, &Settings3D);
  set(45, &Place);
  set(63, &RequestDescription);
  set(73, &GetClientId);
  set(77, &SetSelfString);
  set(78, &Flush);
  set(81, &GetClientString);
  set(82, &GetClientList);
  set(83, &GetChannelOfClient);
  set(86, &GetChannelString);
  set(94, &GetChannelClientList);
  set(182, &GetPluginPath);
  set(185, &PrintToCurrentTab);
  return t;
}

// ---- the plugin's side --------------------------------------------------------

// The leak checker reads what an unloaded library left behind (the C++
// runtime's bookkeeping for it) as leaks: in the address-sanitizer build the
// plugin stays mapped after dlclose, and the unloading itself is tested in
// the other builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKeepLoaded = RTLD_NODELETE;
#else
constexpr int kKeepLoaded = 0;
#endif

std::string PluginPath() {
  const char* dir = std::getenv("CIRROVOX_BIN_DIR");
  return std::string(dir ? dir : CV_PLUGIN_DIR) + "/libcvplugin.so";
}

struct Exports {
  void* library = nullptr;
  int (*api_version)() = nullptr;
  void (*set_function_pointers)(RawTable) = nullptr;
  void (*register_id)(const char*) = nullptr;
  int (*init)() = nullptr;
  void (*shutdown)() = nullptr;
  void (*init_menus)(void***, char**) = nullptr;
  void (*free_memory)(void*) = nullptr;
  void (*info_data)(std::uint64_t, std::uint64_t, int, char**) = nullptr;
  void (*connect_status)(std::uint64_t, int, unsigned) = nullptr;
  void (*move)(std::uint64_t, std::uint16_t, std::uint64_t, std::uint64_t, int, const char*) = nullptr;
  void (*timeout)(std::uint64_t, std::uint16_t, std::uint64_t, std::uint64_t, int, const char*) = nullptr;
  void (*talk)(std::uint64_t, int, int, std::uint16_t) = nullptr;
  void (*playback)(std::uint64_t, std::uint16_t, short*, int, int) = nullptr;
  void (*captured)(std::uint64_t, short*, int, int, int*) = nullptr;

  template <class F>
  void Find(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(library, name));
    ASSERT_NE(f, nullptr) << name << " is not exported";
  }
  void Load() {
    library = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_LOCAL | kKeepLoaded);
    ASSERT_NE(library, nullptr) << dlerror();
    Find(api_version, "ts3plugin_apiVersion");
    Find(set_function_pointers, "ts3plugin_setFunctionPointers");
    Find(register_id, "ts3plugin_registerPluginID");
    Find(init, "ts3plugin_init");
    Find(shutdown, "ts3plugin_shutdown");
    Find(init_menus, "ts3plugin_initMenus");
    Find(free_memory, "ts3plugin_freeMemory");
    Find(info_data, "ts3plugin_infoData");
    Find(connect_status, "ts3plugin_onConnectStatusChangeEvent");
    Find(move, "ts3plugin_onClientMoveEvent");
    Find(timeout, "ts3plugin_onClientMoveTimeoutEvent");
    Find(talk, "ts3plugin_onTalkStatusChangeEvent");
    Find(playback, "ts3plugin_onEditPlaybackVoiceDataEvent");
    Find(captured, "ts3plugin_onEditCapturedVoiceDataEvent");
  }
};

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class AbiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &host_;
    setenv("CIRROVOX_USER_DIR", dir_.Path().c_str(), 1);
    setenv("CIRROVOX_PORT_OFFSET", std::to_string(cv::test::ReservePortOffsets()).c_str(), 1);
    CompressedWingman();
  }
  void TearDown() override {
    if (p_.library) dlclose(p_.library);
    g = nullptr;
  }

  void CompressedWingman() {
    cv::station::CVDATA r = cv::station::DefaultRecord(75);
    r.lat_text.Assign("42.100000");
    r.lon_text.Assign("41.800000");
    r.lat_deg = 42.1f;
    r.lon_deg = 41.8f;
    r.alt_type = 100;
    r.radios[0].freq = *cv::station::FreqText::Parse("251.000");
    r.radios[0].status = cv::station::RadioStatus::TR;
    host_.metadata[kWingmanId] = cv::station::FormatU2Tag(cv::station::CCompressMETA::Compress(r));
  }

  // Loads, hands over the table, starts and connects the plugin.
  void StartPlugin() {
    p_.Load();
    ASSERT_EQ(p_.api_version(), 26);
    p_.set_function_pointers(MakeTable());
    p_.register_id("cirrovox_test");
    ASSERT_EQ(p_.init(), 0);
    void** menu = nullptr;
    char* icon = nullptr;
    p_.init_menus(&menu, &icon);
    ASSERT_NE(menu, nullptr);
    for (void** item = menu; *item; ++item) p_.free_memory(*item);
    p_.free_memory(menu);
    if (icon) p_.free_memory(icon);
    p_.connect_status(kConnection, 4, 0);  // established
  }

  std::vector<int> Calls() {
    std::lock_guard lock(host_.mutex);
    return host_.calls;
  }

  cv::test::TempDir dir_{"abi-host"};
  Host host_;
  Exports p_;
};

TEST_F(AbiHostTest, APluginDrivenAsTheClientDrivesItUsesOnlyItsSlots) {
  const int threads_before = ThreadCount();
  StartPlugin();

  // Connected: the plugin publishes its station record in its metadata.
  {
    std::lock_guard lock(host_.mutex);
    const std::string& meta = host_.metadata[kOwnId];
    const std::size_t at = meta.find("<U2>");
    ASSERT_NE(at, std::string::npos) << "no record published: " << meta;
    EXPECT_EQ(meta.find("</U2>", at) - at - 4, 94u) << "a 94-byte record";
  }

  // A client comes into the channel and leaves it by time-out; the wingman talks.
  p_.move(kConnection, 3, 0, kChannel, 0, "");
  p_.timeout(kConnection, 3, kChannel, 0, 2, "timed out");
  p_.talk(kConnection, 1, 0, kWingmanId);

  // A voice block of 960 frames, with guard samples behind it.
  std::vector<short> block(960 + 64, 1000);
  for (std::size_t i = 960; i < block.size(); ++i) block[i] = 0x5A5A;
  p_.playback(kConnection, kWingmanId, block.data(), 960, 1);
  std::vector<short> stereo(2 * 480 + 64, 500);
  for (std::size_t i = 960; i < stereo.size(); ++i) stereo[i] = 0x5A5A;
  int edited = 2;  // to be sent
  p_.captured(kConnection, stereo.data(), 480, 2, &edited);
  p_.talk(kConnection, 0, 0, kWingmanId);

  char* info = nullptr;
  p_.info_data(kConnection, kWingmanId, 2, &info);
  if (info) p_.free_memory(info);

  p_.shutdown();

  for (std::size_t i = 960; i < block.size(); ++i) ASSERT_EQ(block[i], 0x5A5A) << "written past the playback block";
  for (std::size_t i = 960; i < stereo.size(); ++i) ASSERT_EQ(stereo[i], 0x5A5A) << "written past the captured block";
  std::lock_guard lock(host_.mutex);
  EXPECT_TRUE(host_.unexpected.empty()) << "called slot " << host_.unexpected.front();
  EXPECT_TRUE(host_.bad_frees.empty()) << host_.bad_frees.front();
  EXPECT_TRUE(host_.handed_out.empty()) << host_.handed_out.size() << " texts or lists never given back";
  for (int slot : {73, 83, 94, 81, 63, 86, 77, 78, 44, 42}) {
    EXPECT_NE(std::find(host_.calls.begin(), host_.calls.end(), slot), host_.calls.end()) << "slot " << slot;
  }
#ifdef CIRROVOX_TSAN_BUILD
  EXPECT_LE(ThreadCount(), threads_before + 1) << "the sanitizer's own thread aside, every thread is joined";
#else
  EXPECT_EQ(ThreadCount(), threads_before) << "every thread of the plugin is joined at shutdown";
#endif
}

TEST_F(AbiHostTest, ShutdownWaitsForAnEventStillInsideThePlugin) {
  StartPlugin();
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_reads = true;
  }
  // A talk event reads the talker's metadata: it stays inside the plugin.
  std::thread event([&] { p_.talk(kConnection, 1, 0, kWingmanId); });
  {
    std::unique_lock lock(host_.mutex);
    ASSERT_TRUE(host_.changed.wait_for(lock, std::chrono::seconds(5), [&] { return host_.read_waiting; }));
  }
  std::atomic<bool> shut_down{false};
  std::thread shutdown([&] {
    p_.shutdown();
    shut_down = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(shut_down.load()) << "shutdown went on while an event was inside the plugin";
  {
    std::lock_guard lock(host_.mutex);
    host_.hold_reads = false;
  }
  host_.changed.notify_all();
  event.join();
  shutdown.join();
  EXPECT_TRUE(shut_down.load());
  // And an event after shutdown does nothing.
  std::vector<short> block(960, 1000);
  p_.playback(kConnection, kWingmanId, block.data(), 960, 1);
  EXPECT_EQ(block[0], 1000);
}

TEST_F(AbiHostTest, UnloadingThePluginUnloadsIt) {
  if (kKeepLoaded) GTEST_SKIP() << "the address-sanitizer build keeps libraries mapped";
  StartPlugin();
  p_.shutdown();
  ASSERT_EQ(dlclose(p_.library), 0);
  p_.library = nullptr;
  void* still = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the library stayed loaded after dlclose: a reload would keep its old state";
  if (still) dlclose(still);

  // A fresh load starts from scratch and works.
  host_.calls.clear();
  host_.metadata.erase(kOwnId);
  StartPlugin();
  p_.shutdown();
  std::lock_guard lock(host_.mutex);
  EXPECT_TRUE(host_.unexpected.empty());
  EXPECT_NE(std::find(host_.calls.begin(), host_.calls.end(), 78), host_.calls.end()) << "published again";
}

}  // namespace
