// The status dashboard's data: which clusters get a card, what each card
// shows, the progress rules over the per-cluster progress files, and the
// reader of those files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/status/status.h"
#include "pkg/config/timefmt.h"
#include "pkg/envutil/envutil.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace nimbrel::cmd {
namespace {

using json = nlohmann::json;
using ::nimbrel::testing::ScopedEnv;
using ::nimbrel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A temporary home whose ~/.nimbrel holds the progress files a test writes.
class StatusData : public ::testing::Test {
 protected:
  // HOME is redirected before each test body because the progress-file functions take no directory
  // argument and find .nimbrel through the environment.
  void SetUp() override { env.Set("HOME", home.path().string()); }

  // The id is appended to the file name as it stands, and the content is written raw so that tests
  // can supply malformed lines.
  void WriteProgress(const std::string& id, const std::string& content) {
    home.Write(".nimbrel/nimbrel-cluster-" + id, content);
  }

  // Every card is built against the fixture's fixed time. The counts are keyed by the cluster id
  // as text, even where the record holds the id as a number.
  std::vector<StatusCardData> Cards(const json& clusters, const std::map<std::string, std::int64_t>& counts = {},
                                    std::string* debug = nullptr) {
    std::vector<json> records(clusters.begin(), clusters.end());
    return BuildStatusCards(records, counts, now, debug);
  }

  // Declared before env. Members are destroyed in reverse order, so this object outlives env.
  TempDir home;
  ScopedEnv env;
  // A fixed noon UTC stands in for the real clock, which puts the twenty-minute cutoff at 11:40:00
  // on every run.
  std::chrono::system_clock::time_point now = config::ParseRFC3339("2026-01-01T12:00:00Z")->time;
};

// Keeps the order of the cards, so a comparison with ElementsAre checks the order as well as the
// selection.
std::vector<std::string> ids(const std::vector<StatusCardData>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.ID);
  return out;
}

TEST_F(StatusData, DeletedClustersStayForTwentyMinutes) {
  // Id 7 is 13:45 at +02:00, which is 11:45 UTC and so 15 minutes old. Id 9 is READY, so its old
  // deletion time is ignored. Id 10 lies 347 years back, more than the roughly 292 years a signed
  // 64-bit count of nanoseconds can hold; a plain subtraction in that unit would wrap round and
  // make it look like a future time.
  json clusters = json::parse(R"([
    {"id": 1, "status": "DELETED", "deleted_at": "2026-01-01T11:41:00Z"},
    {"id": 2, "status": "DELETED", "deleted_at": "2026-01-01T11:39:00Z"},
    {"id": 3, "status": "deleted", "deleted_at": "2026-01-01T11:59:59.123456+00:00"},
    {"id": 4, "status": "DELETED", "deleted_at": null},
    {"id": 5, "status": "DELETED"},
    {"id": 6, "status": "DELETED", "deleted_at": "2026-01-01 11:59:00"},
    {"id": 7, "status": "DELETED", "deleted_at": "2026-01-01T13:45:00+02:00"},
    {"id": 8, "status": "DELETED", "deleted_at": "2026-01-01T14:00:00Z"},
    {"id": 9, "status": "READY", "deleted_at": "2020-01-01T00:00:00Z"},
    {"id": 10, "status": "DELETED", "deleted_at": "1679-01-01T00:00:00Z"},
    {"id": 11, "status": "DELETED", "deleted_at": "2261-12-31T00:00:00Z"}
  ])");
  // 19 minutes ago, fractions, another zone and the future are shown; 21
  // minutes ago, null, missing and a time without a zone are not. Centuries
  // away either side count without overflowing.
  EXPECT_THAT(ids(Cards(clusters)), ElementsAre("1", "3", "7", "8", "9", "11"));
}

