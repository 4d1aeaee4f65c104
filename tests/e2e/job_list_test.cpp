// `job list`: the window sent to the server, the client-side filters, the
// table with relative and absolute times, and how failures are reported.

#include <fmt/chrono.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/config/timefmt.h"
#include "tests/e2e/cluster_support.h"

namespace nimbrel::testing::jobtest {
namespace {

using clustertest::Normalize;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono;

// Registered without a query: the `since` parameter is matched by no reply here, and the tests
// that care read it from `req.query`.
const char* const kPath = "/api/v1/users/jobs/";

// The time `d` before now as a UTC stamp in whole seconds. The cast drops the fraction, so the
// stamp is up to a second older than asked for and never younger.
std::string ago(system_clock::duration d) {
  auto t = time_point_cast<seconds>(system_clock::now() - d);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", t);
}

// Four jobs: finished and running, mixed-case statuses, one time stamp
// without a zone.
json Canned() {
  // The 5 s on each age keep the printed text steady while the command starts: 90 min 5 s reads
  // "1h 30m" until another 55 s have passed. Stamps of one job carry the same 5 s, so they cancel
  // out in its duration: 90:05 minus 30:05 gives 1h 0m. `created_at` is computed before
  // `completed_at`, so a second ticking over between the two calls can only lengthen the duration,
  // not turn it into 59m.
  return json::array({
      {{"id", 101}, {"status", "COMPLETED"}, {"created_at", ago(minutes(90) + seconds(5))},
       {"completed_at", ago(minutes(30) + seconds(5))}, {"region", "us-west-2"}, {"cluster_name", "gpu-a"}},
      {{"id", 102}, {"status", "Running"}, {"created_at", ago(hours(26) + seconds(5))}, {"completed_at", nullptr},
       {"region", "us-east-1"}, {"cluster_name", "cpu-b"}},
      {{"id", 103}, {"status", "failed"}, {"created_at", "2025-01-02T10:00:00.123456"},
       {"completed_at", "2025-01-02T10:05:00Z"}, {"region", "westeurope"}, {"cluster_name", "gpu-c"}},
      {{"id", 104}, {"status", "COMPLETED"}, {"created_at", ago(hours(2) + seconds(5))},
       {"completed_at", ago(seconds(5))}, {"region", "us-west-1"}, {"cluster_name", "big cluster name"}},
  });
}

class JobList : public clustertest::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // Set after the base set-up, so it replaces any level left there. The tests compare output
    // from its very first line, which a debug line ahead of the heading would break.
    sb.env["LOG_LEVEL"] = "info";
  }

  // Job ids in the table, in order.
  static std::vector<std::string> Ids(const std::string& out) {
    std::vector<std::string> ids;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // A line without '|' makes `find` return npos, so the whole line is kept; the heading, the
      // column titles and the dashes then drop out below because they don't start with a digit.
      std::string first = line.substr(0, line.find('|'));
      // "     101 " becomes "101". A blank cell is emptied here, and the next erase then starts at
      // npos + 1, which is 0, and does no harm.
      first.erase(0, first.find_first_not_of(' '));
      first.erase(first.find_last_not_of(' ') + 1);
      // The cast matters because `isdigit` is undefined for negative values, which a plain char
      // can hold for non-ASCII bytes.
      if (!first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) ids.push_back(first);
    }
    return ids;
  }
};

TEST_F(JobList, TableWithRelativeTimes) {
  ncp.Once("GET", kPath, Reply::JSON(200, Canned()));
  RunResult r = sb.Run("job", "list");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  // Job 102 has no end, so its duration runs up to now and equals its age. Job 103 lasted 4 min
  // 59.9 s and shows 4m: durations are cut, not rounded. Jobs 102 and 103 are older than the 24h
  // in the heading yet still listed, so the command relies on the server to apply the window.
  EXPECT_EQ(Normalize(r.out),
            "INFO: Jobs (since 24h ago):\n"
            "  JOB ID |  STATUS   |   REGION   |     CLUSTER      |     CREATED AT      | DURATION\n"
            "---------------------------------------------------------------------------------------\n"
            "     101 | COMPLETED | us-west-2  | gpu-a            | 1h 30m ago          | 1h 0m\n"
            "     102 | Running   | us-east-1  | cpu-b            | 1d 2h ago           | 1d 2h 0m\n"
            "     103 | failed    | westeurope | gpu-c            | 2025-01-02T10:00:00 | 4m\n"
            "     104 | COMPLETED | us-west-1  | big cluster name | 2h ago              | 2h 0m\n");
  ASSERT_EQ(ncp.Requests().size(), 1u);
  const RecordedRequest req = ncp.Requests()[0];
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(req.Header("X-Request-ID").size(), 11u);
}

