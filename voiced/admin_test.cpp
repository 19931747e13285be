#include "voiced/admin_server.h"

#include <gtest/gtest.h>


#include <asio.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/test_support.h"
#include "common/net/http_server.h"
#include "voiced/test_support.h"

namespace cv::voiced {
namespace {
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Atis;
using test::Range;
using test::Voice;

constexpr const char* kMetar = "UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013";

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A running administration on a free loopback port over a store of seven
// services: ids 1..7 as listed in SetUp.
class VoicedAdmin : public ::testing::Test {
 public:  // the table's checks take the fixture
  void SetUp() override { Reset(); }

  // A new scratch folder and store with the seven services, and the
  // administration over them.
  void Reset() {
    server_.reset();
    store_.reset();
    scratch_ = std::make_unique<test::Scratch>();
    store_ = std::make_unique<ServiceStore>(scratch_->Log(), scratch_->StoreFile(), scratch_->Voices(),
                                            std::vector<std::string>{"UGKO", "UGTB"});
    scratch_->Write(scratch_->Voices() / "info.wav", "RIFF....");
    ServiceStore& s = *store_;
    ASSERT_EQ(s.UpdateItem(Atis("124.000", kMetar, 'K', 2), false), UpdateResult::Added);                 // 1
    ASSERT_EQ(s.UpdateItem(Voice(Kind::File, "121.000", "info.wav"), false), UpdateResult::Added);        // 2
    ASSERT_EQ(s.UpdateItem(Voice(Kind::Url, "122.000", "https://example.org/a.mp3"), false),
              UpdateResult::Added);                                                                     // 3
    ASSERT_EQ(s.UpdateItem(Range(Kind::FileRange, "118.000", "120.000", "info.wav"), false),
              UpdateResult::Added);                                                                     // 4
    ASSERT_EQ(s.UpdateItem(Voice(Kind::TimedFile, "126.000", "info.wav", "12:30"), false),
              UpdateResult::Added);                                                                     // 5
    ASSERT_EQ(s.UpdateItem(Voice(Kind::TimedFile, "126.000", "info.wav", "18:00"), false),
              UpdateResult::Added);                                                                     // 6
    ASSERT_EQ(s.UpdateItem(Voice(Kind::TimedFile, "127.000", "info.wav", "09:15"), false),
              UpdateResult::Added);                                                                     // 7
    ASSERT_TRUE(s.Save());
    Start({});
  }

