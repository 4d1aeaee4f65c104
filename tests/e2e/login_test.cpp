// `nimbrel login` and `nimbrel logout` as users meet them: the real binary,
// a temporary HOME and a recording fake control plane.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/buildinfo/buildtime.h"
#include "pkg/buildinfo/buildinfo.h"
#include "tests/e2e/accounts_support.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/pty.h"
#include "tests/support/run.h"

namespace nimbrel::testing {
namespace {

using namespace accounts;
using nlohmann::json;

const std::string kHint = "INFO: If you've forgotten your password, run 'nimbrel cli forgot'\n";

class Login : public ::testing::Test {
 protected:
  Login() { sb.env["NCP_URL"] = ncp.URL(); }

  RunResult LoginWithEnv(const std::string& user = "Ada@Example.COM") {
    sb.env["NIMBREL_USERNAME"] = user;
    sb.env["NIMBREL_PASSWORD"] = kPassword;
    return sb.Run("login");
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const auto& r : ncp.Requests()) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  json Config() const { return json::parse(sb.ReadConfig()); }

  FakeNCP ncp;
  Sandbox sb;
};

TEST_F(Login, FromTheEnvironmentAsksNothingAndStoresTheSession) {
  StubLogin(ncp);
  RunResult r = LoginWithEnv();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Normalize(r.out),
            "INFO: NIMBREL_USERNAME=Ada@Example.COM\n"
            "INFO: NIMBREL_PASSWORD=********\n"
            "INFO: Successfully logged in.\n");
  EXPECT_EQ(r.err, "");
  ncp.ExpectAllUsed();

  std::vector<std::string> expected{"POST /api/v1/login/", "GET /api/v1/access-key/",
                                    "GET /api/v1/users/clusters/"};
  if (!buildinfo::BuildTime.empty()) expected.push_back("GET /api/v1/cli-check/");
  expected.push_back("GET /api/v1/user/profile/");
  EXPECT_EQ(Paths(), expected);

  auto reqs = ncp.Requests();
  const auto& login = reqs.at(0);
  EXPECT_EQ(login.body, json({{"email", "ada@example.com"}, {"password", kPassword}}).dump());
  EXPECT_EQ(login.Header("Content-Type"), "application/json");
  const std::string id = login.Header("X-Request-ID");
  EXPECT_EQ(id.size(), 11u);
  for (const auto& req : reqs) {
    if (req.path == "/api/v1/access-key/") continue;  // the credential fetch carries none
    EXPECT_EQ(req.Header("X-Request-ID"), id) << req.path;
  }
  for (const auto& req : reqs) {
    if (req.method == "GET") {
      EXPECT_EQ(req.Header("Authorization"), "Bearer " + kAccess) << req.path;
    }
  }
  if (!buildinfo::BuildTime.empty()) {
    // The real build's time, as RFC 3339, unescaped.
    EXPECT_EQ(reqs.at(3).query, "build_date=" + buildinfo::ParseBuildTime(buildinfo::BuildTime).value());
  }

