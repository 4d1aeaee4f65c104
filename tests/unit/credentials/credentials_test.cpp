#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/config/config.h"
#include "pkg/credentials/credentials.h"
#include "pkg/config/timefmt.h"
#include "tests/support/config_home.h"
#include "tests/support/fake_ncp.h"

namespace nimbrel::credentials {

using config::FormatRFC3339;
namespace {

using nimbrel::testing::ConfigHome;
using nimbrel::testing::FakeNCP;
using nimbrel::testing::Reply;
using ::testing::StartsWith;
using json = nlohmann::json;

std::string inSeconds(int s) { return FormatRFC3339(std::chrono::system_clock::now() + std::chrono::seconds(s)); }

class CredentialsTest : public ::testing::Test {
 protected:
  void Load(const json& config) {
    home_.emplace(config.dump());
    home_->env().Set("NCP_URL", ncp_.URL()).Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR");
  }
  FakeNCP ncp_;
  std::optional<ConfigHome> home_;
};

TEST_F(CredentialsTest, ValidCachedCredentialsNeedNoRequest) {
  Load({{"access_token", "tok"},
        {"aws_access_key_id", "AK"},
        {"aws_secret_access_key", "SK"},
        {"aws_session_token", "ST"},
        {"expiration", inSeconds(10)}});
  std::string before = home_->ReadConfig();
  ASSERT_TRUE(ValidateCredentials(ncp::NewClient(), logger::Discard()));
  EXPECT_TRUE(ncp_.Requests().empty());
  EXPECT_EQ(home_->ReadConfig(), before);
}

TEST_F(CredentialsTest, MissingOrExpiredCredentialsAreFetchedAndStored) {
  for (const json& stale : {json{{"expiration", inSeconds(-1)}, {"aws_access_key_id", "old"},
                                 {"aws_secret_access_key", "old"}, {"aws_session_token", "old"}},
                            json{{"aws_access_key_id", "old"}, {"aws_secret_access_key", "old"},
                                 {"aws_session_token", "old"}},
                            json{{"expiration", inSeconds(3600)}, {"aws_access_key_id", "old"}}}) {
    SCOPED_TRACE(stale.dump());
    json config = stale;
    config["access_token"] = "tok";
    Load(config);
    ncp_.Once("GET", "/api/v1/access-key/",
              Reply::JSON(200, {{"accessKeyId", "AKNEW"},
                                {"secretAccessKey", "SKNEW"},
                                {"sessionToken", "STNEW"},
                                {"expiration", "2030-01-02T03:04:05.5+02:00"},
                                {"unused", 1}}));
    auto r = ValidateCredentials(ncp::NewClient(), logger::Discard());
    ASSERT_TRUE(r) << r.error();
    ncp_.ExpectAllUsed();

    auto saved = json::parse(home_->ReadConfig());
    EXPECT_EQ(saved["aws_access_key_id"], "AKNEW");
    EXPECT_EQ(saved["aws_secret_access_key"], "SKNEW");
    EXPECT_EQ(saved["aws_session_token"], "STNEW");
    EXPECT_EQ(saved["expiration"], "2030-01-02T03:04:05.5+02:00");
    EXPECT_EQ(saved["access_token"], "tok");
  }
  for (const auto& req : ncp_.Requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
    EXPECT_FALSE(req.HasHeader("X-Request-ID"));
    EXPECT_EQ(req.body, "");
  }
}

TEST_F(CredentialsTest, FailedFetchesLeaveTheConfigurationAlone) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // after "error getting access key: "
  };
  std::vector<Case> cases = {
      {"unauthorized", Reply::JSON(401, {{"detail", "expired"}}), "failed to connect to {URL}/api/v1/access-key: status=401"},
      {"not JSON", Reply::Raw(200, "<html>", "text/html"), ""},
      {"bad expiration", Reply::JSON(200, {{"accessKeyId", "A"}, {"expiration", "tomorrow"}}),
       "member \"expiration\" is not an RFC 3339 time: \"tomorrow\""},
      {"key not a string", Reply::JSON(200, {{"accessKeyId", 7}}), "member \"accessKeyId\" is a number, not a string"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load({{"access_token", "tok"}, {"aws_access_key_id", "old"}});
    const std::string before = home_->ReadConfig();
    ncp_.Once("GET", "/api/v1/access-key/", c.reply);
    auto r = ValidateCredentials(ncp::NewClient(), logger::Discard());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("error getting access key: "));
    if (!c.want.empty()) {
      std::string want = c.want;
      if (auto at = want.find("{URL}"); at != std::string::npos) want.replace(at, 5, ncp_.URL());
      EXPECT_EQ(r.error(), "error getting access key: " + want);
    }
    EXPECT_EQ(home_->ReadConfig(), before);
  }

  Load({{"access_token", "tok"}});
  std::string url = ncp_.URL();
  ncp_.Stop();
  auto down = ValidateCredentials(ncp::NewClient(), logger::Discard());
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error(), StartsWith("error getting access key: GET \"" + url + "/api/v1/access-key/\": "));
}

TEST_F(CredentialsTest, NoSessionNoFetch) {
  Load(json::object());
  auto r = ValidateCredentials(ncp::NewClient(), logger::Discard());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "User is not logged in");
  EXPECT_TRUE(ncp_.Requests().empty());
}

}  // namespace
}  // namespace nimbrel::credentials
