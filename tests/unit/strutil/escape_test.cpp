#include <gtest/gtest.h>

#include <string>

#include "lib/strutil/hide.h"
#include "lib/strutil/strutil.h"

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
      {"c1 \xc2\x9b"
       "31m",
       "", "c1 \\u009b31m"},
      {"bad \xff\xfe utf8 \xe2\x82", "", "bad \\xff\\xfe utf8 \\xe2\\x82"},
      {std::string("nul\0byte", 8), "", "nul\\x00byte"},
      // Bidirectional overrides and isolates reorder what follows on screen.
      {"invoice_\u202egpj.exe", "", "invoice_\\u202egpj.exe"},
      {"\u2066a\u2069 \u200f \u061c", "", "\\u2066a\\u2069 \\u200f \\u061c"},
      {"\u2013 dash and \u00e9 stay", "", "\u2013 dash and \u00e9 stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in, c.keep), c.want) << c.in;
}

// A server may echo a secret as written, inside a URL or a form body
// (percent-encoded, either case of hex digits, "+" for a blank) or inside a
// JSON string (escaped, "/" perhaps as "\/"): every form is hidden.
TEST(HideSecrets, HidesEveryFormOfTheSecret) {
  const std::string secret = "wJalr/K7MD+ENG \"q\"=";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"bad key " + secret + " given", "bad key ******** given"},
      {"https://h/c?sig=wJalr%2FK7MD%2BENG%20%22q%22%3D&x=1", "https://h/c?sig=********&x=1"},
      {"sig=wJalr%2fK7MD%2bENG%20%22q%22%3d", "sig=********"},
      {"client_secret=wJalr%2FK7MD%2BENG+%22q%22%3D", "client_secret=********"},
      {R"({"error":"wJalr/K7MD+ENG \"q\"= is wrong"})", R"({"error":"******** is wrong"})"},
      {R"({"error":"wJalr\/K7MD+ENG \"q\"="})", R"({"error":"********"})"},
      {secret + secret, "****************"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideSecrets(c.in, {"", secret}), c.want) << c.in;
  // Too short to search for without garbling the text; empty secrets are skipped.
  EXPECT_EQ(HideSecrets("abc abc", {"abc", ""}), "abc abc");
  EXPECT_EQ(HideSecrets("x abcd y", {"abcd"}), "x ******** y");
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
