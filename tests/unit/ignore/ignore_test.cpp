// The ignore file: each rule form on its own, and the whole matcher checked
// against git's own reading of the same rules (`git check-ignore`) on a tree
// built on disk.

#include "pkg/ignore/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace nimbrel::ignore {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  std::string path;
  bool isDir;
  bool ignored;  // what we expect, written by hand
};

struct FileCase {
  std::string name;
  std::string rules;
  std::vector<PathCase> paths;
};

const std::vector<FileCase>& cases() {
  static const std::vector<FileCase> all = {
      {"project",
       ".venv/\ndata/*.npy\n!data/keep.npy\n/outputs/\n",
       {
           {".venv", true, true},
           {".venv/bin/python", false, true},
           {"src/.venv", true, true},
           {".venvrc", false, false},
           {"data/a.npy", false, true},
           {"data/keep.npy", false, false},
           {"data/sub/a.npy", false, false},
           {"data/a.npz", false, false},
           {"outputs", true, true},
           {"outputs/model.pt", false, true},
           {"src/outputs", true, false},
           {"outputs.txt", false, false},
       }},
      {"globs",
       "# a comment\n"
       "\n"
       "*.log\n"
       "!keep.log\n"
       "build/\n"
       "doc/*.txt\n"
       "**/cache\n"
       "logs/**\n"
       "a/**/b\n"
       "foo*bar\n"
       "\\#hash\n"
       "\\!bang\n"
       "trailing\\ \n"
       "spaced   \n"
       "[abc].c\n"
       "[!x]y.z\n"
       "[a-c]r.q\n"
       "**/deep/*.tmp\n"
       "/root.only\n"
       "?.one\n"
       "*.[ch]\n"
       "[[:digit:]]*.num\n"
       "x**y\n",
       {
           {"x.log", false, true},
           {"sub/x.log", false, true},
           {"keep.log", false, false},
           {"sub/keep.log", false, false},
           {"build", true, true},
           {"src/build", true, true},
           {"doc/a.txt", false, true},
           {"doc/sub/a.txt", false, false},
           {"x/doc/a.txt", false, false},
           {"cache", true, true},
           {"a/b/cache", false, true},
           {"cachex", false, false},
           {"logs/x", false, true},
           {"logs/a/b", false, true},
           {"logs", true, false},
           {"a/b", false, true},
           {"a/x/b", false, true},
           {"a/x/y/b", false, true},
           {"ab", false, false},
           {"x/a/b", false, false},
           {"fooXbar", false, true},
           {"foobar", false, true},
           {"foo/bar", false, false},
           {"#hash", false, true},
           {"!bang", false, true},
           {"trailing ", false, true},
           {"trailing", false, false},
           {"spaced", false, true},
           {"a.c", false, true},
           {"d.cc", false, false},
           {"ay.z", false, true},
           {"xy.z", false, false},
           {"br.q", false, true},
           {"dr.q", false, false},
           {"q/deep/x.tmp", false, true},
           {"deep/x.tmp", false, true},
           {"deep/sub/x.tmp", false, false},
           {"root.only", false, true},
           {"sub/root.only", false, false},
           {"a.one", false, true},
           {"ab.one", false, false},
           {"m.h", false, true},
           {"m.cpp", false, false},
           {"7up.num", false, true},
           {"up7.num", false, false},
           {"xAy", false, true},
           {"xy", false, true},
       }},
      {"everything but python",
       "*\n!*/\n!*.py\n",
       {
           {"a.py", false, false},
           {"a.txt", false, true},
           {"dir", true, false},
           {"dir/b.py", false, false},
           {"dir/b.txt", false, true},
       }},
      {"directory rules against files",
       "build/\n/dist/\n",
       {
           {"build", false, false},
           {"dist", false, false},
           {"sub/build", false, false},
       }},
      {"directory rules",
       "build/\n/dist/\nnode_modules\n*.egg-info/\n",
       {
           {"dist", true, true},
           {"node_modules", true, true},
           {"web/node_modules", false, true},
           {"pkg.egg-info", true, true},
           {"pkg.egg-info/PKG-INFO", false, true},
       }},
  };
  return all;
}

