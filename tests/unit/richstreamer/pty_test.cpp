// The live display on a real pseudo-terminal: the bar, the keyboard, Ctrl+C
// and the cleanup hook.

#include "tests/support/pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/run.h"
#include "tests/support/tempdir.h"

namespace nimbrel::testing {
namespace {

const std::string kProbe = std::string(NIMBREL_TEST_PROGRAMS_DIR) + "/tui_probe";
// Printed by the probe once the stream has ended; it shows that echo, line input and the signal
// keys are switched on again.
const std::string kModeRestored = "MODE echo=on icanon=on isig=on";

// Has no final status, so alone it gives success=0. The tests append the ending they need: a
// status line, PAUSE to hold the stream open, or DROP to break it.
const std::string kLaunch =
    "Creating cluster nimbrel-org-8-clst-81\n"
    "<sky-payload>\"<rich_init>[bold cyan]Launching on AWS[/]</rich_init>\"</sky-payload>\n"
    "Instance is up.\n"
    "Running on cluster nimbrel-org-8-clst-81\n"
    "Job 5: Job started. Streaming logs...\n"
    "INFO: step 1\n";

// Keep the object until Wait has returned, since the body file, the home directory and the marker
// all live in its directory.
struct StreamRun {
  TempDir tmp;
  RunOptions options;
  std::filesystem::path marker;
  explicit StreamRun(const std::string& body, bool noColor = false) {
    auto file = tmp.Write("body.txt", body);
    // Only the path is made here. A file found there afterwards means that the cleanup hook ran.
    marker = tmp.path() / "cleaned";
    options.args = {"stream", file.string(), marker.string()};
    options.home = tmp.path();
    options.tmpDir = tmp.path();
    options.noColor = noColor;
    options.timeout = std::chrono::seconds(20);
  }
};

TEST(TerminalStream, DrawsTheBarAndReturnsTheOutcome) {
  StreamRun run(kLaunch + "Job finished (status: SUCCEEDED)\n");
  auto r = PtyProcess::Start(kProbe, run.options).Wait();
  EXPECT_NE(r.out.find("STREAM success=1 cluster=81 job=5"), std::string::npos) << r;
  EXPECT_NE(r.out.find("CHILD exit=0"), std::string::npos) << r;
  // Coloured bar (green filled part) ending full, lines above it.
  EXPECT_NE(r.out.find("\x1b[32m\u2588"), std::string::npos) << r;
  // "Job started. Streaming logs..." stands for the fraction 1.0, which is why the bar ends full.
  EXPECT_NE(r.out.find(" 100%\x1b[K"), std::string::npos) << r;
  EXPECT_NE(r.out.find("\x1b[34mI  step 1\x1b[0m"), std::string::npos) << r;
  // With the colours stripped, the carriage return shows that the log line overwrote the open
  // status line.
  EXPECT_NE(StripAnsi(r.out).find("| Launching on AWS\rInstance is up."), std::string::npos) << r;
  EXPECT_NE(r.out.find(kModeRestored), std::string::npos) << r;
  EXPECT_FALSE(std::filesystem::exists(run.marker));
}

TEST(TerminalStream, NoColourKeepsTheBarWithoutSequences) {
  StreamRun run(kLaunch, /*noColor=*/true);
  auto r = PtyProcess::Start(kProbe, run.options).Wait();
  EXPECT_NE(r.out.find("STREAM success=0"), std::string::npos) << r;
  EXPECT_NE(r.out.find(" 100%"), std::string::npos) << r;
  // Looks only for the start of colour sequences such as "\x1b[32m"; the erase sequence "\x1b[K"
  // may still appear.
  EXPECT_EQ(r.out.find("\x1b[3"), std::string::npos) << r;
}

TEST(TerminalStream, CtrlCWhileOpenRunsCleanupRestoresTheTerminalAndExitsOne) {
  StreamRun run(kLaunch + "PAUSE\n");
  auto p = PtyProcess::Start(kProbe, run.options);
  // Step 1 is the last line before PAUSE, so once it shows, the stream is open and the keys reach
  // the live display.
  ASSERT_TRUE(p.WaitFor("I  step 1")) << p.PlainOutput();
  p.Type("x");  // ordinary keys do nothing
  // On the terminal Ctrl+C ends in an ordinary exit with code 1, unlike the signals sent in the
  // tests below, which end the child by the signal itself.
  p.Press(Key::CtrlC);
  auto r = p.Wait();
  EXPECT_NE(r.out.find("CHILD exit=1"), std::string::npos) << r;
  EXPECT_TRUE(std::filesystem::exists(run.marker)) << "cleanup did not run";
  EXPECT_NE(r.out.find(kModeRestored), std::string::npos) << r;
  EXPECT_EQ(r.out.find("STREAM"), std::string::npos) << "the caller must not see a result: " << r;
}

TEST(TerminalStream, TerminationSignalRunsCleanupAndEndsByTheSignal) {
  StreamRun run(kLaunch + "PAUSE\n");
  auto p = PtyProcess::Start(kProbe, run.options);
  ASSERT_TRUE(p.WaitFor("I  step 1"));
  p.Signal(SIGTERM);  // to the group; the probe's parent ignores it and reports
  auto r = p.Wait();
  EXPECT_TRUE(std::filesystem::exists(run.marker)) << r;
  // The cleanup must not swallow the signal: the parent still has to see a child ended by signal
  // 15, not a normal exit.
  EXPECT_NE(r.out.find("CHILD signal=15"), std::string::npos) << r;
  EXPECT_NE(r.out.find(kModeRestored), std::string::npos) << r;
}

// A lost connection is an error returned to the caller, not an interruption, so the marker must
// not exist.
TEST(TerminalStream, DroppedConnectionIsReportedAfterTheLinesSoFar) {
  StreamRun run(kLaunch + "DROP\n");
  auto r = PtyProcess::Start(kProbe, run.options).Wait();
  EXPECT_NE(r.out.find("STREAM error streaming response: connection reset by peer"), std::string::npos) << r;
  EXPECT_NE(r.out.find("CHILD exit=1"), std::string::npos) << r;
  EXPECT_NE(r.out.find(kModeRestored), std::string::npos) << r;
  EXPECT_FALSE(std::filesystem::exists(run.marker));
}

TEST(PipedStream, PlainOutputAndSignalCleanup) {
  // Output to a pipe: plain mode, but a signal still runs the cleanup.
  StreamRun run(kLaunch + "PAUSE\n");
  auto proc = Process::Start(kProbe, run.options);
  ASSERT_TRUE(proc.WaitForOutput("I  step 1", std::chrono::seconds(10), Process::Stream::Out)) << proc.Out();
  // The whole group is signalled so that the child gets it too; the parent outlives it and prints
  // the CHILD line.
  proc.Signal(SIGINT, /*wholeGroup=*/true);
  auto r = proc.Wait();
  EXPECT_TRUE(std::filesystem::exists(run.marker)) << r;
  EXPECT_NE(r.out.find("CHILD signal=2"), std::string::npos) << r;
  // The block character is what the bar is drawn with, so its absence shows that no bar went into
  // the pipe.
  EXPECT_EQ(r.out.find("\u2588"), std::string::npos) << r;
}

}  // namespace
}  // namespace nimbrel::testing
