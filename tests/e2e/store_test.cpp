// The `store` commands as users meet them: the requests they send to a
// recording fake control plane, the table they print, the errors they end
// with, and secrets that never come back on screen or in debug logs.

#include <string>
#include <vector>

#include "tests/e2e/cluster_support.h"

namespace nimbrel::testing::clustertest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the `store` commands against a recording fake control plane and checks both ends of each
// exchange: what was sent and what the user saw. The fixture supplies the state the tests share:
// `ncp` holds the replies and records requests, `sb` runs the program, and `token` is the
// session's credential. A test that reaches the server registers its replies on `ncp` before the
// run that consumes them, then compares output, exit code and recorded requests. Usage and session
// errors register no reply, because those commands must stop before sending anything.
class Store : public ClusterTest {};

// This value is pasted unescaped into an expected JSON body below, so it must stay free of quotes
// and backslashes. Its length keeps a substring search from matching unrelated output.
constexpr const char* kAwsSecret = "wJowjDNsmJXBY-P4ZQWVH-oHqBloIGDLJDQP";
constexpr const char* kAzureSecret = "az-Cl13nt~S3cr3t-value";

TEST_F(Store, CreateSendsTheStoreAndPrintsItWithMaskedSecretsEvenUnderDebug) {
  // The reply leaves the secret out, so the masked row expected below has no value here to copy
  // from.
  ncp.Once("POST", "/api/v1/store/",
           Reply::JSON(201, {{"name", "data"},
                             {"url", "s3://bucket/in"},
                             {"aws_access_key_id", "AKIAEXAMPLE"},
                             {"is_global", true}}));
  RunOptions o = sb.Options({"store", "create", "data", "--url", "s3://bucket/in", "--aws-access-key-id",
                             "AKIAEXAMPLE", "--aws-secret-access-key", kAwsSecret, "--global"});
  o.env["LOG_LEVEL"] = "debug";
  RunResult r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r;
  // Matched as a substring because the log line checked next shares standard output with the
  // table. Continuation rows are indented 22 columns: NAME takes 4, the URL 14, and each is
  // followed by a gap of 2.
  EXPECT_THAT(r.out, HasSubstr("NAME  URL             CREDENTIALS                     GLOBAL\n"
                               "data  s3://bucket/in  AWS_ACCESS_KEY_ID=AKIAEXAMPLE   true\n"
                               "                      AWS_SECRET_ACCESS_KEY=********\n"));
  EXPECT_THAT(r.out, HasSubstr("Running store create command"));
  // Joining both streams makes a leak into either one fail.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kAwsSecret)));
  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Comparing raw text pins the key order and the trailing newline, which parsing the JSON would
  // lose.
  EXPECT_EQ(reqs[0].body,
            std::string(R"({"name":"data","url":"s3://bucket/in","aws_access_key_id":"AKIAEXAMPLE",)") +
                R"("aws_secret_access_key":")" + kAwsSecret + R"(","is_global":true})" + "\n");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Only the length of the ID is pinned, not its value.
  EXPECT_EQ(reqs[0].Header("X-Request-ID").size(), 11u);
  ncp.ExpectAllUsed();
}

TEST_F(Store, CreateWithoutANameSendsNoNameAndAzureSecretsStayHidden) {
  // The command passes no name, so the "c" in the table can only come from this reply.
  ncp.Once("POST", "/api/v1/store/",
           Reply::JSON(201, {{"name", "c"},
                             {"url", "https://acct.blob.core.windows.net/c"},
                             {"azure_client_id", "cid"},
                             {"azure_tenant_id", "tid"},
                             {"is_global", false}}));
  RunOptions o = sb.Options({"store", "create", "--url", "https://acct.blob.core.windows.net/c", "--azure-client-id",
                             "cid", "--azure-client-secret", kAzureSecret, "--azure-tenant-id", "tid"});
  o.env["LOG_LEVEL"] = "DEBUG";
  RunResult r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("c     https://acct.blob.core.windows.net/c  AZURE_CLIENT_ID=cid           false\n"
                               "                                            AZURE_CLIENT_SECRET=********\n"
                               "                                            AZURE_TENANT_ID=tid\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kAzureSecret)));
  // Parsed this time, since the point is which keys are present rather than their order.
  auto body = nlohmann::json::parse(ncp.Requests().at(0).body);
  EXPECT_FALSE(body.contains("name"));
  // Without `--global` the key is absent, not sent as false.
  EXPECT_FALSE(body.contains("is_global"));
  EXPECT_EQ(body["azure_client_secret"], kAzureSecret);
}

TEST_F(Store, UpdateSendsOnlyTheGivenFlagsToTheNamedStore) {
  // The store is chosen by the query string, where the space in "my store" is encoded as a plus
  // sign.
  ncp.Once("PATCH", "/api/v1/store/?name=my+store",
           Reply::JSON(200, {{"name", "my store"}, {"url", "s3://b"}, {"is_global", true}}));
  ncp.Once("PATCH", "/api/v1/store/?name=data",
           Reply::JSON(200, {{"name", "data"}, {"url", "https://a.blob.core.windows.net/new"}}));

  RunResult bare = sb.Run("store", "update", "my store");
  ASSERT_EQ(bare.exitCode, 0) << bare;
  // An empty CREDENTIALS cell still takes the width of its header, so 15 spaces separate the URL
  // from "true": 2 + 11 + 2.
  EXPECT_EQ(bare.out,
            "NAME      URL     CREDENTIALS  GLOBAL\n"
            "my store  s3://b               true\n");
  RunResult url = sb.Run("store", "update", "data", "--url", "https://a.blob.core.windows.net/new");
  ASSERT_EQ(url.exitCode, 0) << url;

  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // No flags: an empty object, so nothing changes (the global mark included).
  EXPECT_EQ(reqs[0].body, "{}\n");
  // The name stays in the query; the body carries just the flag that was given.
  EXPECT_EQ(reqs[1].body, R"({"url":"https://a.blob.core.windows.net/new"})" "\n");
  ncp.ExpectAllUsed();
}

TEST_F(Store, DeleteConfirmsOnStandardErrorAndListShowsTheServerOrder) {
  ncp.Once("DELETE", "/api/v1/store/?name=old+data", Reply::Raw(204, ""));
  // Two replies for the same request are consumed in the order registered: the first list is
  // empty, the second has two stores.
  ncp.Once("GET", "/api/v1/store/", Reply::JSON(200, {{"stores", nlohmann::json::array()}}));
  ncp.Once("GET", "/api/v1/store/",
           Reply::JSON(200, {{"stores", {{{"name", "zeta"}, {"url", "s3://z"}}, {{"name", "alpha"}, {"url", "s3://a"}}}}}));

  RunResult del = sb.Run("store", "delete", "old data");
  ASSERT_EQ(del.exitCode, 0) << del;
  // The confirmation goes to standard error, leaving standard output empty.
  EXPECT_EQ(del.out, "");
  EXPECT_EQ(del.err, "Deleted store \"old data\".\n");
  // A delete carries a JSON null as its body, unlike an update without flags, which sends an empty
  // object.
  EXPECT_EQ(ncp.Requests().at(0).body, "null\n");

  RunResult empty = sb.Run("store", "list");
  ASSERT_EQ(empty.exitCode, 0) << empty;
  EXPECT_EQ(empty.out, "NAME  URL  CREDENTIALS  GLOBAL\n");

  RunResult two = sb.Run("store", "list");
  ASSERT_EQ(two.exitCode, 0) << two;
  // The names arrive in reverse alphabetical order, so sorting them on the client would fail here.
  // Neither store has `is_global` in the reply, and a missing mark prints as false.
  EXPECT_EQ(two.out,
            "NAME   URL     CREDENTIALS  GLOBAL\n"
            "zeta   s3://z               false\n"
            "alpha  s3://a               false\n");
  ncp.ExpectAllUsed();
}

TEST_F(Store, ServerRefusalsAreWrappedPerVerbAndExitOne) {
  // The replies cover three error shapes: a message keyed by field, a body that is not JSON, and a
  // `detail` string. For the HTML page the user gets the status text and code, and none of the
  // markup.
  ncp.Always("POST", "/api/v1/store/", Reply::JSON(400, {{"url", {"Enter a valid URL."}}}));
  ncp.Always("GET", "/api/v1/store/", Reply::Raw(500, "<html>oops</html>", "text/html"));
  ncp.Always("PATCH", "/api/v1/store/?name=x", Reply::JSON(404, {{"detail", "Not found."}}));
  ncp.Always("DELETE", "/api/v1/store/?name=x", Reply::JSON(404, {{"detail", "Not found."}}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"store", "create", "x", "--url", "nope"}, "Error: failed to create store: Enter a valid URL.\n"},
           {{"store", "list"}, "Error: failed to get stores: Internal Server Error (status 500)\n"},
           {{"store", "update", "x", "--url", "s3://b"}, "Error: failed to update store: Not found.\n"},
           {{"store", "delete", "x"}, "Error: failed to delete store: Not found.\n"},
       }) {
    RunResult r = sb.Run(c.args);
    // Non-fatal checks let the remaining verbs run after one fails; `<< r` shows which run it was.
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.err) << r;
    EXPECT_EQ(r.out, "") << r;
  }
}

