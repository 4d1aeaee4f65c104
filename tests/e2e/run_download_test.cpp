// `run --download`: the job's outputs arrive in the same command, byte for
// byte, whether the job succeeded or failed; a job that wrote nothing says so.

#include <filesystem>

#include "tests/e2e/workflow_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class RunDownloadTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    StartEmulator();
    RunResult login = Login();
    ASSERT_EQ(login.exitCode, 0) << login << emu->Log();
  }

  RunResult RunJob(std::vector<std::string> args) {
    RunOptions o = sb.Options(std::move(args));
    o.timeout = std::chrono::seconds(120);
    return sb.Run(o);
  }
};

TEST_F(RunDownloadTest, TheExampleOutputsArriveInOneCommand) {
  RunResult run =
      RunJob({"run", "--download", "--workdir", NIMBREL_SOURCE_DIR "/examples/hello", "python3", "train.py"});
  ASSERT_EQ(run.exitCode, 0) << run << emu->Log();
  std::string job = FirstMatch(run.out, R"(\) to nimbrel_output/(\d+))");
  ASSERT_FALSE(job.empty()) << run;

  fs::path outputDir = JobDetails(job)["output_dir"].get<std::string>();
  fs::path landed = sb.work() / "nimbrel_output" / job;
  ASSERT_TRUE(fs::exists(landed / "model.json")) << run;
  EXPECT_EQ(DescribeTree(landed), DescribeTree(outputDir));
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(outputDir)) files += e.is_regular_file();
  EXPECT_THAT(run.out, HasSubstr(fmt::format("Downloaded {} files (", files)));
  EXPECT_THAT(run.out, HasSubstr(") to nimbrel_output/" + job + "\n"));
  EXPECT_THAT(run.out, HasSubstr("Job completed successfully"));
  // The outputs are here already: no advice to download them.
  EXPECT_THAT(run.out, Not(HasSubstr("with `nimbrel job download")));

  // The log of the run was saved as it streamed.
  RunResult log = sb.Run("job", "log", job);
  EXPECT_EQ(log.exitCode, 0) << log;
  EXPECT_THAT(log.out, HasSubstr("Job finished (status: SUCCEEDED)"));
}

TEST_F(RunDownloadTest, AFailedJobsOutputsStillArriveAndTheStatusIsOne) {
  sb.WriteFile("fail.sh",
               "#!/bin/sh\nmkdir -p nimbrel_output/ckpt\necho 'epoch 3' > nimbrel_output/ckpt/last.txt\n"
               "echo 'diverged' >&2\nexit 4\n");
  fs::permissions(sb.work() / "fail.sh", fs::perms(0755));
  RunResult run = RunJob({"run", "--download=results", "--", "./fail.sh"});
  EXPECT_EQ(run.exitCode, 1) << run << emu->Log();
  EXPECT_THAT(run.out, HasSubstr("Job finished (status: FAILED"));
  std::string job = FirstMatch(run.out, R"(results/(\d+))");
  ASSERT_FALSE(job.empty()) << run;
  EXPECT_EQ(sb.ReadFile("work/results/" + job + "/ckpt/last.txt"), "epoch 3\n");
  EXPECT_THAT(run.out, HasSubstr("Downloaded 1 file (8 B) to results/" + job + "\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Job completed successfully")));
}

TEST_F(RunDownloadTest, AJobWithoutOutputsSaysSo) {
  RunResult run = RunJob({"run", "--download", "--", "true"});
  EXPECT_EQ(run.exitCode, 0) << run << emu->Log();
  EXPECT_THAT(run.out, ::testing::ContainsRegex("Job [0-9]+ wrote no outputs: there was nothing to download\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("ERROR")));
}

TEST_F(RunDownloadTest, AnEmptyDirectoryIsRefusedBeforeAnythingIsSent) {
  RunResult run = RunJob({"run", "--download=", "--", "true"});
  EXPECT_EQ(run.exitCode, 1) << run;
  EXPECT_THAT(run.err, HasSubstr("--download needs a directory"));
}

}  // namespace
}  // namespace nimbrel::testing