TEST(Ignore, RulesAsWrittenByHand) {
  for (const auto& file : cases()) {
    Matcher m = Matcher::Parse(file.rules);
    for (const auto& c : file.paths) {
      EXPECT_EQ(m.MatchWithParents(c.path, c.isDir).ignored, c.ignored)
          << file.name << ": " << ::testing::PrintToString(c.path) << (c.isDir ? " (directory)" : "");
    }
  }
}

// Runs `git check-ignore` in a new repository holding the rules and the paths
// on disk; returns for each path the line of the deciding rule (0: none) and
// whether that rule is a negation, as git reports them.
std::map<std::string, std::pair<int, bool>> gitVerdicts(const FileCase& file) {
  nimbrel::testing::TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo);
  std::string quiet = " >/dev/null 2>&1";
  std::string env = "env -i PATH=\"$PATH\" HOME='" + tmp.path().string() + "' GIT_CONFIG_NOSYSTEM=1 ";
  if (std::system((env + "git -C '" + repo.string() + "' init -q" + quiet).c_str()) != 0) return {};
  std::ofstream(repo / ".gitignore") << file.rules;
  std::string input;
  for (const auto& c : file.paths) {
    fs::path p = repo / c.path;
    if (c.isDir) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      if (!fs::exists(p)) std::ofstream(p) << "x";
    }
    input += c.path;
    input.push_back('\0');
  }
  std::ofstream(tmp.path() / "paths", std::ios::binary) << input;
  std::string cmd = env + "git -C '" + repo.string() + "' check-ignore --no-index -v -n -z --stdin < '" +
                    (tmp.path() / "paths").string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  // Records of four NUL-ended fields: source, line, pattern, path.
  std::vector<std::string> fields;
  std::size_t start = 0, nul;
  while ((nul = out.find('\0', start)) != std::string::npos) {
    fields.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  std::map<std::string, std::pair<int, bool>> verdicts;
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
    int line = fields[i + 1].empty() ? 0 : std::stoi(fields[i + 1]);
    verdicts[fields[i + 3]] = {line, fields[i + 2].starts_with("!")};
  }
  return verdicts;
}

TEST(Ignore, AgreesWithGitCheckIgnore) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  std::size_t compared = 0;
  for (const auto& file : cases()) {
    auto git = gitVerdicts(file);
    ASSERT_EQ(git.size(), file.paths.size()) << file.name << ": git check-ignore gave no verdict for every path";
    Matcher m = Matcher::Parse(file.rules);
    for (const auto& c : file.paths) {
      Verdict ours = m.MatchWithParents(c.path, c.isDir);
      auto [gitLine, gitNegated] = git.at(c.path);
      const bool gitIgnored = gitLine != 0 && !gitNegated;
      const int ourLine = ours.rule < 0 ? 0 : m.Rules()[static_cast<std::size_t>(ours.rule)].line;
      EXPECT_EQ(ours.ignored, gitIgnored) << file.name << ": " << ::testing::PrintToString(c.path);
      EXPECT_EQ(ourLine, gitLine) << file.name << ": " << ::testing::PrintToString(c.path) << " decided by another rule";
      ++compared;
    }
  }
  EXPECT_GE(compared, 40u);
}

