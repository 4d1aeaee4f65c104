// `nimbrel run` against the local control plane, which really unpacks the
// upload and runs the command: the workdir arrives whole, with its modes, and
// the job's outcome becomes the exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/ncp_emulator.h"
#include "tests/support/run.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class RunEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu = std::make_unique<EmulatorProcess>(sb.root());
    sb.WriteConfig(nlohmann::json{{"access_token", emu->SignupAndLogin("runner@example.com")}}.dump());
    sb.env["NCP_URL"] = emu->Url();
    sb.WriteFile("data/input.txt", "42\n");
    sb.WriteFile("run.sh", "#!/bin/sh\necho \"input is $(cat data/input.txt)\"\n");
    fs::permissions(sb.work() / "run.sh", fs::perms(0755));
  }

  Sandbox sb;
  std::unique_ptr<EmulatorProcess> emu;
};

TEST_F(RunEmulatorTest, RunsTheWorkdirAndSucceeds) {
  RunResult r = sb.Run("run", "--", "./run.sh");

  ASSERT_EQ(r.exitCode, 0) << r << emu->Log();
  EXPECT_THAT(r.out, HasSubstr("input is 42"));
  EXPECT_THAT(r.out, HasSubstr("Job finished (status: SUCCEEDED)\n"));
  EXPECT_THAT(r.out, HasSubstr("Download the nimbrel_output directory for this job with `nimbrel job download "));
  EXPECT_THAT(r.out, HasSubstr("Job completed successfully\n"));
  EXPECT_TRUE(fs::is_empty(sb.tmp()));
}

TEST_F(RunEmulatorTest, FailedJobExitsOne) {
  RunResult r = sb.Run("run", "--", "sh", "-c", "'echo giving up; exit 3'");

  EXPECT_EQ(r.exitCode, 1) << r << emu->Log();
  EXPECT_THAT(r.out, HasSubstr("giving up"));
  EXPECT_THAT(r.out, HasSubstr("Job finished (status: FAILED, exit code 3)"));
  EXPECT_THAT(r.out, Not(HasSubstr("Job completed successfully")));
  EXPECT_TRUE(fs::is_empty(sb.tmp()));
}

}  // namespace
}  // namespace nimbrel::testing