// The records mix types on purpose: the node count comes as a fraction, as numeric text, as other
// text, as a negative number and as a boolean, and building the cards must fail on none of them.
TEST_F(StatusData, CardFieldsFromTheRecord) {
  json clusters = json::parse(R"([
    {"id": 7, "short_name": "train", "status": "Ready", "num_nodes": 2.9},
    {"id": 8, "short_name": "", "status": "pending", "num_nodes": "3"},
    {"id": 9, "short_name": null, "status": "FAILED", "num_nodes": "three"},
    {"id": 1234567, "status": null, "num_nodes": -4},
    {"id": "abc", "short_name": 12, "status": "INUSE", "num_nodes": true}
  ])");
  // The percentage is relative to the busiest cluster that has a card. That is cluster 8 with 8
  // jobs, so 2 jobs give 25 and 4 give 50. The 99 belongs to no card and must not raise the
  // maximum, or every percentage would shrink.
  auto cards = Cards(clusters, {{"7", 2}, {"8", 8}, {"1234567", 4}, {"other", 99}});
  // Stops the test on a wrong count, because the loop below indexes cards by the positions in
  // want.
  ASSERT_EQ(cards.size(), 5u);
  struct Want {
    std::string id, shortName, status, label;
    std::int64_t nodes, jobs, jobsPercent;
  };
  // Status is upper-cased for comparisons while StateLabel keeps the server's spelling, so a null
  // status shows up as both <NIL> and <nil>. A fractional node count is cut, not rounded (2.9
  // gives 2), and text that is no number, or a boolean, gives 0.
  const std::vector<Want> want = {
      {"7", "train", "READY", "Ready", 2, 2, 25},
      {"8", "None", "PENDING", "pending", 3, 8, 100},
      {"9", "None", "FAILED", "FAILED", 0, 0, 0},
      {"1234567", "None", "<NIL>", "<nil>", -4, 4, 50},  // a large id stays an integer
      {"abc", "12", "INUSE", "INUSE", 0, 0, 0},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(cards[i].ID, want[i].id);
    EXPECT_EQ(cards[i].ShortName, want[i].shortName);
    EXPECT_EQ(cards[i].Status, want[i].status);
    EXPECT_EQ(cards[i].StateLabel, want[i].label);
    EXPECT_EQ(cards[i].NumNodes, want[i].nodes);
    EXPECT_EQ(cards[i].JobCount, want[i].jobs);
    EXPECT_EQ(cards[i].JobCountPercent, want[i].jobsPercent);
  }
}

// With no counts the largest job count is 0, so the percentage must be settled without dividing by
// it.
TEST_F(StatusData, JobCountPercentStaysZeroWithoutJobs) {
  auto cards = Cards(json::parse(R"([{"id": 1, "status": "READY"}, {"id": 2, "status": "READY"}])"));
  EXPECT_EQ(cards.at(0).JobCountPercent, 0);
  EXPECT_EQ(cards.at(1).JobCountPercent, 0);
}

TEST_F(StatusData, ServerTextCannotDrawOnTheTerminal) {
  auto cards = Cards(json::parse(R"([{"id": 1, "short_name": "evil\u001b[2J\nname", "status": "READY\u0007"}])"));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].ShortName, "evil\\x1b[2J\\x0aname");
  EXPECT_EQ(cards[0].Status, "READY\\x07");
  std::string out;
  // Rendering is checked as well as the fields, since an escape byte added at that stage would
  // also reach the terminal.
  RenderCardsToString(out, cards, false);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

