#include "voiced/store.h"

#include <gtest/gtest.h>

#include "voiced/test_support.h"

namespace cv::voiced {
namespace {
using test::Atis;
using test::Range;
using test::Voice;

// Every kind written to the store file and read back is the same service.
TEST(VoicedStore, EveryKindSurvivesTheStoreFile) {
  test::Scratch scratch;
  scratch.Write(scratch.Voices() / "kutaisi info.wav", "RIFF....WAVEfmt ");
  const std::vector<ServiceItem> items = {
      Atis("124.000", "UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013", 'K', 2),
      Voice(Kind::File, "121.500", "kutaisi info.wav"),
      Voice(Kind::Url, "122.000", "https://example.org/a.mp3"),
      Range(Kind::FileRange, "118.000", "120.000", "kutaisi info.wav"),
      Range(Kind::UrlRange, "130.000", "131.000", "http://example.org/b.wav"),
      Voice(Kind::TimedFile, "126.000", "kutaisi info.wav", "12:30"),
      Voice(Kind::TimedUrl, "127.000", "http://example.org/c.wav", "23:59"),
  };
  {
    ServiceStore store = scratch.MakeStore();
    for (const ServiceItem& i : items) ASSERT_EQ(store.UpdateItem(i, true), UpdateResult::Added);
  }
  const std::string text = test::Scratch::Read(scratch.StoreFile());
  EXPECT_TRUE(text.starts_with("Start of VSS DB\n"));
  EXPECT_TRUE(text.ends_with("\nEnd of VSS DB"));  // no newline after the last line
  EXPECT_NE(text.find("0;124.000;A;K;UGKO 181000Z"), std::string::npos);
  EXPECT_NE(text.find("3;118.000;A;42.176600;42.482600;148;118.000;120.000[kutaisi info.wav]"), std::string::npos);
  EXPECT_NE(text.find("5;126.000;A;42.176600;42.482600;148;12:30;[kutaisi info.wav]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(scratch.StoreFile().string() + ".tmp"));

  ServiceStore loaded = scratch.MakeStore();
  ASSERT_EQ(loaded.Load(), 7);
  const std::vector<ServiceItem> back = loaded.Items();
  ASSERT_EQ(back.size(), items.size());
  for (std::size_t n = 0; n < items.size(); ++n) {
    ServiceItem want = items[n];
    want.id = static_cast<int>(n) + 1;
    want.metar_version = 1;  // the file does not keep the METAR's version
    if (IsFileKind(want.kind)) want.md5 = Md5Hex("RIFF....WAVEfmt ");
    EXPECT_EQ(back[n], want) << "item " << n;
  }
}

// Broken lines are logged and skipped; the good ones around them load.
TEST(VoicedStore, BrokenLinesAreSkippedAndLogged) {
  test::Scratch scratch;
  scratch.Write(scratch.StoreFile(),
                "Start of VSS DB\n"
                "0;124.000;A;K;UGKO 181000Z AUTO 28010KT CAVOK 25/10 Q1013\n"
                "1;121.500;A;42.1;42.4;148;[../../etc/passwd]\n"       // leaves the Voices folder
                "1;121.600;A;42.1;42.4;148;[/etc/passwd]\n"            // absolute path
                "2;122.000;A;42.1;42.4;148;[file:///etc/passwd]\n"     // not http
                "1;121.700;A;42.1;42.4;[a.wav]\n"                       // a field missing
                "1;121.800;A;north;42.4;148;[a.wav]\n"                  // not a number
                "3;120.000;A;42.1;42.4;148;120.000;118.000[a.wav]\n"    // range upside down
                "5;126.000;A;42.1;42.4;148;25:00;[a.wav]\n"             // no such time
                "0;125.000;A;K;ZZZZ 181000Z AUTO 28010KT CAVOK\n"       // unknown airfield
                "1;121.900;A;42.1;42.4;148;[a.wav\n"                    // no closing bracket
                "1;1.9;A;42.1;42.4;148;[a.wav]\n"                       // bad frequency
                "2;122.500;A;42.1;42.4;148;[http://example.org/x.wav]\r\n"
                "End of VSS DB");
  ServiceStore store = scratch.MakeStore();
  EXPECT_EQ(store.Load(), 2);
  ASSERT_EQ(store.Items().size(), 2u);
  EXPECT_EQ(store.Items()[0].frequency, "124.000");
  EXPECT_EQ(store.Items()[1].path, "http://example.org/x.wav");
  const std::string log = scratch.LogText();
  for (int line : {3, 4, 5, 6, 7, 8, 9, 11, 12}) {
    EXPECT_NE(log.find("Line " + std::to_string(line) + " of the store file is skipped"), std::string::npos) << line;
  }
  EXPECT_NE(log.find("Bad or unknown airflied"), std::string::npos);
}

// FindItem: the first service in list order whose frequency equals the key or
// whose range holds it; FindItemByFrequency: every timed item of exactly it.
TEST(VoicedStore, LookupRules) {
  test::Scratch scratch;
  ServiceStore store = scratch.MakeStore();
  ASSERT_EQ(store.UpdateItem(Range(Kind::FileRange, "118.000", "120.000", "range.wav"), false), UpdateResult::Added);
  // Inside the range: the range's service is there, of another kind.
  ASSERT_EQ(store.UpdateItem(Voice(Kind::File, "119.000", "exact.wav"), false), UpdateResult::Unchanged);
  ASSERT_EQ(store.UpdateItem(Voice(Kind::TimedFile, "126.000", "a.wav", "08:00"), false), UpdateResult::Added);
  ASSERT_EQ(store.UpdateItem(Voice(Kind::TimedFile, "126.000", "b.wav", "12:00"), false), UpdateResult::Added);
  ASSERT_EQ(store.UpdateItem(Voice(Kind::TimedUrl, "126.000", "http://x.org/c.wav", "18:00"), false),
            UpdateResult::Added);
  ASSERT_EQ(store.UpdateItem(Atis("124.000", "UGTB 181000Z 00000KT CAVOK 20/10 Q1020"), false), UpdateResult::Added);

  struct Case {
    const char* key;
    const char* path;  // nullptr: no service
  } cases[] = {
      {"118.000", "range.wav"}, {"119.500", "range.wav"}, {"120.000", "range.wav"}, {"117.999", nullptr},
      {"120.001", nullptr},     {"126.000", "a.wav"},     {"124.000", ""},          {"124.00", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<ServiceItem> found = store.FindItem(c.key);
    if (!c.path) {
      EXPECT_FALSE(found) << c.key;
    } else {
      ASSERT_TRUE(found) << c.key;
      EXPECT_EQ(found->path, c.path) << c.key;
    }
  }
  EXPECT_EQ(store.FindItemByFrequency("126.000"), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(store.FindItemByFrequency("124.000").empty());
  EXPECT_EQ(store.DeleteByFrequency("126.000"), 3);
  EXPECT_TRUE(store.DeleteById(5));
  EXPECT_FALSE(store.DeleteById(5));
  EXPECT_EQ(store.Items().size(), 1u);
}

// UpdateItem: an ATIS needs a known airfield; the same family updates in
// place; another kind on the frequency is left alone; a refusal changes nothing.
TEST(VoicedStore, UpdateRules) {
  test::Scratch scratch;
  ServiceStore store = scratch.MakeStore();
  EXPECT_EQ(store.UpdateItem(Atis("124.000", "ZZZZ 181000Z 00000KT CAVOK"), true), UpdateResult::Refused);
  EXPECT_FALSE(std::filesystem::exists(scratch.StoreFile()));
  EXPECT_EQ(store.UpdateItem(Atis("124.000", "UGKO 181000Z 00000KT CAVOK"), true), UpdateResult::Added);
  EXPECT_EQ(store.UpdateItem(Atis("124.000", "UGKO 181100Z 27005KT CAVOK", 'L', 2), true), UpdateResult::Updated);
  EXPECT_EQ(store.UpdateItem(Voice(Kind::File, "124.000", "a.wav"), true), UpdateResult::Unchanged);
  EXPECT_EQ(store.UpdateItem(Voice(Kind::File, "121.000", "a.wav"), true), UpdateResult::Added);
  EXPECT_EQ(store.UpdateItem(Voice(Kind::Url, "121.000", "https://x.org/b.wav"), true), UpdateResult::Updated);
  ASSERT_EQ(store.Items().size(), 2u);
  EXPECT_EQ(store.Items()[0].metar, "UGKO 181100Z 27005KT CAVOK");
  EXPECT_EQ(store.Items()[0].letter, 'L');
  EXPECT_EQ(store.Items()[1].kind, Kind::Url);
  EXPECT_EQ(store.Items()[1].md5, kNoMd5);  // a file that cannot be read

  const std::string before = test::Scratch::Read(scratch.StoreFile());
  for (const char* bad : {"../x.wav", "/etc/passwd", "a/b.wav", "a\\b.wav", "..", ".", "", "C:x.wav", "a\nb.wav",
                          "a\x7f.wav"}) {
    EXPECT_EQ(store.UpdateItem(Voice(Kind::File, "122.000", bad), true), UpdateResult::Refused) << bad;
  }
  for (const char* bad : {"ftp://x.org/a.wav", "http://", "https://x.org/a b.wav", "javascript:alert(1)"}) {
    EXPECT_EQ(store.UpdateItem(Voice(Kind::Url, "122.000", bad), true), UpdateResult::Refused) << bad;
  }
  EXPECT_EQ(store.Items().size(), 2u);
  EXPECT_EQ(test::Scratch::Read(scratch.StoreFile()), before);
}

// The MD5 of a file is that of its bytes, whatever their number of pieces.
TEST(VoicedStore, FileMd5) {
  test::Scratch scratch;
  std::string bytes(2500, '\0');
  for (std::size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<char>(n * 7);
  scratch.Write(scratch.Voices() / "a.wav", bytes);
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(FileMd5(scratch.Voices() / "a.wav"), Md5Hex(bytes));
  EXPECT_EQ(FileMd5(scratch.Voices() / "missing.wav"), kNoMd5);
}

}  // namespace
}  // namespace cv::voiced
