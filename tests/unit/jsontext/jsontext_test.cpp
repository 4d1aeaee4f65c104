/*
 * Pins the exact text that JSON values turn into, mostly by comparison with literal strings. Text
 * and FormatNumber give a readable form with sorted keys and short numbers, Encode gives compact
 * JSON that keeps member order, and Indent gives the spread-out form, measured against the
 * library's own dump. Parse errors are covered as well, since their text is stripped of the
 * library's tag.
 */
#include "lib/jsontext/indent.h"
#include "lib/jsontext/jsontext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace nimbrel::jsontext {
namespace {

// Numbers are shown as doubles: 999999 stays plain, 1000000 switches to an exponent, and a
// 20-digit integer keeps only the digits a double can hold. Keys sort by byte value, which puts
// "B" before "a".
TEST(JSONText, WritesValuesInTheirDefaultForm) {
  struct Case {
    std::string json, text;
  };
  for (const auto& c : std::vector<Case>{
           {R"("plain text")", "plain text"},
           {"400", "400"},
           {"1.5", "1.5"},
           {"-0.25", "-0.25"},
           {"999999", "999999"},
           {"1000000", "1e+06"},
           {"1234567", "1.234567e+06"},
           {"123456789", "1.23456789e+08"},
           {"0.1", "0.1"},
           {"0.0001", "0.0001"},
           {"0.00001", "1e-05"},
           {"1e300", "1e+300"},
           {"0", "0"},
           {"12345678901234567890", "1.2345678901234567e+19"},
           {"true", "true"},
           {"false", "false"},
           {"null", "<nil>"},
           {"[]", "[]"},
           {R"(["a b", 1, null, [true]])", "[a b 1 <nil> [true]]"},
           {"{}", "map[]"},
           {R"({"z": 1, "a": "x", "B": [2, 3], "m": {"k": null}})", "map[B:[2 3] a:x m:map[k:<nil>] z:1]"},
       }) {
    EXPECT_EQ(Text(nlohmann::json::parse(c.json)), c.text) << c.json;
    // ordered_json keeps "z" first as parsed, so equal text shows that the sorting is done by Text
    // and not by the container.
    EXPECT_EQ(Text(nlohmann::ordered_json::parse(c.json)), c.text) << c.json;
  }
}

// Values must come back bit for bit. They include the smallest subnormal double and
// 9007199254740993, which the literal itself already rounds to an even neighbour.
TEST(JSONText, NumbersReadBackToTheSameValue) {
  for (double v : {0.1 + 0.2, 1.0 / 3, 123456.789, 2.5e-7, 9007199254740993.0, 5e-324}) {
    std::string s = FormatNumber(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  // Seventeen digits are needed here, as a plain 0.3 would read back as a different double.
  EXPECT_EQ(FormatNumber(0.1 + 0.2), "0.30000000000000004");
}

TEST(JSONText, EncodeEscapesMarkupCharacters) {
  nlohmann::ordered_json j;
  j["name"] = "<b>R&D</b>";
  j["url"] = "s3://bucket";
  j["is_global"] = true;
  j["sep"] = "\u2028";
  EXPECT_EQ(Encode(j),
            R"({"name":"\u003cb\u003eR\u0026D\u003c/b\u003e","url":"s3://bucket","is_global":true,"sep":"\u2028"})");
  EXPECT_EQ(Encode(nullptr), "null");
  // A byte that is not UTF-8 becomes U+FFFD, where the library's default dump would throw.
  EXPECT_EQ(Encode(std::string("bad \xff byte")), "\"bad \xef\xbf\xbd byte\"");
}

TEST(JSONText, ErrorTextDropsTheLibraryPrefix) {
  try {
    auto j = nlohmann::json::parse("{");
    (void)j;
    // Without this the test would pass silently if the parse stopped throwing.
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    std::string text = ErrorText(e);
    EXPECT_EQ(text.find("[json.exception"), std::string::npos) << text;
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
  }
}

// Indent writes what the library writes with a two-space indent, byte for
// byte, and refuses a document whose indentation would multiply its size.
TEST(Indent, MatchesTheLibraryAndIsBoundedByTheInput) {
  const nlohmann::json docs[] = {
      nlohmann::json::parse(
          R"({"b":[1,2.5,-3e+300,true,null,"x\u0001\"\\"],"a":{},"c":[],"d":{"e":{"f":[[]]}}})"),
      nlohmann::json::array(),
      nlohmann::json::object(),
      nlohmann::json("just text"),
      nlohmann::json(std::string("bad \xff utf8")),
      nlohmann::json::parse(R"([{"name":"c1","id":1234567,"ok":false}])"),
  };
  for (const auto& d : docs) {
    auto text = Indent(d);
    ASSERT_TRUE(text) << text.error();
    // The replace handler is needed for the document with the stray \xff byte, on which a default
    // dump would throw.
    EXPECT_EQ(*text, d.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // 100 levels deep, then many small values: 2 MB compact, hundreds of
  // megabytes indented.
  std::string deep(100, '[');
  // Every 1 sits 100 levels down, so on a line of its own it would take 200 blanks for a single
  // digit.
  for (int i = 0; i < 500000; ++i) deep += i == 0 ? "1" : ",1";
  deep += std::string(100, ']');
  auto parsed = nlohmann::json::parse(deep);
  auto refused = Indent(parsed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("nested too deeply"), std::string::npos) << refused.error();
  // The indented form of this document is 36 bytes: refused with 10 as the second argument,
  // written with 100.
  EXPECT_FALSE(Indent(nlohmann::json::parse(R"({"a":[1,2,3]})"), 10));
  EXPECT_TRUE(Indent(nlohmann::json::parse(R"({"a":[1,2,3]})"), 100));
}

}  // namespace
}  // namespace nimbrel::jsontext
