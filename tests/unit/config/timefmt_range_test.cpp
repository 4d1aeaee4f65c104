// Date-times the clock cannot hold (before 1678, after 2262) are refused, not
// wrapped around; the writer is exact up to both ends of the clock's range.
#include <gtest/gtest.h>

#include <initializer_list>

#include "pkg/config/timefmt.h"

namespace nimbrel::config {
namespace {

using namespace std::chrono;

TEST(TimeFormatRange, RefusesInstantsOutsideTheClock) {
  for (const char* text : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z", "2262-12-31T23:59:59-23:59"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
    EXPECT_FALSE(ParseTime(text)) << text;
  }
  EXPECT_FALSE(ParseTime("0001-01-01"));
  EXPECT_TRUE(ParseRFC3339("1700-01-01T00:00:00Z"));
  EXPECT_TRUE(ParseRFC3339("2262-01-01T00:00:00+01:00"));
}

TEST(TimeFormatRange, WritesTheEndsOfTheClockWithAnyOffset) {
  for (TimePoint t : std::initializer_list<TimePoint>{TimePoint::min(), TimePoint::max(), TimePoint{}}) {
    for (seconds offset : std::initializer_list<seconds>{seconds{0}, hours{23} + minutes{59}, -(hours{23} + minutes{59})}) {
      std::string text = FormatRFC3339(t, offset);
      EXPECT_EQ(text.size() >= 20, true) << text;
      if (t == TimePoint{}) {
        auto back = ParseRFC3339(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->time, t);
      }
    }
  }
  EXPECT_EQ(FormatRFC3339(TimePoint::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339(TimePoint::min()), "1677-09-21T00:12:43.145224192Z");
}

}  // namespace
}  // namespace nimbrel::config