  void Start(AdminOptions options) {
    server_.reset();
    options.port = 0;
    options.version = "9.8.7";
    server_ = std::make_unique<AdminServer>(*store_, scratch_->Log(),
                                            std::vector<Airfield>{{"LatLong", 0, 0, 0}, {"UGKO", 42.1766, 42.4826, 148}},
                                            options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // The request as written (no encoding added by the client).
  httplib::Result Send(const std::string& method, const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(5, 0);
    client.set_url_encode(false);
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = headers;
    return client.send(request);
  }
  httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) {
    return Send("GET", target, headers);
  }

  // Everything the server answers to `bytes` sent raw, until it closes.
  std::string Raw(std::string_view bytes) {
    tcp::socket socket(io_);
    socket.connect({asio::ip::address_v4::loopback(), server_->Port()});
    if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
    return test::ReadToClose(socket);
  }

  std::optional<ServiceItem> ById(int id) const {
    for (const ServiceItem& i : store_->Items()) {
      if (i.id == id) return i;
    }
    return std::nullopt;
  }
  std::size_t Count() const { return store_->Items().size(); }
  std::string StoreText() const { return test::Scratch::Read(scratch_->StoreFile()); }

  std::unique_ptr<test::Scratch> scratch_;
  std::unique_ptr<ServiceStore> store_;
  asio::io_context io_;
  std::unique_ptr<AdminServer> server_;
};

// Each request against the store of SetUp: its status, a text of the page,
// and what it leaves in the store.
TEST_F(VoicedAdmin, Routes) {
  using Check = std::function<void(VoicedAdmin&)>;
  struct Case {
    std::string method, target;
    int status;
    std::string text;  // a part of the page
    Check check;
  } cases[] = {
      {"GET", "/", 200, "<li><b>124.000</b>&nbsp;&nbsp;[<a href=\"/ATIS/124.000\">show METAR</a>] <i>[<a "
                        "href=\"/ATIS/124.000?delete\">delete</a>]</i></li>\r\n",
       [](VoicedAdmin& t) { EXPECT_EQ(t.Count(), 7u); }},
      {"GET", "/", 200, "<b>118.000</b> - <b>120.000</b>&nbsp;&nbsp;[<a href=\"/VOICE/118.000\">show file</a>]</li>", {}},
      {"POST", "/anything", 200, "List of Voice Services :", {}},
      {"GET", "/ATIS/124.000", 200, "<p>Information letter : K</p>", {}},
      {"GET", "/VOICE/121.000", 200, "MD5: ", {}},
      {"GET", "/VOICE/126.000", 200, "href=\"/VOICE/126.000?deleteid=006\"", {}},
      {"GET", "/VOICE/122.000", 200, "<a href=\"https://example.org/a.mp3\">", {}},
      {"GET", "/ATIS/125.500", 404, "Error 404 Not Found", {}},
      {"GET", "/ATIS/../etc", 404, "Error 404 Not Found", {}},
      {"GET", "/nothing", 404, "Error 404 Not Found", {}},
      {"DELETE", "/", 404, "Error 404 Not Found", [](VoicedAdmin& t) { EXPECT_EQ(t.Count(), 7u); }},
      {"GET", "/AddService", 200, "<form action=\"/AddingService\" method=\"GET\">",
       [](VoicedAdmin& t) { EXPECT_EQ(t.Count(), 7u); }},
      {"GET", "/AddService", 200, "<option value=\"UGKO\">UGKO</option>", {}},
      // the ATIS is deleted, and the redirect page sends the browser home by the relative address
      {"GET", "/ATIS/124.000?delete", 200, "<meta http-equiv=\"refresh\" content=\"0; url=/\">",
       [](VoicedAdmin& t) { EXPECT_FALSE(t.store_->FindItem("124.000")); }},
      // every timed item of the frequency goes
      {"GET", "/VOICE/126.000?delete", 200, "url=/",
       [](VoicedAdmin& t) { EXPECT_FALSE(t.ById(5) || t.ById(6)); EXPECT_EQ(t.Count(), 5u); }},
      {"GET", "/OTHER/124.000?delete", 404, "Error 404",
       [](VoicedAdmin& t) { EXPECT_EQ(t.Count(), 7u); }},
      // item 7 goes, the others stay; the answer is the home page
      {"GET", "/VOICE/127.000?deleteid=007", 200, "List of Voice Services :",
       [](VoicedAdmin& t) { EXPECT_FALSE(t.ById(7)); EXPECT_EQ(t.Count(), 6u); }},
      // under /ATIS/ the answer is that frequency's page
      {"GET", "/ATIS/124.000?deleteid=002", 200, "METAR : UGKO 181000Z",
       [](VoicedAdmin& t) { EXPECT_FALSE(t.ById(2)); }},
      {"GET", "/AddingService?fq=9.5&mod=A&file=my+clip.wav&airport=LatLong&lat=1&long=2&alt=3", 200,
       "<b>009.500</b>", [](VoicedAdmin& t) {
         const std::optional<ServiceItem> i = t.store_->FindItem("009.500");
         ASSERT_TRUE(i);
         EXPECT_EQ(i->kind, Kind::File);
         EXPECT_EQ(i->path, "my clip.wav");
         EXPECT_EQ(std::tie(i->lat, i->lon, i->alt), std::make_tuple("1.000000", "2.000000", "3"));
         EXPECT_TRUE(Contains(t.StoreText(), "1;009.500;A;1.000000;2.000000;3;[my clip.wav]"));
       }},
      {"GET", "/AddingService?fq=130.01&mod=F&file=a.wav&time=12%3A30&airport=LatLong&lat=1&long=2&alt=3", 200,
       "show files", [](VoicedAdmin& t) {
         const std::optional<ServiceItem> i = t.store_->FindItem("130.000");
         ASSERT_TRUE(i);
         EXPECT_EQ(std::tie(i->kind, i->time, i->modulation), std::make_tuple(Kind::TimedFile, "12:30", 'F'));
       }},
      // an airport gives its location; a URL makes a URL service
      {"GET", "/AddingService?fq=131.000&url=https%3A%2F%2Fexample.org%2Fb.mp3&airport=UGKO&lat=1&long=2&alt=3", 200,
       "show URL", [](VoicedAdmin& t) {
         const std::optional<ServiceItem> i = t.store_->FindItem("131.000");
         ASSERT_TRUE(i);
         EXPECT_EQ(std::tie(i->kind, i->path, i->lat, i->lon, i->alt),
                   std::make_tuple(Kind::Url, "https://example.org/b.mp3", "42.176600", "42.482600", "148"));
       }},
      // no file and no URL: nothing stored, the home page
      {"GET", "/AddingService?fq=131.000&airport=LatLong", 200, "List of Voice Services :",
       [](VoicedAdmin& t) { EXPECT_EQ(t.Count(), 7u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reset();
    httplib::Result r = Send(c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(Contains(r->body, c.text)) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(r->get_header_value("Connection"), "close");
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(Contains(r->body, "<title>Cirrovox Voice Service Server"));
    EXPECT_TRUE(Contains(r->body, "Version : 9.8.7"));
    if (c.check) c.check(*this);
  }
}

// What a client may send is refused whole: a file outside the Voices
// folder, a URL of another scheme, a bad location; the store stays as it was.
TEST_F(VoicedAdmin, RefusedServicesChangeNothing) {
  const std::string before = StoreText();
  struct Case {
    std::string query, why;
  } cases[] = {
      {"fq=130.000&file=..%2F..%2Fetc%2Fpasswd", "is not a file name inside the Voices folder"},
      {"fq=130.000&file=../secret.wav", "is not a file name inside the Voices folder"},
      {"fq=130.000&file=%2Fetc%2Fpasswd", "is not a file name inside the Voices folder"},
      {"fq=130.000&file=..", "is not a file name inside the Voices folder"},
      {"fq=130.000&file=a%0Ab.wav", "is not a file name inside the Voices folder"},
      {"fq=130.000&file=C%3A%5Cx.wav", "is not a file name inside the Voices folder"},
      {"fq=130.000&url=ftp%3A%2F%2Fexample.org%2Fa.mp3", "is not an http or https URL"},
      {"fq=130.000&url=javascript%3Aalert(1)", "is not an http or https URL"},
      {"fq=130.000&file=a.wav&airport=LatLong&lat=north&long=2&alt=3", "bad location"},
      {"fq=130.000&file=a.wav&mod=X", "bad modulation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    httplib::Result r = Get("/AddingService?" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(Contains(r->body, "Error 400 Bad Request"));
    EXPECT_TRUE(Contains(r->body, c.why)) << r->body;
  }
  EXPECT_EQ(Count(), 7u);
  EXPECT_FALSE(store_->FindItem("130.000"));
  EXPECT_EQ(StoreText(), before);
}

// Texts from the store and the request reach pages only as text.
TEST_F(VoicedAdmin, PagesEscapeWhatTheyShow) {
  ASSERT_EQ(store_->UpdateItem(Atis("125.000", "UGKO <script>alert('m')</script> & Q1013"), false), UpdateResult::Added);
  ASSERT_EQ(store_->UpdateItem(Voice(Kind::Url, "123.000", "https://x.org/\"><script>u</script>"), false),
            UpdateResult::Added);
  httplib::Result r = Get("/AddingService?fq=128.000&file=%3Cimg+src%3Dx%3E.wav&airport=LatLong&lat=1&long=2&alt=3");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  struct Case {
    std::string target, escaped;
  } cases[] = {
      {"/ATIS/125.000", "UGKO &lt;script&gt;alert(&#39;m&#39;)&lt;/script&gt; &amp; Q1013"},
      {"/VOICE/123.000", "href=\"https://x.org/&quot;&gt;&lt;script&gt;u&lt;/script&gt;\""},
      {"/VOICE/128.000", "File: &lt;img src=x&gt;.wav"},
  };
  for (const Case& c : cases) {
    httplib::Result page = Get(c.target);
    ASSERT_TRUE(page);
    EXPECT_TRUE(Contains(page->body, c.escaped)) << page->body;
    EXPECT_FALSE(Contains(page->body, "<script>") || Contains(page->body, "<img")) << page->body;
  }
  // The Host of the request never reaches the redirect page.
  httplib::Result redirect = Get("/VOICE/128.000?delete", {{"Host", "evil.example\"><script>h</script>:80"}});
  ASSERT_TRUE(redirect);
  EXPECT_TRUE(Contains(redirect->body, "content=\"0; url=/\""));
  EXPECT_FALSE(Contains(redirect->body, "evil"));
}

// Only loopback by default; another address only when named.
TEST_F(VoicedAdmin, LoopbackUnlessToldOtherwise) {
  EXPECT_EQ(AdminOptions{}.bind_address, "127.0.0.1");
  EXPECT_EQ(server_->ListenAddress(), "127.0.0.1");
  AdminOptions wide;
  wide.bind_address = "0.0.0.0";
  Start(wide);
  EXPECT_EQ(server_->ListenAddress(), "0.0.0.0");
}

// Bytes that are no request of ours are closed without an answer: nothing,
// more than 1491 bytes, a request that never ends.
TEST_F(VoicedAdmin, BadRequestsAreClosed) {
  AdminOptions quick;
  quick.request_timeout = 300ms;
  Start(quick);
  struct Case {
    std::string bytes, answer_starts;
  } cases[] = {
      {"", ""},                                                      // silent: closed by the time-out
      {"GET / HTTP/1.1\r\nHost: x\r\n", ""},                         // no end of the header
      {"GET / HTTP/1.1\r\nX: " + std::string(1480, 'a') + "\r\n\r\n", ""},  // 1492 bytes and more
      {"GET / HTTP/1.1\r\nX: " + std::string(1460, 'a') + "\r\n\r\n", "HTTP/1.1 200 OK"},  // 1482 bytes
      {"NONSENSE\r\n\r\n", "HTTP/1.1 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 30));
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Raw(c.bytes);
    EXPECT_TRUE(answer.starts_with(c.answer_starts)) << answer.substr(0, 80);
    if (c.answer_starts.empty()) {
      EXPECT_EQ(answer, "");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  EXPECT_TRUE(cv::test::WaitFor([&] { return server_->InProgress() == 0; }));
  EXPECT_EQ(Count(), 7u);
}

// The 501st request in progress gets the 509 page at once, and is not
// processed; once the others end, requests are served again.
TEST_F(VoicedAdmin, LimitOfRequestsInProgress) {
  AdminOptions patient;
  patient.request_timeout = 20s;
  Start(patient);
  std::vector<tcp::socket> held;
  for (int i = 0; i < 500; ++i) {
    held.emplace_back(io_);
    held.back().connect({asio::ip::address_v4::loopback(), server_->Port()});
  }
  ASSERT_TRUE(cv::test::WaitFor([&] { return server_->InProgress() == 500; }, 10s)) << server_->InProgress();
  const auto start = std::chrono::steady_clock::now();
  const std::string refused = Raw("GET /VOICE/127.000?deleteid=007 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 509 Bandwidth Limit Exceeded\r\n")) << refused;
  EXPECT_TRUE(Contains(refused, "<title>Cirrovox Voice Service Server Error 509</title>"));
  EXPECT_TRUE(Contains(refused, "Error 509 Bandwidth Limit Exceeded"));
  EXPECT_TRUE(ById(7));  // not processed
  EXPECT_TRUE(Contains(scratch_->LogText(), " ! Limit of number of HTTP request is exceeded"));

  held.clear();
  ASSERT_TRUE(cv::test::WaitFor([&] { return server_->InProgress() == 0; }, 10s)) << server_->InProgress();
  httplib::Result r = Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace cv::voiced
