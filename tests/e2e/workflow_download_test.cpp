// The end of the main road: after `nimbrel run`, the job shows in `job list`
// and `nimbrel job download N` fetches exactly what the job wrote, from the
// emulator's signed, read-only S3 endpoint.

#include <filesystem>

#include "tests/e2e/workflow_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(WorkflowTest, RunThenListAndDownloadTheOutputs) {
  StartEmulator();
  RunResult login = Login();
  ASSERT_EQ(login.exitCode, 0) << login << emu->Log();

  RunOptions hello = sb.Options({"run", "--workdir", NIMBREL_SOURCE_DIR "/examples/hello", "python3", "train.py"});
  hello.timeout = std::chrono::seconds(120);
  RunResult run = sb.Run(hello);
  ASSERT_EQ(run.exitCode, 0) << run << emu->Log();
  std::string job = FirstMatch(run.out, R"(nimbrel job download (\d+))");
  ASSERT_FALSE(job.empty()) << run;

  RunResult list = sb.Run("job", "list", "--status", "succeeded");
  ASSERT_EQ(list.exitCode, 0) << list << emu->Log();
  EXPECT_THAT(list.out, ::testing::ContainsRegex("\\s" + job + " \\| SUCCEEDED"));

  RunResult down = sb.Run("job", "download", job);
  ASSERT_EQ(down.exitCode, 0) << down << emu->Log();
  fs::path outputDir = JobDetails(job)["output_dir"].get<std::string>();
  EXPECT_EQ(DescribeTree(sb.work() / "nimbrel_output" / job), DescribeTree(outputDir));
  EXPECT_TRUE(fs::exists(sb.work() / "nimbrel_output" / job / "model.json"));
  EXPECT_TRUE(fs::exists(sb.work() / "nimbrel_output" / job / "history.csv"));

  // The endpoint checks signatures: a wrong secret is refused in its words.
  RunOptions wrong = sb.Options({"job", "download", job, "--destination", "other"});
  wrong.env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret";
  RunResult refused = sb.Run(wrong);
  EXPECT_EQ(refused.exitCode, 1) << refused;
  EXPECT_THAT(refused.err, HasSubstr("403 Forbidden: SignatureDoesNotMatch: "));
  EXPECT_FALSE(fs::exists(sb.work() / "other" / job));
  // And unsigned requests get nothing.
  EXPECT_EQ(emu->Call("GET", "/s3/" + JobDetails(job)["cluster_name"].get<std::string>() + "/" + job + "/model.json").status,
            403);
}

}  // namespace
}  // namespace nimbrel::testing