TEST_F(StatusData, ProgressRules) {
  // Job 12 beats job 3 only if the numbers are compared as numbers; as text, "3" would sort after
  // "12". Neither the larger value nor the earlier line decides.
  WriteProgress("1", "CLUSTER_1_JOB_3_PROGRESS=70\nCLUSTER_1_JOB_12_PROGRESS=20\nCLUSTER_1_PROGRESS=40\n");
  WriteProgress("2", "CLUSTER_2_PROGRESS=40\n");
  // The outer blanks of a line are trimmed but the one before the equals sign stays in the key, so
  // the second line is the first real match.
  WriteProgress("3", "  CLUSTER_3_PROGRESS = 5\nCLUSTER_3_PROGRESS=abc\n");  // the key is "CLUSTER_3_PROGRESS "
  WriteProgress("4", "CLUSTER_4_PROGRESS=abc\n");
  WriteProgress("5", "CLUSTER_5_PROGRESS=\nCLUSTER_5_PROGRESS=90\n");  // the first match counts, even empty
  WriteProgress("6", "CLUSTER_6_PROGRESS=250\n");                        // no range check
  // Only job 2 is usable here: job 9 has no numeric value, "x" and the empty text are no job
  // numbers, and the line for cluster 77 must not match the prefix of cluster 7.
  WriteProgress("7", "CLUSTER_7_JOB_9_PROGRESS=abc\nCLUSTER_7_JOB_2_PROGRESS=33\nCLUSTER_7_JOB_x_PROGRESS=80\n"
                     "CLUSTER_77_JOB_50_PROGRESS=99\nCLUSTER_7_JOB__PROGRESS=88\n");
  WriteProgress("8", "garbage without equals\n\n   \nCLUSTER_8_PROGRESS=-15\n");
  struct Case {
    std::string id, status;
    std::int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"1", "INUSE", 20},    // job 12 is the highest number
           {"1", "inuse", 20},    // the status is compared upper-cased
           {"1", "READY", 40},    // job progress only for a cluster in use
           {"2", "INUSE", 40},    // no job entries: the cluster's own
           {"3", "READY", 0},     // abc is 0, not the default
           {"4", "PENDING", 0},
           {"5", "READY", 100},   // empty value: the default
           {"6", "READY", 250},
           {"7", "INUSE", 33},    // unparseable values and numbers pass over
           {"8", "READY", -15},
           {"99", "INUSE", 10},   // no file: defaults by status
           {"99", "READY", 100},
           {"99", "PENDING", 50},
           {"99", "DELETED", 0},
           {"99", "FAILED", 0},
       }) {
    EXPECT_EQ(getStatusProgress(c.id, c.status), c.want) << c.id << " " << c.status;
  }
  // The result -1 means that no job entry was found, which keeps it apart from a job at 0%.
  // Cluster 2 has a file without job lines, cluster 99 has no file at all.
  EXPECT_EQ(getLatestJobProgress("2"), -1);
  EXPECT_EQ(getLatestJobProgress("99"), -1);
}

// Each call appends to the same string, so the lines gather in call order. The status is echoed as
// the caller spelled it ("Pending"), although the rules compare it upper-cased.
TEST_F(StatusData, TraceLines) {
  WriteProgress("1", "CLUSTER_1_JOB_4_PROGRESS=70\n");
  WriteProgress("2", "CLUSTER_2_PROGRESS=abc\n");
  std::string debug;
  getStatusProgress("1", "InUse", &debug);
  getStatusProgress("2", "READY", &debug);
  getStatusProgress("3", "Pending", &debug);
  EXPECT_EQ(debug,
            "[DEBUG] Cluster 1: Found latest job progress: JOB_4 = 70%\n"
            "[DEBUG] Cluster 2: Found CLUSTER_2_PROGRESS=abc, using 0%\n"
            "[DEBUG] Cluster 3: No cluster file value found, using default 50% for status Pending\n");
}

