// Start-up as users meet it: help and errors of the command framework, the
// configuration file made on first run, a broken configuration, the debug line
// with the request id and server URLs, .env handling, shell completion.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/run.h"

namespace nimbrel {
namespace {

using testing::RunResult;
using testing::Sandbox;

// Runs the real binary in a new sandbox for each test, so every case begins without a
// configuration, and compares exit code and both output streams. Fixed text is compared exactly;
// lines with a changing part are matched with RE2 patterns built around this timestamp fragment,
// which fits text such as 2024/01/31 09:05:00. Settings reach the program through the sandbox
// environment or a .env file, and `help` serves as the harmless command that shows their effect.
constexpr const char* kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";

// The mask drops the file type bits, so a regular file with mode 0100600 gives 0600. If stat
// fails, the expectation is recorded and the zeroed struct makes the result 0.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Startup, NoArgumentsPrintsRootHelp) {
  Sandbox sb;
  RunResult r = sb.Run();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.starts_with("Command line interface for the Nimbrel platform\n\n"
                        "Usage:\n  nimbrel [command]\n\nAvailable Commands:\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n  completion  "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Use \"nimbrel [command] --help\" for more information about a command.\n"));
  // By this second run the configuration exists, and the help must still be identical.
  EXPECT_EQ(sb.Run("--help").out, r.out);
}

TEST(Startup, UnknownCommandAndFlagFail) {
  Sandbox sb;
  RunResult r = sb.Run("bogus");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown command \"bogus\" for \"nimbrel\"\nRun 'nimbrel --help' for usage.\n");

  r = sb.Run("--bogus");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown flag: --bogus\n");

  // One letter is missing, close enough for a suggestion; "bogus" above gets none.
  r = sb.Run("completon");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err,
            "Error: unknown command \"completon\" for \"nimbrel\"\n\nDid you mean this?\n"
            "\tcompletion\n\nRun 'nimbrel --help' for usage.\n");
}

TEST(Startup, FirstRunCreatesPrivateConfig) {
  Sandbox sb;
  ASSERT_FALSE(sb.HasConfig());
  RunResult r = sb.Run();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(sb.ReadConfig(), "{}");
  // Only the owner may enter the directory or read the file.
  EXPECT_EQ(modeOf(sb.home() / ".nimbrel"), 0700u);
  EXPECT_EQ(modeOf(sb.ConfigPath()), 0600u);
}

TEST(Startup, BrokenConfigStopsWithoutTouchingIt) {
  // An empty file, malformed text, valid JSON that is not an object, and an object cut short. Even
  // `help` must refuse to run with them.
  for (std::string content : {"", "{not json", "[1, 2]", "{\"access_token\": "}) {
    Sandbox sb;
    sb.WriteConfig(content);
    RunResult r = sb.Run("help");
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, "") << "content: " << content;
    // The path is quoted because its dots would otherwise match any character. In RE2 a dot does
    // not match a newline, so the full match allows exactly one line.
    std::string pattern = std::string("ERROR: ") + kStamp +
                          " Error loading config: could not read config in to " +
                          RE2::QuoteMeta(sb.ConfigPath().string()) + ": .+\n";
    EXPECT_TRUE(RE2::FullMatch(r.err, pattern)) << "content: " << content << "\n" << r.err;
    EXPECT_EQ(sb.ReadConfig(), content);
  }
}

