#include <gtest/gtest.h>

#include <string>

#include "pkg/strutil/strutil.h"

namespace nimbrel::strutil {
namespace {

TEST(EscapeControls, ShowsControlsAndBrokenBytesAsEscapes) {
  struct Case {
    std::string in, keep, want;
  } cases[] = {
      {"plain text, ünïcode ✓", "", "plain text, ünïcode ✓"},
      {"\x1b]0;owned\x07name", "", "\\x1b]0;owned\\x07name"},
      {"\x1b[2J\x1b[1;1HCluster deleted successfully", "", "\\x1b[2J\\x1b[1;1HCluster deleted successfully"},
      {"a\nb\tc\rd", "", "a\\nb\\tc\\rd"},
      {"a\nb\tc\rd", "\n\t", "a\nb\tc\\rd"},
      {"del\x7f", "", "del\\x7f"},
      {"c1 \xc2\x9b" "31m", "", "c1 \\u009b31m"},
      {"bad \xff\xfe utf8 \xe2\x82", "", "bad \\xff\\xfe utf8 \\xe2\\x82"},
      {std::string("nul\0byte", 8), "", "nul\\x00byte"},
      // Bidirectional overrides and isolates reorder what follows on screen.
      {"invoice_\u202egpj.exe", "", "invoice_\\u202egpj.exe"},
      {"\u2066a\u2069 \u200f \u061c", "", "\\u2066a\\u2069 \\u200f \\u061c"},
      {"\u2013 dash and \u00e9 stay", "", "\u2013 dash and \u00e9 stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in, c.keep), c.want) << c.in;
}

TEST(Abbreviate, CutsLongTextAndSaysHowMuch) {
  EXPECT_EQ(Abbreviate("short", 10), "short");
  EXPECT_EQ(Abbreviate("0123456789", 10), "0123456789");
  EXPECT_EQ(Abbreviate("0123456789abc", 10), "0123456789 ... (3 more bytes)");
  // Never inside a UTF-8 sequence: "é" is two bytes.
  EXPECT_EQ(Abbreviate("abcdefghié!", 10), "abcdefghi ... (3 more bytes)");
  EXPECT_EQ(Abbreviate(std::string(200000, 'x'), 4), "xxxx ... (199996 more bytes)");
}

}  // namespace
}  // namespace nimbrel::strutil
