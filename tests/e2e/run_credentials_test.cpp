// Files that look like credentials in the workdir of `run` and `cluster
// create`: a warning names them before packing and in a dry run, the upload
// still holds them, and what .nimbrelignore leaves out is not named.

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/e2e/run_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The warning line, after its level and time stamp.
constexpr std::string_view kWarning =
    "The upload holds 2 files that may contain credentials: .env, keys/id_rsa. "
    "They are uploaded as they are; list what the job does not need in .nimbrelignore to leave it out.\n";

class RunCredentialsTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    sb.WriteFile(".env", "API_TOKEN=s3cr3t-value\n");
    sb.WriteFile(".env.example", "API_TOKEN=\n");
    sb.WriteFile("keys/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n");
    sb.WriteFile("keys/id_rsa.pub", "ssh-ed25519 AAAA\n");
  }

  // The names in the archive the fake server received.
  std::set<std::string> UploadedNames() {
    auto runs = RunRequests();
    if (runs.size() != 1) return {"<" + std::to_string(runs.size()) + " run requests>"};
    const FormPartRecord* zip = runs[0].Part("zip_file");
    if (zip == nullptr) return {"<no zip_file part>"};
    const fs::path path = sb.root() / "uploaded.zip";
    std::ofstream(path, std::ios::binary) << zip->content;
    RunOptions unzip;
    unzip.args = {"-Z1", path.string()};
    RunResult list = RunProgram("unzip", unzip);
    EXPECT_EQ(list.exitCode, 0) << list;
    std::set<std::string> names;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
  }
};

TEST_F(RunCredentialsTest, WarnsNamingThemAndStillUploadsThem) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  RunResult r = sb.Run("run", "python3", "train.py");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr(kWarning)) << r;
  EXPECT_THAT(r.err, HasSubstr("WARNING: ")) << r;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t-value")));
  std::set<std::string> names = UploadedNames();
  EXPECT_TRUE(names.contains(".env")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.contains("keys/id_rsa")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.contains(".env.example")) << ::testing::PrintToString(names);
}

TEST_F(RunCredentialsTest, ClusterCreateWarnsToo) {
  ncp.Once("POST", "/api/v1/cluster/",
           Reply::Lines({"Creating cluster nimbrel-org-3-clst-42", "Job finished (status: SUCCEEDED)"}));
  RunResult r = sb.Run({"cluster", "create", "--region", "us-west-2", "--instance-type", "t2.medium",
                        "--workdir", sb.work().string(), "--setup", "true"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr(kWarning)) << r;
}

TEST_F(RunCredentialsTest, DryRunWarnsToo) {
  RunResult r = sb.Run("run", "--dry-run", "python3", "train.py");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr(kWarning)) << r;
  EXPECT_THAT(r.out, HasSubstr("Dry run: nothing was packed or sent.\n"));
  EXPECT_THAT(RunRequests(), IsEmpty());
}

TEST_F(RunCredentialsTest, WhatTheIgnoreFileLeavesOutIsNotNamed) {
  sb.WriteFile(".nimbrelignore", ".env\nkeys/\n");
  RunResult dry = sb.Run("run", "--dry-run", "python3", "train.py");
  ASSERT_EQ(dry.exitCode, 0) << dry;
  EXPECT_THAT(dry.err, Not(HasSubstr("credentials"))) << dry;

  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  RunResult r = sb.Run("run", "python3", "train.py");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, Not(HasSubstr("credentials"))) << r;
  std::set<std::string> names = UploadedNames();
  EXPECT_FALSE(names.contains(".env")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.contains("train.py")) << ::testing::PrintToString(names);
}

TEST_F(RunCredentialsTest, NamesAreEscaped) {
  sb.WriteFile(".env.\x1b]0;pwned\x07\nINFO: prod", "X=1\n");
  RunResult r = sb.Run("run", "--dry-run", "python3", "train.py");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r;
  EXPECT_THAT(r.err, HasSubstr("The upload holds 3 files that may contain credentials: .env, "
                               ".env.\\x1b]0;pwned\\x07\\nINFO: prod, keys/id_rsa."))
      << r;
}

}  // namespace
}  // namespace nimbrel::testing
