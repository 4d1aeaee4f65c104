// `nimbrel run` on a real terminal against the local control plane: the
// launch transcript leaves a clean screen, and Ctrl+C says what it stopped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/workflow_support.h"
#include "tests/support/pty.h"
#include "tests/support/screen.h"

namespace nimbrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RunTerminalTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    sb.noColor = false;
    StartEmulator({"--stage-delay-ms", "20"});
    ASSERT_EQ(Login().exitCode, 0) << emu->Log();
    std::filesystem::create_directories(sb.work());
    std::ofstream(sb.work() / "job.sh") << "echo ok\n";
  }

  // Runs `nimbrel run sh job.sh` to its end on a 40x200 terminal; returns the
  // screen it left.
  Screen RunJob(RunResult& r) {
    PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"run", "sh", "job.sh"}), {40, 200});
    r = p.Wait(std::chrono::seconds(90));
    Screen screen(200);
    screen.Feed(r.out);
    return screen;
  }
};

TEST_F(RunTerminalTest, LaunchTranscriptLeavesNoTrailingFragments) {
  // A temporary cluster is launched: its status lines are replaced in place by
  // shorter log lines, the case that used to leave the old text's tail behind.
  RunResult r;
  Screen screen = RunJob(r);
  ASSERT_EQ(r.exitCode, 0) << r << emu->Log();
  EXPECT_THAT(screen.Fragments(), IsEmpty()) << r;
  // The transcript is all there: a status line, the job's output, the outcome.
  std::string shown;
  for (const auto& l : screen.Lines()) shown += l + "\n";
  EXPECT_THAT(shown, HasSubstr("ok\n")) << shown;
  EXPECT_THAT(shown, HasSubstr("Job completed successfully")) << shown;
}

TEST_F(RunTerminalTest, AProgressBarShowsItsLastStateAfterTheJobTag) {
  // A tqdm-style bar: its states separated by carriage returns, one line feed
  // at the end. The line shows the bar's last state after the "Job N: " tag
  // instead of drawing it over the tag.
  std::ofstream(sb.work() / "job.sh")
      << "printf '\\r  0%%|   | 0/10\\r 50%%|##  | 5/10\\r100%%|####| 10/10\\n'\n";
  RunResult r;
  Screen screen = RunJob(r);
  ASSERT_EQ(r.exitCode, 0) << r << emu->Log();
  EXPECT_THAT(screen.Fragments(), IsEmpty()) << r;
  std::vector<std::string> bars;
  for (const auto& l : screen.Lines())
    if (l.find("| 10/10") != std::string::npos || l.find("| 5/10") != std::string::npos) bars.push_back(l);
  ASSERT_EQ(bars.size(), 1u) << r;
  EXPECT_TRUE(bars[0].starts_with("Job ") && bars[0].ends_with(": 100%|####| 10/10")) << bars[0];
}

TEST_F(RunTerminalTest, CtrlCSaysWhatItStoppedAndExitsOne) {
  std::ofstream(sb.work() / "job.sh") << "echo started; sleep 60\n";
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"run", "sh", "job.sh"}), {40, 200});
  ASSERT_TRUE(p.WaitFor("started", std::chrono::seconds(60))) << p.PlainOutput() << emu->Log();
  p.Press(Key::CtrlC);
  RunResult r = p.Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(StripAnsi(r.out),
              HasSubstr("Interrupted: stopped following the job's log. `nimbrel job list` and `nimbrel status` "
                        "show what happened to the job.\r\n"))
      << r;
  EXPECT_THAT(TmpEntries(), IsEmpty());
}

}  // namespace
}  // namespace nimbrel::testing
