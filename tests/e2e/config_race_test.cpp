// Commands that write the configuration at the same time: a credential
// refresh that is still waiting for its answer when a `login` or `logout`
// finishes must not undo it. Real processes against a recording fake whose
// access-key answer is held back until the other command is done.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/e2e/accounts_support.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/run.h"

namespace nimbrel::testing::accounts {
namespace {

using nlohmann::json;

class ConfigRace : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.env["NCP_URL"] = ncp.URL();
    // A session whose cloud credentials are missing: the next command
    // that needs them fetches them with the old access token.
    sb.WriteConfig(json{{"access_token", "old-access"}, {"refresh_token", kOldRefresh}}.dump());
    // The old session's credential answer waits until the test releases it;
    // any other session's is answered at once.
    ncp.Handle("GET", "/api/v1/access-key/", [this](const RecordedRequest& req) {
      if (req.Header("Authorization") != "Bearer old-access") return Reply::JSON(200, AccessKey());
      arrived = true;
      for (int i = 0; i < 3000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      json stale = AccessKey();
      stale["accessKeyId"] = "ASIA-OF-THE-OLD-SESSION";
      return Reply::JSON(200, stale);
    });
    ncp.Always("GET", "/api/v1/payment/org/", Reply::JSON(200, {{"payment_methods", json::array()}}));
  }

  // Starts a command that refreshes the credentials and waits until its
  // request is held by the fake.
  Process StartRefresh() {
    Process p = sb.Start({"billing", "list"});
    for (int i = 0; i < 2000 && !arrived; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(arrived) << "the refresh never asked for credentials";
    return p;
  }

  RunResult Finish(Process& refresh) {
    released = true;
    return refresh.Wait();
  }

  void TearDown() override { released = true; }  // a held answer never outlives a failed test long

  // Before the fake, so they outlive the handler that reads them.
  std::atomic<bool> arrived{false};
  std::atomic<bool> released{false};
  FakeNCP ncp;
  Sandbox sb;
};

TEST_F(ConfigRace, ALogoutDuringARefreshStaysLoggedOut) {
  ncp.Once("POST", "/api/v1/revoke-refresh-token/", Reply::JSON(200, json::object()));
  Process refresh = StartRefresh();
  RunResult logout = sb.Run("logout");
  ASSERT_EQ(logout.exitCode, 0) << logout;
  EXPECT_NE(logout.out.find("Successfully logged out."), std::string::npos) << logout;
  RunResult r = Finish(refresh);
  EXPECT_EQ(r.exitCode, 0) << r;
  // Nothing of the ended session came back.
  EXPECT_FALSE(sb.HasConfig()) << sb.ReadConfig();
}

TEST_F(ConfigRace, ALoginDuringARefreshKeepsTheNewSession) {
  StubLogin(ncp);
  Process refresh = StartRefresh();
  sb.env["NIMBREL_USERNAME"] = "ada@example.com";
  sb.env["NIMBREL_PASSWORD"] = kPassword;
  RunResult login = sb.Run("login");
  ASSERT_EQ(login.exitCode, 0) << login;
  sb.env.erase("NIMBREL_USERNAME");
  sb.env.erase("NIMBREL_PASSWORD");
  RunResult r = Finish(refresh);
  EXPECT_EQ(r.exitCode, 0) << r;

  json config = json::parse(sb.ReadConfig());
  EXPECT_EQ(config.value("access_token", ""), kAccess) << config.dump();
  EXPECT_EQ(config.value("refresh_token", ""), kRefresh) << config.dump();
  EXPECT_EQ(config.value("aws_access_key_id", ""), "ASIAEXAMPLE") << config.dump();
  EXPECT_EQ(config.value("default_cust_name", ""), "Ada Lovelace") << config.dump();
}

}  // namespace
}  // namespace nimbrel::testing::accounts