TEST_F(StatusData, ProgressFileReader) {
  // Lines are trimmed and then split at the first equals sign, so "C==x=" gives key C with the
  // value "=x=". The carriage return after D goes with the trimming, and B has no equals sign and
  // is skipped.
  WriteProgress("5", " A=1 \nB\nA=2\nC==x=\n\tD=\r\n");
  EXPECT_EQ(envutil::GetClusterValueFromFile("5", "A"), "1");
  EXPECT_EQ(envutil::GetClusterValueFromFile("5", "C"), "=x=");
  EXPECT_EQ(envutil::GetClusterValueFromFile("5", "B"), "");
  EXPECT_EQ(envutil::GetClusterValueFromFile("5", "D"), "");
  EXPECT_EQ(envutil::GetClusterValueFromFile("6", "A"), "");
  auto vars = envutil::GetClusterProgressVariables("5");
  ASSERT_TRUE(vars.has_value()) << vars.error();
  // The map keeps the last value of a repeated key ("2" for A), while the single lookup above
  // returns the first ("1"). Only the map can tell an empty value, D, from an absent key, B.
  EXPECT_EQ(*vars, (std::map<std::string, std::string>{{"A", "2"}, {"C", "=x="}, {"D", ""}}));
  // A missing file is an ordinary state and gives an empty map, not an error.
  auto missing = envutil::GetClusterProgressVariables("6");
  ASSERT_TRUE(missing.has_value());
  EXPECT_THAT(*missing, IsEmpty());
}

TEST_F(StatusData, ProgressFileReaderStopsAtAnOverlongLine) {
  // The 70000 character value exceeds what the reader takes as one line. Reading ends there
  // without an error: A, read earlier, is kept, and C is never reached.
  WriteProgress("5", "A=1\nB=" + std::string(70000, 'x') + "\nC=3\n");
  auto vars = envutil::GetClusterProgressVariables("5");
  ASSERT_TRUE(vars.has_value());
  EXPECT_EQ(*vars, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(envutil::GetClusterValueFromFile("5", "C"), "");
}

TEST_F(StatusData, ProgressDirectoryIsMadeOwnerOnly) {
  // Makes sure that the directory found below was created by the lookup itself, even though that
  // lookup only reads.
  ASSERT_FALSE(std::filesystem::exists(home.path() / ".nimbrel"));
  EXPECT_EQ(envutil::GetClusterValueFromFile("1", "X"), "");
  struct stat st{};
  ASSERT_EQ(stat((home.path() / ".nimbrel").c_str(), &st), 0);
  // The mask drops the file type bits, which stat reports in the same field as the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A home that is missing is made too, each level owner-only.
  env.Set("HOME", (home.path() / "new" / "home").string());
  EXPECT_TRUE(envutil::GetClusterProgressVariables("1").has_value());
  ASSERT_EQ(stat((home.path() / "new" / "home" / ".nimbrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file where the directory should be is an error.
  env.Set("HOME", (home.path() / "blocked").string());
  home.Write("blocked/.nimbrel", "");
  EXPECT_FALSE(envutil::GetClusterProgressVariables("1").has_value());
  // The failure that the map reader reports is folded into -1 here, the same answer as for a
  // cluster without job entries.
  EXPECT_EQ(getLatestJobProgress("1"), -1);
}

TEST_F(StatusData, ProgressFilesAreOnlyRegularFilesUnderTheDirectory) {
  // A server-sent id never reaches a file outside ~/.nimbrel.
  home.Write("secret", "CLUSTER_../secret_PROGRESS=77\n");
  // Puts a file into .nimbrel so that the directory already exists when the lookups run.
  home.Write(".nimbrel/keep", "");
  EXPECT_EQ(envutil::GetClusterValueFromFile("../secret", "CLUSTER_../secret_PROGRESS"), "");
  EXPECT_EQ(envutil::GetClusterValueFromFile("x/../../secret", "CLUSTER_x/../../secret_PROGRESS"), "");
  // An id with a slash is an error for the map reader, unlike a missing file; the single lookup
  // can only answer with an empty string.
  EXPECT_FALSE(envutil::GetClusterProgressVariables("a/b").has_value());

  // A pipe in place of the file is not waited on.
  std::string fifo = (home.path() / ".nimbrel" / "nimbrel-cluster-9").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open of a pipe without a writer would hang the test. The pipe counts as a file
  // without values, so READY gets its default of 100.
  EXPECT_EQ(getStatusProgress("9", "READY"), 100);
}

}  // namespace
}  // namespace nimbrel::cmd
