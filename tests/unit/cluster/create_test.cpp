/*
 * Checks the path from flags to cluster request: suggesting a setup command from project files,
 * building questions for values the flags leave open, and merging flags with answers. The
 * functions are called directly, with answers passed as a map keyed like the questions
 * (instanceType), while the request uses its own names (instance_type). Two tests change
 * process-wide state, the current directory and HOME.
 */
#include "cmd/cluster/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace nimbrel::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Keys(const std::vector<input::Field>& fields) {
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.Key);
  return keys;
}

// Precedence falls from requirements.txt through Cargo.toml and Gemfile to go.mod; the later rows
// drop the strongest file one at a time. A lone setup.py or an empty directory gives an empty
// suggestion.
TEST(SuggestSetupCommand, FirstProjectFileDecides) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{"setup.py"}, ""},
           {{"requirements.txt"}, "pip install -r requirements.txt"},
           {{"go.mod", "Gemfile", "Cargo.toml", "requirements.txt"}, "pip install -r requirements.txt"},
           {{"go.mod", "Gemfile", "Cargo.toml"}, "cargo build"},
           {{"go.mod", "Gemfile"}, "bundle install"},
           {{"go.mod"}, "go mod download"},
       }) {
    // A new directory for each row, since files left by the row before would change the answer.
    testing::TempDir dir;
    for (const auto& f : c.files) dir.Write(f, "x\n");
    EXPECT_EQ(SuggestSetupCommand(dir.path().string()), c.want) << ::testing::PrintToString(c.files);
  }
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "go.mod");  // anything by that name counts
  EXPECT_EQ(SuggestSetupCommand(dir.path().string()), "go mod download");
}

TEST(BuildPromptFields, AsksForEverythingTheFlagsLeaveOpenInOrder) {
  testing::TempDir dir;
  dir.Write("requirements.txt", "numpy\n");
  CreateOptions o;
  // Leaves the question open; the setup suggestion then comes from the current directory, hence
  // the move into the temporary one.
  o.workdir = "";
  std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto fields = BuildPromptFields(o, "aws");
  // Moves back before the first ASSERT, which on failure returns from the test and would leave
  // later tests in the temporary directory.
  std::filesystem::current_path(here);
  ASSERT_TRUE(fields) << fields.error();
  ASSERT_THAT(Keys(*fields), ElementsAre("region", "instanceType", "workDir", "setup"));

  const auto& region = (*fields)[0];
  EXPECT_EQ(region.Prompt, "Region for aws");
  EXPECT_EQ(region.Default, "us-west-2");
  // Region has no validator; PrepareCluster refuses a bad one later.
  EXPECT_FALSE(region.Validator);
  EXPECT_EQ(region.PreMessage, "");

  const auto& type = (*fields)[1];
  EXPECT_EQ(type.Prompt, "Instance type");
  EXPECT_EQ(type.Default, "t2.medium");
  EXPECT_THAT(type.PreMessage, StartsWith("Suggestions for aws:\n - t2.medium: "));
  EXPECT_THAT(type.PreMessage, HasSubstr(" (recommended)\n - "));
  EXPECT_EQ(type.ErrorPrompt,
            "Invalid instance type. Small instances (AWS: nano/micro, Azure: A0/A1/B0/B1, GCP: "
            "e2-micro/e2-small/f1-micro) have insufficient resources to function properly.");
  ASSERT_TRUE(type.Validator);
  // Undersized types are refused, but a name the catalogue lacks passes, so acceptance does not
  // prove that the type exists.
  EXPECT_FALSE(type.Validator("t3.micro"));
  EXPECT_FALSE(type.Validator("t3.nano"));
  EXPECT_TRUE(type.Validator("m5.large"));
  EXPECT_TRUE(type.Validator("not-in-the-catalogue"));

  EXPECT_EQ((*fields)[2].Prompt, "Working directory");
  EXPECT_EQ((*fields)[2].Default, ".");
  EXPECT_EQ((*fields)[3].Prompt, "Cluster Setup Command");
  EXPECT_EQ((*fields)[3].Default, "pip install -r requirements.txt");
}

TEST(BuildPromptFields, FlagsRemoveTheirQuestions) {
  testing::TempDir dir;
  dir.Write("go.mod", "module x\n");
  CreateOptions o;
  o.region = "us-east-1";
  o.instanceType = "m5.large";
  o.workdir = dir.path().string();  // the setup suggestion looks here
  auto fields = BuildPromptFields(o, "aws");
  ASSERT_TRUE(fields);
  ASSERT_THAT(Keys(*fields), ElementsAre("setup"));
  EXPECT_EQ((*fields)[0].Default, "go mod download");

  o.setup = "make";
  fields = BuildPromptFields(o, "aws");
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->empty());
}

