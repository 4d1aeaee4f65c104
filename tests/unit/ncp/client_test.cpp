/*
 * Drives the API client against a fake HTTP server and checks both directions of the exchange. A
 * test queues answers with Once, calls the client, and then compares the recorded requests with
 * literal targets, headers and bodies. The fixture sets up the server, the configuration with its
 * token and the environment before it makes the client, which takes its address and token from
 * them. Failures come back as error values with a message, and their kind and status tell a
 * refusal by the server from a lost connection.
 */
#include "pkg/ncp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/requestid/requestid.h"
#include "tests/support/config_home.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/tempdir.h"

namespace nimbrel::ncp {
namespace {

using nimbrel::testing::ConfigHome;
using nimbrel::testing::FakeNCP;
using nimbrel::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

class ClientTest : public ::testing::Test {
 protected:
  // The client can only be made in the body, after NCP_URL points at the fake server; until then
  // client_ is a default-constructed placeholder. The certificate variables are unset so that
  // settings of the machine running the tests have no influence.
  explicit ClientTest(const std::string& config = R"({"access_token":"tok-123"})") : home_(config) {
    home_.env().Set("NCP_URL", ncp_.URL()).Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR");
    client_ = NewClient();
  }
  // Members are destroyed in reverse order, so the client goes first and the server outlives it.
  FakeNCP ncp_;
  ConfigHome home_;
  Client client_;
};

// An empty NCP_URL counts as unset and gives the built-in https address.
TEST_F(ClientTest, NewClientUsesNCPURLOrTheDefault) {
  EXPECT_EQ(client_.URL(), ncp_.URL());
  home_.env().Set("NCP_URL", "");
  EXPECT_THAT(NewClient().URL(), StartsWith("https://"));
}

// Five calls, each with its queued answer, then a comparison of what went over the wire. The
// answers also show that 201 and 204 are successes, that unknown members such as "extra" are
// ignored, and that a missing is_global reads as false.
TEST_F(ClientTest, StoreCallsSendTheDocumentedRequests) {
  ncp_.Once("GET", "/api/v1/store/",
            Reply::JSON(200, {{"stores",
                               {{{"name", "a"}, {"url", "s3://a"}, {"aws_access_key_id", "AK"}, {"is_global", true}},
                                {{"name", "b"}, {"url", "https://acct.blob.core.windows.net/c"},
                                 {"azure_client_id", "cid"}, {"azure_tenant_id", "tid"}, {"extra", 1}}}}}));
  ncp_.Once("POST", "/api/v1/store/", Reply::JSON(201, {{"name", "<new>"}, {"url", "s3://n"}}));
  // The store name is encoded as in a form: a blank becomes + and a slash becomes %2F, which keeps
  // "my store/1" inside the query value.
  ncp_.Once("PATCH", "/api/v1/store/?name=my+store%2F1", Reply::JSON(200, {{"name", "my store/1"}}));
  ncp_.Once("DELETE", "/api/v1/store/?name=my+store%2F1", Reply::Raw(204, ""));
  ncp_.Once("DELETE", "/api/v1/cluster/42/", Reply::JSON(200, {{"status", "deleted"}}));

  auto list = client_.ListStores();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Stores.size(), 2u);
  EXPECT_EQ(list->Stores[0].Name, "a");
  EXPECT_EQ(list->Stores[0].AWSAccessKeyID, "AK");
  EXPECT_TRUE(list->Stores[0].IsGlobal);
  EXPECT_EQ(list->Stores[1].AzureTenantID, "tid");
  EXPECT_FALSE(list->Stores[1].IsGlobal);

  StoreRequest create;
  create.Name = "<new>";
  create.URL = "s3://n?a=1&b=2";
  create.AWSAccessKeyID = "AK";
  create.AWSSecretAccessKey = "secret";
  create.IsGlobal = true;
  auto created = client_.CreateStore(create);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->Name, "<new>");

  // Only one field is set, and the expected PATCH body holds only that one. Empty strings and a
  // false is_global are left out of the document instead of being sent as values.
  StoreRequest update;
  update.AzureClientSecret = "s";
  ASSERT_TRUE(client_.UpdateStore("my store/1", update));
  ASSERT_TRUE(client_.DeleteStore("my store/1"));
  ASSERT_TRUE(client_.DeleteCluster("42"));

  auto reqs = ncp_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  struct Want {
    std::string method, target, body;
  };
  std::vector<Want> want = {
      {"GET", "/api/v1/store/", "null\n"},
      {"POST", "/api/v1/store/",
       "{\"name\":\"\\u003cnew\\u003e\",\"url\":\"s3://n?a=1\\u0026b=2\",\"aws_access_key_id\":\"AK\","
       "\"aws_secret_access_key\":\"secret\",\"is_global\":true}\n"},
      {"PATCH", "/api/v1/store/?name=my+store%2F1", "{\"azure_client_secret\":\"s\"}\n"},
      {"DELETE", "/api/v1/store/?name=my+store%2F1", "null\n"},
      {"DELETE", "/api/v1/cluster/42/", "null\n"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].target);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    // The id is the same for all five requests: it belongs to the process, not to a single call.
    EXPECT_EQ(reqs[i].Header("X-Request-ID"), requestid::Get());
  }
  ncp_.ExpectAllUsed();
}

