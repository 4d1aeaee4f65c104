#include "pkg/table/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace nimbrel::table {
namespace {

std::string bordered(const std::vector<std::string>& header,
                     const std::vector<std::vector<std::string>>& rows, Options options = {}) {
  Writer w(options);
  if (!header.empty()) w.SetHeader(header);
  for (const auto& r : rows) w.Append(r);
  return w.String();
}

std::string plain(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::ostringstream out;
  Writer w = New(out);
  w.SetHeader(header);
  for (const auto& r : rows) w.Append(r);
  w.Render();
  return out.str();
}

TEST(BorderedTable, CentresHeaderRightAlignsNumbersAndRulesUnderHeader) {
  EXPECT_EQ(bordered({"ID", "Name", "Nodes"}, {{"17", "alpha", "2"}, {"123", "beta gpu", "10"}}),
            "  ID  |   NAME   | NODES\n"
            "--------------------------\n"
            "   17 | alpha    |     2\n"
            "  123 | beta gpu |    10\n");
}

TEST(BorderedTable, HeaderOnlyAndEmptyTables) {
  EXPECT_EQ(bordered({"Job ID", "Status"}, {}), "  JOB ID | STATUS\n" + std::string(19, '-') + "\n");
  EXPECT_EQ(bordered({}, {}), "");
  // Rows without a header get no rule.
  EXPECT_EQ(bordered({}, {{"a", "1"}}), "  a | 1\n");
}

TEST(BorderedTable, ShortRowsArePaddedWithEmptyCells) {
  EXPECT_EQ(bordered({"A", "B", "C"}, {{"x"}}),
            "  A | B | C\n"
            "-------------\n"
            "  x |   |\n");
}

TEST(BorderedTable, WidthsCountCodePointsNotBytes) {
  EXPECT_EQ(bordered({"café", "X"}, {{"café", "1"}, {"日本", "22"}}),
            "  CAFÉ | X\n"
            "-------------\n"
            "  café |  1\n"
            "  日本   | 22\n");
}

TEST(BorderedTable, WrapsLongCellsAtWordsAndKeepsTheColumnAtTheLimit) {
  // The best break leaves 29 on the first line; the column is still 30 wide
  // because the cell's text was wider than the limit.
  EXPECT_EQ(bordered({"Type", "N"}, {{"Standard_NC24ads_A100_v4 with extra notes here", "3"}}),
            "               TYPE              | N\n" + std::string(38, '-') +
                "\n"
                "  Standard_NC24ads_A100_v4 with  | 3\n"
                "  extra notes here               |\n");
}

TEST(BorderedTable, NeverSplitsAWordWiderThanTheLimit) {
  std::string word(40, 'w');
  EXPECT_EQ(bordered({"U"}, {{word + " ok"}}),
            "  " + std::string(19, ' ') + "U\n" + std::string(44, '-') + "\n  " + word + "\n  ok\n");
}

TEST(BorderedTable, MultiLineCellsAreReflowedWhenWrapping) {
  // Re-flowed into one paragraph, then wrapped at the widest original line.
  EXPECT_EQ(bordered({"K", "V"}, {{"a\nb c", "-1,234.50"}}), "   K  |     V\n" + std::string(19, '-') +
                                                                 "\n"
                                                                 "  a b | -1,234.50\n"
                                                                 "  c   |\n");
}

TEST(BorderedTable, WithoutWrappingKeepsLongCellsAndLineBreaks) {
  std::string value = "this value is a good deal longer than thirty characters";
  EXPECT_EQ(bordered({"Info Type", "Info Value"}, {{"Your Name", value}, {"Two", "a\nbb"}},
                     {.style = Style::Bordered, .wrap = false}),
            "  INFO TYPE |                       INFO VALUE\n" + std::string(71, '-') +
                "\n"
                "  Your Name | this value is a good deal longer than thirty characters\n"
                "  Two       | a\n"
                "            | bb\n");
}

TEST(BorderedTable, EachLineOfACellIsAlignedOnItsOwn) {
  EXPECT_EQ(bordered({"X"}, {{"12\nab"}}, {.style = Style::Bordered, .wrap = false}),
            "  X\n"
            "------\n"
            "  12\n"
            "  ab\n");
  EXPECT_EQ(bordered({"X"}, {{"7\nabc"}}, {.style = Style::Bordered, .wrap = false}),
            "   X\n"
            "-------\n"
            "    7\n"
            "  abc\n");
}

TEST(PlainTable, LeftAlignsWithTwoBlanksAndSpreadsMultiLineCells) {
  EXPECT_EQ(
      plain({"Name", "URL", "Credentials", "Global"},
            {{"data", "s3://bucket/in", "AWS_ACCESS_KEY_ID=AKIA\nAWS_SECRET_ACCESS_KEY=********", "true"},
             {"out", "az://acct/c", "", "false"}}),
      "NAME  URL             CREDENTIALS                     GLOBAL\n"
      "data  s3://bucket/in  AWS_ACCESS_KEY_ID=AKIA          true\n"
      "                      AWS_SECRET_ACCESS_KEY=********\n"
      "out   az://acct/c                                     false\n");
}

TEST(PlainTable, HeaderAloneAndNoWrapping) {
  EXPECT_EQ(plain({"NAME", "URL", "CREDENTIALS", "GLOBAL"}, {}), "NAME  URL  CREDENTIALS  GLOBAL\n");
  std::string longCell = "a long cell that is well over thirty characters wide";
  EXPECT_EQ(plain({"n", "x"}, {{longCell, "1"}, {"日本", "2"}}),
            "N                                                     X\n" + longCell +
                "  1\n"
                "日本                                                    2\n");
}

TEST(TableText, HeaderFormatting) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"instance_type", "INSTANCE TYPE"},
      {"file.name", "FILE NAME"},
      {"v1.2", "V1.2"},
      {"  Info Type ", "INFO TYPE"},
      {"__", " "},
      {"", ""},
      {"straße", "STRAßE"},
      {"é", "É"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHeader(c.in), c.want) << c.in;
}

