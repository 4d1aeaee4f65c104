// The .env reader: syntax accepted, problems reported, and loading that never
// overrides the environment.
#include "lib/dotenv/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/tempdir.h"

namespace nimbrel::dotenv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs entries(std::string_view content) {
  Pairs out;
  for (const auto& e : Parse(content).Entries) out.emplace_back(e.Key, e.Value);
  return out;
}

struct Case {
  const char* name;
  std::string content;
  Pairs want;
};

TEST(DotenvParse, Syntax) {
  const Case cases[] = {
      {"plain", "KEY=value\n", {{"KEY", "value"}}},
      {"no_final_newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"trimmed_around_equals", "  KEY  =   spaced value   \n", {{"KEY", "spaced value"}}},
      {"export_prefix", "export NCP_URL=https://x\n", {{"NCP_URL", "https://x"}}},
      {"export_as_a_name", "exporter=1\n", {{"exporter", "1"}}},
      {"empty_value", "EMPTY=\n", {{"EMPTY", ""}}},
      {"single_quotes_literal", "A='x \\n $HOME # not a comment'\n", {{"A", "x \\n $HOME # not a comment"}}},
      {"double_quote_escapes",
       "A=\"line1\\nline2 \\\"q\\\" back\\\\slash \\$x\"\n",
       {{"A", "line1\nline2 \"q\" back\\slash \\$x"}}},
      {"quoted_then_comment", "A=\"v\" # note\n", {{"A", "v"}}},
      {"quoted_keeps_spaces", "A='  padded  '\n", {{"A", "  padded  "}}},
      {"multi_line_quoted", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"comments_and_blanks", "# top\n\n   \n  # indented\nA=1\n", {{"A", "1"}}},
      {"inline_comment", "A=value # comment\n", {{"A", "value"}}},
      {"hash_inside_value", "URL=http://h/p#frag\n", {{"URL", "http://h/p#frag"}}},
      {"hash_right_after_equals", "A=#x\n", {{"A", "#x"}}},
      {"comment_after_blank_value", "A= # only a comment\n", {{"A", ""}}},
      {"equals_in_value", "A=b=c\n", {{"A", "b=c"}}},
      {"crlf", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
      {"later_duplicates_kept_in_order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"dotted_name", "app.mode=x\n", {{"app.mode", "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entries(c.content), c.want) << c.name;
    EXPECT_TRUE(Parse(c.content).Problems.empty()) << c.name;
  }
}

TEST(DotenvParse, BadLinesAreSkippedAndReported) {
  Parsed p = Parse("A=1\njust words\n1BAD=x\nB='open\nC=3\n");
  Pairs got;
  for (const auto& e : p.Entries) got.emplace_back(e.Key, e.Value);
  EXPECT_EQ(got, (Pairs{{"A", "1"}, {"C", "3"}}));
  EXPECT_EQ(p.Problems,
            (std::vector<std::string>{"line 2: expected KEY=VALUE", "line 3: invalid variable name \"1BAD\"",
                                      "line 4: unterminated quoted value"}));
}

class DotenvLoad : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* k : {"NIMBREL_T_NEW", "NIMBREL_T_SET", "NIMBREL_T_EMPTY", "NIMBREL_T_DUP"}) {
      ::unsetenv(k);
    }
  }
  nimbrel::testing::TempDir dir;
};

TEST_F(DotenvLoad, NeverOverridesTheEnvironment) {
  ::setenv("NIMBREL_T_SET", "from-shell", 1);
  ::setenv("NIMBREL_T_EMPTY", "", 1);
  auto path = dir.Write(".env",
                        "NIMBREL_T_NEW=from-file\nNIMBREL_T_SET=from-file\n"
                        "NIMBREL_T_EMPTY=from-file\nNIMBREL_T_DUP=first\nNIMBREL_T_DUP=second\n");
  EXPECT_TRUE(Load(path).empty());
  EXPECT_STREQ(std::getenv("NIMBREL_T_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("NIMBREL_T_SET"), "from-shell");
  EXPECT_STREQ(std::getenv("NIMBREL_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("NIMBREL_T_DUP"), "second");
}

TEST_F(DotenvLoad, MissingOrUnreadableFileIsIgnored) {
  EXPECT_TRUE(Load(dir.path() / "absent.env").empty());
  std::filesystem::create_directory(dir.path() / "dir.env");
  EXPECT_TRUE(Load(dir.path() / "dir.env").empty());
  EXPECT_EQ(std::getenv("NIMBREL_T_NEW"), nullptr);
}

TEST_F(DotenvLoad, ProblemsNameTheFile) {
  auto path = dir.Write(".env", "oops\n");
  auto problems = Load(path);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], path.string() + " line 1: expected KEY=VALUE");
}

}  // namespace
}  // namespace nimbrel::dotenv
