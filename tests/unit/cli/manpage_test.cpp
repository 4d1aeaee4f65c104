// Manual pages: one per listed command, text from the tree escaped for roff,
// and every page of the real command tree formats without a groff warning.
#include "pkg/cli/manpage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/root.h"
#include "tests/support/tempdir.h"

namespace nimbrel::cli {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Command> tree() {
  auto root = std::make_unique<Command>();
  root->Use = "tool";
  root->Short = "A tool";
  auto& job = root->AddCommand(std::make_unique<Command>());
  job.Use = "job";
  job.Short = "Jobs";
  auto& dl = job.AddCommand(std::make_unique<Command>());
  dl.Use = "download <job-id>";
  dl.Short = "Download job results";
  // Lines that roff would take for requests, a backslash and dashes.
  dl.Long =
      "Fetches the output.\n.so /etc/passwd\n'br\nPaths like C:\\out and --dest work.\n\nSecond paragraph.";
  dl.Example = "  tool job download 42 --dest out";
  // StringVarP binds the flag to this address, which has to outlive the call because the caller
  // goes on using the tree.
  static std::string dest;
  dl.Flags().StringVarP(&dest, "dest", 'd', "nimbrel_output", "Destination `dir`");
  dl.Run = [](Command&, const std::vector<std::string>&) -> Outcome { return {}; };
  auto& secret = job.AddCommand(std::make_unique<Command>());
  // It has a Run like download does, so Hidden is what sets it apart when the pages are listed.
  secret.Use = "secret";
  secret.Hidden = true;
  secret.Run = [](Command&, const std::vector<std::string>&) -> Outcome { return {}; };
  return root;
}

// The fixed date, source and manual title make the header line predictable, so tests can compare
// it literally.
std::string page(Command& cmd) {
  std::ostringstream out;
  EXPECT_TRUE(GenManPage(cmd, out, {"2025-01-02", "tool 1.0", "Tool Manual"}).has_value());
  return out.str();
}

TEST(ManPage, EscapesTreeTextSoNothingBecomesARequest) {
  auto root = tree();
  // Relies on the order in which tree() adds commands: job is the root's first child and download
  // is the first child of job.
  Command* dl = root->Commands()[0]->Commands()[0];
  std::string text = page(*dl);
  // The page name is the command path joined with dashes, in capitals for the header, and each
  // dash is written as \- for roff. starts_with also proves that no text precedes the .TH request.
  EXPECT_TRUE(
      text.starts_with(".TH \"TOOL\\-JOB\\-DOWNLOAD\" \"1\" \"2025-01-02\" \"tool 1.0\" \"Tool Manual\"\n"))
      << text;
  EXPECT_NE(text.find(".SH NAME\ntool\\-job\\-download \\- Download job results\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\\fBtool job download <job\\-id> [flags]\\fP"), std::string::npos) << text;
  // roff treats a line that begins with a dot or an apostrophe as a request. The zero-width \& in
  // front makes it ordinary text, so .so is printed instead of reading in another file.
  EXPECT_NE(text.find("\n\\&.so /etc/passwd\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\\&'br\n"), std::string::npos) << text;
  // A lone backslash would begin a roff escape. \e prints the backslash itself, so C:\out becomes
  // C:\eout in the source.
  EXPECT_NE(text.find("C:\\eout and \\-\\-dest"), std::string::npos) << text;
  EXPECT_NE(text.find("\n.PP\nSecond paragraph."), std::string::npos) << text;
  EXPECT_NE(text.find("\\fB\\-d\\fP, \\fB\\-\\-dest\\fP=\\fIstring\\fP (default: nimbrel_output)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(".SH SEE ALSO\n\\fBtool\\-job\\fP(1)\n"), std::string::npos) << text;
  // Complements the check for the escaped line: no unescaped copy may appear elsewhere in the
  // page.
  EXPECT_EQ(text.find("\n.so"), std::string::npos);
}

TEST(ManPage, TreeWritesOnePagePerListedCommand) {
  auto root = tree();
  testing::TempDir dir;
  ASSERT_TRUE(GenManTree(*root, dir.path(), {"2025-01-02", "tool 1.0", "Tool Manual"}).has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted before comparing. In byte
  // order '-' comes before '.', which puts tool-job-download.1 ahead of tool-job.1.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tool-job-download.1", "tool-job.1", "tool.1"}));
  std::ifstream in(dir.path() / "tool-job.1");
  // The extra parentheses keep this from being parsed as a function declaration; {} is the
  // end-of-stream iterator.
  std::string group((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(group.find(".SH COMMANDS\n.TP\n\\fBdownload\\fP\nDownload job results\n"), std::string::npos)
      << group;
  // A hidden command gets no page and must not be mentioned on its parent's page either.
  EXPECT_EQ(group.find("secret"), std::string::npos) << group;
}

TEST(ManPage, EveryPageOfTheProgramFormatsWithoutWarnings) {
  if (!fs::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  auto root = cmd::NewRootCmd();
  cmd::AddCommands(*root);
  testing::TempDir dir;
  ASSERT_TRUE(GenManTree(*root, dir.path(), {"2025-01-02", "nimbrel 1.0", "Nimbrel Manual"}).has_value());
  int pages = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++pages;
    // -ww turns on all warnings and -z suppresses the formatted page, so whatever arrives through
    // the pipe is a diagnostic and the expected output is empty.
    std::string command = "groff -man -Tutf8 -ww -z '" + e.path().string() + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    EXPECT_EQ(pclose(p), 0) << e.path();
    EXPECT_EQ(out, "") << e.path();
  }
  EXPECT_TRUE(fs::exists(dir.path() / "nimbrel-run.1"));
  EXPECT_TRUE(fs::exists(dir.path() / "nimbrel-job-download.1"));
  // A lower bound lets commands be added without touching this test, yet fails if the loop saw few
  // or no files and so checked almost nothing.
  EXPECT_GE(pages, 20);
}

}  // namespace
}  // namespace nimbrel::cli
