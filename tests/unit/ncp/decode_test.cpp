// The client's decoding of answers: one table of bodies per kind of fault
// (not JSON, nested too deeply, wrong member types, wrong shapes) over every
// record, the values the records keep, and how error answers come back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/ncp/client.h"
#include "pkg/ncp/records.h"
#include "tests/support/config_home.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/tempdir.h"

namespace nimbrel::ncp {
namespace {

using nimbrel::testing::ConfigHome;
using nimbrel::testing::FakeNCP;
using nimbrel::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// A decoder reduced to its verdict: "" when the body is its record, else the
// decoder's message.
using Verdict = std::function<std::string(std::string_view)>;

// T is deduced from the decoder passed in, so decoders of different records fit one column of a
// table. The decoded value is dropped, which is why the kept values are checked in a test of their
// own. An error with an empty message would read as success here.
template <class T>
Verdict verdict(Result<T> (*decode)(std::string_view)) {
  // The pointer is captured by value, so the returned function stays usable after this call has
  // ended.
  return [decode](std::string_view body) {
    auto r = decode(body);
    return r ? std::string() : r.error();
  };
}

TEST(Decode, EveryRecordRefusesBadBodiesWithAMessageNamingTheFault) {
  // The brackets balance, so this is well-formed JSON and depth alone can be the reason to refuse
  // it: 200 levels against a limit of 128. An unclosed run of brackets could not tell the two
  // faults apart.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string name;
    Verdict decode;
    std::string body;
    std::string want;  // "" for a body that is the record
  };
  // Messages are compared whole, so a change of wording in a decoder shows up here. Byte positions
  // count from 1, and a body that stops early is reported one past its end: the cut-off token body
  // has 28 bytes and fails at byte 29, and the empty body fails at byte 1. A bare null is judged
  // per record: clusters, profile and the azure credential refuse it, while jobs, stores and job
  // details take it.
  const std::vector<Case> cases = {
      // Not JSON: the position only, never the text around it.
      {"tokens, not JSON", verdict(DecodeTokens), R"({"accessToken":"secret-value)",
       "invalid JSON at byte 29"},
      {"jobs, html", verdict(DecodeJobs), "<html>", "invalid JSON at byte 1"},
      {"stores, trailing text", verdict(DecodeStores), R"({"stores":[]} x)", "invalid JSON at byte 15"},
      {"payment methods, empty body", verdict(DecodePaymentMethods), "", "invalid JSON at byte 1"},
      // Too deep: refused before the parser sees it.
      {"clusters, too deep", verdict(DecodeClusters), deep, "JSON nested deeper than 128 levels"},
      {"recommendation, too deep", verdict(DecodeRecommendation), "{\"a\":" + deep + "}",
       "JSON nested deeper than 128 levels"},
      {"access key, too deep", verdict(DecodeAccessKey), deep, "JSON nested deeper than 128 levels"},
      // Wrong member types.
      {"tokens, number token", verdict(DecodeTokens), R"({"accessToken":7})",
       "member \"accessToken\" is a number, not a string"},
      {"profile, organisation text", verdict(DecodeProfile), R"({"organization":"acme"})",
       "member \"organization\" is a string, not an object"},
      {"invitation, user list", verdict(DecodeInvitation), R"({"message":"ok","user":[]})",
       "member \"user\" is a array, not an object"},
      {"access key, expiration number", verdict(DecodeAccessKey), R"({"expiration":5})",
       "member \"expiration\" is a number, not an RFC 3339 time"},
      {"access key, expiration text", verdict(DecodeAccessKey), R"({"expiration":"soon"})",
       "member \"expiration\" is not an RFC 3339 time: \"soon\""},
      {"jobs, string id", verdict(DecodeJobs), R"([{"id":"7"}])",
       "job member \"id\" is 7, not a 64-bit integer"},
      {"jobs, fractional id", verdict(DecodeJobs), R"([{"id":1.5}])",
       "job member \"id\" is 1.5, not a 64-bit integer"},
      {"jobs, id past 64 bits", verdict(DecodeJobs), R"([{"id":18446744073709551615}])",
       "job member \"id\" is 1.8446744073709552e+19, not a 64-bit integer"},
      {"jobs, number status", verdict(DecodeJobs), R"([{"id":1,"status":3}])",
       "job member \"status\" is number, not a string"},
      {"store, boolean as text", verdict(DecodeStore), R"({"is_global":"yes"})",
       "member \"is_global\" is a string, not a boolean"},
      {"payment methods, object month", verdict(DecodePaymentMethods),
       R"({"payment_methods":[{"exp_month":{}}]})", "member \"exp_month\" is a object, not a number"},
      {"recommendation, text node count", verdict(DecodeRecommendation), R"({"num_nodes":"2"})",
       "member \"num_nodes\" is not an integer"},
      // Wrong shapes.
      {"clusters, null", verdict(DecodeClusters), "null", "expected a JSON array, got null"},
      {"clusters, numbers", verdict(DecodeClusters), "[1]", "expected an array of objects, found number"},
      {"jobs, object", verdict(DecodeJobs), "{}", "expected a JSON array, got object"},
      {"jobs, list of numbers", verdict(DecodeJobs), "[1]", "expected an array of objects, found number"},
      {"stores, list", verdict(DecodeStores), "[]", "expected an object with stores, got array"},
      {"stores, stores text", verdict(DecodeStores), R"({"stores":"a"})",
       "member \"stores\" is a string, not an array"},
      {"payment methods, list", verdict(DecodePaymentMethods), "[]", "expected a JSON object, got array"},
      {"tokens, text", verdict(DecodeTokens), R"("x")", "expected a JSON object, got string"},
      {"profile, null", verdict(DecodeProfile), "null", "expected a JSON object, got null"},
      {"job details, list", verdict(DecodeJobDetails), "[]", "expected a JSON object"},
      {"azure credential, null", verdict(DecodeAzureCredential), "null", "expected a JSON object"},
      // Bodies that are the record: nulls and missing members leave fields
      // empty, unknown members are ignored.
      {"jobs, null", verdict(DecodeJobs), "null", ""},
      {"jobs, null element", verdict(DecodeJobs), R"([{"id":7,"completed_at":null,"extra":[1]},null])", ""},
      {"stores, null", verdict(DecodeStores), "null", ""},
      {"payment methods, none", verdict(DecodePaymentMethods), "{}", ""},
      {"recommendation, null", verdict(DecodeRecommendation), "null", ""},
      {"access key, null", verdict(DecodeAccessKey), "null", ""},
      {"job details, null", verdict(DecodeJobDetails), "null", ""},
  };
  // The rows share one expectation, so the trace is what tells which of them failed. EXPECT rather
  // than ASSERT lets the remaining rows run after a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.body), c.want);
  }
}

