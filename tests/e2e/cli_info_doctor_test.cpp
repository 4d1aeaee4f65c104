// `nimbrel cli info` and `nimbrel cli doctor` as users meet them: the real
// binary, a temporary HOME, and recording fake servers on 127.0.0.1.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/clicmd/clicmd.h"
#include "pkg/buildinfo/buildinfo.h"
#include "lib/http/proxy.h"
#include "lib/release/release.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/run.h"
#include "tests/support/scoped_env.h"
#include "tests/support/silent_server.h"

namespace nimbrel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The info table's expected text: every row after the identity rows comes from
// the build.
std::string InfoTable(const std::string& name, const std::string& email, const std::string& org) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Your Name", name},
      {"Your Email", email},
      {"Your Organization", org},
      {"Operating System", std::string(release::OSName())},
      {"Architecture", std::string(release::ArchName())},
      {"Build Date", clicmd::buildDateDisplay(buildinfo::BuildTime)},
      {"Build Version", "v." + std::string(buildinfo::GitCommit)},
  };
  std::size_t w1 = std::string("Info Type").size(), w2 = std::string("Info Value").size();
  for (auto& [a, b] : rows) {
    w1 = std::max(w1, a.size());
    w2 = std::max(w2, b.size());
  }
  auto centre = [](const std::string& s, std::size_t w) {
    std::size_t gap = w - s.size();
    return std::string(gap / 2, ' ') + s + std::string(gap - gap / 2, ' ');
  };
  auto rtrim = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  std::string out = rtrim("  " + centre("INFO TYPE", w1) + " | " + centre("INFO VALUE", w2)) + "\n";
  out += std::string(w1 + w2 + 7, '-') + "\n";  // the rule runs through the border's place
  for (auto& [a, b] : rows) out += rtrim("  " + a + std::string(w1 - a.size(), ' ') + " | " + b) + "\n";
  return out;
}

json Profile(const std::string& org) {
  return {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"organization", {{"name", org}}}};
}

class CliInfo : public ::testing::Test {
 protected:
  CliInfo() { sb.env["NCP_URL"] = ncp.URL(); }
  FakeNCP ncp;
  Sandbox sb;
};

TEST_F(CliInfo, WithoutASessionShowsCachedValuesMarkedNotLoggedIn) {
  sb.WriteConfig(R"({"default_cust_name":"Ada Lovelace","default_cust_email":"ada@example.com",)"
                 R"("default_cust_organization":"ACM-Analytical Engines"})");
  RunResult r = sb.Run("cli", "info");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, InfoTable("Ada Lovelace (Not Logged In)", "ada@example.com (Not Logged In)",
                             "Analytical Engines (Not Logged In)"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ncp.Requests().empty()) << "no session, no request";
}

TEST_F(CliInfo, WithNothingKnownShowsUnknownThreeTimes) {
  RunResult r = sb.Run("cli", "info");
  ASSERT_EQ(r.exitCode, 0) << r;
  std::string unknown = "Unknown (Not Logged In)";
  EXPECT_EQ(r.out, InfoTable(unknown, unknown, unknown));
}

TEST_F(CliInfo, WithASessionShowsTheProfileFromNCP) {
  sb.WriteConfig(R"({"access_token":"tok-123","default_cust_name":"Old Name"})");
  ncp.Once("GET", "/api/v1/user/profile/", Reply::JSON(200, Profile("acm-Analytical Engines")));
  RunResult r = sb.Run("cli", "info");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, InfoTable("Ada Lovelace", "ada@example.com", "Analytical Engines"));
  ncp.ExpectAllUsed();
  ASSERT_EQ(ncp.Requests().size(), 1u);
  EXPECT_EQ(ncp.Requests()[0].Header("Authorization"), "Bearer tok-123");
}

