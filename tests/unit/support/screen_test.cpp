// The terminal model the screen tests rely on: it must see a fragment exactly
// where a real terminal would leave one.

#include "tests/support/screen.h"

#include <gtest/gtest.h>

namespace nimbrel::testing {
namespace {

TEST(Screen, FindsTheTailOfARewrittenLine) {
  struct Case {
    std::string output;
    std::vector<std::string> fragments;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"| Launching on aws\r\xE2\x9C\x93 Up.\r\n", {"\xE2\x9C\x93 Up.nching on aws"}, {"\xE2\x9C\x93 Up.nching on aws", ""}},
      {"| Launching on aws\r\x1b[K\xE2\x9C\x93 Up.\r\n", {}, {"\xE2\x9C\x93 Up.", ""}},
      {"| Launching\r+ Instance is up.\x1b[K\r\n", {}, {"+ Instance is up.", ""}},
      {"short\rlonger text\n", {}, {"longer text", ""}},
      {"\x1b[32mgreen\x1b[0m\r\n\x1b]0;title\x07next", {}, {"green", "next"}},
      {"abc\b\bX\n", {}, {"aXc", ""}},
  };
  for (const auto& c : cases) {
    for (std::size_t split : {std::size_t{1}, std::size_t{1000}}) {
      Screen s(80);
      for (std::size_t i = 0; i < c.output.size(); i += split) s.Feed(std::string_view(c.output).substr(i, split));
      EXPECT_EQ(s.Fragments(), c.fragments) << ::testing::PrintToString(c.output);
      EXPECT_EQ(s.Lines(), c.lines) << ::testing::PrintToString(c.output);
    }
  }
}

}  // namespace
}  // namespace nimbrel::testing
