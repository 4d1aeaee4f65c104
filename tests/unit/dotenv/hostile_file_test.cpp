// .env files that are large or not text at all: read in one pass, every
// variable set, and warnings that show no raw control bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/dotenv/dotenv.h"
#include "tests/support/tempdir.h"

namespace nimbrel::dotenv {
namespace {

TEST(DotenvHostile, ManyLinesAreAllLoaded) {
  nimbrel::testing::TempDir dir;
  std::string content;
  constexpr int kLines = 100000;
  for (int i = 0; i < kLines; ++i) content += "NIMBREL_DOTENV_MANY_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  auto path = dir.Write(".env", content);
  ::setenv("NIMBREL_DOTENV_MANY_7", "kept", 1);
  // The environment is put back afterwards: a hundred thousand variables would
  // be too large to hand to any process a later test starts. (Only variables
  // already present are changed below, so this array stays where it is.)
  char** const saved = environ;
  EXPECT_TRUE(Load(path).empty());
  EXPECT_STREQ(std::getenv("NIMBREL_DOTENV_MANY_0"), "v0");
  EXPECT_STREQ(std::getenv("NIMBREL_DOTENV_MANY_7"), "kept");
  EXPECT_STREQ(std::getenv("NIMBREL_DOTENV_MANY_99999"), "v99999");
  // The environment is still an ordinary one: setenv and unsetenv work on it.
  ASSERT_EQ(::setenv("NIMBREL_DOTENV_MANY_0", "changed", 1), 0);
  EXPECT_STREQ(std::getenv("NIMBREL_DOTENV_MANY_0"), "changed");
  ASSERT_EQ(::unsetenv("NIMBREL_DOTENV_MANY_99999"), 0);
  EXPECT_EQ(std::getenv("NIMBREL_DOTENV_MANY_99999"), nullptr);
  environ = saved;
  ::unsetenv("NIMBREL_DOTENV_MANY_7");
}

// Every command reads .env: a huge one is skipped with a warning, without
// reading it (its size is known before), and sets nothing.
TEST(DotenvHostile, AFileOverTheCapIsNotReadAndReported) {
  nimbrel::testing::TempDir dir;
  const std::string path = (dir.path() / ".env").string();
  {
    std::string line = "NIMBREL_DOTENV_HUGE=1\n";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);  // 1 GiB, sparse: zero bytes after the line
  }
  auto problems = Load(path);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], path + ": larger than 4 MiB, not read");
  EXPECT_EQ(std::getenv("NIMBREL_DOTENV_HUGE"), nullptr);
  // Just under the cap is read as usual.
  ASSERT_EQ(::truncate(path.c_str(), (off_t{4} << 20)), 0);
  problems = Load(path);
  EXPECT_STREQ(std::getenv("NIMBREL_DOTENV_HUGE"), "1");
  ::unsetenv("NIMBREL_DOTENV_HUGE");
}

TEST(DotenvHostile, AnUnclosedQuoteCostsOnlyItsOwnLine) {
  std::string content = "A=\"never closed\n";
  for (int i = 0; i < 50000; ++i) content += "K" + std::to_string(i) + "=v\n";
  Parsed parsed = Parse(content);
  ASSERT_EQ(parsed.Problems.size(), 1u);
  EXPECT_EQ(parsed.Problems[0], "line 1: unterminated quoted value");
  ASSERT_EQ(parsed.Entries.size(), 50000u);
  EXPECT_EQ(parsed.Entries.back().Key, "K49999");
}

TEST(DotenvHostile, WarningsShowBinaryNamesEscapedAndShort) {
  Parsed parsed = Parse(std::string("\x1b]0;owned\x07\x01=1\n") + std::string(5000, '\x02') + "=2\n");
  ASSERT_EQ(parsed.Problems.size(), 2u);
  EXPECT_EQ(parsed.Problems[0], "line 1: invalid variable name \"\\x1b]0;owned\\x07\\x01\"");
  EXPECT_EQ(parsed.Problems[1].find('\x02'), std::string::npos);
  EXPECT_LT(parsed.Problems[1].size(), 400u);
  EXPECT_NE(parsed.Problems[1].find("(4936 more bytes)"), std::string::npos) << parsed.Problems[1];
}

}  // namespace
}  // namespace nimbrel::dotenv
