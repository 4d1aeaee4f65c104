// Server time stamps from any four-digit year: a nanosecond clock overflows
// before 1678 and after 2262, which must neither be undefined behaviour nor a
// wrong uptime.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/timeutil/timeutil.h"

namespace nimbrel::timeutil {
namespace {

using namespace std::chrono;
using nlohmann::json;

TEST(ParseTimestamp, ReadsEveryFourDigitYear) {
  struct Case {
    const char* text;
    sys_days day;
  } cases[] = {
      {"0000-01-01T00:00:00Z", sys_days{year{0} / 1 / 1}},
      {"0001-01-01T00:00:00Z", sys_days{year{1} / 1 / 1}},
      {"1677-12-31T23:59:59Z", sys_days{year{1677} / 12 / 31}},
      {"2262-04-12T00:00:00Z", sys_days{year{2262} / 4 / 12}},
      {"9999-12-31T23:59:59.999999999Z", sys_days{year{9999} / 12 / 31}},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(floor<days>(*t), c.day) << c.text;
  }
  // Offsets at the ends of the range stay exact.
  EXPECT_EQ(ParseTimestamp("0000-01-01T00:00:00+23:59").value(),
            TimePoint{sys_days{year{0} / 1 / 1}} - hours{23} - minutes{59});
}

TEST(CalculateDuration, SpansCenturiesOutsideTheNanosecondRange) {
  const TimePoint now = ParseTimestamp("2024-01-05T00:00:00Z").value();
  const long long yearOneDays = (sys_days{year{2024} / 1 / 5} - sys_days{year{1} / 1 / 1}).count();
  EXPECT_EQ(CalculateDuration(json("0001-01-01T00:00:00Z"), json(), now), fmt::format("{}d 0h 0m", yearOneDays));
  EXPECT_EQ(CalculateDuration(json("2024-01-01T00:00:00Z"), json("9999-12-31T00:00:00Z"), now),
            fmt::format("{}d 0h 0m", (sys_days{year{9999} / 12 / 31} - sys_days{year{2024} / 1 / 1}).count()));
  EXPECT_EQ(CalculateDuration(json("9999-12-31T00:00:00Z"), json(), now), "N/A");  // starts in the future
}

}  // namespace
}  // namespace nimbrel::timeutil