// The window start goes out as UTC with milliseconds, query-escaped.
TEST_F(JobList, SinceSetsTheWindowAndTheHeading) {
  struct Case {
    std::vector<std::string> flags;
    hours window;
    std::string heading;
  };
  // The heading repeats the user's own wording, while the window is the parsed value: "1d16h" is
  // 24 + 16 = 40 hours.
  for (const Case& c : std::vector<Case>{
           {{}, hours(24), "INFO: Jobs (since 24h ago):"},
           {{"--since", "2 days"}, hours(48), "INFO: Jobs (since 2 days ago):"},
           {{"--since=1d16h"}, hours(40), "INFO: Jobs (since 1d16h ago):"},
       }) {
    ncp.Once("GET", kPath, Reply::JSON(200, Canned()));
    std::vector<std::string> args = {"job", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The command reads its clock somewhere between `before` and `after`, so the start it sends
    // must lie between those two moments, each moved back by the window.
    auto before = system_clock::now();
    RunResult r = sb.Run(args);
    auto after = system_clock::now();
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(Normalize(r.out), ::testing::StartsWith(c.heading + "\n")) << r;
    const RecordedRequest req = ncp.Requests().back();
    std::string since;
    ASSERT_TRUE(RE2::FullMatch(req.query, R"(since=(\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d\.\d{3}Z))", &since))
        << req.query;
    // The colons arrive escaped, and the parser needs them restored.
    RE2::GlobalReplace(&since, "%3A", ":");
    auto start = config::ParseRFC3339(since);
    ASSERT_TRUE(start.has_value()) << since;
    // The query carries only milliseconds, so the lower bound is cut to milliseconds too, with one
    // more as slack. The upper bound needs none, since cutting moves the start earlier.
    EXPECT_GE(start->time, time_point_cast<milliseconds>(before - c.window) - milliseconds(1)) << since;
    EXPECT_LE(start->time, after - c.window) << since;
  }
}

TEST_F(JobList, Filters) {
  ncp.Always("GET", kPath, Reply::JSON(200, Canned()));
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> ids;
    std::string firstLine;
  };
  // Filters match any part of the field, ignoring case, and combine with "and": "us-" with "b"
  // keeps 102 (cpu-b) and 104 (big cluster name), but not 101, whose cluster has no b. "ALL" and
  // "any" switch the status filter off and vanish from the heading. For an empty result the
  // wording depends on whether --status was given, even as "all".
  for (const Case& c : std::vector<Case>{
           {{"--status", "ALL"}, {"101", "102", "103", "104"}, "INFO: Jobs (since 24h ago):"},
           {{"--status", "any"}, {"101", "102", "103", "104"}, "INFO: Jobs (since 24h ago):"},
           {{"--status", "completed"}, {"101", "104"}, "INFO: Jobs (status has 'completed', since 24h ago):"},
           {{"--status", "RUN"}, {"102"}, "INFO: Jobs (status has 'RUN', since 24h ago):"},
           {{"--cluster", "GPU"}, {"101", "103"}, "INFO: Jobs (cluster has 'GPU', since 24h ago):"},
           {{"--region", "us-", "--cluster", "b"}, {"102", "104"},
            "INFO: Jobs (cluster has 'b', region has 'us-', since 24h ago):"},
           {{"--status", "pending"}, {}, "INFO: No jobs matched your filter criteria."},
           {{"--status", "all", "--cluster", "nope"}, {}, "INFO: No jobs matched your filter criteria."},
           {{"--cluster", "nope"}, {}, "INFO: No jobs found."},
       }) {
    std::vector<std::string> args = {"job", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = sb.Run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(Ids(r.out), c.ids) << ::testing::PrintToString(c.flags) << "\n" << r;
    EXPECT_EQ(Normalize(r.out).substr(0, Normalize(r.out).find('\n')), c.firstLine) << r;
  }
}

TEST_F(JobList, AbsoluteTimesInTheChosenZone) {
  json one = json::array({{{"id", 1}, {"status", "COMPLETED"}, {"created_at", "2025-01-02T10:00:00Z"},
                           {"completed_at", "2025-01-02T10:00:30Z"}, {"region", "r"}, {"cluster_name", "c"}}});
  ncp.Always("GET", kPath, Reply::JSON(200, one));
  // POSIX counts TZ offsets westwards, hence the minus sign for a zone east of UTC.
  sb.env["TZ"] = "XYZ-2";  // two hours ahead of UTC
  struct Case {
    std::vector<std::string> flags;
    std::string cell;
  };
  // 10:00 UTC is 04:00 at -06:00 and 12:00 in the TZ zone. The 30 s job shows as 0m.
  for (const Case& c : std::vector<Case>{
           {{"--timestamps", "--timezone=-06:00"}, "2025-01-02T04:00:00-06:00"},
           {{"--timestamps", "-z=+00:00"}, "2025-01-02T10:00:00+00:00"},
           {{"--timestamps", "--timezone"}, "2025-01-02T12:00:00+02:00"},  // bare: the local zone
           {{"--timestamps"}, "2025-01-02T12:00:00+02:00"},
           {{"--timestamps", "--timezone=UTC"}, "2025-01-02T12:00:00+02:00"},
       }) {
    std::vector<std::string> args = {"job", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = sb.Run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.out, HasSubstr("| " + c.cell + " | 0m\n")) << ::testing::PrintToString(c.flags) << "\n" << r;
  }
}

TEST_F(JobList, ArgumentsAreRefused) {
  // An offset written as a separate word is an argument, which list refuses.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"job", "list", "extra"}, {"job", "list", "--timezone", "+02:00"}}) {
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("Error: unknown command \"")) << r;
  }
  EXPECT_TRUE(ncp.Requests().empty());
}

