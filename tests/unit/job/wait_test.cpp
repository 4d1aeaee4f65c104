// `job wait`'s pure parts: which statuses end a job, and the durations its
// flags take.
#include "cmd/job/wait.h"

#include <gtest/gtest.h>

namespace nimbrel::job {
namespace {

using std::chrono::milliseconds;

// Matching ignores case and surrounding blanks, so " Success " ends a job just as "SUCCEEDED"
// does. The flag matters for a word that is not known: "WEIRD" with completed set counts as
// Failed, while an empty status without it still means Running.
TEST(ClassifyStatus, FinalStatusesWhateverTheirCase) {
  struct Case {
    const char* status;
    bool completed;
    JobEnd end;
  } cases[] = {
      {"SUCCEEDED", false, JobEnd::Succeeded}, {"completed", true, JobEnd::Succeeded},
      {" Success ", false, JobEnd::Succeeded}, {"FAILED", true, JobEnd::Failed},
      {"error", false, JobEnd::Failed},        {"Cancelled", false, JobEnd::Cancelled},
      {"CANCELED", true, JobEnd::Cancelled},   {"aborted", false, JobEnd::Cancelled},
      {"PENDING", false, JobEnd::Running},     {"RUNNING", false, JobEnd::Running},
      {"", false, JobEnd::Running},            {"WEIRD", true, JobEnd::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyStatus(c.status, c.completed), c.end) << c.status;
}

// A bare number is seconds, so "90" gives 90'000 ms, and units add up: "2h0m5s" is 7200 + 0 + 5
// seconds.
TEST(ParseWaitDuration, UnitsAndRefusals) {
  struct Case {
    const char* text;
    long long ms;
  } ok[] = {{"90", 90'000}, {"90s", 90'000}, {"5m", 300'000}, {"1h30m", 5'400'000},
            {"500ms", 500},  {"0", 0},        {"2h0m5s", 7'205'000}, {" 10s ", 10'000}};
  for (const auto& c : ok) {
    auto d = ParseWaitDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error();
    EXPECT_EQ(*d, milliseconds{c.ms}) << c.text;
  }
  // A number without a unit is refused once a unit came before it, as in "1h30". 9999h would fit
  // in 64 bits of milliseconds and is refused all the same.
  for (const char* bad : {"", "s", "5x", "1h30", "-5s", "1.5h", "9999h", "99999999999999999999"}) {
    EXPECT_FALSE(ParseWaitDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace nimbrel::job
