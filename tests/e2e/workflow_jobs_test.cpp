// A user's day with jobs against the local control plane: log in, run the
// sample project and a second job on the same server, see a failing job fail,
// log out and find the session gone on both sides.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/workflow_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(WorkflowTest, LoginRunJobsOneAfterAnotherSeeAFailureAndLogOut) {
  StartEmulator();

  RunResult login = Login();
  ASSERT_EQ(login.exitCode, 0) << login << emu->Log();
  EXPECT_THAT(login.out, HasSubstr(std::string("NIMBREL_USERNAME=") + kEmail));
  EXPECT_THAT(login.out, HasSubstr("NIMBREL_PASSWORD=********"));
  EXPECT_THAT(login.out, HasSubstr("Successfully logged in."));
  EXPECT_THAT(login.out + login.err, Not(HasSubstr(kPassword)));
  nlohmann::json config = Config();
  EXPECT_FALSE(config.value("access_token", "").empty()) << config;
  EXPECT_FALSE(config.value("refresh_token", "").empty()) << config;
  EXPECT_EQ(config.value("default_cust_email", ""), kEmail);
  EXPECT_EQ(config.value("default_cust_organization", ""), "Analytical Engines");

  // The quick start's sample project, shipped in the repository.
  RunOptions hello = sb.Options({"run", "--workdir", NIMBREL_SOURCE_DIR "/examples/hello", "python3", "train.py"});
  hello.timeout = std::chrono::seconds(120);
  RunResult first = sb.Run(hello);
  ASSERT_EQ(first.exitCode, 0) << first << emu->Log();
  EXPECT_THAT(first.out, ContainsRegex("epoch 1/6  loss=[0-9.]+"));
  EXPECT_THAT(first.out, HasSubstr("Job finished (status: SUCCEEDED)"));
  EXPECT_LT(first.out.find("epoch 6/6"), first.out.find("Job completed successfully\n")) << first;
  std::string firstJob = FirstMatch(first.out, R"(nimbrel job download (\d+))");
  ASSERT_FALSE(firstJob.empty()) << first;
  nlohmann::json details = JobDetails(firstJob);
  ASSERT_TRUE(details["output_dir"].is_string()) << details;
  std::string model = readFile(fs::path(details["output_dir"].get<std::string>()) / "model.json");
  EXPECT_THAT(model, HasSubstr("\"slope\"")) << details;
  EXPECT_THAT(TmpEntries(), IsEmpty());

  // A second job on the same server, with the same session and another workdir.
  sb.WriteFile("notes.txt", "second job's notes\n");
  RunResult second = sb.Run("run", "cat", "notes.txt");
  ASSERT_EQ(second.exitCode, 0) << second << emu->Log();
  EXPECT_THAT(second.out, HasSubstr("second job's notes"));
  EXPECT_THAT(second.out, HasSubstr("Job completed successfully\n"));
  std::string secondJob = FirstMatch(second.out, R"(nimbrel job download (\d+))");
  ASSERT_FALSE(secondJob.empty()) << second;
  EXPECT_NE(secondJob, firstJob);
  EXPECT_EQ(JobDetails(secondJob).value("status", ""), "SUCCEEDED");

  // A command that fails: its output and the failed status are shown, exit 1.
  RunResult failed = sb.Run("run", "echo loading data; echo no such dataset >&2; exit 3");
  EXPECT_EQ(failed.exitCode, 1) << failed << emu->Log();
  EXPECT_THAT(failed.out, HasSubstr("loading data"));
  EXPECT_THAT(failed.out, HasSubstr("no such dataset"));
  EXPECT_THAT(failed.out, HasSubstr("Job finished (status: FAILED, exit code 3)"));
  EXPECT_THAT(failed.out + failed.err, Not(HasSubstr("Job completed successfully")));
  EXPECT_THAT(TmpEntries(), IsEmpty());

  // Logging out ends the session here and on the server.
  std::string oldToken = Config().value("access_token", "");
  RunResult logout = sb.Run("logout");
  ASSERT_EQ(logout.exitCode, 0) << logout << emu->Log();
  EXPECT_THAT(logout.out, HasSubstr("Successfully logged out."));
  EXPECT_EQ(emu->Call("GET", "/api/v1/users/clusters/", "", oldToken).status, 401);

  RunResult after = sb.Run("run", "echo should not run");
  EXPECT_EQ(after.exitCode, 1) << after;
  EXPECT_THAT(after.err, HasSubstr("Error: Please log in with `nimbrel login`"));
  EXPECT_THAT(after.out, Not(HasSubstr("should not run")));
}

}  // namespace
}  // namespace nimbrel::testing
