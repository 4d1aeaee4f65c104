// Completion scripts: each shell accepts the script, and the bash and fish
// scripts offer the right words for a partly typed command line.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "pkg/cli/cli.h"
#include "tests/support/tempdir.h"

namespace nimbrel::cli {
namespace {

// status is the exit code of the command, or -1 when the pipe could not be opened or the shell was
// ended by something other than a normal exit, such as a signal.
struct ShellResult {
  int status;
  std::string output;
};

// Runs a command line under /bin/sh with a clean environment; stdout and stderr together.
ShellResult shell(const std::string& command) {
  // The env prefix and the trailing redirect each bind to one simple command, so callers pass a
  // single command and keep any semicolons, pipes or && inside its quotes. The nonexistent HOME
  // keeps a user's own shell startup files from changing the result.
  std::string full = "env -i PATH=/usr/bin:/bin HOME=/nonexistent " + command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the child and returns a wait status, not an exit code, hence the macros. The
  // output is read to its end first, so the child can't block on a full pipe.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Looks in the same two directories that shell() puts on PATH. A program installed elsewhere
// counts as missing, because shell() could not start it either.
bool have(const char* program) {
  return std::filesystem::exists(std::string("/usr/bin/") + program) ||
         std::filesystem::exists(std::string("/bin/") + program);
}

std::unique_ptr<Command> tree() {
  auto root = std::make_unique<Command>();
  root->Use = "nimbrel";
  auto noop = [](Command&, const std::vector<std::string>&) -> Result<> { return {}; };
  auto cluster = std::make_unique<Command>();
  cluster->Use = "cluster";
  cluster->Short = "Manage Nimbrel clusters";
  // AddCommand takes ownership and returns a reference to the stored child, so the command can be
  // filled in after it has joined the tree.
  auto& create = cluster->AddCommand(std::make_unique<Command>());
  create.Use = "create";
  create.Short = "Create a cluster: from a working dir";
  create.Run = noop;
  create.Flags().String("cloud", "", "Cloud provider (AWS, GCP, Azure)");
  // The offered word is just the first word of Use, here "delete". It has no Short, which gives
  // the fish test a candidate without a description.
  cluster->AddCommand(std::make_unique<Command>()).Use = "delete <id>";
  cluster->Commands().back()->Run = noop;
  root->AddCommand(std::move(cluster));
  auto& run = root->AddCommand(std::make_unique<Command>());
  run.Use = "run <command>";
  run.Short = "Run a job";
  run.Run = noop;
  run.Flags().String("workdir", ".", "Working directory for the task");
  run.Flags().Bool("container", false, "Wrap the command in a Docker container");
  // The flag keeps this address after tree() returns, so the variable has to be static.
  static int gpu = 0;
  run.Flags().IntVarP(&gpu, "gpu", 'g', 0, "Minimum number of GPUs needed");
  auto& hidden = root->AddCommand(std::make_unique<Command>());
  hidden.Use = "aisuggest";
  hidden.Hidden = true;
  hidden.Run = noop;
  // Completion and help are added on the first Execute.
  iostreams::TestStreams ts;
  root->Execute({"help"}, ts.io);
  return root;
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override { root = tree(); }
  std::filesystem::path write(const std::string& shellName) {
    // An unknown shell is recorded as a failure but does not stop the test; an empty file is then
    // written in place of the script.
    auto script = root->CompletionScript(shellName);
    EXPECT_TRUE(script.has_value());
    return dir.Write("nimbrel." + shellName, script.value_or(""));
  }
  std::unique_ptr<Command> root;
  testing::TempDir dir;
};

// The command must print exactly what CompletionScript returns, with nothing added. A shell
// without a script yields no value instead of an empty one.
TEST_F(Completion, CommandPrintsTheScript) {
  iostreams::TestStreams ts;
  EXPECT_EQ(root->Execute({"completion", "bash"}, ts.io), 0);
  EXPECT_EQ(ts.out.str(), *root->CompletionScript("bash"));
  EXPECT_FALSE(root->CompletionScript("tcsh").has_value());
}

TEST_F(Completion, BashSourcesAndCompletes) {
  auto file = write("bash");
  ASSERT_EQ(shell("bash -n " + file.string()).status, 0);
  // Each case: the words so far (the last one being completed) -> the offers.
  struct Case {
    // Pasted into a bash array literal, so '' becomes an empty last word, as when the cursor
    // follows a space.
    std::string words;
    std::string offers;
  };
  const Case cases[] = {
      {"nimbrel clu", "cluster\n"},
      {"nimbrel ''", "cluster\ncompletion\nhelp\nrun\n"},  // hidden aisuggest left out
      {"nimbrel cluster ''", "create\ndelete\n"},
      {"nimbrel cluster cr", "create\n"},
      {"nimbrel run --w", "--workdir\n"},
      {"nimbrel run -", "--container\n--gpu\n--help\n--workdir\n-g\n-h\n"},
      {"nimbrel --gpu 2 cluster create --c", "--cloud\n"},
      {"nimbrel cluster create --cloud ''", ""},  // a flag's value: the shell's default
      {"nimbrel run -- --w", ""},
  };
  for (const auto& c : cases) {
    // This sets by hand what bash provides when Tab is pressed. For "nimbrel clu" there are two
    // words, so COMP_CWORD is 1. printf prints one blank line for an empty COMPREPLY, and grep
    // drops it so that no offers compare equal to "".
    std::string script = "source " + file.string() + " && COMP_WORDS=(" + c.words +
                         ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1))"
                         " && _nimbrel && printf '%s\\n' \"${COMPREPLY[@]}\" | sort | grep -v '^$'";
    auto r = shell("bash --norc --noprofile -c \"" + [&] {
      std::string escaped;
      for (char ch : script) {
        // The script sits inside double quotes for /bin/sh, where these four characters stay
        // special. Unescaped, sh would expand ${#COMP_WORDS[@]} itself before bash saw it.
        if (ch == '"' || ch == '$' || ch == '\\' || ch == '`') escaped.push_back('\\');
        escaped.push_back(ch);
      }
      return escaped;
    }() + "\"");
    // The status is left out of the check because grep exits with 1 when no line remains, which is
    // the expected result for the cases without offers.
    EXPECT_EQ(r.output, c.offers) << c.words;
  }
}

TEST_F(Completion, ZshAcceptsTheScript) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  auto file = write("zsh");
  // With -n zsh parses the script without running it, so this covers syntax and not the offers.
  auto r = shell("zsh -n " + file.string());
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(Completion, FishAcceptsAndCompletes) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  auto file = write("fish");
  auto r = shell("fish --no-config -n " + file.string());
  ASSERT_EQ(r.status, 0) << r.output;
  // complete -C prints the candidates for the given line, each followed by a tab and its
  // description if it has one. The single quotes are for sh, the inner double quotes for fish.
  r = shell("fish --no-config -c 'source " + file.string() + "; complete -C \"nimbrel clu\"'");
  EXPECT_EQ(r.output, "cluster\tManage Nimbrel clusters\n");
  // The trailing space matters: it starts a new empty word, so the children of cluster are offered
  // instead of cluster itself.
  r = shell("fish --no-config -c 'source " + file.string() + "; complete -C \"nimbrel cluster \"'");
  EXPECT_EQ(r.output, "create\tCreate a cluster: from a working dir\ndelete\n");
  r = shell("fish --no-config -c 'source " + file.string() + "; complete -C \"nimbrel run --wo\"'");
  EXPECT_EQ(r.output, "--workdir\tWorking directory for the task\n");
}

}  // namespace
}  // namespace nimbrel::cli
