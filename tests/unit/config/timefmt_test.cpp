#include "pkg/config/timefmt.h"

#include <gtest/gtest.h>

namespace nimbrel::config {
namespace {

using namespace std::chrono;

TimePoint At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, nanoseconds ns = {}) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + ns;
}

TEST(TimeFormat, ParsesRfc3339AndCommonLayouts) {
  struct Case {
    const char* text;
    TimePoint want;
    seconds offset;
  };
  const Case cases[] = {
      {"2026-12-15T10:00:00Z", At(2026, 12, 15, 10), seconds{0}},
      {"2026-12-15t10:00:00z", At(2026, 12, 15, 10), seconds{0}},
      {"2026-12-15T10:00:00.5+01:00", At(2026, 12, 15, 9, 0, 0, milliseconds{500}), hours{1}},
      {"2026-12-15T10:00:00.123456789-07:30", At(2026, 12, 15, 17, 30, 0, nanoseconds{123456789}),
       -(hours{7} + minutes{30})},
      {"2026-12-15T10:00:00.1234567891Z", At(2026, 12, 15, 10, 0, 0, nanoseconds{123456789}), seconds{0}},
      {"2026-01-01T00:30:00+01:00", At(2025, 12, 31, 23, 30), hours{1}},
      {"2026-12-15 10:00:00", At(2026, 12, 15, 10), seconds{0}},
      {"2026-12-15T10:00:00", At(2026, 12, 15, 10), seconds{0}},
      {"2026-12-15 10:00:00.25", At(2026, 12, 15, 10, 0, 0, milliseconds{250}), seconds{0}},
      {"2026-12-15", At(2026, 12, 15), seconds{0}},
      {"1969-12-31T23:59:59Z", At(1969, 12, 31, 23, 59, 59), seconds{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseTime(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->time, c.want);
    EXPECT_EQ(parsed->utcOffset, c.offset);
  }
}

TEST(TimeFormat, RejectsMalformedText) {
  for (const char* text : {"", "2026", "2026-13-01", "2026-02-30", "2026-12-15T", "2026-12-15T25:00:00Z",
                           "2026-12-15T10:00Z", "2026-12-15T10:00:00.Z", "2026-12-15T10:00:00+0100",
                           "2026-12-15T10:00:00Z trailing", "15/12/2026", "2026-12-15T10:00:00+24:00"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTime(text));
  }
  // The strict reader wants the 'T' and a zone.
  EXPECT_FALSE(ParseRFC3339("2026-12-15 10:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("2026-12-15T10:00:00"));
  EXPECT_TRUE(ParseRFC3339("2026-12-15T10:00:00.5-02:00"));
}

TEST(TimeFormat, FormatsWithTrimmedFractionInTheGivenOffset) {
  struct Case {
    TimePoint time;
    seconds offset;
    const char* want;
  };
  const Case cases[] = {
      {At(2026, 12, 15, 10), seconds{0}, "2026-12-15T10:00:00Z"},
      {At(2026, 12, 15, 10, 0, 0, milliseconds{500}), hours{1}, "2026-12-15T11:00:00.5+01:00"},
      {At(2026, 12, 15, 10, 0, 0, nanoseconds{120}), seconds{0}, "2026-12-15T10:00:00.00000012Z"},
      {At(2026, 1, 1, 3), -(hours{5} + minutes{30}), "2025-12-31T21:30:00-05:30"},
      {At(1969, 12, 31, 23, 59, 59, milliseconds{250}), seconds{0}, "1969-12-31T23:59:59.25Z"},
      {At(2026, 12, 15, 10), hours{1} + seconds{30}, "2026-12-15T11:00:00+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.time, c.offset), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->time, c.time) << c.want;
  }
}

}  // namespace
}  // namespace nimbrel::config