TEST(Ignore, ParsingKeepsRulesAndTheirLines) {
  Matcher m = Matcher::Parse("\xEF\xBB\xBF# c\r\n\r\n!/a/b/  \r\n\\#x\n/\n!\n  lead\n");
  ASSERT_EQ(m.Rules().size(), 3u);
  const Rule& r = m.Rules()[0];
  EXPECT_EQ(r.text, "!/a/b/");
  EXPECT_EQ(r.line, 3);
  EXPECT_EQ(r.pattern, "a/b");
  EXPECT_TRUE(r.negated);
  EXPECT_TRUE(r.dirOnly);
  EXPECT_TRUE(r.anchored);
  EXPECT_EQ(m.Rules()[1].pattern, "\\#x");
  EXPECT_EQ(m.Rules()[2].pattern, "  lead");  // leading spaces are part of the name
  EXPECT_TRUE(Matcher::Parse("").Empty());
}

TEST(Ignore, GlobsWithPathRules) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  const Case globs[] = {
      {"*", "a/b", false},       {"**", "a/b", true},        {"a/*", "a/b/c", false},
      {"a/**", "a/b/c", true},   {"**/c", "c", true},        {"a/**/c", "a/c", true},
      {"a*/c", "ab/c", true},    {"a?c", "a/c", false},      {"[/]", "/", false},
      {"[]]", "]", true},        {"[!]]", "a", true},        {"[a-]", "-", true},
      {"a\\", "a\\", false},     {"[", "[", false},          {"[[:bogus:]]", "a", false},
      {"*.py", ".py", true},     {"a**b", "aXb", true},      {"a**b", "a/b", false},
  };
  for (const auto& g : globs) EXPECT_EQ(GlobMatch(g.pattern, g.text), g.want) << g.pattern << " ~ " << g.text;
}

// Patterns whose stars each try every place in the path: a backtracking
// matcher takes time exponential in the number of stars on these (minutes for
// the first one), a matcher that remembers what it tried answers at once.
TEST(Ignore, ManyStarsCostPolynomialTime) {
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += "d" + std::to_string(i) + "/";
  std::string starStar;
  for (int i = 0; i < 25; ++i) starStar += "**/";
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  const std::string as(200, 'a');
  struct Case {
    std::string pattern, text;
    bool want;
  };
  const Case cases[] = {
      {starStar + "x", deep + "y", false},
      {starStar + "x", deep + "x", true},
      {starStar + "d59/x", deep + "x", true},
      {starStar + "d5/x", deep + "x", false},
      {stars + "b", as, false},
      {stars, as, true},
      {"**/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b/**", deep + as + "/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  Matcher m = Matcher::Parse(starStar + "x\n" + starStar + "*/y/**\n");
  EXPECT_FALSE(m.MatchWithParents(deep + "z", false).ignored);
  EXPECT_TRUE(m.MatchWithParents(deep + "x", false).ignored);
}

TEST(Ignore, LoadReadsTheFileInTheRootAndRefusesOddFiles) {
  nimbrel::testing::TempDir tmp;
  auto none = Matcher::Load(tmp.path().string());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Empty());
  tmp.Write(".nimbrelignore", "*.npy\n");
  auto loaded = Matcher::Load(tmp.path().string());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->Match("x.npy", false).ignored);
  // A FIFO would block a plain read; it is refused at once.
  nimbrel::testing::TempDir fifoRoot;
  ASSERT_EQ(mkfifo((fifoRoot.path() / ".nimbrelignore").c_str(), 0600), 0);
  auto fifo = Matcher::Load(fifoRoot.path().string());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();
}

// A link named .nimbrelignore could point at any file on the machine, whose
// lines a dry run would print back as rules: it is not followed.
TEST(Ignore, LoadTreatsALinkAsNoFileAndWarns) {
  nimbrel::testing::TempDir tmp;
  const fs::path secret = tmp.Write("elsewhere/secret", "password=hunter2\n*\n");
  const fs::path root = tmp.path() / "work";
  fs::create_directories(root);
  fs::create_symlink(secret, root / ".nimbrelignore");
  std::vector<std::string> warnings;
  auto loaded = Matcher::Load(root.string(), [&](std::string_view w) { warnings.emplace_back(w); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->Empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(".nimbrelignore is a symbolic link"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace nimbrel::ignore