TEST(BuildPromptFields, OtherCloudsGetTheirDefaultsAndSuggestions) {
  CreateOptions o;
  // A set workdir removes its own question, and a directory that does not exist gives no
  // suggestion, which removes the setup question too.
  o.workdir = "/nonexistent-dir-for-test";
  auto azure = BuildPromptFields(o, "azure");
  ASSERT_TRUE(azure);
  EXPECT_EQ((*azure)[0].Prompt, "Region for azure");
  EXPECT_EQ((*azure)[0].Default, "centralus");
  EXPECT_THAT((*azure)[1].PreMessage, StartsWith("Suggestions for azure:\n - "));
  EXPECT_THAT(Keys(*azure), ElementsAre("region", "instanceType"));

  auto oracle = BuildPromptFields(o, "oracle");  // unknown clouds follow AWS's tables
  ASSERT_TRUE(oracle);
  EXPECT_EQ((*oracle)[0].Default, "us-west-2");
  EXPECT_EQ((*oracle)[1].Default, "t2.medium");
}

TEST(BuildPromptFields, NoMatchingInstance) {
  CreateOptions o;
  o.gpu = 8;
  // Printed with six decimals, as 1.500000; the unset CPU prints as 0.
  o.ram = 1.5;
  auto fields = BuildPromptFields(o, "aws");
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error(), "no instances found matching CPU=0, GPU=8, RAM=1.500000");
}

// Settles region, instance type and working directory, so PrepareCluster succeeds with no answers
// and a test changes only the fields it studies.
CreateOptions Flags() {
  CreateOptions o;
  o.region = "us-west-2";
  o.instanceType = "t2.medium";
  o.workdir = ".";
  return o;
}

TEST(PrepareCluster, AnswersFillWhatTheFlagsLeaveOpen) {
  CreateOptions o;
  o.stores = {"a", "b"};
  o.numNodes = 4;
  auto req = PrepareCluster(
      o, "aws", {{"region", "eu-west-1"}, {"instanceType", "m5.large"}, {"workDir", "src"}, {"setup", ""}});
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->WorkDir, "src");
  // The whole map is compared, so an extra field fails too. The empty setup answer stays as an
  // empty value, and the working directory travels outside the map.
  EXPECT_EQ(req->Fields, (std::map<std::string, std::string>{{"cloud", "aws"},
                                                             {"region", "eu-west-1"},
                                                             {"instance_type", "m5.large"},
                                                             {"setup", ""},
                                                             {"stores", "a,b"},
                                                             {"num_nodes", "4"}}));
}

TEST(PrepareCluster, OptionalFields) {
  CreateOptions o = Flags();
  o.storageSize = "500GB";
  o.shortName = "team-α";
  o.nodeosImageID = "ami-1";
  auto req = PrepareCluster(o, "aws", {});
  ASSERT_TRUE(req) << req.error();
  // 500 GB is 500,000,000,000 bytes; divided by 1,073,741,824 this is 465.66, and the fraction is
  // cut, not rounded.
  EXPECT_EQ(req->Fields.at("disk_size"), "465");
  EXPECT_EQ(req->Fields.at("short_name"), "team-α");
  EXPECT_EQ(req->Fields.at("image_id"), "ami-1");
}

TEST(PrepareCluster, ShortNameCountsCodePoints) {
  CreateOptions o = Flags();
  o.shortName = std::string(24, 'a');
  EXPECT_TRUE(PrepareCluster(o, "aws", {}));
  // Twenty-four three-byte characters pass, because the limit ignores bytes; one more letter makes
  // 25 and fails.
  o.shortName = "";
  for (int i = 0; i < 24; ++i) o.shortName += "日";  // 72 bytes
  EXPECT_TRUE(PrepareCluster(o, "aws", {}));
  o.shortName += "x";
  auto req = PrepareCluster(o, "aws", {});
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error(), "Short name must be 24 UTF-8 characters or less. Current length: 25 characters");
}

// An empty answer is not replaced by the default region; it is checked like any other value.
TEST(PrepareCluster, AnEmptyRegionAnswerIsRefused) {
  CreateOptions o = Flags();
  o.region = "";
  auto req = PrepareCluster(o, "aws", {{"region", ""}});
  ASSERT_FALSE(req);
  EXPECT_THAT(req.error(), StartsWith("Invalid region \"\" for aws. Valid regions are: "));
}

// Only a leading ~ is expanded, and the result is normalised: ~//project/../other/ becomes
// home/other. In ~user/x no account is looked up; the text after ~ is simply joined to home.
TEST(PrepareCluster, TildeIsTheHomeDirectory) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.Set("HOME", home.path().string());
  struct Case {
    std::string workdir, want;
  };
  for (const Case& c : std::vector<Case>{
           {"~", home.path().string()},
           {"~/", home.path().string()},
           {"~/project", (home.path() / "project").string()},
           {"~//project/../other/", (home.path() / "other").string()},
           {"~user/x", (home.path() / "user/x").string()},
           {".", "."},
           {"rel/~x", "rel/~x"},
       }) {
    CreateOptions o = Flags();
    o.workdir = c.workdir;
    auto req = PrepareCluster(o, "aws", {});
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->WorkDir, c.want) << c.workdir;
  }
  // An empty HOME counts as no home directory, so expansion fails instead of giving /project.
  env.Set("HOME", "");
  CreateOptions o = Flags();
  o.workdir = "~/project";
  auto req = PrepareCluster(o, "aws", {});
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error(), "Error getting homedir from os to fix ~ in ~/project");
}

}  // namespace
}  // namespace nimbrel::cluster