class LoggedOutClientTest : public ClientTest {
 protected:
  LoggedOutClientTest() : ClientTest("{}") {}
};

// A missing token is not refused on the client's side; the request is sent and the server decides.
TEST_F(LoggedOutClientTest, RequestsStillGoOutWithAnEmptyBearer) {
  ncp_.Once("DELETE", "/api/v1/cluster/7/", Reply::Raw(204, ""));
  ASSERT_TRUE(client_.DeleteCluster("7"));
  auto reqs = ncp_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // "Bearer " on the wire (the HTTP layer's tests show the exact bytes);
  // servers drop the trailing blank.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer");
  EXPECT_EQ(reqs[0].Header("X-Request-ID"), requestid::Get());
}

// The message is the "detail" value if there is one, or else the value of another member, with a
// list giving its first element. A null or blank detail, a body that is not an object and one that
// does not parse fall back to the status text. A code without a known name, such as 599, is shown
// as a bare number.
TEST_F(ClientTest, ErrorAnswersBecomeOneLineMessages) {
  struct Case {
    int status;
    std::string body, contentType, want;
  };
  std::vector<Case> cases = {
      {404, R"({"detail":"Store not found."})", "application/json", "Store not found."},
      {404, "<!doctype html><html><body><h1>Not Found</h1></body></html>", "text/html", "Not Found (status 404)"},
      {400, "{}", "application/json", "empty response"},
      {400, R"({"name":["This field is required."]})", "application/json", "This field is required."},
      {400, R"({"name":["first","second"]})", "application/json", "first"},
      {500, R"({"code":5})", "application/json", "5"},
      {403, R"({"detail":{"reason":"quota","limit":1000000}})", "application/json",
       "map[limit:1e+06 reason:quota]"},
      {409, R"({"errors":[]})", "application/json", "[]"},
      {400, R"(["not","an","object"])", "application/json", "Bad Request (status 400)"},
      {502, "", "text/plain", "Bad Gateway (status 502)"},
      {599, "oops", "text/plain", "status 599"},
      {400, R"({"detail":null})", "application/json", "Bad Request (status 400)"},
      {403, R"({"detail":"  "})", "application/json", "Forbidden (status 403)"},
      {500, "[" + std::string(100000, '[') , "application/json", "Internal Server Error (status 500)"},
  };
  // All answers are queued for the same method and path and are served in turn, so the loop below
  // has to visit the cases in the same order.
  for (const auto& c : cases) ncp_.Once("DELETE", "/api/v1/cluster/1/", Reply::Raw(c.status, c.body, c.contentType));
  for (const auto& c : cases) {
    auto r = client_.DeleteCluster("1");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.want) << c.status << " " << c.body;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_TRUE(r.error().Is(Error::Kind::Refused));
  }
}

// The 302 leads to the v2 path, and the list is read from the answer found there. The 300 names no
// place to go, so it is final, and since it is no error status the call succeeds.
TEST_F(ClientTest, RedirectsAreFollowedAndOtherFinal3xxAnswersSucceed) {
  ncp_.Once("GET", "/api/v1/store/", Reply::Redirect(302, "/api/v2/store/"));
  ncp_.Once("GET", "/api/v2/store/", Reply::JSON(200, {{"stores", {{{"name", "moved"}}}}}));
  ncp_.Once("DELETE", "/api/v1/cluster/3/", Reply::Raw(300, "pick one"));
  auto list = client_.ListStores();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Stores.size(), 1u);
  EXPECT_EQ(list->Stores[0].Name, "moved");
  EXPECT_TRUE(client_.DeleteCluster("3"));
  ncp_.ExpectAllUsed();
}

TEST_F(ClientTest, UndecodableAnswersAndTransportFailuresAreReported) {
  ncp_.Once("GET", "/api/v1/store/", Reply::Raw(200, "<html>maintenance</html>", "text/html"));
  // This is valid JSON with a member of the wrong type. It must be reported by name and not be
  // converted to the string "5".
  ncp_.Once("POST", "/api/v1/store/", Reply::JSON(200, {{"name", 5}}));
  auto html = client_.ListStores();
  ASSERT_FALSE(html);
  EXPECT_THAT(html.error().Text(), StartsWith("failed to decode response: "));
  auto typed = client_.CreateStore(StoreRequest{});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Text(), "failed to decode response: member \"name\" is a number, not a string");

  // The port is read while the server still runs. Once it stops nothing listens there, so the next
  // call fails to connect.
  Client gone("http://127.0.0.1:" + std::to_string(ncp_.Port()), "tok");
  ncp_.Stop();
  auto r = gone.DeleteStore("x");
  ASSERT_FALSE(r);
  // A transport error starts with the method and the full quoted address, query included, so the
  // message alone tells which request failed.
  EXPECT_THAT(r.error().Text(), StartsWith("DELETE \"" + gone.URL() + "/api/v1/store/?name=x\": "));
  EXPECT_TRUE(r.error().Is(Error::Kind::Transport));
}

