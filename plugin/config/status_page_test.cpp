/*
 * Tests BuildStatusPage and HtmlEscape on a fixed sample snapshot, and StatusServer over real
 * sockets on 127.0.0.1. The page tests locate exact text fragments in order. They also check that
 * text coming from users is escaped rather than read as markup. The server tests drive raw TCP
 * exchanges through Connect, SendAll, ReadAll and Exchange, then split each answer with Parse. A
 * fixture supplies a log in a temporary directory and a page builder that counts its calls. With
 * that count, tests can prove that a refused request never had a page built for it.
 */
#include "plugin/config/status_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "plugin/config/status_server.h"
#include "tests/support/test_support.h"

namespace cv::config {
namespace {

// Dereferences the result of FreqText::Parse, so `freq` must be text that parses. freq_mhz is
// derived from the parsed value, so the MHz column on the page matches the frequency text.
station::Radio MakeRadio(const char* freq, char modulation, station::RadioStatus status) {
  station::Radio radio;
  radio.on = 1;
  radio.freq = *station::FreqText::Parse(freq);
  radio.freq_mhz = static_cast<float>(radio.freq.Mhz());
  radio.modulation = modulation;
  radio.status = status;
  return radio;
}

// Gives almost every field a distinct, recognisable value so each section of the page can be
// found. Radios past the second and the second coupler keep their defaults, which is what the
// idle_radio and "Coupler#2: 0" fragments expect.
StatusSnapshot SampleSnapshot() {
  StatusSnapshot s;
  station::CVDATA& r = s.local;
  r.name.Assign("Viper 1-1");
  r.dcs_id = 0x00ABCDEF;
  r.client_id = 42;
  r.alt_type = station::kAltTypePilot;
  r.lat_text.Assign("041.5000");
  r.lon_text.Assign("044.2500");
  r.alt_text.Assign("12000");
  r.transponder.Assign("7700");
  r.radios[0] = MakeRadio("251.000", 'A', station::RadioStatus::TR);
  r.radios[0].ready = 1;
  r.radios[0].transmitting = 1;
  r.radios[0].encrypted = 1;
  r.radios[0].code = 3;
  r.radios[0].volume = 80;
  r.radios[0].balance = -1;
  r.radios[1] = MakeRadio("925.000", 'F', station::RadioStatus::RC);
  r.radios[1].intercom = 1;
  r.couplers[0].enabled = 1;
  r.couplers[0].a = *station::FreqText::Parse("251.000");
  r.couplers[0].b = *station::FreqText::Parse("124.500");
  r.p2p_local_line = 2;
  r.p2p_busy = 1;
  r.p2p_remote_line = 5;
  r.p2p_can_talk = 1;
  s.coalition = "Blue";
  // Ghost keeps the "089.0000" marker in both coordinates, so its line must read "{no incoming
  // data}" instead of a LatLon pair.
  s.remotes = {{"Tower", 7, "041.6000", "044.9000"}, {"Ghost", 12, "089.0000", "089.0000"}};
  s.constraint_effects = {"Frequency : 251.000 - Reception (0 1_CUT) Vol: 5 , Quality : 3 - Transmission (0 1_CUT)"};
  s.version = "0.2.3.0-QB";
  s.settings_file = "/home/pilot/.local/share/Cirrovox/Cirrovox.ini";
  s.atc_desk = false;
  s.force_cv_preset = true;
  s.blocking = true;
  s.blocking_alarm = true;
  s.instruction = false;
  s.playback = true;
  s.playback_latency_ms = 47;
  s.playback_volume_percent = 80;
  s.video_edition = false;
  s.peer_address = "127.0.0.1";
  s.peer_port = 10604;
  s.recording_capable = true;
  s.recording = false;
  // 3725 s is 1 h, 2 min and 5 s, so the page shows 01:02:05.
  s.recording_seconds = 3725;
  // Lies beyond the 32-bit range, so the counter must be printed as a 64-bit value to come out
  // whole.
  s.frames_received = 5000000000LL;
  return s;
}

// Finds each fragment after the previous one; reports the first that is missing.
void ExpectInOrder(const std::string& page, const std::vector<std::string>& fragments) {
  // Each search starts past the end of the previous match, so fragments can neither overlap nor
  // come back in a different order. ASSERT_NE leaves only this helper, but the failure is still
  // recorded on the test.
  std::size_t from = 0;
  for (const std::string& f : fragments) {
    std::size_t at = page.find(f, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << f;
    from = at + f.size();
  }
}

TEST(StatusPage, SectionsComeInOrderWithTheirTexts) {
  std::string page = BuildStatusPage(SampleSnapshot());
  // The line a default radio produces: everything off or zero, with the default volume shown as
  // 75%.
  const std::string idle_radio =
      "[0 0_OFF/1_ON] 000.000~A (0.000MHz) , Status:0 (0_OFF/1_CP/2_RC/3_TR) , ReadyTT 0 (0/1) , "
      "Transmitting : 0 (0/1) , Encrypted:0:0(0/1:code) , Intercom 0 (0/1) , Conference 0 (0/1) , "
      "Volume:75% , Balance:0 (-1, 0,+1)<BR>";
  // rfind at position 0 can only match at the very start, so this checks that the page begins with
  // its head and title.
  EXPECT_EQ(page.rfind(
                "<!DOCTYPE html><HTML><HEAD><TITLE>Cirrovox local user status</TITLE></HEAD><BODY>"
                "<H1>Cirrovox local user status</H1>",
                0),
            0u);
  ExpectInOrder(page, {
      // 2. identity and position ("\260": the degree sign byte)
      "<H2>Identidy</H2>Nickname: Viper 1-1<BR>CV ID: 00ABCDEF<br>TS ID: 000042<BR>"
      "Transmitter type: 100<H2>Coordinates</H2>Latitude: 041.5000\260 Longitude: 044.2500\260 "
      "Altitude: 12000 ft&nbsp;&nbsp;",
      "<A HREF=\"https://www.openstreetmap.org/?mlat=041.5000&amp;mlon=044.2500&amp;zoom=9\"",
      // 3. authentication and couplers
      "<H2>Authentification</H2>Transponder: 7700<BR>Coalition: Blue<H2>Couplers</H2>"
      "Coupler#1: 1 (251.000<>124.500)<BR>Coupler#2: 0 (000.000<>000.000)",
      // 4. peer-to-peer, grey
      "<FONT COLOR=grey><I><H2>Peer To Peer</H2>Current link : Local ID# 2 (1 1_Busy) Remote ID# 5<BR>"
      "Can talk via Peer to peer ? : 1 (1= yes)<BR></I></FONT>",
      // 5. radios, grey, numbered from 1
      "<H2>Radios</H2><FONT COLOR=grey><I>"
      "Radio ID#01:[1 0_OFF/1_ON] 251.000~A (251.000MHz) , Status:3 (0_OFF/1_CP/2_RC/3_TR) , "
      "ReadyTT 1 (0/1) , Transmitting : 1 (0/1) , Encrypted:1:3(0/1:code) , Intercom 0 (0/1) , "
      "Conference 0 (0/1) , Volume:80% , Balance:-1 (-1, 0,+1)<BR>",
      "Radio ID#02:[1 0_OFF/1_ON] 925.000~F (925.000MHz) , Status:2 (0_OFF/1_CP/2_RC/3_TR) , "
      "ReadyTT 0 (0/1) , Transmitting : 0 (0/1) , Encrypted:0:0(0/1:code) , Intercom 1 (0/1) , "
      "Conference 0 (0/1) , Volume:75% , Balance:0 (-1, 0,+1)<BR>",
      "Radio ID#12:" + idle_radio + "</I></FONT>",
      // 6. instructor constraints
      "<H2>Contraint Effects</H2>Frequency : 251.000 - Reception (0 1_CUT) Vol: 5 , Quality : 3 - "
      "Transmission (0 1_CUT)<BR>",
      // 7. other users
      "<HR><H1>Other users</H1>Number of remote userss : 2<BR>"
      "Nickname: Tower , TS ID: 000007 {LatLon:041.6000/044.9000}<BR>"
      "Nickname: Ghost , TS ID: 000012 {no incoming data}<BR>",
      // 8. settings
      "<HR><H1>Setting</H1>Version : 0.2.3.0-QB"
      "<BR>Setting files : /home/pilot/.local/share/Cirrovox/Cirrovox.ini"
      "<BR>ATC Radiodesk activated ? 0 (1= Yes)"
      "<BR>Force CV preset radio : (1) (0=No 1=Yes)"
      "<BR>Blocking communication : 1 (1= activated), 1 (1= with alarm sound)"
      "<BR>Instruction mode : 0 (1= activated)"
      "<BR>Playback status : 1 (0:disabled,1:enabled), latency : 47 ms, volume : 80 % [Video Edition 0 (1 =Yes)]"
      "<BR>Source of radios setting : 127.0.0.1:<B>10604</B>"
      "<FONT COLOR=grey><I><BR> Server : TeamSpeak</I></FONT>"
      "<BR>Recording capablility: 1 (1= activated), Recording ? 0 (0= paused, 1= yes), Time: 01:02:05",
      // 9. frame counter and end
      "<BR><BR><I>Number of received frames : 5000000000</I></BODY></HTML>",
  });
  // Together with the fragment list above, this shows that nothing follows the frame counter.
  EXPECT_TRUE(page.ends_with("</BODY></HTML>"));
}

TEST(StatusPage, VariableLines) {
  struct Case {
    const char* what;
    void (*change)(StatusSnapshot&);
    std::string expected;
  };
  // Each case changes one field of a fresh sample and looks for a single fragment. 36000 + 59*60 +
  // 59 = 39599 s reads 10:59:59, so hours are not cut to one digit. For client_id 65535, the
  // zero-padded id takes six digits: 065535.
  const Case cases[] = {
      {"a relay or voice server is named", [](StatusSnapshot& s) { s.server = "10.0.0.5"; },
       "<FONT COLOR=grey><I><BR>Server : 10.0.0.5</I></FONT>"},
      {"no constraint entries: the next section follows at once",
       [](StatusSnapshot& s) { s.constraint_effects.clear(); },
       "<H2>Contraint Effects</H2><HR><H1>Other users</H1>Number of remote userss : 2<BR>"},
      {"no other users", [](StatusSnapshot& s) { s.remotes.clear(); },
       "Number of remote userss : 0<BR><HR><H1>Setting</H1>"},
      {"a remote with data and one without",
       [](StatusSnapshot& s) { s.remotes = {{"A", 65535, "089.0000", "012.0000"}, {"B", 1, "-33.9000", "151.2000"}}; },
       "Nickname: A , TS ID: 065535 {no incoming data}<BR>Nickname: B , TS ID: 000001 {LatLon:-33.9000/151.2000}<BR>"},
      {"recording time past ten hours", [](StatusSnapshot& s) { s.recording_seconds = 36000 + 59 * 60 + 59; },
       "Time: 10:59:59"},
      {"ATC desk and video edition", [](StatusSnapshot& s) { s.atc_desk = true; s.video_edition = true; },
       "ATC Radiodesk activated ? 1 (1= Yes)"},
      {"video edition flag", [](StatusSnapshot& s) { s.video_edition = true; }, "[Video Edition 1 (1 =Yes)]"},
  };
  // Rebuilding the sample for every case keeps one case's change from leaking into the next.
  for (const Case& c : cases) {
    StatusSnapshot s = SampleSnapshot();
    c.change(s);
    EXPECT_NE(BuildStatusPage(s).find(c.expected), std::string::npos) << c.what;
  }
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127. The lowered page lets
// the tag checks catch markup in any letter case.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every text that comes from a user or the host carries markup, including a latitude that would
// break out of the link's quoted attribute.
TEST(StatusPage, TextsFromUsersCannotAddMarkup) {
  StatusSnapshot s = SampleSnapshot();
  s.local.name.Assign("<script>alert(1)</script>");
  s.local.lat_text.Assign("1\" onclick=");
  s.remotes = {{"\"><img src=x onerror=alert(1)>", 3, "<b>1</b>", "2&3"},
               {"</body><iframe src=//evil>", 4, "089.0000", "089.0000"}};
  s.constraint_effects = {"<marquee>"};
  s.coalition = "<i>red</i>";
  std::string page = BuildStatusPage(s);
  std::string lower = Lower(page);
  // Runs on the lowered copy, so "<SCRIPT" would be caught as well.
  for (const char* tag : {"<script", "<img", "<iframe", "<marquee", "<b>1</b>", "<i>red", "</body><iframe"}) {
    EXPECT_EQ(lower.find(tag), std::string::npos) << tag;
  }
  // The same latitude is escaped two ways. In the text, the quote becomes &quot;. In the link, it
  // is percent-encoded: the quote becomes %22, the space %20 and = %3D.
  ExpectInOrder(page, {
      "Nickname: &lt;script&gt;alert(1)&lt;/script&gt;<BR>",
      "Latitude: 1&quot; onclick=\260",
      "?mlat=1%22%20onclick%3D&amp;mlon=044.2500&amp;zoom=9\"",
      "Coalition: &lt;i&gt;red&lt;/i&gt;",
      "&lt;marquee&gt;<BR>",
      "Nickname: &quot;&gt;&lt;img src=x onerror=alert(1)&gt; , TS ID: 000003 {LatLon:&lt;b&gt;1&lt;/b&gt;/2&amp;3}<BR>",
      "Nickname: &lt;/body&gt;&lt;iframe src=//evil&gt; , TS ID: 000004 {no incoming data}<BR>",
  });
  // The page still ends once, with its own closing tags.
  EXPECT_EQ(lower.find("</body>"), lower.size() - std::string("</body></html>").size());
}

// Traces: C3 A9 decodes to U+E9. An overlong C0 AF is rejected byte by byte, giving two
// replacements. A surrogate gives three. NUL, 0x01 and 0x7F are replaced too, while the tab passes
// through.
TEST(HtmlEscape, Cases) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Viper 1-1", "Viper 1-1"},
      {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;"},
      {"Jos\xC3\xA9", "Jos&#xE9;"},                           // UTF-8 é
      {"\xE6\x97\xA5", "&#x65E5;"},                           // a three-byte character
      {"\xF0\x9F\x98\x80!", "&#x1F600;!"},                    // a four-byte character
      {"\xC3(", "&#xFFFD;("},                                 // lead byte without continuation
      {"\xC0\xAF", "&#xFFFD;&#xFFFD;"},                       // overlong form of '/'
      {"\xED\xA0\x80", "&#xFFFD;&#xFFFD;&#xFFFD;"},           // a surrogate
      {"\xE9t\xE9", "&#xFFFD;t&#xFFFD;"},                     // Latin-1, not UTF-8
      {std::string("a\0b\x01\x7F", 5), "a&#xFFFD;b&#xFFFD;&#xFFFD;"},  // control characters
      {"tab\there", "tab\there"},
  };
  // Streaming `c.in` identifies the failing case.
  for (const Case& c : cases) EXPECT_EQ(HtmlEscape(c.in), c.out) << c.in;
}

// ---- The server, over real sockets on 127.0.0.1 ----

int Connect(std::uint16_t port) {
  // Returns -1 on failure, which lets a test check that a port no longer accepts connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes; the bound only keeps a broken
// server from hanging the test.
std::string ReadAll(int fd) {
  // Each wait is bounded at 10 s, so a server that neither answers nor closes ends the read
  // instead of blocking.
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;  // closed, or reset by the server
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE. That
// lets the test survive a server that closes on an oversized request.
void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close on an oversized request
    sent += static_cast<std::size_t>(n);
  }
}

// Sends the request (in pieces, when more than one is given) and returns the
// answer; `end_sending` closes the client's sending side after the request.
std::string Exchange(std::uint16_t port, const std::vector<std::string>& pieces, bool end_sending = false) {
  // "<no connection>" has no empty line, so Parse returns nullopt for it. It also differs from "",
  // so a failed connection fails the tests in either form.
  int fd = Connect(port);
  if (fd < 0) return "<no connection>";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause gives the server time to read the earlier piece before the next one arrives, so
    // reassembly across reads is exercised.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendAll(fd, pieces[i]);
  }
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string reply = ReadAll(fd);
  ::close(fd);
  return reply;
}

// A multimap keeps repeated header fields. Comparing whole maps therefore also catches a field
// sent twice.
struct Reply {
  std::string status_line;
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// Returns nullopt when the answer has no empty line ending its head. Each line between the status
// line and that empty line is split at ": ". A line without that separator is kept with an empty
// value, so it still shows up in the comparison.
std::optional<Reply> Parse(const std::string& raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Reply r;
  std::size_t line_end = raw.find("\r\n");
  r.status_line = raw.substr(0, line_end);
  for (std::size_t at = line_end + 2; at < end + 2;) {
    std::size_t next = raw.find("\r\n", at);
    std::string line = raw.substr(at, next - at);
    std::size_t colon = line.find(": ");
    r.headers.emplace(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    at = next + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// The fixed parts come to 40 + 4 = 44 bytes, and the X-Pad value fills the rest, making the
// request exactly `size` bytes long. `size` must therefore be at least 44.
std::string RequestOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
  std::string tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Each test gets its own log directory. builds_ counts calls to the builder.
class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 3 and direct writing, so the tests can read log lines right after the server writes
    // them.
    ASSERT_TRUE(log_.Initialize(dir_.Path() / "Cirrovox.log", 3, logopt::kDirect));
    log_.SetErrorFile(dir_.Path() / "CV_Error.log", "0.2.3.0-QB");
  }
  std::string Log() const { return test::ReadFile(log_.FileName()); }
  std::string Errors() const { return test::ReadFile(dir_.Path() / "CV_Error.log"); }

  test::TempDir dir_{"status-server"};
  CLog log_;
  // The builder returns page_ as it stands at call time, so a test can change page_ between
  // requests.
  std::string page_ = BuildStatusPage(SampleSnapshot());
  std::atomic<int> builds_{0};
  std::function<std::string()> builder_ = [this] {
    ++builds_;
    return page_;
  };
};

// Every case, complete requests and odd ones alike, must receive the same answer.
TEST_F(StatusServerTest, EveryCompleteRequestGetsThePageUnderExactlyFourHeaderFields) {
  StatusServer server(log_, builder_);
  // Port 0 lets the system choose a free port; Port() then reports the port actually bound.
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  ASSERT_NE(server.Port(), 0);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool end_sending = false;
  };
  const Case cases[] = {
      {"a client that ends its sending without an empty line", {"hello"}, true},
      {"a browser's GET", {"GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\n\r\n"}},
      {"another path, HTTP/1.0", {"GET /anything/else?x=1 HTTP/1.0\r\n\r\n"}},
      {"a POST with a body", {"POST /form HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}},
      {"headers and body in two pieces", {"POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\n", "abcd"}},
      {"the request line in two pieces", {"GET / HT", "TP/1.1\r\n\r\n"}},
      {"an unknown method", {"BREW /pot HTTP/1.1\r\n\r\n"}},
      {"not HTTP at all", {"hello\r\n\r\n"}},
      {"bare line feeds", {"GET / HTTP/1.0\n\n"}},
      {"compression offered: the page still goes out plain",
       {"GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n"}},
      {"a range: the page still goes out whole", {"GET / HTTP/1.1\r\nRange: bytes=10-20\r\n\r\n"}},
      {"a range beyond the page", {"GET / HTTP/1.1\r\nRange: bytes=999999-\r\n\r\n"}},
      {"a malformed range", {"GET / HTTP/1.1\r\nRange: lines=a-b\r\n\r\n"}},
      {"a keep-alive request", {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"}},
      {"exactly at the size limit", {RequestOfSize(StatusServer::kMaxRequestBytes)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Reply> reply = Parse(Exchange(server.Port(), c.pieces, c.end_sending));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
    // Comparing against this exact map checks both the values and that no other header field was
    // added.
    std::multimap<std::string, std::string> expected = {
        {"Server", "Quillmark Cirrovox HTTP plugin"},
        {"Content-Length", std::to_string(page_.size())},
        {"Content-Type", "text/html; charset=utf-8"},
        {"Connection", "close"},
    };
    EXPECT_EQ(reply->headers, expected);
    EXPECT_EQ(reply->body.size(), page_.size());
    EXPECT_TRUE(reply->body == page_);
  }
}

// The 300 ms time-out makes the unfinished cases end quickly. A body announced as 5000 bytes is
// refused as soon as its head arrives.
TEST_F(StatusServerTest, OversizedOrUnfinishedRequestsAreClosedWithoutAnAnswer) {
  StatusServer server(log_, builder_);
  server.SetRequestTimeout(std::chrono::milliseconds(300));
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"one byte over the limit", {RequestOfSize(StatusServer::kMaxRequestBytes + 1)}},
      {"far over the limit", {RequestOfSize(64 * 1024)}},
      {"over the limit in pieces", {RequestOfSize(1200).substr(0, 600), RequestOfSize(1200).substr(600)}},
      {"a body announced beyond the limit", {"POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"}},
      {"nothing sent", {}},
      {"a header block never ended", {"GET / HTTP/1.1\r\nHost: x\r\n"}},
      {"a body shorter than announced", {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(server.Port(), c.pieces), "") << c.what;
  }
  // Zero builds shows that the server refused these requests before asking for a page.
  EXPECT_EQ(builds_.load(), 0);
  // The server is still there for the next browser.
  std::optional<Reply> reply = Parse(Exchange(server.Port(), {"GET / HTTP/1.1\r\n\r\n"}));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body == page_);
}

// With a one-hour time-out, only Stop can end the silent connection, so the test measures whether
// Stop interrupts the wait.
TEST_F(StatusServerTest, StopIsNotHeldByASilentConnection) {
  StatusServer server(log_, builder_);
  server.SetRequestTimeout(std::chrono::hours(1));
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  std::uint16_t port = server.Port();
  int silent = Connect(port);
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server take it
  server.Stop();  // returns although the client neither writes nor leaves
  EXPECT_EQ(server.Port(), 0);
  // The server closed the silent connection without sending anything.
  EXPECT_EQ(ReadAll(silent), "");
  ::close(silent);
  EXPECT_EQ(Connect(port), -1);  // the port is closed
  std::string log = Log();
  EXPECT_NE(log.find("Thread_CV_StatusServer : Thread TCP Status Server is started on " + std::to_string(port) +
                     " TCP port"),
            std::string::npos);
  EXPECT_NE(log.find("Thread_CV_StatusServer : Thread HTTP CV local user status is terminated"),
            std::string::npos);
}

// Three rounds show that a stopped server can start again. The second Start in each round is
// refused while the first one serves.
TEST_F(StatusServerTest, StopRightAfterStartAndRestart) {
  StatusServer server(log_, builder_);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    EXPECT_FALSE(server.Start("127.0.0.1", 0));  // already serving
    server.Stop();
  }
  server.Stop();  // twice is harmless
}

// Binding the holder to port 0 picks a free port; getsockname reads which one was chosen.
TEST_F(StatusServerTest, TakenPortIsReportedAndRefused) {
  // Holder 1: any program listening on the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof any;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length);
  std::uint16_t taken = ntohs(any.sin_port);
  {
    StatusServer server(log_, builder_);
    // A failed Start leaves Port() at 0.
    EXPECT_FALSE(server.Start("127.0.0.1", taken));
    EXPECT_EQ(server.Port(), 0);
  }
  ::close(holder);

  // Holder 2: a first station's status page; the second must not share its port.
  StatusServer first(log_, builder_);
  ASSERT_TRUE(first.Start("127.0.0.1", 0));
  StatusServer second(log_, builder_);
  // A second server may not bind a port the first one is listening on, while the first keeps
  // answering.
  EXPECT_FALSE(second.Start("127.0.0.1", first.Port()));
  std::optional<Reply> reply = Parse(Exchange(first.Port(), {"GET / HTTP/1.1\r\n\r\n"}));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body == page_);

  std::string log = Log();
  // Each of the two refused Starts writes its own bind failure, so the second is searched for
  // after the first.
  std::size_t at = log.find("Thread_CV_StatusServer : ! Can not initialize (bind)");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find("! Can not initialize (bind)", at + 1), std::string::npos);
  EXPECT_NE(log.find("[L00] Thread_CV_StatusServer : ! Can not initialize (bind)"), std::string::npos);
}

// exchange(false) throws only on the first call. That connection closes unanswered and the failure
// is written to the error file, while later requests are served normally.
TEST_F(StatusServerTest, FailingPageBuilderClosesThatConnectionOnly) {
  std::atomic<bool> fail{true};
  StatusServer server(log_, [&]() -> std::string {
    if (fail.exchange(false)) throw std::runtime_error("record vanished");
    return page_;
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  EXPECT_EQ(Exchange(server.Port(), {"GET / HTTP/1.1\r\n\r\n"}), "");
  EXPECT_NE(Errors().find("Thread_CV_StatusServer : Fatal Error !"), std::string::npos);
  std::optional<Reply> reply = Parse(Exchange(server.Port(), {"GET / HTTP/1.1\r\n\r\n"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
}

// Saves the host's SIGPIPE setting and sets it to default. Start must leave it at default, and the
// end of the test puts the saved setting back.
TEST_F(StatusServerTest, ClientLeavingMidAnswerRaisesNoSignalAndHostSignalSettingIsKept) {
  // The host's own choice: SIGPIPE at its default (which would end the process).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &before), 0);

  // A page this large cannot fit in the socket buffers, so the server is still sending when the
  // client resets.
  page_.assign(8 * 1024 * 1024, 'x');  // far more than the socket buffers hold
  StatusServer server(log_, builder_);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);

  int fd = Connect(server.Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
  char first[16];
  ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);  // the answer has begun
  // A zero linger time makes close send a reset. The server's next write then fails, and with
  // SIGPIPE at default, only MSG_NOSIGNAL keeps the process alive.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);  // gone, with a reset, in the middle of the body

  // The next request builds from the new page_, so an intact "small" body shows that the server
  // survived the reset.
  page_ = "small";
  std::optional<Reply> reply = Parse(Exchange(server.Port(), {"GET / HTTP/1.1\r\n\r\n"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "small");
  server.Stop();
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace cv::config