TEST(Decode, RecordsKeepTheValuesTheirCallersShow) {
  auto jobs =
      DecodeJobs(R"([{"id":7,"status":"RUNNING","cluster_id":1234567.0},{"id":8,"cluster_id":"c-1"},{}])");
  ASSERT_TRUE(jobs) << jobs.error();
  // The empty object counts as a job too, so an element without members is kept and not dropped.
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].ID, 7);
  EXPECT_EQ((*jobs)[0].Status, "RUNNING");
  EXPECT_EQ((*jobs)[0].ClusterID, "1234567");  // a whole number as an integer
  EXPECT_EQ((*jobs)[1].ClusterID, "c-1");
  // A missing id leaves the field without a value, so callers can tell it from an id that was
  // sent.
  EXPECT_FALSE((*jobs)[2].ClusterID);

  // The default JSON text, "<nil>" for a missing member, as the download reads them.
  auto details = DecodeJobDetails(R"({"cloud":"AWS","cluster_name":5,"s3_endpoint":7})");
  // There are two layers to pass before the fields can be read: the decode must have succeeded,
  // and the record inside it must be present.
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->Cloud, "AWS");
  // Members of the wrong type are not refused here but turned into text, so the number 5 becomes
  // "5". The endpoint differs: its number 7 gives an empty string, and neither "7" nor "<nil>".
  EXPECT_EQ((*details)->ClusterName, "5");
  EXPECT_EQ((*details)->BucketName, "<nil>");
  EXPECT_EQ((*details)->S3Endpoint, "");
  auto noCloud = DecodeJobDetails(R"({"cloud":1})");
  ASSERT_TRUE(noCloud && *noCloud);
  // A cloud that is not a string leaves the field without a value, while the record around it is
  // still returned.
  EXPECT_FALSE((*noCloud)->Cloud);
  auto credential = DecodeAzureCredential(R"({"azureTenantId":"t","azureClientId":null})");
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->TenantID, "t");
  // A null member and a missing one give the same text: the id was sent as null, the secret was
  // not sent at all.
  EXPECT_EQ(credential->ClientID, "<nil>");
  EXPECT_EQ(credential->ClientSecret, "<nil>");

  auto methods =
      DecodePaymentMethods(R"({"payment_methods":[{"last4":"4242","exp_month":4,"exp_year":"2030"}]})");
  ASSERT_TRUE(methods);
  ASSERT_EQ(methods->size(), 1u);
  EXPECT_EQ((*methods)[0].ExpMonth, "4");  // a number's literal text
  // The month came as a number and the year as a string, yet both end up as plain text, the year
  // without its quotes.
  EXPECT_EQ((*methods)[0].ExpYear, "2030");

  // Cluster records stay whole: their members are echoed as received.
  auto clusters = DecodeClusters(R"([{"id":1,"name":"a","extra":{"k":[1,2]}}])");
  ASSERT_TRUE(clusters);
  // The content is whole, but the members come out in alphabetical order: id, name, extra went in
  // and extra, id, name comes out.
  EXPECT_EQ((*clusters)[0].dump(), R"({"extra":{"k":[1,2]},"id":1,"name":"a"})");

  auto tokens = DecodeTokens(R"({"accessToken":"aaa","refreshToken":"rrr","nested":{"accessToken":"x"}})");
  ASSERT_TRUE(tokens);
  // The token is taken from the top level; the one inside "nested" does not replace it.
  EXPECT_EQ(tokens->AccessToken, "aaa");
  // Masking reaches nested objects as well. Unlike the cluster text above, this body keeps the
  // order received, with "nested" still after "refreshToken".
  EXPECT_EQ(tokens->ShownBody,
            R"({"accessToken":"********","refreshToken":"********","nested":{"accessToken":"********"}})");
}

