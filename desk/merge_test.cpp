// Merging of recordings over made-up record folders: one table of folders
// (gaps, overlaps, foreign names, truncated and lying files) and what the
// merged files must hold; the MP3 decodes to the merged length and carries
// its label; purging leaves what was not merged.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "common/audio/wav_io.h"
#include "desk/merge.h"
#include "tests/support/test_support.h"

namespace cv::desk {
namespace {

namespace fs = std::filesystem;
// Concatenate is asked for this day only, and Name puts it into every file it writes, so each
// case's recordings fall on it.
constexpr std::uint32_t kDay = 20240102;

// A recording as the plugin writes it: "freq-YYYYMMDDhhmmssmmm.wav", mono
// 48 kHz, every sample `level`.
struct Rec {
  const char* freq;
  const char* time;  // "hhmmssmmm"
  // The length in milliseconds; Write turns it into ms * 48 samples, so 3000 gives 144000 samples.
  int ms;
  std::int16_t level = 1000;
};

// {"251.000", "100005000"} gives "251.000-20240102100005000.wav", a start at 10:00:05.000.
std::string Name(const Rec& r) { return std::string(r.freq) + "-" + std::to_string(kDay) + r.time + ".wav"; }

void Write(const fs::path& dir, const Rec& r) {
  // Every sample holds the same level, so each recording shows as one run in the merged file, and
  // its silence shows as a run of 0.
  std::vector<std::int16_t> s(static_cast<std::size_t>(r.ms) * 48, r.level);
  // A failing ASSERT here returns from Write only, and the test goes on to fail on the missing
  // file.
  ASSERT_TRUE(audio::WriteWav(dir / Name(r), 48000, 1, s, nullptr));
}

// The stereo samples of a merged file, left channel only (both are equal).
std::vector<std::int16_t> Left(const fs::path& wav) {
  const std::string bytes = test::ReadFile(wav);
  std::vector<std::int16_t> out;
  // Skips the 44-byte header and steps one stereo frame of 4 bytes at a time; the bound drops a
  // trailing part frame.
  for (std::size_t i = 44; i + 3 < bytes.size(); i += 4) {
    std::int16_t l, r;
    std::memcpy(&l, bytes.data() + i, 2);
    std::memcpy(&r, bytes.data() + i + 2, 2);
    EXPECT_EQ(l, r);
    out.push_back(l);
  }
  return out;
}

// The merged file as runs: "1000x3000 0x2000 700x2000" (level x milliseconds).
std::string Runs(const fs::path& wav) {
  const auto s = Left(wav);
  std::string text;
  std::size_t i = 0;
  // Gathers equal samples into runs; the run length divided by 48 gives milliseconds, truncated,
  // so 144000 samples of 1000 read "1000x3000".
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] == s[i]) ++j;
    text += (text.empty() ? "" : " ") + std::to_string(s[i]) + "x" + std::to_string((j - i) / 48);
    i = j;
  }
  return text;
}

// The merge folder lies inside the record folder, which is why the purge check keeps regular files
// only. With compress off, no encoder is needed.
MergeOptions Options(const fs::path& root, bool second_pass, std::uint32_t max_min = 45) {
  MergeOptions o;
  o.record_dir = root / "record";
  o.merge_dir = root / "record" / "merge";
  o.mp3_dir = root / "mp3";
  // Minutes to milliseconds: the default 45 gives 2700000.
  o.max_time_ms = max_min * 60000u;
  o.second_pass = second_pass;
  o.compress = false;
  return o;
}

