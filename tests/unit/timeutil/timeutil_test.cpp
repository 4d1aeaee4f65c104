/*
 * Checks how time stamps are read and how the span between two of them is put into words.
 * ParseTimestamp turns a text into a time point or an error that quotes the text.
 * CalculateDuration takes start and end as JSON values and the current time as an argument, so the
 * results do not depend on the real clock. The two ends are treated differently: an unreadable
 * start gives "N/A", an unreadable end counts as now.
 */
#include "pkg/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace nimbrel::timeutil {
namespace {

using nlohmann::json;

// Unwraps the result at once, so it is meant for texts that must be readable; refusals are tested
// on ParseTimestamp itself.
TimePoint at(const char* text) { return ParseTimestamp(text).value(); }

TEST(CalculateDuration, TextsForStartAndEnd) {
  // Open-ended rows are measured against this fixed moment: a start at 23:00 the day before gives
  // "1h 0m", a start on 6 January lies after it and gives "N/A".
  const TimePoint now = at("2024-01-05T00:00:00Z");
  // Seconds are cut off, and once a larger unit appears the smaller ones stay, even at zero. From
  // 1 January 10:00 to 3 January 12:30 is 50 hours 30 minutes, hence "2d 2h 30m"; 59.999 seconds
  // is "0m".
  struct Case {
    json start, end;
    const char* want;
  } cases[] = {
      {"2024-01-01T10:00:00Z", "2024-01-01T10:59:59Z", "59m"},
      {"2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z", "1h 0m"},
      {"2024-01-01T10:00:00Z", "2024-01-03T12:30:00Z", "2d 2h 30m"},
      {"2024-01-01T10:00:00Z", "2024-01-02T10:00:00Z", "1d 0h 0m"},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", "0m"},
      // Fractions never round up to a whole minute.
      {"2024-01-01T10:00:00.123Z", "2024-01-01T10:01:00.122Z", "0m"},
      {"2024-01-01T10:00:00,5Z", "2024-01-01T10:02:00.5Z", "2m"},
      // Zones: numeric offsets count, zone-less texts are UTC.
      {"2024-01-01T10:00:00+02:00", "2024-01-01T10:00:00Z", "2h 0m"},
      {"2024-01-01 10:00:00", "2024-01-01T11:00:00Z", "1h 0m"},
      {"2025-01-02T10:00:00.123456", "2025-01-02T10:45:00Z", "44m"},
      {"2024-01-01T10:00:00.000Z", "2024-01-01 10:30:00", "30m"},
      // An end before the start, and starts that cannot be read.
      {"2024-01-01T10:00:00Z", "2024-01-01T09:59:00Z", "N/A"},
      {json(), "2024-01-01T10:00:00Z", "N/A"},
      {"", "2024-01-01T10:00:00Z", "N/A"},
      {1704103200, "2024-01-01T10:00:00Z", "N/A"},
      {"yesterday", "2024-01-01T10:00:00Z", "N/A"},
      // Ends that mean "still running": now.
      {"2024-01-04T23:00:00Z", json(), "1h 0m"},
      {"2024-01-04T23:00:00Z", "", "1h 0m"},
      {"2024-01-04T23:00:00Z", "null", "1h 0m"},
      {"2024-01-04T23:00:00Z", 12, "1h 0m"},
      {"2024-01-04T23:00:00Z", "not a time", "1h 0m"},
      {"2024-01-06T00:00:00Z", json(), "N/A"},  // starts in the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateDuration(c.start, c.end, now), c.want) << c.start << " -> " << c.end;
  }
}

TEST(ParseTimestamp, AcceptsTheServerLayouts) {
  EXPECT_EQ(at("2024-01-01T10:00:00Z"), at("2024-01-01 10:00:00"));
  // The offset is subtracted to reach UTC: 12:30 minus 2:30 is 10:00.
  EXPECT_EQ(at("2024-01-01T12:30:00+02:30"), at("2024-01-01T10:00:00"));
  // A negative offset moves the time forward, here over the year's end: 20:00 plus 14 hours is
  // 10:00 on 1 January.
  EXPECT_EQ(at("2023-12-31T20:00:00-14:00"), at("2024-01-01T10:00:00Z"));
  EXPECT_EQ(at("2024-02-29T00:00:00Z") + std::chrono::days(1), at("2024-03-01T00:00:00Z"));
  EXPECT_EQ(at("2024-01-01T10:00:00.5Z") - at("2024-01-01T10:00:00Z"), std::chrono::milliseconds(500));
}

TEST(ParseTimestamp, RefusesWhatIsNotADateTime) {
  // Nothing is trimmed or repaired: a leading blank is as fatal as a month 13.
  for (const char* bad : {"", "2024-01-01", "2024-01-01T10:00", "2024-1-01T10:00:00Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T10:60:00Z",
                          "2024-01-01T10:00:60Z", "2024-01-01T10:00:00+0100", "2024-01-01T10:00:00+24:00",
                          "2024-01-01 10:00:00Z", "2024-01-01T10:00:00Zjunk", "2024-01-01T10:00:00.",
                          "2024-01-01t10:00:00z", " 2024-01-01T10:00:00Z"}) {
    auto r = ParseTimestamp(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The message must carry the refused text in double quotes, even when it is empty.
    EXPECT_NE(r.error().find(std::string("\"") + bad + "\""), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace nimbrel::timeutil
