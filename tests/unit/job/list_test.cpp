/*
 * Checks the text handling behind the job list: reading the "since" window, finding its start, and
 * showing ages, timestamps and the heading. A parsed window is a count of minutes, which
 * windowStart subtracts from a given time. That time is passed in rather than read from the clock
 * in nearly every test, so the expected strings can be fixed. Only the timestamp test depends on
 * the process environment, through TZ.
 */
#include "cmd/job/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/chrono.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace nimbrel::job {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// Each number counts with the unit after it and the parts are summed: "2 days 18 hours" is 48 + 18
// = 66 hours. Case and spaces do not matter, and "1.5h" reads as 15h once its point is gone.
TEST(ParseSince, WordsAndUnitsAddUp) {
  struct Case {
    std::string text;
    minutes want;
  };
  for (const Case& c : std::vector<Case>{
           {"", hours(24)},
           {"8h30m", hours(8) + minutes(30)},
           {"1d16h", hours(40)},
           {"2 days 18 hours", hours(66)},
           {"  2 Days ", hours(48)},
           {"1 day 1 hour 1 minute", hours(25) + minutes(1)},
           {"90 mins", minutes(90)},
           {"5 min", minutes(5)},
           {"1.5h", hours(15)},      // the point is dropped
           {"3h5", hours(3)},        // a number without unit adds nothing
           {"0h", minutes(0)},       // a zero duration is accepted
           {"00h0m", minutes(0)},
           {"0", minutes(0)},
           {"99999999999999999999h2m", minutes(2)},  // too large to count: skipped
       }) {
    auto got = parseSinceTimeString(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// A zero total passes only in some spellings: "0h", "00h0m" and "0" are accepted above, while "0d"
// and "0h5" fail here. The message quotes the text after clean-up, so "30s" appears as "30".
TEST(ParseSince, NothingToCountFailsWithTheNormalisedText) {
  struct Case {
    std::string text, message;
  };
  for (const Case& c : std::vector<Case>{
           {"30s", "invalid since format: 30"},
           {"yesterday", "invalid since format: d"},  // letters inside words stay
           {"0d", "invalid since format: 0d"},
           {"abc", "invalid since format: "},
           {"0h5", "invalid since format: 0h5"},
       }) {
    auto got = parseSinceTimeString(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message);
  }
}

TEST(ParseSince, HugeWindowsStartAtTheEpoch) {
  // Each count is the largest signed 64-bit value, so a plain sum would overflow. The parser must
  // still succeed, and the window start stops at 1970 instead of wrapping round.
  auto got = parseSinceTimeString("9223372036854775807m 9223372036854775807m");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(windowStart(system_clock::now(), *got), "1970-01-01T00:00:00.000Z");
}

TEST(WindowStart, MillisecondsAndZ) {
  // 1234 ms carries into the seconds, giving 10:00:01.234.
  auto now = sys_days{2025y / 1 / 2} + hours(10) + milliseconds(1234);
  EXPECT_EQ(windowStart(now, hours(24)), "2025-01-01T10:00:01.234Z");
  EXPECT_EQ(windowStart(now, minutes(0)), "2025-01-02T10:00:01.234Z");
}

TEST(FormatRelativeTime, Ages) {
  auto now = sys_days{2025y / 1 / 2} + hours(10);
  struct Case {
    seconds ago;
    std::string want;
  };
  // At most two units are shown, the second is left out when zero, and the rest is cut off rather
  // than rounded: 59 min 59 s is "59m ago". Seconds appear only below one minute.
  for (const Case& c : std::vector<Case>{
           {minutes(90), "1h 30m ago"},
           {minutes(120), "2h ago"},
           {hours(26), "1d 2h ago"},
           {hours(48), "2d ago"},
           {seconds(30), "30s ago"},
           {seconds(59 * 60 + 59), "59m ago"},
           {seconds(0), "just now"},
           {seconds(-300), "just now"},  // in the future
       }) {
    auto created = time_point_cast<seconds>(now - c.ago);
    std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", created);
    EXPECT_EQ(formatRelativeTime(text, now), c.want) << text;
  }
  // Centuries ago: more nanoseconds than the clock holds, counted all the same.
  EXPECT_EQ(formatRelativeTime("1679-10-30T10:00:00Z", now), "126073d ago");
  // Not RFC 3339: shown as the absolute fallback.
  EXPECT_EQ(formatRelativeTime("2025-01-02T10:00:00.123456", now), "2025-01-02T10:00:00");
  // Text that is no timestamp at all comes back unchanged.
  EXPECT_EQ(formatRelativeTime("yesterday", now), "yesterday");
}

TEST(FormatTimestamp, ZonesAndFallbacks) {
  testing::ScopedEnv env;
  // POSIX TZ counts offsets west of Greenwich as positive, so +3 here appears as -03:00 in the
  // results.
  env.Set("TZ", "XYZ+3");  // local zone three hours behind UTC, no daylight saving
  struct Case {
    std::string ts, zone, want;
  };
  // The given offset is applied to the instant, not to the written hour: 10:00 at +01:00 is 09:00
  // UTC, hence 14:30 at +05:30. The fraction is dropped, not rounded. A zone needs hours and
  // minutes but no sign, so "5:45" works and "+5" falls back to local time.
  for (const Case& c : std::vector<Case>{
           {"2025-01-02T10:00:00Z", "-06:00", "2025-01-02T04:00:00-06:00"},
           {"2025-01-02T10:00:00Z", "+00:00", "2025-01-02T10:00:00+00:00"},
           {"2025-01-02T10:00:00Z", "00:00", "2025-01-02T10:00:00+00:00"},
           {"2025-01-02T10:00:00.999+01:00", "+05:30", "2025-01-02T14:30:00+05:30"},
           {"2025-01-02T10:00:00Z", "5:45", "2025-01-02T15:45:00+05:45"},
           {"2025-01-02T10:00:00Z", "", "2025-01-02T07:00:00-03:00"},     // local
           {"2025-01-02T10:00:00Z", "UTC", "2025-01-02T07:00:00-03:00"},  // unreadable: local
           {"2025-01-02T10:00:00Z", "+5", "2025-01-02T07:00:00-03:00"},
           {"2025-01-02T10:00:00Z", "+1:2:3", "2025-01-02T07:00:00-03:00"},
           // Not RFC 3339: the text without its fraction, the zone kept.
           {"2025-01-02T10:00:00.123456", "+00:00", "2025-01-02T10:00:00"},
           {"2025-01-02 10:00:00.5+02:00", "", "2025-01-02 10:00:00+02:00"},
           {"2025-01-02 10:00:00", "", "2025-01-02 10:00:00"},
           {"1.2.3", "", "1"},
       }) {
    EXPECT_EQ(formatTimestamp(c.ts, false, c.zone), c.want) << c.ts << " in " << c.zone;
  }
}

TEST(ListHeading, PartsInOrder) {
  ListOptions o;
  EXPECT_EQ(ListHeading(o), "Jobs (since 24h ago):");
  // "ALL" filters nothing, so it adds no part to the heading.
  o.status = "ALL";
  o.since = "2 days";
  EXPECT_EQ(ListHeading(o), "Jobs (since 2 days ago):");
  o.status = "fail";
  o.cluster = "gpu";
  o.region = "west";
  // The window comes last whatever filters are set, and its text is repeated as typed, not as
  // parsed.
  EXPECT_EQ(ListHeading(o), "Jobs (status has 'fail', cluster has 'gpu', region has 'west', since 2 days ago):");
}

}  // namespace
}  // namespace nimbrel::job