TEST(Merge, RecordFoldersTable) {
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    bool second_pass;
    std::map<std::string, std::string> want;  // merged file name -> runs
    std::vector<std::string> purged_kept;     // recordings the purge must leave
  };
  // Worked times: in the second case the first two files end at 10:00:07, and the next starts at
  // 11:00:00, a gap over 45 minutes, so a second file is named with T110000. In the third case
  // 10:00:01 falls inside the first 3 s recording, so it is an overlap. With the second pass on,
  // that second reads 1000 + 700 = 1700. In the sixth case the names with an 8-digit time or month
  // 13 are foreign.
  const Case cases[] = {
      {"two files with a gap: 3 s, 2 s of silence, 2 s",
       {{"251.000", "100000000", 3000}, {"251.000", "100005000", 2000, 700}},
       false,
       {{"251.000-20240102.wav", "1000x3000 0x2000 700x2000"}},
       {}},
      {"a gap of MAX_TIME or more starts a new merged file instead of dropping what follows",
       {{"251.000", "100000000", 3000}, {"251.000", "100005000", 2000, 700}, {"251.000", "110000000", 1000, 500}},
       false,
       {{"251.000-20240102.wav", "1000x3000 0x2000 700x2000"}, {"251.000-20240102T110000.wav", "500x1000"}},
       {}},
      {"an overlap with the second pass off is left out, and kept by the purge",
       {{"251.000", "100000000", 3000}, {"251.000", "100001000", 1000, 700}, {"251.000", "100004000", 1000, 500}},
       false,
       {{"251.000-20240102.wav", "1000x3000 0x1000 500x1000"}},
       {"251.000-20240102100001000.wav"}},
      {"an overlap with the second pass on is mixed in",
       {{"251.000", "100000000", 3000}, {"251.000", "100001000", 1000, 700}, {"251.000", "100004000", 1000, 500}},
       true,
       {{"251.000-20240102.wav", "1000x1000 1700x1000 1000x1000 0x1000 500x1000"}},
       {}},
      {"the mix is held within 16 bits",
       {{"124.000", "080000000", 2000, 30000}, {"124.000", "080001000", 2000, 30000}},
       true,
       {{"124.000-20240102.wav", "30000x1000 32766x1000 30000x1000"}},
       {}},
      {"frequencies apart; foreign names and the empty frequency are passed over",
       {{"251.000", "100000000", 1000}, {"925.000", "100000500", 500, 300}, {"000.000", "100000000", 1000}},
       false,
       {{"251.000-20240102.wav", "1000x1000"}, {"925.000-20240102.wav", "300x500"}},
       {"000.000-20240102100000000.wav", "notes.wav", "251.000-2024010210000000.wav",
        "251.000-20241302100000000.wav", "readme.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root("merge");
    fs::create_directories(root.Path() / "record");
    for (const Rec& r : c.recs) Write(root.Path() / "record", r);
    // Only names no Rec already wrote get the one-byte content, so the "000.000" recording keeps
    // its real WAV body.
    for (const std::string& foreign : c.purged_kept)
      if (!fs::exists(root.Path() / "record" / foreign)) test::WriteFile(root.Path() / "record" / foreign, "x");
    CLog log;
    CConcataneWaveFile merge(log, Options(root.Path(), c.second_pass));
    merge.GetListOfWAVEFiles();
    const MergeReport report = merge.Concatenate(kDay);
    // Ok needs both no errors and no cancel; the first error, if any, is printed.
    EXPECT_TRUE(report.Ok()) << (report.errors.empty() ? "" : report.errors.front());
    std::map<std::string, std::string> got;
    // Every file in the merge folder is compared, so a part file left behind would show up as an
    // unwanted entry.
    for (const auto& e : fs::directory_iterator(root.Path() / "record" / "merge"))
      got[e.path().filename().string()] = Runs(e.path());
    EXPECT_EQ(got, c.want);
    // The header's lengths agree with the file.
    for (const auto& f : report.files) {
      const std::string bytes = test::ReadFile(f.wav);
      // Offset 40 holds the data length and offset 4 the RIFF length, file size minus 8.
      EXPECT_EQ(test::Le32(bytes, 40), bytes.size() - 44);
      EXPECT_EQ(test::Le32(bytes, 4), bytes.size() - 8);
      // A stereo 16-bit millisecond is 48 * 2 * 2 = 192 bytes; the first case spans 10:00:00 to
      // 10:00:07, 7000 ms, so 1344000 bytes.
      EXPECT_EQ(bytes.size() - 44, std::uint64_t{f.end_ms - f.start_ms} * 192);
    }
    merge.PurgeDirectory(report);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root.Path() / "record"))
      if (e.is_regular_file()) left.push_back(e.path().filename().string());
    // Directory order is unspecified, so both lists are sorted before comparing.
    std::sort(left.begin(), left.end());
    std::vector<std::string> want_left = c.purged_kept;
    std::sort(want_left.begin(), want_left.end());
    EXPECT_EQ(left, want_left) << "purge deletes only what went into a merged file";
  }
}