TEST_F(JobList, FailuresAreErrorLinesAndExitOne) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<Reply> reply;
    std::string err;
  };
  // `err` is only a prefix, because parse errors go on with the parser's own text. A case without
  // a reply must fail before any request. An id given as a string is refused, not converted.
  for (const Case& c : std::vector<Case>{
           {{"--since", "30s"}, std::nullopt, "ERROR: Invalid --since format: invalid since format: 30 (req:ID)\n"},
           {{}, Reply::JSON(401, {{"detail", "Token expired"}}),
            "ERROR: Failed to list jobs. You may need to login again. (req:ID)\n"},
           {{}, Reply::Raw(500, "oops"), "ERROR: Failed to list jobs. You may need to login again. (req:ID)\n"},
           {{}, Reply::Raw(200, "<html>", "text/html"), "ERROR: Failed to parse response: "},
           {{}, Reply::JSON(200, json::array({{{"id", "7"}}})), "ERROR: Failed to parse response: "},
       }) {
    if (c.reply) ncp.Once("GET", kPath, *c.reply);
    size_t before = ncp.Requests().size();
    std::vector<std::string> args = {"job", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(Normalize(r.err), ::testing::StartsWith(c.err)) << r;
    EXPECT_EQ(r.out, "") << r;
    // Exactly one request per reply also shows that a 500 is not retried.
    EXPECT_EQ(ncp.Requests().size(), before + (c.reply ? 1 : 0));
  }
  ncp.ExpectAllUsed();
}

TEST_F(JobList, UnreachableServer) {
  sb.env["NCP_URL"] = "http://127.0.0.1:1";
  RunResult r = sb.Run("job", "list");
  EXPECT_EQ(r.exitCode, 1) << r;
  // A failed connection names the request instead of suggesting a login. The prefix stops at
  // `since=` because the time after it changes with every run.
  EXPECT_THAT(Normalize(r.err), ::testing::StartsWith("ERROR: Failed to list jobs: GET \"http://127.0.0.1:1/api/v1/users/jobs/?since="));
}

}  // namespace
}  // namespace nimbrel::testing::jobtest
