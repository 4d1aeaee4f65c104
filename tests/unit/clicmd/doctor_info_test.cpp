// The pieces of `cli info` and `cli doctor` that decide what is shown, called
// directly (the commands themselves are tested end to end).

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/clicmd/clicmd.h"
#include "lib/netutil/netutil.h"

namespace nimbrel::clicmd {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(RemoveOrgPrefix, OnlyAThreeByteCodeBeforeTheFirstDashIsRemoved) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"ACM-Analytical Engines", "Analytical Engines"},
           Case{"acm-Analytical Engines", "Analytical Engines"},  // lower case too
           Case{"ACM-  Spaced Out ", "Spaced Out"},               // the rest is trimmed
           Case{"ACM - Acme", "ACM - Acme"},                      // the dash must follow the code
           Case{"AC-Acme", "AC-Acme"},                            // two-letter code
           Case{"ACME-Labs", "ACME-Labs"},                        // four-letter code
           Case{"ACM-", "ACM-"},                                  // four bytes in all
           Case{"ACM-B", "B"},
           Case{"Acme Labs", "Acme Labs"},  // no dash
           Case{"AB-CD-EF", "AB-CD-EF"},    // the first dash decides
           Case{"", ""},
       }) {
    EXPECT_EQ(removeOrgPrefix(c.in), c.want) << c.in;
  }
}

TEST(BuildDateDisplay, EachBuildTimeLayoutIsShownAsDateAtTime) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"2025-12-19+16:56", "2025-12-19 at 16:56"},
           Case{"2025-12-19-16:56:42", "2025-12-19 at 16:56"},
           Case{"2025-12-19T16:56:00Z", "2025-12-19 at 16:56"},
           Case{"2025-12-19T16:56:00+02:00", "2025-12-19 at 16:56"},  // in its own zone
           Case{"", "Unknown"},
           Case{"last tuesday", "last tuesday"},          // fits no layout: as it is
           Case{"2025-13-40+16:56", "2025-13-40+16:56"},  // fits a layout but is no date
       }) {
    EXPECT_EQ(buildDateDisplay(c.in), c.want) << c.in;
  }
}

TEST(BuildVersionDisplay, ShowsTheCommitAndNeverABareV) {
  EXPECT_EQ(buildVersionDisplay("c185e4b", "0.9.0-dev.233+gc185e4b"), "v.c185e4b");
  // A build from a source tree without git knows no commit.
  EXPECT_EQ(buildVersionDisplay("", "0.9.0-dev+unknown"), "v.0.9.0-dev+unknown");
}

TEST(HostOfURL, TheLookedUpNameHasNoSchemeUserPortOrPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"https://ncp.nimbrel.com", "ncp.nimbrel.com"},
           Case{"http://127.0.0.1:8000/base", "127.0.0.1"},
           Case{"https://ada:pw@ncp.example.com:443/x?y", "ncp.example.com"},
           Case{"http://[::1]:8000/", "::1"},
           Case{"ncp.example.com/api", "ncp.example.com"},
           Case{"https://", ""},
       }) {
    EXPECT_EQ(hostOfURL(c.in), c.want) << c.in;
  }
}

TEST(RedactURL, OnlyThePasswordIsHidden) {
  EXPECT_EQ(redactURL("https://ada:s3cret@ncp.example.com/api"), "https://ada:xxxxx@ncp.example.com/api");
  EXPECT_EQ(redactURL("https://ada@ncp.example.com"), "https://ada@ncp.example.com");
  EXPECT_EQ(redactURL("https://ncp.example.com/a@b"), "https://ncp.example.com/a@b");  // '@' in the path
  EXPECT_EQ(redactURL("https://a:b:c@host"), "https://a:xxxxx@host");
}

TEST(DurationText, LimitsReadAsTheReportWritesThem) {
  EXPECT_EQ(durationText(1s), "1s");
  EXPECT_EQ(durationText(15s), "15s");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(250ms), "250ms");
  EXPECT_EQ(durationText(0ms), "0s");
}

TEST(TestEndpointWithTimeouts, RetriesWithTheNextLimitUntilAnyAnswerArrives) {
  std::vector<milliseconds> asked;
  int calls = 0;
  EndpointProbe probe = [&](milliseconds limit) -> ncp::Answer<int> {
    asked.push_back(limit);
    if (++calls < 3)
      return std::unexpected(ncp::Error{ncp::Error::Kind::Transport, 0, "",
                                        "GET \"http://x/api/docs/\": Timeout was reached", ""});
    return 503;  // any status counts as an answer
  };
  std::ostringstream out;
  auto results = testEndpointWithTimeouts(out, "NCP Docs", "http://x/api/docs/", probe, {1s, 2s, 5s, 10s, 15s});
  EXPECT_EQ(asked, (std::vector<milliseconds>{1s, 2s, 5s}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Test, "NCP Docs (1s timeout)");
  EXPECT_EQ(results[0].Status, "FAILED");
  EXPECT_EQ(results[0].Details, "GET \"http://x/api/docs/\": Timeout was reached");
  EXPECT_EQ(results[2].Status, "SUCCESS");
  EXPECT_EQ(results[2].Details, "HTTP 503");
  EXPECT_EQ(results[2].Timeout, 5s);
  EXPECT_EQ(out.str(),
            "  - Testing NCP Docs (http://x/api/docs/)...\n"
            "    - Timeout 1s...  ! FAILED\n"
            "    - Timeout 2s...  ! FAILED\n"
            "    - Timeout 5s...  + SUCCESS (HTTP 503)\n");
}

TEST(PrintSummaryReport, FailuresAreCountedAndNamed) {
  std::vector<TestResult> results = {
      {"Environment Variable - NCP_URL", "SUCCESS", "Set to: http://x", 0ms},
      {"DNS Resolution - NCP_URL", "FAILED", "lookup x: Name or service not known", 0ms},
      {"NCP Docs (1s timeout)", "FAILED", "timed out", 1s},
      {"NCP Docs (2s timeout)", "SUCCESS", "HTTP 200", 2s},
  };
  std::ostringstream out;
  EXPECT_EQ(printSummaryReport(out, results), 2);
  EXPECT_EQ(out.str(),
            "Nimbrel CLI Doctor Results\n"
            "==========================\n"
            "[PASS] Environment Variable - NCP_URL - Set to: http://x\n"
            "[FAIL] DNS Resolution - NCP_URL - lookup x: Name or service not known\n"
            "[FAIL] NCP Docs (1s timeout) [1s] - timed out\n"
            "[PASS] NCP Docs (2s timeout) [2s] - HTTP 200\n"
            "\n"
            "Total: 4 tests, 2 passed, 2 failed\n"
            " ! 2 test(s) failed. Check network connectivity and endpoint availability.\n");
}

TEST(LookupHost, ResolvesLoopbackAndFailsForAnInvalidName) {
  auto local = netutil::LookupHost("127.0.0.1", 5s);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, std::vector<std::string>{"127.0.0.1"});
  auto invalid = netutil::LookupHost("no-such-host.invalid", 5s);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("lookup no-such-host.invalid: ")) << invalid.error();
}

}  // namespace
}  // namespace nimbrel::clicmd
