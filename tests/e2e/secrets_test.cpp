// Secrets the user gives us stay out of sight: off the command line when the
// user wishes, and hidden wherever a server's answer repeats them (an error
// message, a URL, the identity endpoint's description, a debug copy of an
// answer), even under LOG_LEVEL=debug.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/accounts_support.h"
#include "tests/e2e/job_download_support.h"

namespace nimbrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAwsSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYSECRET";
constexpr const char* kAzureSecret = "az-Cl13nt~S3cr3t-value";

class StoreSecrets : public clustertest::ClusterTest {};

// "-" reads the secret from standard input: the request carries it, the
// command line never did, and nothing printed shows it.
TEST_F(StoreSecrets, ADashReadsTheSecretFromStandardInput) {
  ncp.Once(
      "POST", "/api/v1/store/",
      Reply::JSON(201, {{"name", "data"}, {"url", "s3://bucket/in"}, {"aws_access_key_id", "AKIAEXAMPLE"}}));
  ncp.Once("PATCH", "/api/v1/store/?name=c",
           Reply::JSON(200, {{"name", "c"}, {"url", "https://a.blob.core.windows.net/c"}}));
  RunOptions o = sb.Options({"store", "create", "data", "--url", "s3://bucket/in", "--aws-access-key-id",
                             "AKIAEXAMPLE", "--aws-secret-access-key", "-"});
  o.stdinData = std::string(kAwsSecret) + "\n";
  o.env["LOG_LEVEL"] = "debug";
  RunResult r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("AWS_SECRET_ACCESS_KEY=********\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kAwsSecret)));

  o = sb.Options({"store", "update", "c", "--azure-client-secret", "-"});
  o.stdinData = std::string(kAzureSecret) + "\r\n";
  r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r;
  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["aws_secret_access_key"], kAwsSecret);
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["azure_client_secret"], kAzureSecret);

  // Nothing to read is an error that names the flag; nothing is sent.
  o = sb.Options({"store", "create", "x", "--url", "s3://b", "--aws-secret-access-key", "-"});
  r = sb.Run(o);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("--aws-secret-access-key"));
  EXPECT_EQ(ncp.Requests().size(), 2u);
}

// A store error or a URL in the answer that repeats a secret shows it hidden,
// in whatever form the server wrote it.
TEST_F(StoreSecrets, AnAnswerRepeatingASecretShowsItHidden) {
  ncp.Once(
      "POST", "/api/v1/store/",
      Reply::JSON(400, {{"detail", std::string("the key ") + kAwsSecret + " is not valid for this bucket"}}));
  ncp.Once("PATCH", "/api/v1/store/?name=c",
           Reply::JSON(200, {{"name", "c"},
                             {"url", "https://a.blob.core.windows.net/c?sig=az-Cl13nt~S3cr3t-value&sp=r"},
                             {"is_global", false}}));
  RunOptions o = sb.Options({"store", "create", "data", "--url", "s3://bucket/in", "--aws-access-key-id",
                             "AKIA", "--aws-secret-access-key", kAwsSecret});
  o.env["LOG_LEVEL"] = "debug";
  RunResult r = sb.Run(o);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("the key ******** is not valid for this bucket"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kAwsSecret)));

  r = sb.Run("store", "update", "c", "--azure-client-secret", kAzureSecret);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("https://a.blob.core.windows.net/c?sig=********&sp=r"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kAzureSecret)));
}

class BillingSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.WriteConfig(accounts::LoggedInConfig());
    sb.env["NCP_URL"] = ncp.URL();
  }
  Sandbox sb;
  FakeNCP ncp;
};

// The processor's echo of the card, written in groups, and of the CVC never
// reaches the debug log or the error line.
TEST_F(BillingSecrets, AnEchoOfTheCardInGroupsAndOfTheCVCIsHidden) {
  ncp.Once("GET", "/api/v1/payment/org/", Reply::JSON(200, nlohmann::json::object()));
  ncp.Once("POST", "/api/v1/payment/org/",
           Reply::JSON(
               402, {{"error",
                      {{"message", "Card 4242 4242 4242 4242 with CVC 987 is blocked"}, {"code", "blocked"}}},
                     {"card", {{"number", "4242-4242-4242-4242"}, {"cvc", "987"}}}}));
  RunOptions o = sb.Options({"billing", "create"});
  o.stdinData = "4242424242424242\n05\n2099\n987\nAda Lovelace\nada@example.com\n";
  o.env["LOG_LEVEL"] = "debug";
  RunResult r = sb.Run(o);
  EXPECT_EQ(r.exitCode, 1) << r;
  const std::string all = Normalize(r.out + r.err);  // request ids and times could hold any digits
  EXPECT_THAT(all, HasSubstr("Payment method creation failed - Status: 402"));
  EXPECT_THAT(all, HasSubstr("Card 4242********4242 with CVC *** is blocked"));
  for (const char* shown : {"4242 4242 4242 4242", "4242-4242-4242-4242", "4242424242424242", "987"})
    EXPECT_THAT(all, Not(HasSubstr(shown))) << shown;
}

class AzureSecrets : public jobtest::DownloadTest {};

// The identity endpoint's description of a refusal may repeat the client
// secret (as sent, or encoded as in the form body): the error line hides it,
// and the debug lines show at most its ends (none of a short one).
TEST_F(AzureSecrets, TheIdentityEndpointsEchoOfTheSecretIsHidden) {
  const std::string secret = "Xy8Q~s3cr3t-V4lue.with/dash_and+more.40b";
  ncp.Always(
      "GET", "/api/v1/users/jobs/12/",
      Reply::JSON(200, {{"cloud", "azure"}, {"azure_storage_account", "acct"}, {"bucket_name", "outs"}}));
  ncp.Always("GET", "/api/v1/get-azure-credential/",
             Reply::JSON(200, {{"azureTenantId", "tenant-1"},
                               {"azureClientId", "client-1"},
                               {"azureClientSecret", secret},
                               {"azureSubscriptionId", "sub-1"}}));
  ncp.Always("POST", "/tenant-1/oauth2/v2.0/token",
             Reply::JSON(401, {{"error", "invalid_client"},
                               {"error_description",
                                "AADSTS7000215: Invalid client secret provided: '" + secret +
                                    "' (client_secret=Xy8Q~s3cr3t-V4lue.with%2Fdash_and%2Bmore.40b)"}}));
  sb.env["AZURE_AUTHORITY_HOST"] = ncp.URL();
  sb.env["NIMBREL_AZURE_BLOB_ENDPOINT"] = ncp.URL() + "/{account}";
  RunResult r = sb.Run("job", "download", "12");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("Invalid client secret provided: '********' (client_secret=********)"));
  EXPECT_THAT(r.out, HasSubstr("AZURE_CLIENT_SECRET: Xy8Q********************************.40b\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace nimbrel::testing
