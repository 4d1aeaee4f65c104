// One rule for malformed UTF-8 everywhere: what is a code point, and what is not.
#include <gtest/gtest.h>

#include "lib/utf8/utf8.h"

namespace nimbrel::utf8 {
namespace {

TEST(UTF8, SequenceLengthAcceptsOnlyShortestValidForms) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  // Zero means that no valid sequence starts there. "\xc0\xaf" and "\xe0\x80\xaf" are overlong
  // forms of "/", "\xed\xa0\x80" is the surrogate U+D800, and "\xf4\x90\x80\x80" would be
  // U+110000, one past the last code point.
  const Case cases[] = {
      {"a", 1},           {"\xc3\xa9", 2},          {"\xe2\x82\xac", 3}, {"\xf0\x9f\x98\x80", 4},
      {"\x80", 0},        {"\xc3", 0},              {"\xc0\xaf", 0},     {"\xe0\x80\xaf", 0},
      {"\xed\xa0\x80", 0}, {"\xf4\x90\x80\x80", 0}, {"\xff", 0},         {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SequenceLength(c.text, 0), c.want) << testing::PrintToString(c.text);
}

TEST(UTF8, DecodeReplacesEachBadByteAndEncodeRoundTrips) {
  // The literal is split because "b" is a hex digit and would otherwise join the "\xff" escape.
  EXPECT_EQ(Decode("a\xc3\xa9\xff" "b"), (std::u32string{U'a', 0xE9, kReplacement, U'b'}));
  EXPECT_EQ(Decode("\xe2\x82"), (std::u32string{kReplacement, kReplacement}));
  std::string text = "h\xc3\xa9llo \xf0\x9f\x98\x80 \xe4\xb8\xad";
  EXPECT_EQ(Encode(Decode(text)), text);
  EXPECT_EQ(Count(text), 9u);
  EXPECT_EQ(Count("\xff\xfe"), 2u);
  EXPECT_TRUE(IsValid(text));
  EXPECT_FALSE(IsValid("ok\xc0"));
  std::string out;
  // A surrogate has no UTF-8 form, so the bytes of U+FFFD are written instead.
  Append(out, 0xD800);
  EXPECT_EQ(out, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace nimbrel::utf8
