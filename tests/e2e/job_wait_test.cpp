// `job wait`: the job list polled until the job ends, each status printed
// once, the exit status telling success from every other end, and the bounds
// on failures and time.

#include <string>

#include "tests/e2e/cluster_support.h"

namespace nimbrel::testing::jobtest {
namespace {

using json = nlohmann::json;

// Replies are matched on this path alone; the `since` query comes through the recorded requests
// and is checked there.
const char* const kPath = "/api/v1/users/jobs/";
// Both jobs share this time, and it is also what `since` must carry after the first poll, its
// colons encoded as %3A.
const char* const kCreated = "2026-12-18T10:00:00Z";

// Job 11 stays RUNNING, so a wait that read the wrong record would miss the status set for job 12.
// The completion time does not follow from the status: pass `completed` along with a final one.
json jobs(const char* status, bool completed = false) {
  return json::array({
      {{"id", 11}, {"status", "RUNNING"}, {"created_at", kCreated}, {"completed_at", nullptr}},
      {{"id", 12},
       {"status", status},
       {"created_at", kCreated},
       {"completed_at", completed ? json("2026-12-18T10:05:00Z") : json(nullptr)}},
  });
}

class JobWait : public clustertest::ClusterTest {};

TEST_F(JobWait, PrintsEachStatusOnceAndEndsWithTheJobsOutcome) {
  struct Case {
    const char* final;
    int exitCode;
    const char* lastLine;
  } cases[] = {
      {"SUCCEEDED", 0, "Job 12 succeeded.\n"},
      {"FAILED", 1, "Job 12 failed (status FAILED).\n"},
      {"CANCELLED", 1, "Job 12 was cancelled (status CANCELLED).\n"},
  };
  for (const auto& c : cases) {
    // A server for each case keeps queued replies and request counts apart; NCP_URL has to point
    // at it before the run.
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once("GET", kPath, Reply::JSON(200, jobs("PENDING")));
    server.Once("GET", kPath, Reply::JSON(200, jobs("RUNNING")));
    // The second RUNNING in a row must add no line to the output: four polls, three statuses
    // printed.
    server.Once("GET", kPath, Reply::JSON(200, jobs("RUNNING")));
    server.Once("GET", kPath, Reply::JSON(200, jobs(c.final, true)));
    RunResult r = sb.Run("job", "wait", "12", "--interval", "1s");
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(r.out, std::string("Job 12: PENDING\nJob 12: RUNNING\nJob 12: ") + c.final + "\n" + c.lastLine) << r;
    auto reqs = server.Requests();
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(reqs.size(), 4u);
    // Every job at first; then only those created since this one was.
    EXPECT_EQ(reqs[0].query, "");
    for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].query, "since=2026-12-18T10%3A00%3A00Z");
    server.ExpectAllUsed();
  }
}

TEST_F(JobWait, TimeoutsUnknownJobsAndFailingServersEndWithStatusOne) {
  // This job never ends, so only --timeout can stop the first run. The same list, holding jobs 11
  // and 12, makes 13 unknown.
  ncp.Always("GET", kPath, Reply::JSON(200, jobs("RUNNING")));
  RunResult r = sb.Run("job", "wait", "12", "--interval", "1s", "--timeout", "2s");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "Job 12: RUNNING\nGave up waiting for job 12 after 2s: its status is still RUNNING.\n") << r;

  RunResult unknown = sb.Run("job", "wait", "13", "--interval", "1s");
  EXPECT_EQ(unknown.exitCode, 1) << unknown;
  EXPECT_THAT(unknown.err, ::testing::HasSubstr("Job 13 is not among your jobs")) << unknown;

  FakeNCP failing;
  sb.env["NCP_URL"] = failing.URL();
  failing.Always("GET", kPath, Reply::Raw(502, "bad gateway"));
  RunResult down = sb.Run("job", "wait", "12", "--interval", "1s");
  EXPECT_EQ(down.exitCode, 1) << down;
  EXPECT_THAT(down.err, ::testing::HasSubstr("Failed to get the status of job 12 5 times in a row")) << down;
  // Five requests for five reported failures: each failed poll is one request, with no hidden
  // retry beneath it.
  EXPECT_EQ(failing.Requests().size(), 5u);
}

TEST_F(JobWait, BadArgumentsFailBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"job", "wait", "12/../13"}, "Error: invalid job id 12/../13: a job id is a number, as `nimbrel job list` shows it\n"},
      {{"job", "wait", "12", "--interval", "200ms"}, "Error: --interval 200ms is too short: poll at most once a second\n"},
      {{"job", "wait", "12", "--timeout", "soon"},
       "Error: invalid --timeout: soon is not a duration such as 30s, 5m or 1h30m\n"},
  };
  for (const auto& c : cases) {
    RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.error) << r;
  }
  // The count covers all the cases together, so the job id, the interval and the timeout are each
  // checked before the first poll.
  EXPECT_TRUE(ncp.Requests().empty());
}

}  // namespace
}  // namespace nimbrel::testing::jobtest
