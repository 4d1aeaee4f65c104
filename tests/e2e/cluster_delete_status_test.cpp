// `cluster delete` and `cluster status`: the requests they send, what they
// log, and the ids and arguments they refuse before sending anything.

#include <string>
#include <vector>

#include "tests/e2e/cluster_support.h"

namespace nimbrel::testing::clustertest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the delete and status verbs as a user would and checks exit code, both output streams and
// the HTTP requests that reach a fake control plane. The two fixtures add nothing to ClusterTest
// and only group the tests; sandbox, token and server come from the base. A successful command is
// first given a canned reply, then run, then compared with the recorded request. Refused commands
// run in tables, and a last check that the server recorded no request shows that the refusal came
// before any sending.
class ClusterDelete : public ClusterTest {};
class ClusterStatus : public ClusterTest {};

// Both spellings must end at cluster 17: from nimbrel-org-3-clst-17 the closing number is taken,
// not the earlier 3.
TEST_F(ClusterDelete, SendsTheIdTakenFromANumberOrAName) {
  for (std::string arg : {"17", "nimbrel-org-3-clst-17"}) {
    // A fresh server for each argument keeps the expected request count at one per pass. NCP_URL
    // has to be repointed before the run, or the command would still talk to the fixture's server.
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once("DELETE", "/api/v1/cluster/17/", Reply::Raw(204, ""));

    RunResult r = sb.Run("cluster", "delete", arg);
    ASSERT_EQ(r.exitCode, 0) << arg << r;
    EXPECT_EQ(Normalize(r.out), "INFO: Cluster deleted successfully\n") << arg;
    EXPECT_EQ(r.err, "") << arg;
    auto reqs = server.Requests();
    // Fatal, because reqs[0] below would read past the end of an empty vector.
    ASSERT_EQ(reqs.size(), 1u) << arg;
    EXPECT_EQ(reqs[0].target, "/api/v1/cluster/17/");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + token);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("X-Request-ID").size(), 11u);
    // The DELETE still carries a body, a JSON null with a newline after it.
    EXPECT_EQ(reqs[0].body, "null\n");
    server.ExpectAllUsed();
  }
}

// The prefix tells two kinds of refusal apart: a bad id gives an ERROR line with a request id, a
// wrong argument count a plain Error line without one. 42a is refused although it starts with
// digits, so leading digits alone do not make an id.
TEST_F(ClusterDelete, RefusesBadIdsAndArgumentCountsBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"cluster", "delete", "abc"}, "ERROR: no numeric cluster ID found in: abc (req:ID)\n"},
           {{"cluster", "delete", "42a"}, "ERROR: no numeric cluster ID found in: 42a (req:ID)\n"},
           {{"cluster", "delete", ""}, "ERROR: cluster ID cannot be empty (req:ID)\n"},
           {{"cluster", "delete"}, "Error: accepts 1 arg(s), received 0\n"},
           {{"cluster", "delete", "1", "2"}, "Error: accepts 1 arg(s), received 2\n"},
       }) {
    RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(Normalize(r.err), c.err) << r;
    EXPECT_EQ(r.out, "") << r;
  }
  // Checked once after the loop: the fixture's server collects requests from the whole table, so a
  // single stray one from any case fails here.
  EXPECT_THAT(ncp.Requests(), IsEmpty());
}

// The word is typed as ready, and READY must appear both in the PATCH body and in the log line.
TEST_F(ClusterStatus, SendsTheUpperCasedStatus) {
  ncp.Once("PATCH", "/api/v1/clusters/5/status/", Reply::JSON(200, {{"id", 5}, {"status", "READY"}}));
  RunResult r = sb.Run("cluster", "status", "--id=nimbrel-org-3-clst-5", "ready");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Normalize(r.out), "INFO: Cluster 5 status updated to READY\n");
  EXPECT_EQ(r.err, "");
  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/api/v1/clusters/5/status/");
  EXPECT_EQ(reqs[0].body, R"({"status":"READY"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Request-ID").size(), 11u);
  ncp.ExpectAllUsed();
}

// Apart from upper-casing, the text passes through unchecked. Its quotes must be escaped in the
// JSON body but appear bare in the log line. The flag also works after the positional argument
// here.
TEST_F(ClusterStatus, FreeTextStatusIsSentAsTyped) {
  ncp.Once("PATCH", "/api/v1/clusters/12/status/", Reply::JSON(200, nlohmann::json::object()));
  RunResult r = sb.Run("cluster", "status", "Maintenance \"window\"", "--id", "12");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(ncp.Requests().at(0).body, R"({"status":"MAINTENANCE \"WINDOW\""})");
  EXPECT_EQ(Normalize(r.out), "INFO: Cluster 12 status updated to MAINTENANCE \"WINDOW\"\n");
}

TEST_F(ClusterStatus, UnreachableServerIsLogged) {
  ncp.Stop();
  RunResult r = sb.Run("cluster", "status", "--id", "5", "READY");
  EXPECT_EQ(r.exitCode, 1) << r;
  // Only the fixed prefix and the request path are matched; the wording of the transport error
  // itself is left open.
  EXPECT_THAT(Normalize(r.err), HasSubstr("ERROR: Error sending request: "));
  EXPECT_THAT(r.err, HasSubstr("/api/v1/clusters/5/status/"));
}

TEST_F(ClusterStatus, RefusesMissingIdBadIdAndArgumentCountsBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty --id differs from an absent one: the flag counts as set, so it gets past the
  // required-flag check and is refused as an empty id instead.
  for (const Case& c : std::vector<Case>{
           {{"cluster", "status", "READY"}, "Error: required flag(s) \"id\" not set\n"},
           {{"cluster", "status", "--id", "abc", "READY"},
            "ERROR: no numeric cluster ID found in: abc (req:ID)\n"},
           {{"cluster", "status", "--id", "", "READY"}, "ERROR: cluster ID cannot be empty (req:ID)\n"},
           {{"cluster", "status", "--id", "5"}, "Error: accepts 1 arg(s), received 0\n"},
           {{"cluster", "status", "--id", "5", "READY", "now"}, "Error: accepts 1 arg(s), received 2\n"},
       }) {
    RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(Normalize(r.err), c.err) << r;
    EXPECT_EQ(r.out, "") << r;
  }
  EXPECT_THAT(ncp.Requests(), IsEmpty());
}

// The group's guard runs before every verb; the group alone only shows help.
TEST_F(ClusterTest, GuardRefusesEveryVerbWithoutASessionButHelpNeedsNone) {
  // The config is valid JSON but holds no access token, so the commands below have no session.
  sb.WriteConfig("{}");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"cluster", "list"},
           {"cluster", "delete", "1"},
           {"cluster", "status", "--id", "1", "READY"},
           {"cluster", "create", "--region", "us-west-2", "--instance-type", "t2.medium", "--workdir", "."},
       }) {
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    // Compared without Normalize, since the guard's message carries no request id.
    EXPECT_EQ(r.err, "Error: Please log in with `nimbrel login`\n") << r;
  }
  EXPECT_THAT(ncp.Requests(), IsEmpty());

  RunResult help = sb.Run("cluster");
  EXPECT_EQ(help.exitCode, 0) << help;
  EXPECT_THAT(help.out, HasSubstr("Manage Nimbrel clusters"));
  for (const char* verb : {"create", "delete", "list", "status"}) EXPECT_THAT(help.out, HasSubstr(verb));
}

}  // namespace
}  // namespace nimbrel::testing::clustertest