TEST_F(CliInfo, AProfileThatCannotBeReadFallsBackToTheCacheSilently) {
  struct Case {
    const char* what;
    Reply reply;
  };
  for (const Case& c : {Case{"expired session", Reply::JSON(401, {{"detail", "expired"}})},
                        Case{"not a profile", Reply::Raw(200, "<html>")},
                        Case{"organization of the wrong type", Reply::JSON(200, {{"name", "A"}, {"organization", 7}})}}) {
    SCOPED_TRACE(c.what);
    FakeNCP server;
    server.Once("GET", "/api/v1/user/profile/", c.reply);
    sb.env["NCP_URL"] = server.URL();
    sb.WriteConfig(R"({"access_token":"tok","default_cust_organization":"AC-Acme"})");
    RunResult r = sb.Run("cli", "info");
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, InfoTable("Unknown (Not Logged In)", "Unknown (Not Logged In)", "AC-Acme (Not Logged In)"));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliInfo, AProfileServerThatNeverAnswersIsGivenUpAfterItsDeadline) {
  SilentServer silent;
  sb.env["NCP_URL"] = silent.URL();
  sb.WriteConfig(R"({"access_token":"tok","default_cust_name":"Ada"})");
  auto started = std::chrono::steady_clock::now();
  RunResult r = sb.Run("cli", "info");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("Ada (Not Logged In)"), std::string::npos) << r;
  // The profile's 5 s deadline bounds the run (with slack for a busy machine).
  EXPECT_LT(took, 5s + 10s);
}

class CliDoctor : public ::testing::Test {
 protected:
  FakeNCP ncp;
  FakeNCP aiml;
  Sandbox sb;
};

TEST_F(CliDoctor, AgainstAServerThatAnswersEveryCheckPassesOnTheFirstAttempt) {
  ncp.Always("GET", "/api/docs/", Reply::Raw(200, "<html>docs</html>", "text/html"));
  ncp.Always("GET", "/api/health/", Reply::JSON(404, {{"detail", "Not found."}}));
  sb.env["NCP_URL"] = ncp.URL();
  sb.env["AIML_URL"] = aiml.URL();
  RunResult r = sb.Run("cli", "doctor");
  ASSERT_EQ(r.exitCode, 0) << r;
  // The program runs without SSL_CERT_FILE and SSL_CERT_DIR: libcurl's own bundle.
  std::string bundle;
  {
    ScopedEnv env;
    env.Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR");
    bundle = http::TrustedCAText();
  }
  EXPECT_EQ(r.out, fmt::format(" - Checking Environment Variables...\n"
                               "  - NCP_URL... SET ({0})\n"
                               "  - AIML_URL... SET ({1})\n"
                               "\n"
                               " - Checking Network Settings...\n"
                               "  - Proxy for NCP ({0}): none (no proxy variable set)\n"
                               "  - Proxy for AIML ({1}): none (no proxy variable set)\n"
                               "  - Proxy for Releases ({2}): none (no proxy variable set)\n"
                               "  - Proxy for S3 (https://s3.amazonaws.com): none (no proxy variable set)\n"
                               "  - Proxy for Azure Blob (https://blob.core.windows.net): none (no proxy variable set)\n"
                               "  - Trusted CA bundle: {3}\n"
                               "\n"
                               " - Testing DNS Resolution...\n"
                               "  Testing NCP_URL (127.0.0.1)... SUCCESS (127.0.0.1)\n"
                               "  Testing AIML_URL (127.0.0.1)... SUCCESS (127.0.0.1)\n"
                               "\n"
                               " - Testing API Endpoints...\n"
                               "  - Testing NCP Docs ({0}/api/docs/)...\n"
                               "    - Timeout 1s...  + SUCCESS (HTTP 200)\n"
                               "  - Testing NCP Health ({0}/api/health/)...\n"
                               "    - Timeout 1s...  + SUCCESS (HTTP 404)\n"
                               "\n"
                               "Nimbrel CLI Doctor Results\n"
                               "==========================\n"
                               "[PASS] Environment Variable - NCP_URL - Set to: {0}\n"
                               "[PASS] Environment Variable - AIML_URL - Set to: {1}\n"
                               "[PASS] DNS Resolution - NCP_URL - Resolved to: 127.0.0.1\n"
                               "[PASS] DNS Resolution - AIML_URL - Resolved to: 127.0.0.1\n"
                               "[PASS] NCP Docs (1s timeout) [1s] - HTTP 200\n"
                               "[PASS] NCP Health (1s timeout) [1s] - HTTP 404\n"
                               "\n"
                               "Total: 6 tests, 6 passed, 0 failed\n"
                               " + All tests passed! CLI connectivity is healthy.\n",
                               ncp.URL(), aiml.URL(), buildinfo::ReleaseBaseURL, bundle));
  // The probes go out bare; the recommendation server is only looked up.
  ASSERT_EQ(ncp.Requests().size(), 2u);
  for (const auto& req : ncp.Requests()) {
    EXPECT_FALSE(req.HasHeader("Authorization")) << req.path;
    EXPECT_FALSE(req.HasHeader("X-Request-ID")) << req.path;
  }
  EXPECT_TRUE(aiml.Requests().empty());
}

