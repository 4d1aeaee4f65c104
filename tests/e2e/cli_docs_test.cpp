// `nimbrel cli docs` through the real binary: the checked-in command
// reference must be its current output.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CliDocs, TheCheckedInCommandReferenceIsCurrent) {
  Sandbox sb;
  RunResult r = sb.Run("cli", "docs");
  ASSERT_EQ(r.exitCode, 0) << r;
  std::string checkedIn = ReadFile(fs::path(NIMBREL_SOURCE_DIR) / "docs" / "commands.md");
  EXPECT_TRUE(r.out == checkedIn)
      << "docs/commands.md is out of date with the command tree. Regenerate it from the repository root "
         "with:\n  <build dir>/nimbrel cli docs > docs/commands.md\n(for example build/test/nimbrel) and commit "
         "the result.";
}

TEST(CliDocs, OneSectionPerCommandInNameOrderEachEndingWithARule) {
  Sandbox sb;
  RunResult r = sb.Run("cli", "docs");
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string& md = r.out;
  EXPECT_TRUE(md.starts_with("## nimbrel\n")) << md.substr(0, 200);
  EXPECT_EQ(md.find("### SEE ALSO"), std::string::npos);
  EXPECT_EQ(md.find("###### "), std::string::npos) << "the generator's footer is removed with the see-also";

  std::vector<std::string> headings;
  for (std::size_t pos = md.find("\n---\n\n## "); pos != std::string::npos; pos = md.find("\n---\n\n## ", pos + 1)) {
    std::size_t start = pos + 9;
    headings.push_back(md.substr(start, md.find('\n', start) - start));
  }
  EXPECT_TRUE(md.ends_with("\n---\n\n"));
  // Hidden commands and the framework's own are documented; help is not.
  for (const char* want : {"cli", "cli docs", "cli doctor", "cli info", "cli update", "completion", "completion bash"}) {
    EXPECT_NE(std::ranges::find(headings, want), headings.end()) << want;
  }
  EXPECT_EQ(std::ranges::find(headings, "help"), headings.end());
  // Depth first, children in name order right after their parent: sorting
  // the paths word by word gives the same list.
  auto words = [](const std::string& s) {
    std::vector<std::string> w;
    for (std::size_t i = 0; i <= s.size();) {
      std::size_t sp = std::min(s.find(' ', i), s.size());
      w.push_back(s.substr(i, sp - i));
      i = sp + 1;
    }
    return w;
  };
  std::vector<std::string> sorted = headings;
  std::ranges::stable_sort(sorted, [&](const std::string& a, const std::string& b) { return words(a) < words(b); });
  EXPECT_EQ(headings, sorted);
  // A command without subcommands: its section, a rule, then the next command.
  std::size_t info = md.find("\n## cli info\n");
  ASSERT_NE(info, std::string::npos);
  EXPECT_NE(md.find("\n---\n\n## cli update\n", info), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::testing