TEST(Decode, PaymentRefusalsReadFieldChecksThenTheProcessorsError) {
  auto fields =
      DecodePaymentRefusal(R"({"error":{"cvc":["too short"],"name":null,"exp_month":["bad","late"]}})");
  // A field with several messages gives one pair for each, so exp_month appears twice, and a field
  // whose value is null gives none.
  EXPECT_EQ(fields.FieldErrors, (std::vector<std::pair<std::string, std::string>>{
                                    {"cvc", "too short"}, {"exp_month", "bad"}, {"exp_month", "late"}}));
  // The same "error" member holds either lists by field or the processor's own object. Plain
  // strings under message and code mark the second, and then no field errors may be made from
  // them.
  auto processor = DecodePaymentRefusal(R"({"error":{"message":"Declined","code":"card_declined"}})");
  EXPECT_TRUE(processor.FieldErrors.empty());
  ASSERT_TRUE(processor.Processor);
  EXPECT_EQ(processor.Processor->Code, "card_declined");
  // The decoder returns a plain value with no failure to report, so a body it can't use has to
  // come back empty.
  for (std::string body : {"", "<html>", "[]", R"({"error":"x"})", R"({"error":{"message":5}})"}) {
    SCOPED_TRACE(body);
    auto none = DecodePaymentRefusal(body);
    EXPECT_TRUE(none.FieldErrors.empty());
    // Either form of nothing is accepted: no processor error at all, or one whose message is
    // empty.
    EXPECT_TRUE(!none.Processor || none.Processor->Message.empty());
  }
}