TEST(TableText, NumbersThatAreRightAligned) {
  for (const char* yes : {"42", "-3.5", "1,234,567", " 7 ", "0.75", "999,999.01"})
    EXPECT_TRUE(LooksNumeric(yes)) << yes;
  for (const char* no :
       {"", "-", "1.", ".5", "1234,567", "12,34", "1,2345", "1e+06", "v1", "2d 3h", "1 2", "N/A"})
    EXPECT_FALSE(LooksNumeric(no)) << no;
}

TEST(TableText, WrapMinimisesRaggedness) {
  // Greedy filling would leave "aaa bb" / "cc" / "ddddd"; the balanced layout is better.
  EXPECT_EQ(WrapWords("aaa bb cc ddddd", 6), (std::vector<std::string>{"aaa", "bb cc", "ddddd"}));
  EXPECT_EQ(WrapWords("the quick brown fox jumps over the lazy dog again", 30),
            (std::vector<std::string>{"the quick brown fox jumps over", "the lazy dog again"}));
  EXPECT_EQ(WrapWords("", 30), (std::vector<std::string>{""}));
  EXPECT_EQ(WrapWords("short", 30), (std::vector<std::string>{"short"}));
}

TEST(TableText, DisplayWidthCountsCodePoints) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("café"), 4u);
  EXPECT_EQ(DisplayWidth("日本語"), 3u);
  EXPECT_EQ(DisplayWidth("\xF0\x9F\x9A\x80"), 1u);  // one emoji
  EXPECT_EQ(DisplayWidth("a\xFF"
                         "b"),
            3u);                        // a broken byte counts as one
  EXPECT_EQ(DisplayWidth("\xC3"), 1u);  // truncated sequence
}

}  // namespace
}  // namespace nimbrel::table
