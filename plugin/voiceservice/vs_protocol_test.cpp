/*
 * Table-driven unit tests of the protocol functions. They cover which frequencies may ask, how
 * each answer kind is read, which hostile answers are refused whole, how URLs are split for the
 * HTTP client, and how the request table bounds and numbers requests. Each row streams its own
 * text into the failure message, so a failure names its case.
 */
#include <gtest/gtest.h>

#include "plugin/voiceservice/vs_protocol.h"

namespace cv::voiceservice {
namespace {

// Large enough for every size in these tests except the one set a byte above it.
constexpr std::uint64_t kLimit = 1000000;
// A well-formed digest: 32 lower-case hexadecimal digits.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

TEST(VsAdmission, EmergencyAndSilentRadiosNeverAsk) {
  const struct {
    const char* freq8;
    Admission expected;
  } cases[] = {
      {"124.000A", Admission::Ask},       {"124.000F", Admission::Ask},
      {"121.500A", Admission::Emergency}, {"243.000A", Admission::Emergency},
      {"121.500F", Admission::Ask},  // only the AM guards are kept from the server
      {"000.000A", Admission::Off},       {"124.000", Admission::BadFormat},
      {"124,000A", Admission::BadFormat}, {"124.000a", Admission::BadFormat},
      {"124.000A ", Admission::BadFormat},
  };
  // Exactly eight characters are needed, so a trailing space or a missing modulation letter is
  // BadFormat, and a lower-case letter is refused too.
  for (const auto& c : cases) EXPECT_EQ(Admit(c.freq8), c.expected) << c.freq8;
  EXPECT_EQ(RequestText("124.000A"), "GET_VOICE: 124.000A");
  EXPECT_EQ(FullFrequency("124.000", 'F'), "124.000F");
}

TEST(VsAnswer, ServerAnswersAreReadIntoTheirKinds) {
  // 13 bytes, keeping the terminating zero the server sends.
  const Answer not_found = ParseAnswer(std::string("VS Not Found\0", 13), kLimit);
  EXPECT_TRUE(std::holds_alternative<NotFound>(not_found));

  const Answer atis = ParseAnswer("SET_ATISD: 124.000A $KUGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013", kLimit);
  ASSERT_TRUE(std::holds_alternative<AtisFrame>(atis));
  // The frame is kept verbatim, including its frequency prefix.
  EXPECT_EQ(std::get<AtisFrame>(atis).frame.substr(0, 19), "SET_ATISD: 124.000A");
  // Anything else of plain text is offered to the ATIS decoder, which judges it.
  EXPECT_TRUE(std::holds_alternative<AtisFrame>(ParseAnswer("HELLO", kLimit)));

  // A negative longitude passes, since the number filter allows a sign and -42.4826 is within 180.
  const Answer file = ParseAnswer("VoiceFileSize: 2500 " + kMd5 + " 119.500F 42.176600 -42.482600 148", kLimit);
  ASSERT_TRUE(std::holds_alternative<FileAnnounce>(file)) << std::get<Refused>(file).why;
  const auto& f = std::get<FileAnnounce>(file);
  EXPECT_EQ(f.size, 2500u);
  EXPECT_EQ(f.md5, kMd5);
  EXPECT_EQ(f.tx.freq, "119.500");
  EXPECT_EQ(f.tx.modulation, 'F');
  // A float comparison, because the text is converted through double to float.
  EXPECT_FLOAT_EQ(f.tx.lon_deg, -42.4826f);
  EXPECT_EQ(f.tx.alt_text, "148");

  const Answer url = ParseAnswer("Voice_URLFile: 122.000A 42.176600 42.482600 148 https://example.org/a.wav", kLimit);
  ASSERT_TRUE(std::holds_alternative<UrlAnnounce>(url)) << std::get<Refused>(url).why;
  EXPECT_EQ(std::get<UrlAnnounce>(url).url, "https://example.org/a.wav");
  EXPECT_EQ(std::get<UrlAnnounce>(url).tx.freq, "122.000");
}

TEST(VsAnswer, HostileAnswersAreRefusedWhole) {
  const std::string place = " 124.000A 42.176600 42.482600 148";
  const std::string long_url = "http://h/" + std::string(256 - 9, 'a');
  const std::string refused_whole[] = {
      "",                                                                    // nothing
      std::string("\0\0", 2),                                                // zeros only
      "VoiceFileSize: 2500 " + kMd5,                                         // fields missing
      "VoiceFileSize: -5 " + kMd5 + place,                                   // not a size
      "VoiceFileSize: 18446744073709551616 " + kMd5 + place,                 // beyond 64 bits
      "VoiceFileSize: 1000001 " + kMd5 + place,                              // over the limit
      "VoiceFileSize: 0 " + kMd5 + place,                                    // an empty file
      "VoiceFileSize: 2500 0123456789ABCDEF0123456789ABCDEF" + place,        // upper-case digest
      "VoiceFileSize: 2500 ../../../etc/passwd/../../../../a" + place,       // not a digest
      "Voice_URLFile:",                                                      // no fields
      "VoiceFileSize: 2500 " + kMd5 + " 124.000X 42.176600 42.482600 148",   // modulation
      "VoiceFileSize: 2500 " + kMd5 + " 12.4000A 42.176600 42.482600 148",   // frequency
      "VoiceFileSize: 2500 " + kMd5 + " 124.000A 95.000000 42.482600 148",   // latitude
      "VoiceFileSize: 2500 " + kMd5 + " 124.000A 42.176600 4e2 148",         // not a plain number
      "VoiceFileSize: 2500 " + kMd5 + " 124.000A 42.1766000000 42.48 148",   // over 11 characters
      "VoiceFileSize: 2500 " + kMd5 + place + " extra",                      // a field too many
      "Voice_URLFile:" + place + " file:///etc/passwd",                      // not http
      "Voice_URLFile:" + place + " ftp://example.org/a.wav",
      "Voice_URLFile:" + place + " javascript:alert(1)",
      "Voice_URLFile:" + place + " http://user@example.org/a.wav",            // a user name
      "Voice_URLFile:" + place + " " + long_url,                              // 256 characters
      "SET_ATISD: 124.000A UGKO\x01",                                         // a control byte
      "SET_ATISD: 124.000A UGKO \xC3\xA9",                                    // not ASCII
  };
  // Each text must give Refused and never a partial value. For example, "12.4000A" fails the
  // three-digit form, "4e2" fails the character filter, " extra" makes eight words, and the last
  // two texts fail the printable-byte check.
  for (const std::string& text : refused_whole) {
    // The brackets make empty or space-ended texts visible in the message.
    EXPECT_TRUE(std::holds_alternative<Refused>(ParseAnswer(text, kLimit))) << "[" << text << "]";
  }
  // The longest URL taken is 255 characters.
  const std::string url255 = "http://h/" + std::string(255 - 9, 'a');
  EXPECT_TRUE(std::holds_alternative<UrlAnnounce>(ParseAnswer("Voice_URLFile:" + place + " " + url255, kLimit)));
}

TEST(VsUrl, SplitsForTheClient) {
  const struct {
    const char* url;
    const char* base;  // "" when refused
    const char* path;
  } cases[] = {
      {"http://example.org/a.wav", "http://example.org", "/a.wav"},
      {"HTTPS://Example.org:8443/x/y.wav?v=1#part", "https://Example.org:8443", "/x/y.wav?v=1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "/"},
      {"http://example.org?q", "http://example.org", "/?q"},
      {"http://example.org:0/a", "", ""},
      {"http://example.org:99999/a", "", ""},
      {"http://:80/a", "", ""},
      {"http://exa mple.org/a", "", ""},
      {"http://evil@example.org/a", "", ""},
      {"gopher://example.org/a", "", ""},
      {"example.org/a.wav", "", ""},
  };
  // An empty base marks a refused URL. The second row shows the scheme lowered, the host's case
  // kept and the fragment dropped.
  for (const auto& c : cases) {
    const std::optional<UrlParts> p = SplitUrl(c.url);
    // `!*c.base` is true for the empty string.
    if (!*c.base) {
      EXPECT_FALSE(p) << c.url;
      continue;
    }
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(p->scheme_host_port, c.base) << c.url;
    EXPECT_EQ(p->path, c.path) << c.url;
  }
}

TEST(VsRequests, OneAtATimePerFrequencyAndBoundedInAll) {
  // A table of two, so the third distinct frequency finds it full.
  RequestTable table(2);
  int seq = 0;
  EXPECT_EQ(table.TryBegin("124.000A", &seq), RequestTable::Begin::Started);
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(table.TryBegin("124.000A", &seq), RequestTable::Begin::SameFrequencyBusy);
  EXPECT_EQ(table.TryBegin("125.000A", &seq), RequestTable::Begin::Started);
  EXPECT_EQ(seq, 2);
  // Full leaves `seq` untouched at 2.
  EXPECT_EQ(table.TryBegin("126.000A", &seq), RequestTable::Begin::Full);
  table.End("124.000A");
  EXPECT_EQ(table.InProgress(), 1);
  // Once End frees 124.000A it can start again, and it takes the next number, 3.
  EXPECT_EQ(table.TryBegin("124.000A", &seq), RequestTable::Begin::Started);
  EXPECT_EQ(seq, 3) << "numbers keep running";
  table.End("999.999A");  // unknown: nothing happens
  // The unknown End left both entries in place.
  EXPECT_EQ(table.InProgress(), 2);
}

}  // namespace
}  // namespace cv::voiceservice
