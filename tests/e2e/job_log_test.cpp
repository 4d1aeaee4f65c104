// The saved log: `run` copies the stream to ~/.nimbrel/logs/<job id>.log as
// it arrives, and `job log` prints it back, follows it while the run lives,
// and says when there is none.

#include <csignal>
#include <filesystem>
#include <thread>

#include "tests/e2e/run_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class JobLogTest : public RunTest {
 protected:
  fs::path LogPath(const std::string& id) const { return sb.home() / ".nimbrel" / "logs" / (id + ".log"); }
  std::string SavedLog(const std::string& id) const { return sb.ReadFile("home/.nimbrel/logs/" + id + ".log"); }

  /// A job stream of `steps` numbered lines between the id and the end.
  static std::vector<std::string> Steps(int steps) {
    std::vector<std::string> lines = {"Creating cluster nimbrel-org-3-clst-17", "Job 42: submitted"};
    for (int i = 1; i <= steps; ++i) lines.push_back(fmt::format("step {} of {}", i, steps));
    lines.push_back("Job finished (status: SUCCEEDED)");
    return lines;
  }

  /// Waits until the file exists (the run names the job early in its stream).
  bool WaitForFile(const fs::path& p) const {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (fs::exists(p)) return true;
    return false;
  }
};

TEST_F(JobLogTest, RunSavesWhatItShowsAndJobLogPrintsIt) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  RunResult r = sb.Run("run", "python3", "train.py");
  ASSERT_EQ(r.exitCode, 0) << r;

  std::string saved = SavedLog("42");
  // Every line of the stream, the lines before the job's id included, and
  // exactly as the plain output showed them; none of the client's own lines.
  for (const auto& line : SucceededStream()) EXPECT_THAT(saved, HasSubstr(line + "\n"));
  EXPECT_THAT(r.out, HasSubstr(saved));
  EXPECT_THAT(saved, Not(HasSubstr("Streaming job output")));
  EXPECT_EQ(fs::status(LogPath("42").parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(LogPath("42")).permissions() & fs::perms::all, fs::perms(0600));

  RunResult all = sb.Run("job", "log", "42");
  EXPECT_EQ(all.exitCode, 0) << all;
  EXPECT_EQ(all.out, saved);
  RunResult tail = sb.Run("job", "log", "42", "--tail", "2");
  EXPECT_EQ(tail.exitCode, 0) << tail;
  EXPECT_EQ(tail.out, "hello from the job\nJob finished (status: SUCCEEDED)\n");

  RunResult missing = sb.Run("job", "log", "43");
  EXPECT_EQ(missing.exitCode, 1) << missing;
  EXPECT_THAT(missing.err, HasSubstr("no saved log for job 43"));
  EXPECT_THAT(missing.err, HasSubstr("`nimbrel job list`"));
  EXPECT_EQ(missing.out, "");

  RunResult bad = sb.Run("job", "log", "../42");
  EXPECT_EQ(bad.exitCode, 1) << bad;
  EXPECT_THAT(bad.err, HasSubstr("Invalid job ID '../42'"));
}

TEST_F(JobLogTest, TheVariableTurnsSavingOff) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  RunOptions o = sb.Options({"run", "python3", "train.py"});
  o.env["NIMBREL_NO_SAVED_LOGS"] = "1";
  RunResult r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_FALSE(fs::exists(sb.home() / ".nimbrel" / "logs"));
}

TEST_F(JobLogTest, AKilledClientLeavesEveryLineItReceived) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(Steps(40), 100ms));
  Process run = sb.Start({"run", "python3", "train.py"});
  ASSERT_TRUE(run.WaitForOutput("step 6 of 40", 20s, Process::Stream::Out)) << run.Out() << run.Err();
  run.Signal(SIGKILL);
  RunResult killed = run.Wait();
  EXPECT_EQ(killed.termSignal, SIGKILL) << killed;

  std::string saved = SavedLog("42");
  EXPECT_THAT(saved, HasSubstr("Creating cluster nimbrel-org-3-clst-17\nJob 42: submitted\n"));
  // What reached the screen reached the file first.
  for (int i = 1; i <= 40; ++i) {
    std::string line = fmt::format("step {} of 40\n", i);
    if (killed.out.find(line) != std::string::npos) EXPECT_THAT(saved, HasSubstr(line));
  }
  EXPECT_THAT(saved, HasSubstr("step 6 of 40\n"));
  EXPECT_THAT(saved, Not(HasSubstr("Job finished")));

  // With the writer gone, following prints what there is and ends.
  RunResult follow = sb.Run("job", "log", "42", "--follow");
  EXPECT_EQ(follow.exitCode, 0) << follow;
  EXPECT_EQ(follow.out, saved);
}

TEST_F(JobLogTest, FollowPrintsWhileTheRunStreamsAndEndsWithIt) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(Steps(12), 150ms));
  Process run = sb.Start({"run", "python3", "train.py"});
  ASSERT_TRUE(WaitForFile(LogPath("42"))) << run.Out() << run.Err();
  Process follow = sb.Start({"job", "log", "42", "--follow", "--tail", "1"});

  RunResult ran = run.Wait();
  ASSERT_EQ(ran.exitCode, 0) << ran;
  RunResult followed = follow.Wait(20s);
  EXPECT_EQ(followed.exitCode, 0) << followed;
  EXPECT_FALSE(followed.timedOut);
  // It printed the lines that came after it started, up to the end.
  EXPECT_THAT(followed.out, HasSubstr("step 12 of 12\nJob finished (status: SUCCEEDED)\n"));
  EXPECT_THAT(SavedLog("42"), ::testing::EndsWith(followed.out));
}

}  // namespace
}  // namespace nimbrel::testing
