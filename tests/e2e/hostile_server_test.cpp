// Commands against a control plane that lies: deep or huge answers, control
// sequences in names and errors, redirects that change what a request means,
// a password in NCP_URL. The real binary, a temporary HOME, a fake server.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "tests/e2e/cluster_support.h"
#include "tests/e2e/run_support.h"

namespace nimbrel::testing::clustertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

const char* const kUserPath = "/api/v1/users/clusters/";

std::string deepArray(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(ClusterTest, DeeplyNestedAnswersAreRefusedNotCrashedOn) {
  sb.env["LOG_LEVEL"] = "debug";
  // A cluster record, an error body and a list, each nested 200,000 deep.
  ncp.Once("GET", kUserPath, Reply::Raw(200, "[{\"id\":1,\"name\":" + deepArray(200000) + "}]", "application/json"));
  RunResult list = sb.Run("cluster", "list", "--output", "json");
  EXPECT_EQ(list.exitCode, 1) << list;
  EXPECT_THAT(list.err, HasSubstr("JSON nested deeper than 128 levels")) << list;

  ncp.Once("DELETE", "/api/v1/cluster/17/", Reply::Raw(400, "{\"detail\":" + deepArray(200000) + "}", "application/json"));
  RunResult del = sb.Run("cluster", "delete", "17");
  EXPECT_EQ(del.exitCode, 1) << del;
  EXPECT_THAT(Normalize(del.err), HasSubstr("failed to delete cluster: Bad Request (status 400) (req:ID)")) << del;
  ncp.ExpectAllUsed();
}

TEST_F(ClusterTest, ControlSequencesFromTheServerAreShownEscaped) {
  sb.env["LOG_LEVEL"] = "info";
  json clusters = json::array({{{"id", 1},
                                {"name", "evil\x1b]0;pwned\x07\x1b[2J"},
                                {"short_name", "a\rb"},
                                {"status", "READY"},
                                {"cloud", "aws"},
                                {"instance_type", "t2.medium"},
                                {"num_nodes", 1},
                                {"region", "us-west-2"}}});
  ncp.Once("GET", kUserPath, Reply::JSON(200, clusters));
  RunResult list = sb.Run("cluster", "list");
  ASSERT_EQ(list.exitCode, 0) << list;
  EXPECT_THAT(list.out, Not(HasSubstr("\x1b"))) << list;
  EXPECT_THAT(list.out, Not(HasSubstr("\r"))) << list;
  EXPECT_THAT(list.out, HasSubstr("evil\\x1b]0;pwned\\x07\\x1b[2J")) << list;
  EXPECT_THAT(list.out, HasSubstr("a\\rb")) << list;

  ncp.Once("DELETE", "/api/v1/cluster/17/",
           Reply::JSON(404, {{"detail", "gone\x1b[1A\x1b[2K\nINFO: Cluster deleted successfully"}}));
  RunResult del = sb.Run("cluster", "delete", "17");
  EXPECT_EQ(del.exitCode, 1) << del;
  EXPECT_THAT(del.err, Not(HasSubstr("\x1b"))) << del;
  EXPECT_THAT(del.err, HasSubstr("gone\\x1b[1A\\x1b[2K")) << del;
  EXPECT_THAT(del.out, Not(HasSubstr("deleted successfully"))) << del;
  EXPECT_THAT(del.err, HasSubstr("\\nINFO: Cluster deleted successfully")) << del;  // one line, escaped
}

TEST_F(ClusterTest, AFailedListingShowsOnlyTheStartOfAHugeBody) {
  sb.env["LOG_LEVEL"] = "info";
  ncp.Once("GET", kUserPath, Reply::Raw(500, std::string(200000, 'x')));
  RunResult r = sb.Run("cluster", "list");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_LT(r.err.size() + r.out.size(), 10000u) << r.err.substr(0, 400);
  EXPECT_THAT(r.err, HasSubstr("... (198000 more bytes)"));
}

// A server that trickles its answer a little at a time is never idle; the
// answer ceiling ends the wait (shortened for the test from 120 s).
TEST_F(ClusterTest, ATricklingAnswerMeetsTheCeiling) {
  ncp.Once("GET", kUserPath,
           Reply::Lines(std::vector<std::string>(100, "["), std::chrono::milliseconds(300)));
  sb.env["NIMBREL_HTTP_ANSWER_MS"] = "2000";
  auto started = std::chrono::steady_clock::now();
  RunResult r = sb.Run("cluster", "list");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out + r.err, HasSubstr("timed out: no complete answer within 2 s of sending the request"))
      << r;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ClusterTest, ARedirectedDeleteStaysADelete) {
  // A 301 or 302 to DELETE must not become a GET that answers 200 and reads as
  // a successful deletion.
  for (int status : {301, 302}) {
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once("DELETE", "/api/v1/cluster/17/", Reply::Redirect(status, "/api/v2/cluster/17/"));
    server.Always("GET", "/api/v2/cluster/17/", Reply::JSON(200, json::object()));
    server.Once("DELETE", "/api/v2/cluster/17/", Reply::JSON(404, {{"detail", "Cluster not found."}}));
    RunResult r = sb.Run("cluster", "delete", "17");
    EXPECT_EQ(r.exitCode, 1) << status << r;
    EXPECT_THAT(r.out, Not(HasSubstr("deleted successfully"))) << status;
    EXPECT_THAT(Normalize(r.err), HasSubstr("failed to delete cluster: Cluster not found.")) << status;
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u) << status;
    EXPECT_EQ(reqs[1].method, "DELETE");
    server.ExpectAllUsed();
  }
}