TEST(Decode, MaskedBodiesHideTheNamedMembersOrTheWholeBody) {
  // The mask is always the same eight stars in quotes, even for the number 42, so neither the type
  // nor the length of the value shows.
  EXPECT_EQ(MaskedBody(R"({"data":[{"accessToken":42}]})", {"accessToken"}),
            R"({"data":[{"accessToken":"********"}]})");
  // Members can't be found in a body that does not parse, so none of its text is shown, just its
  // size: 22 bytes up to the cut after "secret".
  EXPECT_EQ(MaskedBody(R"({"accessToken":"secret)", {"accessToken"}), "(22 bytes, not JSON)");
  // These brackets are never closed, yet the answer speaks of depth and not of bad JSON, so depth
  // is judged first.
  EXPECT_EQ(MaskedBody(std::string(300, '['), {"accessToken"}), "(300 bytes, nested too deeply to show)");
}

class AnswersTest : public ::testing::Test {
 protected:
  AnswersTest() : home_(R"({"access_token":"tok"})") {
    // The two certificate variables are cleared so that settings of the machine running the tests
    // do not reach the client.
    home_.env().Set("NCP_URL", ncp_.URL()).Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR");
  }
  // Declared before home_, so the server exists before the environment is given its address.
  // Members are destroyed in reverse order, so it also outlives home_.
  FakeNCP ncp_;
  ConfigHome home_;
};

TEST_F(AnswersTest, ErrorAnswersCarryKindStatusMessageAndBody) {
  const Client client = NewClient();
  struct Case {
    std::string name;
    std::string method, path;
    Reply reply;
    // Each operation answers with its own type; wrapping the call brings them all to an optional
    // Error, where nullopt means that the call succeeded.
    std::function<std::optional<Error>()> call;
    Error::Kind kind;
    int status;
    // Empty means not compared, as for the body; the 201 and 402 rows leave it open.
    std::string message;
    std::string body;  // "" when not checked
  };
  nimbrel::testing::TempDir dir;
  const auto archive = dir.Write("w.zip", "PK");
  StreamHandlers jobLog;
  // Only a 200 answer is taken as a log to stream, so the 400 of the submission row is left to be
  // read as an error.
  jobLog.streamIf = [](const http::Response& head) { return head.status == 200; };
  // The answer is a by-value parameter that ends with this call, so the error is returned as a
  // copy. Going through a const Error reference lets operations with a more specific error type
  // share the helper, at the price of keeping the Error part alone.
  auto errorOf = [](auto answer) -> std::optional<Error> {
    if (answer) return std::nullopt;
    return static_cast<const Error&>(answer.error());
  };
  // The calls are stored here and run in the loop below. They capture by reference, so the client,
  // the archive, the log handlers and errorOf must all be declared before the table and stay alive
  // until that loop is over.
  const std::vector<Case> cases = {
      {"a refusal keeps the server's reason", "GET", "/api/v1/users/jobs/",
       Reply::JSON(401, {{"detail", "expired"}}), [&] { return errorOf(client.ListUserJobs()); },
       Error::Kind::Refused, 401, "expired", R"({"detail":"expired"})"},
      {"a status the operation does not take is refused", "GET", "/api/v1/user/profile/",
       Reply::JSON(201, {{"name", "n"}}), [&] { return errorOf(client.GetUserProfile()); },
       Error::Kind::Refused, 201, "", "{\"name\":\"n\"}"},
      {"an undecodable answer keeps its status", "GET", "/api/v1/users/clusters/", Reply::Raw(200, "<html>"),
       [&] { return errorOf(client.ListUserClusters()); }, Error::Kind::Undecodable, 200,
       "invalid JSON at byte 1", "<html>"},
      {"login bodies are masked", "POST", "/api/v1/login/",
       Reply::JSON(200, {{"accessToken", 5}, {"refreshToken", "r"}}),
       [&] { return errorOf(client.Login("a@b.c", "pw")); }, Error::Kind::Undecodable, 200,
       "member \"accessToken\" is a number, not a string",
       R"({"accessToken":"********","refreshToken":"********"})"},
      {"a refused payment", "GET", "/api/v1/payment/org/",
       Reply::JSON(402, {{"error", {{"code", "expired_card"}}}}),
       [&] { return errorOf(client.ListPaymentMethods()); }, Error::Kind::Refused, 402, "",
       R"({"error":{"code":"expired_card"}})"},
      {"a refused job submission uses its own message", "POST", "/api/v1/run/",
       Reply::JSON(400, {{"error", "no quota"}}),
       [&] { return errorOf(client.SubmitJob({}, archive, "w.zip", jobLog)); }, Error::Kind::Refused, 400,
       "no quota", ""},
  };
  // All replies are queued before the first call. This works because no two rows share a path, so
  // each one-time reply can meet only its own row's call.
  for (const auto& c : cases) ncp_.Once(c.method, c.path, c.reply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.call();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->status, c.status);
    if (!c.message.empty()) EXPECT_EQ(e->message, c.message);
    if (!c.body.empty()) EXPECT_EQ(e->body, c.body);
    // Checked for every row, including the one whose body is not compared. The value it looks for
    // is the refresh token of the login row; the member name "refreshToken" does not match, as its
    // r is not followed by a quote.
    EXPECT_THAT(e->body, Not(HasSubstr("\"r\"")));
  }
  // Placed before the next reply is queued, so it speaks for the table's replies alone.
  ncp_.ExpectAllUsed();

  ncp_.Once("GET", "/api/v1/payment/org/",
            Reply::JSON(402, {{"error", {{"message", "Nope"}, {"code", "expired_card"}}}}));
  // Asked directly this time, because the decoded refusal is read from the error and the table has
  // no column for it.
  auto refused = client.ListPaymentMethods();
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().refusal.Processor);
  EXPECT_EQ(refused.error().refusal.Processor->Code, "expired_card");
}

}  // namespace
}  // namespace nimbrel::ncp