TEST_F(CliDoctor, UnsetVariablesReportTheDefaultsAndAPasswordInAURLIsNeverShown) {
  ncp.Always("GET", "/api/docs/", Reply::Raw(200, "ok"));
  ncp.Always("GET", "/api/health/", Reply::Raw(200, "ok"));
  std::string withPassword = "http://ada:s3cret@127.0.0.1:" + std::to_string(ncp.Port());
  sb.env["NCP_URL"] = withPassword;
  sb.env["AIML_URL"] = "";
  RunResult r = sb.Run("cli", "doctor");
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r;
  EXPECT_NE(r.out.find("  - NCP_URL... SET (http://ada:xxxxx@127.0.0.1:"), std::string::npos) << r;
  EXPECT_NE(r.out.find(fmt::format("  - AIML_URL... NOT SET (using default: {})\n", buildinfo::DefaultAIMLURL)),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find(fmt::format("[PASS] Environment Variable - AIML_URL - Not set, using default: {}\n",
                                   buildinfo::DefaultAIMLURL)),
            std::string::npos)
      << r;
}

TEST_F(CliDoctor, AnUnresolvableHostFailsItsLookupAndEveryAttemptWithinItsDeadlines) {
  sb.env["NCP_URL"] = "http://ncp.nimbrel-doctor-test.invalid";
  sb.env["AIML_URL"] = aiml.URL();
  auto started = std::chrono::steady_clock::now();
  RunResult r = sb.Run(sb.Options({"cli", "doctor"}));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_NE(r.out.find("  Testing NCP_URL (ncp.nimbrel-doctor-test.invalid)... FAILED\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("[FAIL] DNS Resolution - NCP_URL - lookup ncp.nimbrel-doctor-test.invalid: "),
            std::string::npos)
      << r;
  for (const char* label : {"NCP Docs", "NCP Health"}) {
    for (const char* limit : {"1s", "2s", "5s", "10s", "15s"}) {
      EXPECT_NE(r.out.find(fmt::format("[FAIL] {} ({} timeout) [{}] - GET ", label, limit, limit)), std::string::npos)
          << label << " " << limit << "\n"
          << r;
    }
  }
  EXPECT_NE(r.out.find("\nTotal: 14 tests, 3 passed, 11 failed\n"
                       " ! 11 test(s) failed. Check network connectivity and endpoint availability.\n"),
            std::string::npos)
      << r;
  EXPECT_LT(took, 76s + 10s) << "the lookups (2 x 5 s) and attempts (2 x 33 s) bound the run";
}

TEST_F(CliDoctor, AServerThatNeverAnswersIsTriedWithEveryLimitAndTheRunStaysWithinThem) {
  SilentServer silent;
  sb.env["NCP_URL"] = silent.URL();
  sb.env["AIML_URL"] = aiml.URL();
  RunOptions options = sb.Options({"cli", "doctor"});
  options.timeout = 150s;
  auto started = std::chrono::steady_clock::now();
  RunResult r = RunNimbrel(options);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.timedOut) << r;
  EXPECT_EQ(r.exitCode, 1) << r;
  std::string report = r.out.substr(r.out.find("Nimbrel CLI Doctor Results"));
  EXPECT_NE(report.find("[PASS] DNS Resolution - NCP_URL - Resolved to: 127.0.0.1\n"), std::string::npos) << r;
  for (const char* label : {"NCP Docs", "NCP Health"}) {
    for (const char* limit : {"1s", "2s", "5s", "10s", "15s"}) {
      EXPECT_NE(report.find(fmt::format("[FAIL] {} ({} timeout) [{}] - ", label, limit, limit)), std::string::npos)
          << label << " " << limit;
    }
  }
  EXPECT_NE(report.find("\nTotal: 14 tests, 4 passed, 10 failed\n"), std::string::npos) << r;
  // Every attempt waits its full limit, and no longer: 2 x (1+2+5+10+15) s.
  EXPECT_GE(took, 65s);
  EXPECT_LT(took, 76s + 10s);
}

}  // namespace
}  // namespace nimbrel::testing
