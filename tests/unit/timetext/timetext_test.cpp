// The one date-time reader under each caller's grammar: what each grammar
// takes and refuses, and the reason given first when several things are wrong.
#include <gtest/gtest.h>

#include "lib/timetext/timetext.h"

namespace nimbrel::timetext {
namespace {

using namespace std::chrono;

// The separators list holds the characters that may stand between date and time, so a blank is
// refused here and a text without a zone is not accepted. The lower-case "t" and "z" are both
// taken.
constexpr Grammar kStrict{.separators = "Tt", .zoneRequired = true, .lowerCaseZ = true};
constexpr Grammar kLoose{.separators = "Tt ", .dateAlone = true, .lowerCaseZ = true};
// A zone is refused once the separator is a blank: "2024-01-01 10:00:00" is read, the same text
// with "Z" is not, yet "2024-01-01T10:00:00Z" is fine.
constexpr Grammar kServer{.separators = " T", .zoneAfterSpace = false};

TEST(TimeText, EachGrammarTakesItsOwnLayouts) {
  struct Case {
    const char* text;
    bool strict, loose, server;
  } cases[] = {
      {"2024-01-01T10:00:00Z", true, true, true},
      {"2024-01-01t10:00:00z", true, true, false},
      {"2024-01-01T10:00:00", false, true, true},
      {"2024-01-01 10:00:00", false, true, true},
      {"2024-01-01 10:00:00Z", false, true, false},
      {"2024-01-01", false, true, false},
      {"2024-01-01T10:00:00.123456789123+01:00", true, true, true},
      {"2024-01-01T10:00:00,5-14:00", true, true, true},
      {"2024-01-01T10:00:00.", false, false, false},
      {"2024-01-01T10:00:00+0100", false, false, false},
  };
  // The same text goes through the three grammars, so a row shows where they differ and a change
  // to the shared reader cannot help one caller unnoticed at the cost of another.
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.text, kStrict).has_value(), c.strict) << c.text;
    EXPECT_EQ(Read(c.text, kLoose).has_value(), c.loose) << c.text;
    EXPECT_EQ(Read(c.text, kServer).has_value(), c.server) << c.text;
  }
}

TEST(TimeText, FieldsAndReasons) {
  auto f = Read("2024-02-29T23:59:59.5-02:30", kStrict);
  ASSERT_TRUE(f) << f.error();
  // Day and clock stay as written and are not shifted by the offset. In UTC this moment is already
  // 02:29:59.5 on 1 March, but the fields still say 29 February, 23:59:59.5.
  EXPECT_EQ(f->day, sys_days{year{2024} / 2 / 29});
  EXPECT_EQ(f->clock, hours{23} + minutes{59} + seconds{59} + milliseconds{500});
  // The minus sign covers hours and minutes together: -02:30 is -150 minutes, not -90.
  EXPECT_EQ(f->offset, -(hours{2} + minutes{30}));
  // A missing zone is an empty offset, not a zero one, so a caller can tell it from "Z".
  EXPECT_FALSE(Read("2024-01-01 10:00:00", kServer)->offset.has_value());

  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"2024-1-01T10:00:00Z", "expected a date written YYYY-MM-DD"},
      {"2024-01-01X10:00:00Z", "expected 'T' or a blank between date and time"},
      {"2024-01-01T10:00Z", "expected a time written HH:MM:SS"},
      {"2024-01-01T10:00:00+1:00", "expected a zone written Z or ±HH:MM"},
      {"2024-01-01T10:00:00+24:00", "time zone offset out of range"},
      {"2024-13-01T10:00:00Zjunk", "extra text \"junk\""},
      {"2024-13-01T10:00:00Z", "month out of range"},
      {"2023-02-29T10:00:00Z", "day out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T10:60:00Z", "minute out of range"},
      {"2024-01-01T10:00:60Z", "second out of range"},
      {"2024-01-01T10:00:00", "expected a zone written Z or ±HH:MM"},
  };
  // Layout and trailing text are judged before the month's range: month 13 followed by "junk"
  // reports the junk, and only without it the month.
  for (const auto& b : bad) {
    auto r = Read(b.text, kStrict);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.why) << b.text;
  }
}

}  // namespace
}  // namespace nimbrel::timetext
