// How the `cluster` commands report an error answer from the control plane:
// the lines they log, the hints they add, and the exit status, for list,
// delete and status in one table.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/buildinfo/buildinfo.h"
#include "tests/e2e/cluster_support.h"

namespace nimbrel::testing::clustertest {
namespace {

// Feeds one error reply to list, delete and status in turn and compares everything the command
// prints with a table row. Each row names the command line, the request it should cause, the
// canned reply and the full text of both streams. The loop gives every row its own server, runs
// the command, and then ties the printed request id to the header that was sent.
class ClusterErrors : public ClusterTest {};

TEST_F(ClusterErrors, ErrorAnswersAreLoggedWithTheRequestIdAndExitOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string method, path;
    Reply reply;
    std::string out, err;
  };
  // The rows pin differences between the verbs. The login hint goes to standard output for list
  // but to standard error for status; the support hint comes before the failure line for list and
  // is absent for status. Delete prints only the detail text from the reply, while the others
  // quote the status and the raw body.
  const std::vector<Case> cases{
      {"list unauthorised: the login hint, no organisation fallback",
       {"cluster", "list", "--output", "json"},
       "GET",
       "/api/v1/users/clusters/",
       Reply::JSON(401, {{"detail", "Token expired"}}),
       "INFO: You probably need to login again or sign up first.\n",
       "ERROR: Failed to retrieve clusters: status=401, response={\"detail\":\"Token expired\"} (req:ID)\n"},
      {"list server error: the support hint first",
       {"cluster", "list"},
       "GET",
       "/api/v1/users/clusters/",
       Reply::Raw(500, "database on fire"),
       "",
       fmt::format("ERROR: An uncertain error occurred on the server, contact {}. (req:ID)\n"
                   "ERROR: Failed to retrieve clusters: status=500, response=database on fire (req:ID)\n",
                   buildinfo::SupportEmail)},
      {"delete refused: the server's detail",
       {"cluster", "delete", "17"},
       "DELETE",
       "/api/v1/cluster/17/",
       Reply::JSON(404, {{"detail", "Cluster not found."}}),
       "",
       "ERROR: failed to delete cluster: Cluster not found. (req:ID)\n"},
      {"status forbidden: the failure, then the login hint",
       {"cluster", "status", "--id", "5", "READY"},
       "PATCH",
       "/api/v1/clusters/5/status/",
       Reply::JSON(403, {{"detail", "Not allowed."}}),
       "",
       "ERROR: Failed to update cluster status: status=403, response={\"detail\":\"Not allowed.\"} (req:ID)\n"
       "ERROR: You probably need to login again. (req:ID)\n"},
      {"status server error: only the failure",
       {"cluster", "status", "--id", "5", "READY"},
       "PATCH",
       "/api/v1/clusters/5/status/",
       Reply::Raw(500, "boom"),
       "",
       "ERROR: Failed to update cluster status: status=500, response=boom (req:ID)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once(c.method, c.path, c.reply);
    RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(Normalize(r.out), c.out) << r;
    EXPECT_EQ(Normalize(r.err), c.err) << r;
    // Exactly one request means that the command neither retried after a 500 nor went on to the
    // organisation listing after a 401.
    ASSERT_EQ(server.Requests().size(), 1u) << r;
    // The expected texts hold only the placeholder req:ID, so this is the check that the logged id
    // is the one the server received.
    EXPECT_EQ(PrintedRequestID(r.err), server.Requests().at(0).Header("X-Request-ID"));
    server.ExpectAllUsed();
  }
}

}  // namespace
}  // namespace nimbrel::testing::clustertest