  json cfg = Config();
  EXPECT_EQ(cfg["access_token"], kAccess);
  EXPECT_EQ(cfg["refresh_token"], kRefresh);
  EXPECT_EQ(cfg["aws_access_key_id"], "ASIAEXAMPLE");
  EXPECT_EQ(cfg["default_cust_name"], "Ada Lovelace");
  EXPECT_EQ(cfg["default_cust_email"], "ada@example.com");
  EXPECT_EQ(cfg["default_cust_organization"], "Analytical Engines");
  struct stat st {};
  ASSERT_EQ(stat(sb.ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(Login, DebugOutputNeverShowsThePasswordOrTheTokens) {
  sb.WriteConfig(json{{"refresh_token", kOldRefresh}}.dump());
  ncp.Once("POST", "/api/v1/login/",
           Reply::JSON(200, {{"accessToken", kAccess}, {"refreshToken", kRefresh}, {"message", "welcome"}}));
  ncp.Once("POST", "/api/v1/revoke-refresh-token/", Reply::JSON(200, json::object()));
  StubAfterLogin(ncp);
  sb.env["LOG_LEVEL"] = "DEBUG";
  RunResult r = LoginWithEnv();
  ASSERT_EQ(r.exitCode, 0) << r;
  ncp.ExpectAllUsed();
  for (const std::string& secret : {kPassword, kAccess, kRefresh, kOldRefresh}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << "\n" << r;
  }
  // What the debug lines do say about them.
  const std::string out = Normalize(r.out);
  EXPECT_NE(out.find("DEBUG: Running login command\n"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO: NIMBREL_PASSWORD=********\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find(
          R"(DEBUG: Login API response body: {"accessToken":"********","message":"welcome","refreshToken":"********"})"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("DEBUG: Login API response: AccessToken length={}, RefreshToken length={}\n",
                                 kAccess.size(), kRefresh.size())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("DEBUG: Revocation of old token was successful.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG: Updating DB with AWS account info\n"), std::string::npos) << out;
}

TEST_F(Login, EachRefusalHasItsOwnLines) {
  struct Case {
    int status;
    std::string err;
    bool hint;
  };
  for (const Case& c : std::vector<Case>{
           {401,
            "Invalid email or password. Potentially a typo. Contact your admin or support if you're certain "
            "it's correct.",
            true},
           {403,
            "Disallowed email or password. Contact your admin or support if you're certain they're correct.",
            true},
           {404, "Invalid email or password. Check email and password. Probably you need to sign up first.",
            true},
           {500, "System overload. Please try again shortly or contact support.", false},
           {418, "Failed to login. Cause=418. Please try again shortly or contact support.", true},
           {502, "Failed to login. Cause=502. Please try again shortly or contact support.", true},
       }) {
    FakeNCP server;
    server.Once("POST", "/api/v1/login/", Reply::JSON(c.status, {{"detail", "no"}}));
    sb.env["NCP_URL"] = server.URL();
    RunResult r = LoginWithEnv();
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(Normalize(r.err), "ERROR: " + c.err + " (req:ID)\n") << c.status;
    EXPECT_EQ(Normalize(r.out), "INFO: NIMBREL_USERNAME=Ada@Example.COM\nINFO: NIMBREL_PASSWORD=********\n" +
                                    (c.hint ? kHint : std::string()))
        << c.status;
    server.ExpectAllUsed();
    EXPECT_EQ(sb.ReadConfig(), "{}") << c.status;
  }
}

TEST_F(Login, NotFoundShowsTheAttemptWithThePasswordMasked) {
  ncp.Once("POST", "/api/v1/login/", Reply::JSON(404, json::object()));
  sb.env["LOG_LEVEL"] = "debug";
  RunResult r = LoginWithEnv();
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_NE(
      Normalize(r.out).find(R"(DEBUG: Tried login with {"email":"ada@example.com","password":"********"})"),
      std::string::npos)
      << r;
  EXPECT_EQ(r.out.find(kPassword), std::string::npos);
}

TEST_F(Login, AcceptedStatusWithABadBodyStoresNothing) {
  struct Case {
    json body;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{{"accessToken", kAccess}, {"refreshToken", kRefresh}, {"error", "locked"}},
            "Failed to login. Invalid Credentials caused an error response. Check email and password, "
            "contact your admin, or support."},
           {{{"accessToken", kAccess}, {"refreshToken", ""}},
            "Failed to login. Invalid Credentials returned empty access tokens. Check email and password, "
            "contact your admin, or support."},
           {{{"accessToken", 42}, {"refreshToken", kRefresh}},
            "Error parsing response: member \"accessToken\" is a number, not a string"},
       }) {
    FakeNCP server;
    server.Once("POST", "/api/v1/login/", Reply::JSON(200, c.body));
    sb.env["NCP_URL"] = server.URL();
    RunResult r = LoginWithEnv();
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(Normalize(r.err), "ERROR: " + c.err + " (req:ID)\n") << r;
    EXPECT_EQ(sb.ReadConfig(), "{}");
    server.ExpectAllUsed();
  }
}

TEST_F(Login, UnreachableServer) {
  sb.env["NCP_URL"] = "http://127.0.0.1:9";
  sb.env["LOG_LEVEL"] = "DEBUG";
  RunResult r = LoginWithEnv();
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Failed to Login due to error on login API call! (req:ID)\n");
  EXPECT_NE(Normalize(r.out).find("DEBUG: Failure was due to POST \"http://127.0.0.1:9/api/v1/login/\": "),
            std::string::npos)
      << r;
}

TEST_F(Login, RevokesThePreviousRefreshTokenOnlyWhenItChanged) {
  // A different stored token is revoked, without Authorization.
  sb.WriteConfig(json{{"refresh_token", kOldRefresh}}.dump());
  ncp.Once("POST", "/api/v1/login/",
           Reply::JSON(200, {{"accessToken", kAccess}, {"refreshToken", kRefresh}}));
  ncp.Once("POST", "/api/v1/revoke-refresh-token/",
           Reply::JSON(401, json::object()));  // status does not matter
  StubAfterLogin(ncp);
  ASSERT_EQ(LoginWithEnv().exitCode, 0);
  ncp.ExpectAllUsed();
  auto reqs = ncp.Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/api/v1/revoke-refresh-token/");  // after login and access-key
  EXPECT_EQ(reqs[2].body, json({{"refreshToken", kOldRefresh}}).dump());
  EXPECT_FALSE(reqs[2].HasHeader("Authorization"));
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");

  // The same token again: nothing to revoke.
  sb.WriteConfig(json{{"refresh_token", kRefresh}}.dump());
  FakeNCP again;
  StubLogin(again);
  sb.env["NCP_URL"] = again.URL();
  ASSERT_EQ(LoginWithEnv().exitCode, 0);
  again.ExpectAllUsed();
}

TEST_F(Login, FailuresAfterTheTokensAreStoredKeepThem) {
  // Credentials cannot be fetched.
  ncp.Once("POST", "/api/v1/login/",
           Reply::JSON(200, {{"accessToken", kAccess}, {"refreshToken", kRefresh}}));
  ncp.Once("GET", "/api/v1/access-key/", Reply::JSON(401, {{"detail", "no"}}));
  RunResult r = LoginWithEnv();
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(
      Normalize(r.err),
      "ERROR: Login succeeded, but credential validation failed. Contact your admin or support for help. "
      "(req:ID)\n");
  EXPECT_EQ(Config()["refresh_token"], kRefresh);
  ncp.ExpectAllUsed();

  // The users/clusters call breaks off.
  FakeNCP server;
  server.Once("POST", "/api/v1/login/",
              Reply::JSON(200, {{"accessToken", kAccess}, {"refreshToken", kRefresh}}));
  server.Once("GET", "/api/v1/access-key/", Reply::JSON(200, AccessKey()));
  Reply broken = Reply::Raw(200, std::string(1000, 'x'));
  broken.dropAfter = 10;
  server.Once("GET", "/api/v1/users/clusters/", broken);
  sb.env["NCP_URL"] = server.URL();
  sb.WriteConfig("{}");
  r = LoginWithEnv();
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_TRUE(Normalize(r.err).starts_with("ERROR: Error updating DB with AWS account info: ")) << r;
  EXPECT_EQ(r.out.find("Successfully logged in."), std::string::npos) << r;
  EXPECT_EQ(Config()["access_token"], kAccess);
  server.ExpectAllUsed();
}

TEST_F(Login, AFailingProfileFetchKeepsTheCachedProfile) {
  sb.WriteConfig(json{{"default_cust_name", "Old Name"}, {"default_cust_email", "old@example.com"}}.dump());
  ncp.Once("POST", "/api/v1/login/",
           Reply::JSON(200, {{"accessToken", kAccess}, {"refreshToken", kRefresh}}));
  ncp.Once("GET", "/api/v1/access-key/", Reply::JSON(200, AccessKey()));
  ncp.Once("GET", "/api/v1/users/clusters/", Reply::JSON(500, json::object()));  // status not looked at
  if (!buildinfo::BuildTime.empty())
    ncp.Once("GET", "/api/v1/cli-check/", Reply::JSON(200, {{"status", "outOfDate"}}));
  ncp.Once("GET", "/api/v1/user/profile/", Reply::JSON(503, json::object()));
  RunResult r = LoginWithEnv();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(Normalize(r.out).ends_with("INFO: Successfully logged in.\n")) << r;
  if (!buildinfo::BuildTime.empty()) {
    EXPECT_EQ(
        Normalize(r.err),
        "WARNING: Your CLI client is out of date. Please run 'nimbrel cli update' to get the latest version. "
        "(req:ID)\n");
  }
  EXPECT_EQ(Config()["default_cust_name"], "Old Name");
  EXPECT_EQ(Config()["default_cust_email"], "old@example.com");
  ncp.ExpectAllUsed();
}

TEST_F(Login, PlainPromptsWhenStandardInputIsNotATerminal) {
  StubLogin(ncp);
  RunResult r = sb.RunWithInput("  Ada@Example.COM  \n" + kPassword + "\n", {"login"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Normalize(r.out), "Enter your email: \nEnter your password: \nINFO: Successfully logged in.\n");
  EXPECT_EQ(ncp.Requests().at(0).body, json({{"email", "ada@example.com"}, {"password", kPassword}}).dump());
  ncp.ExpectAllUsed();
}

TEST_F(Login, CachedAddressIsTheDefault) {
  sb.WriteConfig(json{{"default_cust_email", "ada@example.com"}}.dump());
  StubLogin(ncp);
  RunResult r = sb.RunWithInput("\n" + kPassword + "\n", {"login"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(Normalize(r.out).starts_with(
      "Enter your email (leave blank for ada@example.com) (press ENTER for default)\n"
      "Enter your email (leave blank for ada@example.com): \nEnter your password: \n"))
      << r;
  EXPECT_EQ(json::parse(ncp.Requests().at(0).body)["email"], "ada@example.com");
}

TEST_F(Login, BadAddressOrMissingPasswordOnPlainPrompts) {
  RunResult r = sb.RunWithInput("ada@example\n", {"login"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Email validation failed: email is not valid (req:ID)\n");

  r = sb.RunWithInput("ada@example.com\n", {"login"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Error reading password: end of input (req:ID)\n");
  EXPECT_TRUE(ncp.Requests().empty());
}

TEST_F(Login, OnATerminal) {
  StubLogin(ncp);
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"login"}));
  ASSERT_TRUE(p.WaitFor("Enter your email")) << p.PlainOutput();
  p.Type("not-an-address");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("Invalid input. Please enter a valid email address")) << p.PlainOutput();
  p.Type("  Ada@Example.COM  ");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("Enter your password: ")) << p.PlainOutput();
  p.Type(kPassword);
  p.Press(Key::Enter);
  RunResult r = p.Wait();
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string shown = StripAnsi(r.out);
  EXPECT_NE(shown.find("Email: Ada@Example.COM"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Successfully logged in."), std::string::npos) << shown;
  EXPECT_EQ(r.out.find(kPassword), std::string::npos) << "password echoed:\n" << shown;
  EXPECT_EQ(ncp.Requests().at(0).body, json({{"email", "ada@example.com"}, {"password", kPassword}}).dump());
  EXPECT_EQ(Config()["access_token"], kAccess);
  struct stat st {};
  ASSERT_EQ(stat(sb.ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// The terminal is usable afterwards however the prompt ended: a shell on the
// same terminal reports its modes after nimbrel is gone.
TEST_F(Login, TerminalModesAreRestoredOnEveryWayOut) {
  struct Case {
    std::string name;
    std::function<void(PtyProcess&)> end;
    std::string expected;
  };
  std::vector<Case> cases{
      {"Esc", [](PtyProcess& p) { p.Press(Key::Esc); }, "Operation cancelled."},
      {"Ctrl+C", [](PtyProcess& p) { p.Press(Key::CtrlC); }, "Operation cancelled."},
      {"SIGTERM in the editor", [](PtyProcess& p) { p.Signal(SIGTERM); }, "status=143"},
      {"Ctrl+C at the password",
       [](PtyProcess& p) {
         p.Type("ada@example.com");
         p.Press(Key::Enter);
         ASSERT_TRUE(p.WaitFor("Enter your password: "));
         p.Press(Key::CtrlC);
       },
       "status=130"},
  };
  for (const Case& c : cases) {
    RunOptions o = sb.Options(
        {"-c", "trap true INT TERM; stty sane; \"$0\" login; echo status=$?; stty -a", NimbrelBinary()});
    PtyProcess p = PtyProcess::Start("/bin/sh", o);
    ASSERT_TRUE(p.WaitFor("Enter your email")) << c.name << p.PlainOutput();
    c.end(p);
    RunResult r = p.Wait();
    const std::string shown = StripAnsi(r.out);
    EXPECT_NE(shown.find(c.expected), std::string::npos) << c.name << "\n" << shown;
    if (c.expected == "Operation cancelled.") {
      EXPECT_NE(shown.find("\r\n\r\nOperation cancelled.\r\nstatus=1"), std::string::npos) << c.name << shown;
    }
    // stty -a lists "-echo" / "-icanon" when they are off.
    EXPECT_EQ(shown.find("-echo "), std::string::npos) << c.name << "\n" << shown;
    EXPECT_EQ(shown.find("-icanon"), std::string::npos) << c.name << "\n" << shown;
    EXPECT_EQ(shown.find("-isig"), std::string::npos) << c.name << "\n" << shown;
  }
  EXPECT_TRUE(ncp.Requests().empty());
}

class Logout : public Login {};

TEST_F(Logout, WithoutASessionSendsNothing) {
  RunResult r = sb.Run("logout");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Normalize(r.out), "INFO: No active session found.\n");
  EXPECT_TRUE(ncp.Requests().empty());
}

TEST_F(Logout, RevokesAndDeletesTheConfigurationWhateverTheAnswer) {
  for (int status : {200, 401}) {
    FakeNCP server;
    server.Once("POST", "/api/v1/revoke-refresh-token/", Reply::JSON(status, json::object()));
    sb.env["NCP_URL"] = server.URL();
    sb.WriteConfig(LoggedInConfig());
    RunResult r = sb.Run("logout");
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(Normalize(r.out), "INFO: Successfully logged out.\n") << status;
    server.ExpectAllUsed();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, json({{"refreshToken", kOldRefresh}}).dump());
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
    EXPECT_EQ(reqs[0].Header("X-Request-ID").size(), 11u);
    EXPECT_FALSE(sb.HasConfig()) << status;

    // A second logout finds nothing (the file comes back empty).
    r = sb.Run("logout");
    EXPECT_EQ(Normalize(r.out), "INFO: No active session found.\n");
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST_F(Logout, UnreachableServerKeepsTheSession) {
  sb.env["NCP_URL"] = "http://127.0.0.1:9";
  sb.WriteConfig(LoggedInConfig());
  RunResult r = sb.Run("logout");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_TRUE(Normalize(r.err).starts_with(
      "ERROR: Error revoking token: POST \"http://127.0.0.1:9/api/v1/revoke-refresh-token/\": "))
      << r;
  EXPECT_EQ(json::parse(sb.ReadConfig())["refresh_token"], kOldRefresh);
}

}  // namespace
}  // namespace nimbrel::testing