TEST(Merge, TruncatedAndLyingFilesAndAnUnwritableFolder) {
  test::TempDir root("merge-bad");
  const fs::path rec = root.Path() / "record";
  fs::create_directories(rec);
  Write(rec, {"251.000", "100000000", 1000});
  // A header that promises 10 s over 1 s of samples: the samples it has.
  Write(rec, {"251.000", "100002000", 1000, 700});
  {
    std::string bytes = test::ReadFile(rec / "251.000-20240102100002000.wav");
    // 960000 bytes is 10 s of mono 16-bit at 48000 Hz, over a file holding 96000 data bytes; the
    // header read cuts it to those.
    const std::uint32_t lie = 960000;
    std::memcpy(bytes.data() + 40, &lie, 4);
    test::WriteFile(rec / "251.000-20240102100002000.wav", bytes);
  }
  // A recording whose header was never completed (lengths 0), cut mid-sample.
  Write(rec, {"251.000", "100004000", 1000, 500});
  {
    std::string bytes = test::ReadFile(rec / "251.000-20240102100004000.wav");
    // A data length of 0 is read as "take what follows"; the extra byte is half a sample, and the
    // expected 500x1000 shows it adds none.
    std::memset(bytes.data() + 40, 0, 4);
    test::WriteFile(rec / "251.000-20240102100004000.wav", bytes + "\x01");
  }
  // Only 16 bytes, ending inside the header.
  test::WriteFile(rec / "251.000-20240102100006000.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16));  // cut in its header
  test::WriteFile(rec / "251.000-20240102100007000.wav", std::string(44, 'R'));        // no WAV at all
  {
    // 8-bit stereo is not a recording of ours.
    auto h = audio::MakeWavHeader(8000, 2, 0);
    // A well-formed header that fails the PCM, 16-bit, mono, 48000 Hz check.
    test::WriteFile(rec / "251.000-20240102100008000.wav", std::string(h.begin(), h.end()));
  }

  CLog log;
  CConcataneWaveFile merge(log, Options(root.Path(), false));
  merge.GetListOfWAVEFiles();
  // Three of the six files are readable; the other three are the skipped entries below, and they
  // are never purged.
  EXPECT_EQ(merge.Files().size(), 3u);
  MergeReport report = merge.Concatenate(kDay);
  ASSERT_TRUE(report.Ok());
  EXPECT_EQ(Runs(rec / "merge" / "251.000-20240102.wav"), "1000x1000 0x1000 700x1000 0x1000 500x1000");
  EXPECT_EQ(report.skipped.size(), 3u);
  EXPECT_EQ(merge.PurgeDirectory(report), 3);
  EXPECT_TRUE(fs::exists(rec / "251.000-20240102100006000.wav")) << "an unreadable recording is never purged";

  // A merge folder that cannot be written: a clear error, no recording touched.
  if (::geteuid() != 0) {
    test::TempDir other("merge-ro");
    fs::create_directories(other.Path() / "record");
    Write(other.Path() / "record", {"251.000", "100000000", 1000});
    fs::create_directories(other.Path() / "record" / "merge");
    ::chmod((other.Path() / "record" / "merge").c_str(), 0500);
    CConcataneWaveFile ro(log, Options(other.Path(), false));
    ro.GetListOfWAVEFiles();
    const MergeReport r = ro.Concatenate(kDay);
    ::chmod((other.Path() / "record" / "merge").c_str(), 0700);
    ASSERT_FALSE(r.Ok());
    // rfind with position 0 matches only at the start, a starts-with check.
    EXPECT_EQ(r.errors.front().rfind("Can not create file : ", 0), 0u) << r.errors.front();
    EXPECT_EQ(ro.PurgeDirectory(r), 0);
    EXPECT_TRUE(fs::exists(other.Path() / "record" / "251.000-20240102100000000.wav"));
  }
  // A merge folder that is a file: the same, whoever runs the test.
  test::TempDir blocked("merge-file");
  fs::create_directories(blocked.Path() / "record");
  Write(blocked.Path() / "record", {"251.000", "100000000", 1000});
  // A file in the merge folder's place makes creating the folder fail, even for root.
  test::WriteFile(blocked.Path() / "record" / "merge", "not a folder");
  CConcataneWaveFile b(log, Options(blocked.Path(), false));
  b.GetListOfWAVEFiles();
  const MergeReport rb = b.Concatenate(kDay);
  EXPECT_FALSE(rb.Ok());
  EXPECT_EQ(b.PurgeDirectory(rb), 0);
}

TEST(Merge, CancelLeavesNoPartFile) {
  test::TempDir root("merge-cancel");
  fs::create_directories(root.Path() / "record");
  Write(root.Path() / "record", {"251.000", "100000000", 3000});
  // Two 3 s recordings with a 7 s gap; the callback returns false once the fraction reaches 0.3,
  // partway through the audio.
  Write(root.Path() / "record", {"251.000", "100010000", 3000});
  CLog log;
  CConcataneWaveFile merge(log, Options(root.Path(), false));
  merge.GetListOfWAVEFiles();
  const MergeReport r = merge.Concatenate(kDay, [](const std::string&, double f) { return f < 0.3; });
  EXPECT_TRUE(r.cancelled);
  // is_empty throws for a missing path, so the merge folder must exist and hold no WAV and no part
  // file.
  EXPECT_TRUE(fs::is_empty(root.Path() / "record" / "merge"));
  EXPECT_EQ(merge.PurgeDirectory(r), 0);
}

// 10:30:15.250 is 36000000 + 1800000 + 15250 = 37815250 ms. The rejects are hour 24, ".WAV", a
// letter in the frequency, "_" for "-", and an 8-digit time.
TEST(Merge, NamesAndLabels) {
  const struct {
    const char* name;
    bool ours;
    std::uint32_t start_ms;
  } names[] = {{"251.000-20240102103015250.wav", true, 37815250}, {"251.000-20240102243015250.wav", false, 0},
               {"251.000-20240102103015250.WAV", false, 0},       {"251.00x-20240102103015250.wav", false, 0},
               {"251.000_20240102103015250.wav", false, 0},       {"251.000-2024010210301525.wav", false, 0}};
  for (const auto& n : names) {
    const auto parsed = ParseRecordingName(n.name);
    EXPECT_EQ(parsed.has_value(), n.ours) << n.name;
    if (parsed) {
      EXPECT_EQ(parsed->start_ms, n.start_ms);
    }
  }
  const std::pair<const char*, const char*> labels[] = {{"925.000", "INTERCOM"}, {"926.000", "CONF_1"},
                                                        {"929.000", "CONF_4"},   {"950.000", "P2P"},
                                                        {"251.000", "251.000"}};
  // Each listed frequency maps to its label; any other frequency is its own label.
  for (const auto& [freq, label] : labels) EXPECT_EQ(MergeLabel(freq), label);
}

// The frame count of a sound file as libsndfile decodes it.
sf_count_t Frames(const fs::path& p, int* channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  // -1 when libsndfile cannot open or decode the file.
  if (!f) return -1;
  // The length in the header of an MP3 is an estimate; count what decodes.
  std::vector<short> buf(4096 * 2);
  sf_count_t total = 0, n;
  while ((n = sf_readf_short(f, buf.data(), 4096)) > 0) total += n;
  *channels = info.channels;
  sf_close(f);
  return total;
}

TEST(Merge, Mp3DecodesToTheMergedLengthWithItsLabel) {
  test::TempDir root("merge-mp3");
  fs::create_directories(root.Path() / "record");
  Write(root.Path() / "record", {"926.000", "101500000", 2000});
  // 2000 ms, 1000 ms of silence, then 1500 ms gives a merged 4500 ms, 216000 frames.
  Write(root.Path() / "record", {"926.000", "101503000", 1500, 4000});
  CLog log;
  MergeOptions o = Options(root.Path(), false);
  o.compress = true;
  CConcataneWaveFile merge(log, o);
  merge.GetListOfWAVEFiles();
  std::vector<std::string> steps;
  const MergeReport r = merge.Concatenate(kDay, [&](const std::string& s, double) {
    // Keeps each text once for a run of equal texts and ignores empty ones, so the list shows
    // which distinct steps were reported.
    if (!s.empty() && (steps.empty() || steps.back() != s)) steps.push_back(s);
    return true;
  });
  ASSERT_TRUE(r.Ok()) << r.errors.front();
  ASSERT_EQ(r.files.size(), 1u);
  // The MP3 goes into a subfolder named for the day, named by day, start time and label; 926.000
  // gives CONF_1.
  const fs::path mp3 = root.Path() / "mp3" / "20240102" / "20240102T101500_CONF_1.mp3";
  EXPECT_EQ(r.files[0].mp3, mp3);
  EXPECT_EQ(steps, std::vector<std::string>{"Compressing 926.000MHz to MP3...."});
  int channels = 0;
  const sf_count_t frames = Frames(mp3, &channels);
  EXPECT_EQ(channels, 2);
  // 1152 samples are one MP3 frame.
  EXPECT_NEAR(static_cast<double>(frames), 4500.0 * 48, 1152) << "within one MP3 frame of the merged length";
  // The title tag: an ID3v2 "TIT2" frame holding the label.
  const std::string bytes = test::ReadFile(mp3);
  ASSERT_EQ(bytes.substr(0, 3), "ID3");
  const std::size_t tit2 = bytes.find("TIT2");
  ASSERT_NE(tit2, std::string::npos);
  // Looks for the label within 40 bytes of the frame id.
  EXPECT_NE(bytes.substr(tit2, 40).find("CONF_1"), std::string::npos);
  EXPECT_TRUE(fs::exists(r.files[0].wav)) << "the merged WAV stays beside";

  // Without the encoder: the message, and the WAV kept.
  o.lame_library = "libmp3lame-missing.so.0";
  test::TempDir again("merge-nolame");
  fs::create_directories(again.Path() / "record");
  Write(again.Path() / "record", {"251.000", "101500000", 500});
  o.record_dir = again.Path() / "record";
  // Here the merge folder lies outside the record folder.
  o.merge_dir = again.Path() / "merge";
  o.mp3_dir = again.Path() / "mp3";
  CConcataneWaveFile no_lame(log, o);
  no_lame.GetListOfWAVEFiles();
  const MergeReport n = no_lame.Concatenate(kDay);
  ASSERT_FALSE(n.Ok());
  EXPECT_TRUE(n.compression_failed);
  EXPECT_EQ(n.errors.front().rfind("Error loading the MP3 encoder libmp3lame-missing.so.0", 0), 0u) << n.errors.front();
  EXPECT_TRUE(fs::exists(again.Path() / "merge" / "251.000-20240102.wav"));
}

}  // namespace
}  // namespace cv::desk