TEST_F(Store, UnreachableServerNamesTheCause) {
  // Port 1 on loopback normally has no listener, so the connection fails without leaving the
  // machine.
  sb.env["NCP_URL"] = "http://127.0.0.1:1";
  RunResult r = sb.Run("store", "list");
  EXPECT_EQ(r.exitCode, 1) << r;
  // The prefix and the address are matched separately, leaving the wording of the underlying
  // network error open.
  EXPECT_THAT(r.err, HasSubstr("Error: failed to get stores: "));
  EXPECT_THAT(r.err, HasSubstr("127.0.0.1:1"));
}

TEST_F(Store, ArgumentsFlagsAndSessionAreCheckedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The name is optional for `create` but required for `delete` and `update`. `list` reports an
  // extra word as an unknown command instead of counting arguments.
  for (const auto& c : std::vector<Case>{
           {{"store", "create", "x"}, "Error: required flag(s) \"url\" not set\n"},
           {{"store", "create", "a", "b", "--url", "s3://b"}, "Error: accepts at most 1 arg(s), received 2\n"},
           {{"store", "delete"}, "Error: accepts 1 arg(s), received 0\n"},
           {{"store", "update", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
           {{"store", "list", "extra"}, "Error: unknown command \"extra\" for \"nimbrel store list\"\n"},
       }) {
    RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.err) << r;
  }

  // An empty configuration drops the session for every later run in this test, so the usage cases
  // above have to come first.
  sb.WriteConfig("{}");
  RunResult guarded = sb.Run("store", "list");
  EXPECT_EQ(guarded.exitCode, 1) << guarded;
  EXPECT_EQ(guarded.err, "Error: Please log in with `nimbrel login`\n");
  // Covers all six runs so far, the five usage errors and the one without a session.
  EXPECT_THAT(ncp.Requests(), IsEmpty());

  // Still without a session: the bare command prints its help and succeeds.
  RunResult help = sb.Run("store");
  EXPECT_EQ(help.exitCode, 0) << help;
  EXPECT_THAT(help.out, HasSubstr("Manage Nimbrel stores"));
}

}  // namespace
}  // namespace nimbrel::testing::clustertest