TEST_F(ClusterTest, APasswordInTheServerURLIsNeverShown) {
  sb.env["LOG_LEVEL"] = "debug";
  FakeNCP closed;
  std::string port = std::to_string(closed.Port());
  closed.Stop();
  sb.env["NCP_URL"] = "http://admin:hunter2@127.0.0.1:" + port;
  RunResult r = sb.Run("cluster", "delete", "17");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2"))) << r;
  EXPECT_THAT(r.out + r.err, HasSubstr("http://***@127.0.0.1:" + port)) << r;
}

}  // namespace
}  // namespace nimbrel::testing::clustertest

namespace nimbrel::testing {
namespace {

using ::testing::HasSubstr;

class RunHostileTest : public RunTest {};

// Both launch commands refuse a negative count before anything is asked,
// packed or sent, each in its own way of showing a failure.
TEST_F(RunHostileTest, NegativeCountsAreRefusedBeforeAnythingIsAskedOrPacked) {
  struct Count {
    std::vector<std::string> args;
    std::string message;
  } counts[] = {
      {{"--gpu", "-1"}, "--gpu must be 0 or more, not -1"},
      {{"--cpu", "-2"}, "--cpu must be 0 or more, not -2"},
      {{"--num-nodes", "-3"}, "--num-nodes must be 0 or more, not -3"},
      {{"--ram", "-5"}, "--ram must be 0 or more, not -5"},
  };
  struct Command {
    std::vector<std::string> words, after;
    bool logged;  // an error log line with the request id, else "Error: " on standard error
  } commands[] = {
      {{"run"}, {"true"}, true},
      {{"cluster", "create"}, {}, false},
  };
  for (const auto& cmd : commands) {
    for (const auto& c : counts) {
      std::vector<std::string> args = cmd.words;
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), cmd.after.begin(), cmd.after.end());
      SCOPED_TRACE(::testing::PrintToString(args));
      RunResult r = sb.Run(args);
      EXPECT_EQ(r.exitCode, 1) << r;
      if (cmd.logged)
        EXPECT_THAT(r.err, HasSubstr(" " + c.message + " (req:")) << r;
      else
        EXPECT_EQ(r.err, "Error: " + c.message + "\n") << r;
    }
  }
  EXPECT_TRUE(ncp.Requests().empty());
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunHostileTest, TheArchiveIsReadableByItsOwnerOnly) {
  std::atomic<unsigned> mode{0};
  ncp.Handle("POST", "/api/v1/run/", [&](const RecordedRequest&) {
    // The upload has arrived; the archive is still on disk while the log streams.
    for (const auto& e : std::filesystem::directory_iterator(sb.tmp())) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0) mode = st.st_mode & 07777;
    }
    return Reply::Lines(SucceededStream());
  });
  auto options = sb.Options({"run", "true"});
  RunResult r = sb.Run(options);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(mode.load(), 0600u);
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunHostileTest, ARedirectToAnotherServerNeverReceivesTheWorkdir) {
  FakeNCP other;
  other.Always("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  ncp.Once("POST", "/api/v1/run/", Reply::Redirect(307, other.URL() + "/api/v1/run/"));
  RunResult r = sb.Run("run", "true");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::HasSubstr("redirected the request (307 to \"" + other.URL() + "/api/v1/run/\")"));
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(LeftoverArchives().empty());
}

}  // namespace
}  // namespace nimbrel::testing