TEST_F(ClientTest, MultipartFormCarriesFieldsAndTheArchiveFromDisk) {
  nimbrel::testing::TempDir dir;
  std::string zip = "PK\x03\x04";
  // The pattern repeats every 253 bytes, which fits no power-of-two block, so a block lost,
  // doubled or shifted would change the content. It also holds zero bytes, at which text handling
  // would stop.
  for (int i = 0; i < 300000; ++i) zip += static_cast<char>(i % 253);
  auto archive = dir.Write("tmp/Nimbrel-Hubrelay-User-Workdir-1.zip", zip);
  ncp_.Once("POST", "/api/v1/cluster/", Reply::Lines({"Creating cluster nimbrel-org-1-clst-77", "done"}));

  std::map<std::string, std::string> fields = {{"setup", "pip install -r req.txt"}, {"cloud", "aws"},
                                               {"num_nodes", "2"}, {"name", "<x&y>"}};
  std::string streamed;
  std::int64_t total = 0;
  StreamHandlers handlers;
  handlers.onChunk = [&](std::string_view chunk) {
    // Chunks are joined because the answer may arrive in pieces of any size; only the whole text
    // is compared.
    streamed.append(chunk);
    return true;
  };
  handlers.onUploadProgress = [&](std::int64_t, std::int64_t t) {
    total = t;
    return true;
  };
  auto r = client_.CreateCluster(fields, archive, handlers);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(streamed, "Creating cluster nimbrel-org-1-clst-77\ndone\n");

  auto reqs = ncp_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_THAT(got.Header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(got.Header("X-Request-ID"), requestid::Get());
  // Fields arrive in the sorted order of the std::map, not as written above, and the archive comes
  // last.
  EXPECT_THAT(got.PartNames(), ElementsAre("cloud", "name", "num_nodes", "setup", "zip_file"));
  // Form values travel as they are, without the escaping used in JSON bodies.
  EXPECT_EQ(got.Part("name")->content, "<x&y>");
  EXPECT_EQ(got.Part("setup")->contentType, "");
  const auto* file = got.Part("zip_file");
  ASSERT_NE(file, nullptr);
  // The part carries the full path given to CreateCluster, not just the last component.
  EXPECT_EQ(file->fileName, archive.string());
  EXPECT_EQ(file->contentType, "application/octet-stream");
  // A plain boolean check, so that a mismatch does not print 300'000 bytes of binary data.
  EXPECT_TRUE(file->content == zip) << "archive differs";
  // The reported total covers the whole multipart body with its boundaries and part headers, so it
  // is larger than the archive.
  EXPECT_EQ(total, static_cast<std::int64_t>(got.body.size()));
}

// Even with a streaming handler set, a 400 is read as an error document: its first message becomes
// the error, and onChunk sees none of the body.
TEST_F(ClientTest, MultipartRefusalsCarryTheServersMessage) {
  nimbrel::testing::TempDir dir;
  auto archive = dir.Write("a.zip", "PK");
  ncp_.Once("POST", "/api/v1/cluster/", Reply::JSON(400, {{"cloud", {"Unsupported cloud."}}}));
  std::string streamed;
  auto sink = [&](std::string_view c) {
    streamed.append(c);
    return true;
  };
  StreamHandlers handlers;
  handlers.onChunk = sink;
  auto bad = client_.CreateCluster({{"cloud", "moon"}}, archive, handlers);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Unsupported cloud.");
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(streamed, "");
}

// Only the first JSON value counts, so text after it is ignored and blanks before it are skipped.
// Values that are not strings are turned into text, as true is here, while a null document or a
// truncated one gives the status text.
TEST(RefusalMessage, ReadsTheFirstValueOfTheBody) {
  EXPECT_EQ(RefusalMessage(400, R"({"detail":"x"} trailing)"), "x");
  EXPECT_EQ(RefusalMessage(400, R"(  {"detail":null})"), "Bad Request (status 400)");
  EXPECT_EQ(RefusalMessage(400, R"({"detail":true,"other":["y"]})"), "true");
  EXPECT_EQ(RefusalMessage(404, "null"), "Not Found (status 404)");
  EXPECT_EQ(RefusalMessage(401, "{"), "Unauthorized (status 401)");
}

}  // namespace
}  // namespace nimbrel::ncp
