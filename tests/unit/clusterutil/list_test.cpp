/*
 * Runs listing and deleting of clusters against a fake HTTP server and checks the requests sent,
 * the records returned, the error text and the log. The fixture supplies a config holding an
 * access token and points NCP_URL at the fake server. A test queues its replies with Once before
 * calling list or remove, then inspects the recorded requests and the output buffers. An
 * organisation-wide listing makes a second request and joins both results; a plain one stops after
 * the first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/clusterutil/clusterutil.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/requestid/requestid.h"
#include "tests/support/config_home.h"
#include "tests/support/fake_ncp.h"

namespace nimbrel::clusterutil {
namespace {

using nimbrel::testing::ConfigHome;
using nimbrel::testing::FakeNCP;
using nimbrel::testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

const char* kUserPath = "/api/v1/users/clusters/";
// Asks for deleted clusters too, so leaving them out is up to the filter.
const char* kOrgPath = "/api/v1/clusters/org?include_deleted=true";

std::vector<std::string> names(const std::vector<Cluster>& clusters) {
  std::vector<std::string> out;
  for (const auto& c : clusters) out.push_back(c.value("name", "?"));
  return out;
}

class ListClustersTest : public ::testing::Test {
 protected:
  ListClustersTest() : home_(R"({"access_token":"tok-1"})") {
    // Clears certificate settings inherited from the shell, which could otherwise reach the
    // client.
    home_.env().Set("NCP_URL", ncp_.URL()).Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR");
  }
  // Lists and deletes through a client for NCP_URL, logging into buffers.
  Result<std::vector<Cluster>> list(const ClusterFilter& filter = {}) {
    // A new client per call, so a test can change NCP_URL after the constructor, as
    // UnreachableServer does.
    return ListClusters(ncp::NewClient(), filter, ts_.io.Log(), ts_.out);
  }
  Result<> remove(std::string_view id) { return DeleteCluster(ncp::NewClient(), id, ts_.io.Log()); }

  FakeNCP ncp_;
  ConfigHome home_;
  iostreams::TestStreams ts_;
};

// Record c has no status and is dropped along with the deleted b; d stays although it has no id,
// because ids matter only when two lists are joined.
TEST_F(ListClustersTest, FetchesTheUsersClustersWithTokenAndRequestIdThenFilters) {
  ncp_.Once("GET", kUserPath, Reply::JSON(200, json::parse(R"([{"id":1,"name":"a","status":"READY"},
                                             {"id":2,"name":"b","status":"DELETED"},
                                             {"id":3,"name":"c"},
                                             {"name":"d","status":"pending"}])")));
  auto got = list();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(names(*got), (std::vector<std::string>{"a", "d"}));  // no de-duplication here

  auto requests = ncp_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kUserPath);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].Header("X-Request-ID"), requestid::Get());
  EXPECT_EQ(requests[0].body, "");
  ncp_.ExpectAllUsed();
}

// Of the six records three survive: org-2 repeats id 2, org-3 is deleted and org-no-id has no id
// to compare. The user's records come first, which is why mine-2 wins over org-2.
TEST_F(ListClustersTest, OrganisationWideAppendsAndKeepsTheFirstOfEachId) {
  ncp_.Once("GET", kUserPath, Reply::JSON(200, json::parse(R"([{"id":1,"name":"mine-1","status":"READY"},
                                             {"id":2,"name":"mine-2","status":"READY"}])")));
  ncp_.Once("GET", kOrgPath, Reply::JSON(200, json::parse(R"([{"id":2,"name":"org-2","status":"READY"},
                                             {"id":3,"name":"org-3","status":"DELETED"},
                                             {"name":"org-no-id","status":"READY"},
                                             {"id":4,"name":"org-4","status":"READY"}])")));
  ClusterFilter filter;
  filter.OrganizationWide = true;
  auto got = list(filter);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(names(*got), (std::vector<std::string>{"mine-1", "mine-2", "org-4"}));

  auto requests = ncp_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kUserPath);
  EXPECT_EQ(requests[1].target, kOrgPath);
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok-1");
  ncp_.ExpectAllUsed();
}

TEST_F(ListClustersTest, AnEmptyListIsNotAnError) {
  ncp_.Once("GET", kUserPath, Reply::JSON(200, json::array()));
  auto got = list();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

// Valid JSON is not enough: the body must be an array whose elements are all objects. One null
// beside a good record fails the whole list rather than being skipped.
TEST_F(ListClustersTest, BadBodiesFailAsParseErrors) {
  for (const char* body : {"not json", R"({"clusters":[]})", "[1,2]", "[{\"id\":1}, null]", ""}) {
    ncp_.Once("GET", kUserPath, Reply::Raw(200, body, "application/json"));
    auto got = list();
    ASSERT_FALSE(got) << body;
    EXPECT_THAT(got.error(), StartsWith("error parsing response: ")) << body;
  }
}

// The login hint goes to the normal output as an INFO line, while the status and body travel in
// the returned error.
TEST_F(ListClustersTest, ClientErrorsHintAtLoginAndCarryStatusAndBody) {
  ncp_.Once("GET", kUserPath, Reply::JSON(401, {{"detail", "Invalid token"}}));
  auto got = list();
  std::string out = ts_.out.str();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), R"(Failed to retrieve clusters: status=401, response={"detail":"Invalid token"})");
  EXPECT_THAT(out, HasSubstr("INFO: "));
  EXPECT_THAT(out, HasSubstr("You probably need to login again or sign up first.\n"));
}

// The message goes to the error stream, unlike the login hint, and carries the same request ID
// that the client sends as X-Request-ID.
TEST_F(ListClustersTest, ServerErrorsNameTheSupportAddressWithTheRequestId) {
  ncp_.Once("GET", kUserPath, Reply::Raw(503, "upstream down"));
  auto got = list();
  std::string err = ts_.err.str();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to retrieve clusters: status=503, response=upstream down");
  EXPECT_THAT(err, HasSubstr("ERROR: "));
  EXPECT_THAT(err, HasSubstr("An uncertain error occurred on the server, contact " +
                             std::string(buildinfo::SupportEmail) + ". (req:" + requestid::Get() + ")\n"));
}

// For a status that is neither 4xx nor 5xx the page is printed as text, with tags gone and the
// three blanks collapsed into one, while the error keeps the raw HTML. The exact comparison also
// shows that no login hint is added.
TEST_F(ListClustersTest, OtherStatusesPrintTheStatusLineAndThePageAsText) {
  ncp_.Once("GET", kUserPath,
            Reply::Raw(302, "<html><head><title>Moved</title></head><body><p>Gone   away</p></body></html>",
                       "text/html"));
  auto got = list();
  std::string out = ts_.out.str();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("Failed to retrieve clusters: status=302, response=<html>"));
  EXPECT_EQ(out, "Non-OK response: 302 Found\nMoved\nGone away\n");
}

TEST_F(ListClustersTest, OrganisationWideFailuresSayWhichListFailed) {
  ClusterFilter filter;
  filter.OrganizationWide = true;

  ncp_.Once("GET", kUserPath, Reply::JSON(200, json::array()));
  ncp_.Once("GET", kOrgPath, Reply::JSON(403, {{"detail", "no org"}}));
  auto got = list(filter);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error(),
      R"(error fetching org clusters: Failed to retrieve clusters: status=403, response={"detail":"no org"})");

  ncp_.Once("GET", kUserPath, Reply::Raw(200, "oops"));
  got = list(filter);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("error fetching user clusters: error parsing response: "));
  // Two requests come from the first listing and one from the second.
  EXPECT_EQ(ncp_.Requests().size(), 3u);  // the org list is not asked for after the user list failed
  ncp_.ExpectAllUsed();
}

TEST_F(ListClustersTest, UnreachableServer) {
  FakeNCP gone;
  std::string url = gone.URL();
  // The address is read while the server runs; stopping it afterwards makes the connection fail.
  gone.Stop();
  home_.env().Set("NCP_URL", url);
  auto got = list();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("error fetching clusters: "));
  ClusterFilter filter;
  filter.OrganizationWide = true;
  // Prefixes stack: the organisation-wide listing wraps a transport error that already has its own
  // prefix.
  got = list(filter);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("error fetching user clusters: error fetching clusters: "));
}

TEST_F(ListClustersTest, DeleteSendsTheExtractedId) {
  // Just the number after the last dash reaches the path.
  ncp_.Once("DELETE", "/api/v1/cluster/17/", Reply::JSON(200, {{"status", "deleted"}}));
  auto done = remove("research-gpu-clst-17");
  std::string out = ts_.out.str();
  ASSERT_TRUE(done) << done.error();
  EXPECT_THAT(out, HasSubstr("Cluster deleted successfully\n"));
  auto requests = ncp_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].Header("X-Request-ID"), requestid::Get());
  ncp_.ExpectAllUsed();
}

// The ID becomes part of the request path, so it is checked first; the empty request list proves
// that nothing was sent.
TEST_F(ListClustersTest, DeleteRefusesBadIdsWithoutSendingAnything) {
  EXPECT_EQ(remove("abc").error(), "no numeric cluster ID found in: abc");
  EXPECT_EQ(remove("").error(), "cluster ID cannot be empty");
  EXPECT_EQ(remove("17/../18x").error(), "no numeric cluster ID found in: 17/../18x");
  EXPECT_TRUE(ncp_.Requests().empty());
}

TEST_F(ListClustersTest, DeleteFailureCarriesTheServersMessage) {
  ncp_.Once("DELETE", "/api/v1/cluster/5/", Reply::JSON(404, {{"detail", "Not found."}}));
  auto done = remove("5");
  ASSERT_FALSE(done);
  // The message is taken from the detail key, while a failed listing quotes the whole body.
  EXPECT_EQ(done.error(), "failed to delete cluster: Not found.");
}

}  // namespace
}  // namespace nimbrel::clusterutil
