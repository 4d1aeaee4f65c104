// The account commands' pure pieces and the client version check, called
// directly (the commands themselves are tested end to end).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/clicmd/clicmd.h"
#include "cmd/signup/signup.h"
#include "cmd/login/versioncheck.h"
#include "pkg/buildinfo/buildtime.h"
#include "pkg/buildinfo/buildinfo.h"
#include "pkg/logger/logger.h"
#include "tests/support/fake_ncp.h"

namespace nimbrel::cmd {
namespace {

using testing::FakeNCP;
using testing::Reply;

// Keeps every line instead of printing it.
class RecordingLogger : public logger::Logger {
 public:
  // Each level adds its own prefix, so a test can check level and text in one comparison.
  void Debug(std::string_view m) override { lines.push_back("DEBUG: " + std::string(m)); }
  void Info(std::string_view m) override { lines.push_back("INFO: " + std::string(m)); }
  void Warning(std::string_view m) override { lines.push_back("WARNING: " + std::string(m)); }
  void Error(std::string_view m) override { lines.push_back("ERROR: " + std::string(m)); }
  // Reports debug mode, so code that asks before writing a debug line still writes it.
  bool IsDebug() const override { return true; }

  // Compares beginnings, because some lines end in text a test does not fix, such as a request ID.
  bool Has(std::string_view prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// The + in 2025-12-19+16:56 separates date and time and is not a zone offset; the time is read as
// UTC. A real offset is kept, not converted, and fractions of a second are dropped.
TEST(ParseBuildTime, KnownLayoutsBecomeRFC3339) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"2025-12-19+16:56", "2025-12-19T16:56:00Z"},
           {"2025-12-19-16:56:07", "2025-12-19T16:56:07Z"},
           {"2025-12-19T16:56:07Z", "2025-12-19T16:56:07Z"},
           {"2025-12-19T16:56:07.25+02:00", "2025-12-19T16:56:07+02:00"},
           {"2024-02-29+00:00", "2024-02-29T00:00:00Z"},
       }) {
    auto r = buildinfo::ParseBuildTime(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Impossible dates and hours fail as well as unknown layouts; seconds are accepted after the
  // dash separator but not after the plus.
  for (std::string bad : {"2025-12-19", "2025-12-19 16:56", "2025-13-01+10:00", "2025-02-30+10:00",
                          "2025-12-19+24:00", "dev", "2025-12-19+16:56:00"}) {
    EXPECT_FALSE(buildinfo::ParseBuildTime(bad).has_value()) << bad;
  }
}

// A warning needs a 200 and the status spelled exactly outOfDate; the same status with a 500 is
// ignored, as is a body that is not JSON.
TEST(CheckClientVersion, WarnsOnlyWhenOutOfDate) {
  struct Case {
    Reply reply;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{
           {Reply::JSON(200, {{"status", "outOfDate"}}), true},
           {Reply::JSON(200, {{"status", "upToDate"}}), false},
           {Reply::JSON(200, {{"status", "OutOfDate"}}), false},
           {Reply::JSON(200, nlohmann::json::object()), false},
           {Reply::Raw(200, "not json"), false},
           {Reply::JSON(500, {{"status", "outOfDate"}}), false},
       }) {
    FakeNCP ncp;
    ncp.Once("GET", "/api/v1/cli-check/", c.reply);
    RecordingLogger log;
    checkClientVersion(ncp::Client(ncp.URL(), "tok-123"), log, "2025-12-19+16:56");
    ncp.ExpectAllUsed();
    auto reqs = ncp.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The build time is sent in its RFC 3339 form, not as passed in.
    EXPECT_EQ(reqs[0].query, "build_date=2025-12-19T16:56:00Z");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
    EXPECT_FALSE(reqs[0].Header("X-Request-ID").empty());
    // The expected text stops at "(req:" because the request ID follows.
    EXPECT_EQ(
        log.Has("WARNING: Your CLI client is out of date. Please run 'nimbrel cli update' to get the latest "
                "version. (req:"),
        c.warns)
        << c.reply.body;
    // Catches a warning with any other wording in the quiet cases.
    EXPECT_EQ(log.Has("WARNING"), c.warns);
  }
}

// Both calls end before the network, as the empty request list shows. Without a readable build
// time there is nothing to send, and the one trace is a debug line.
TEST(CheckClientVersion, SkippedWithoutABuildTimeAndOnAnUnreadableOne) {
  FakeNCP ncp;
  RecordingLogger log;
  checkClientVersion(ncp::Client(ncp.URL(), "tok"), log, "");
  EXPECT_EQ(log.lines, std::vector<std::string>{"DEBUG: BuildTime is empty, skipping version check"});
  log.lines.clear();
  checkClientVersion(ncp::Client(ncp.URL(), "tok"), log, "yesterday");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.Has("DEBUG: Failed to parse BuildTime 'yesterday' with any known format: "))
      << log.lines[0];
  EXPECT_TRUE(ncp.Requests().empty());
}

TEST(CheckClientVersion, UnreachableServerIsOnlyADebugLine) {
  std::string url;
  {
    // Leaving the block destroys the server, so only its address remains for the call below.
    FakeNCP gone;
    url = gone.URL();
  }
  RecordingLogger log;
  checkClientVersion(ncp::Client(url, "tok"), log, "2025-12-19+16:56");
  // One line in all, so the failed check shows the user no warning.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.Has("DEBUG: Failed to perform version check: ")) << log.lines[0];
}

// At most 32 characters, and an empty name is allowed. Letters, blanks and some punctuation pass;
// an ampersand, an underscore, a tab and a non-ASCII letter such as ü do not.
TEST(Organization, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"", true},
           {"Acme, Inc.", true},
           {std::string(32, 'a'), true},
           {std::string(33, 'a'), false},
           {"R&D", false},
           {"team_one", false},
           {"\"Quotes\" 'and' (parens)! a-b: c", true},
           {"Zürich", false},
           {"tab\there", false},
       }) {
    EXPECT_EQ(isValidOrganization(c.name), c.ok) << c.name;
  }
}

TEST(PasswordResetURL, IsTheIdentityProvidersAuthorizePage) {
  // The build's default identity provider and client id.
  EXPECT_EQ(clicmd::passwordResetURL(),
            "https://auth.nimbrel.com/"
            "authorize?response_type=code&client_id=nimbrel-cli&scope=openid%20profile%20email");
}

}  // namespace
}  // namespace nimbrel::cmd
