/*
 * Exercises the nesting limit at two points. CheckDepth looks at raw text and refuses it with an
 * error, while Text works on a value already built in memory and shortens its output instead. Both
 * share kMaxDepth, which the expected message fixes at 128.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/jsontext/jsontext.h"

namespace nimbrel::jsontext {
namespace {

// A negative level count would turn into a huge size in the cast.
std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}

// Exactly kMaxDepth levels pass and one more fails; an enclosing object uses up one of them.
TEST(CheckDepth, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxDepth), true},
      {nested(kMaxDepth + 1), false},
      {nested(200000), false},
      {"{\"a\":" + nested(kMaxDepth - 1) + "}", true},
      {"{\"a\":" + nested(kMaxDepth) + "}", false},
      // Brackets inside strings, escaped quotes included, are text.
      {"\"" + std::string(1000, '[') + "\"", true},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
      // Siblings do not add up; only nesting counts.
      {"[" + std::string(5000, '[') + "]" + std::string(4999, ']') + "]", false},
      {[] {
         std::string s = "[";
         // Each round goes from depth 1 to 3 and back, so 10'001 bracket pairs never nest deeper
         // than 3.
         for (int i = 0; i < 5000; ++i) s += "[[]],";
         return s + "0]";
       }(),
       true},
      // Unbalanced closers never make the count negative.
      {std::string(1000, ']') + nested(kMaxDepth), true},
      {"", true},
  };
  for (const auto& c : cases) {
    auto r = CheckDepth(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    if (!r) {
      EXPECT_EQ(r.error(), "JSON nested deeper than 128 levels");
    }
  }
}

TEST(Text, StopsAtTheDepthLimitInsteadOfRecursingWithoutEnd) {
  nlohmann::json deep = nlohmann::json::array();
  // Wrapping an empty array kMaxDepth + 10 times gives 139 levels, safely past the limit.
  for (int i = 0; i < kMaxDepth + 10; ++i) deep = nlohmann::json::array({deep});
  std::string text = Text(deep);
  EXPECT_NE(text.find("..."), std::string::npos);
  // Room for a bracket pair on each of kMaxDepth + 2 levels, plus the three dots.
  EXPECT_LE(text.size(), 2u * (kMaxDepth + 2) + 3);
}

}  // namespace
}  // namespace nimbrel::jsontext
