/*
 * Checks that the remote-station table and the client list each keep one entry per client id. Both
 * are run against the same table of cases. Each case feeds a sequence of host reports, looks up
 * one client id, and compares the found name, the frequency and the final count. A last test
 * covers records with client id 0, which are kept by name instead.
 */
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "plugin/station/remote_db.h"

namespace cv::station {
namespace {

// Starts from DefaultRecord(75), whose argument is the radio volume (DefaultsAndFixedTexts checks
// that 60 lands in `volume`). Only the name, the client id and radio 0's frequency are set. The
// frequency is dereferenced unchecked, so every case must give a valid "DDD.DDD" text.
CVDATA Record(std::string_view name, host::ClientId id, std::string_view freq) {
  CVDATA r = DefaultRecord(75);
  r.name.Assign(name);
  r.client_id = id;
  r.radios[0].freq = *FreqText::Parse(freq);
  return r;
}

// What the host reports, one step after another, and what a lookup by client
// id must find afterwards.
struct Step {
  const char* name;
  host::ClientId id;
  const char* freq;
};
struct ListCase {
  const char* what;
  std::vector<Step> steps;
  host::ClientId lookup;
  const char* expect_name;  // nullptr: nothing is found
  const char* expect_freq;
  int expect_count;
};

// For example, the third case reports "Viper 1-1" under id 7 and then under id 9. A lookup of 7
// must then find nothing, and exactly one record remains.
const ListCase kListCases[] = {
    {"a rename updates the client's one record",
     {{"Viper 1-1", 7, "251.000"}, {"Viper 1-2", 7, "132.000"}}, 7, "Viper 1-2", "132.000", 1},
    {"an id given again to another client",
     {{"Viper 1-1", 7, "251.000"}, {"Cobra 2-1", 7, "305.000"}}, 7, "Cobra 2-1", "305.000", 1},
    {"a client back under a new id leaves no record under the old one",
     {{"Viper 1-1", 7, "251.000"}, {"Viper 1-1", 9, "251.000"}}, 7, nullptr, nullptr, 1},
    {"two clients stay apart",
     {{"Viper 1-1", 7, "251.000"}, {"Cobra 2-1", 8, "305.000"}}, 8, "Cobra 2-1", "305.000", 2},
};

TEST(RemoteStations, OneRecordPerClientId) {
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.what);
    CLog log;
    CRemoteStations remotes(log);
    // The steps are applied in order, so the later report of a pair is the one that must win.
    for (const Step& s : c.steps) remotes.AddItem(Record(s.name, s.id, s.freq), 0, false);
    std::optional<RemoteStation> found = remotes.FindByClientId(c.lookup);
    // This is ASSERT rather than EXPECT, so a case whose lookup unexpectedly fails stops before
    // `found` is dereferenced.
    ASSERT_EQ(found.has_value(), c.expect_name != nullptr);
    if (found) {
      EXPECT_EQ(found->record.name, c.expect_name);
      EXPECT_EQ(found->record.radios[0].freq, c.expect_freq);
    }
    EXPECT_EQ(remotes.Count(), c.expect_count);
  }
}

// The same cases are run through the client list, which stores only names, so only the name is
// compared.
TEST(Clients, OneItemPerClientId) {
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.what);
    CLog log;
    CTS3ClientsBase clients(log);
    for (const Step& s : c.steps) clients.UpdateCDB_item(s.name, s.id);
    std::optional<ClientItem> found = clients.FindById(c.lookup);
    ASSERT_EQ(found.has_value(), c.expect_name != nullptr);
    if (found) {
      EXPECT_EQ(found->name, c.expect_name);
    }
    EXPECT_EQ(clients.Count(), c.expect_count);
  }
}

// Both reports carry client id 0 and the same name. The second replaces the first, leaving one
// record with the later frequency, 132.000.
TEST(RemoteStations, RecordsWithoutAClientIdAreKeptByName) {
  CLog log;
  CRemoteStations remotes(log);
  remotes.AddItem(Record("Tower", 0, "251.000"), 0, false);
  remotes.AddItem(Record("Tower", 0, "132.000"), 0, false);
  ASSERT_EQ(remotes.Count(), 1);
  EXPECT_EQ(remotes.FindByName("Tower")->record.radios[0].freq, "132.000");
}

}  // namespace
}  // namespace cv::station