TEST(Startup, DebugLineShowsRequestIdAndServers) {
  Sandbox sb;
  sb.env["NCP_URL"] = "http://127.0.0.1:9/ncp";
  sb.env["AIML_URL"] = "http://127.0.0.1:9/aiml";
  std::string pattern =
      std::string("DEBUG: ") + kStamp +
      R"( reqID:([A-Za-z0-9_-]{11}) API Servers\n  NCP=http://127\.0\.0\.1:9/ncp,\n  AIML=http://127\.0\.0\.1:9/aiml\n)";
  std::string first;
  // The level is recognised in any mix of upper and lower case.
  for (const char* level : {"debug", "Debug", "DEBUG"}) {
    sb.env["LOG_LEVEL"] = level;
    RunResult r = sb.Run("help");
    ASSERT_EQ(r.exitCode, 0) << r;
    std::string id;
    re2::StringPiece out(r.out);
    // Consume matches at the start and moves `out` past the match, so the next check proves that
    // the help follows directly.
    EXPECT_TRUE(RE2::Consume(&out, pattern, &id)) << level << "\n" << r.out;
    EXPECT_TRUE(out.starts_with("Command line interface")) << r.out;
    EXPECT_NE(id, first);  // one identifier per process
    first = id;
  }
  // The trailing space in the last value matters: it is not trimmed, so the value does not count
  // as debug.
  for (const char* level : {"", "info", "DEBUG "}) {
    sb.env["LOG_LEVEL"] = level;
    RunResult r = sb.Run("help");
    EXPECT_EQ(r.out.find("DEBUG"), std::string::npos) << "LOG_LEVEL=" << level << "\n" << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// One variable is empty and the other absent; both must lead to a built-in https address.
TEST(Startup, DefaultServersWhenVariablesEmpty) {
  Sandbox sb;
  sb.env["NCP_URL"] = "";
  sb.env.erase("AIML_URL");
  sb.env["LOG_LEVEL"] = "debug";
  RunResult r = sb.Run("help");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\n  NCP=https://[^\n]+,\n  AIML=https://[^\n]+\n)")) << r.out;
}

TEST(Startup, DotenvSuppliesSettingsButTheShellWins) {
  Sandbox sb;
  // Covers a comment line, an `export` prefix, both quote styles and a comment after a value.
  sb.WriteFile(".env",
               "# settings for this project\n"
               "export LOG_LEVEL=debug\n"
               "NCP_URL=\"http://127.0.0.1:9/from-file\"\n"
               "AIML_URL='http://127.0.0.1:9/aiml-file' # comment\n");
  // Values set in the environment would win over the file, so they are removed first.
  sb.env.erase("NCP_URL");
  sb.env.erase("AIML_URL");
  RunResult r = sb.Run("help");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("\n  NCP=http://127.0.0.1:9/from-file,\n  AIML=http://127.0.0.1:9/aiml-file\n"),
            std::string::npos)
      << r.out;

  sb.env["NCP_URL"] = "http://127.0.0.1:9/from-shell";
  r = sb.Run("help");
  EXPECT_NE(r.out.find("\n  NCP=http://127.0.0.1:9/from-shell,\n"), std::string::npos) << r.out;

  // Set but empty in the shell still counts as set: the file does not fill it in,
  // and the empty value means the built-in default.
  sb.env["NCP_URL"] = "";
  r = sb.Run("help");
  EXPECT_EQ(r.out.find("from-file"), std::string::npos) << r.out;
}

TEST(Startup, DotenvProblemsAreWarningsNotFailures) {
  Sandbox sb;
  sb.WriteFile(".env", "this is not an assignment\n");
  RunResult r = sb.Run("help");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(RE2::FullMatch(
      r.err, std::string("WARNING: ") + kStamp + R"( Ignoring \.env line 1: expected KEY=VALUE\n)"))
      << r.err;
}

TEST(Startup, BashCompletionScriptSourcesAndCompletes) {
  Sandbox sb;
  RunResult r = sb.Run("completion", "bash");
  ASSERT_EQ(r.exitCode, 0) << r;
  auto script = sb.WriteFile("nimbrel.bash", r.out);
  // With -n bash only parses the script, which catches syntax errors without running it.
  auto options = sb.Options({"-n", script.string()});
  EXPECT_EQ(testing::RunProgram("bash", options).exitCode, 0);
  // Imitates pressing Tab after "nimbrel comp": word 1 is being completed, and the function leaves
  // its candidates in COMPREPLY. The two --no options keep personal start-up files from adding
  // output.
  options.args = {"--norc", "--noprofile", "-c",
                  "source " + script.string() +
                      " && COMP_WORDS=(nimbrel comp) && COMP_CWORD=1 && _nimbrel"
                      " && echo \"${COMPREPLY[*]}\""};
  RunResult c = testing::RunProgram("bash", options);
  EXPECT_EQ(c.exitCode, 0) << c;
  EXPECT_EQ(c.out, "completion\n");
  EXPECT_EQ(c.err, "");
}

}  // namespace
}  // namespace nimbrel
