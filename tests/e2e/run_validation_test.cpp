// `nimbrel run` refusing what it cannot submit: nothing is archived or sent,
// the message names the problem, and the exit status is 1.

#include "pkg/regionutil/regionutil.h"
#include "tests/e2e/run_support.h"

namespace nimbrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Feeds `nimbrel run` command lines it must turn down and checks the message, exit status 1, and
// that no request and no archive results. Refusals by the command's own checks come from a table
// of these records and are reported as "ERROR: ... (req:". Those by the flag parser or the login
// guard begin with "Error: " and are tested separately, the login case last because it overwrites
// the stored login.
struct Refusal {
  // What follows "run", which the loop puts in front.
  std::vector<std::string> args;
  std::string message;  // the error line's text, before " (req:"
};

class RunValidationTest : public RunTest {};

TEST_F(RunValidationTest, RefusedBeforeAnythingIsSent) {
  // Requirements that were not given appear as 0, and RAM is printed with six decimals, so 1.5
  // reads 1.500000. The aws region list is taken from regionutil and follows its table, while the
  // azure list is spelled out and so pins both content and order.
  const std::vector<Refusal> cases = {
      {{"--cluster", "my-cluster", "true"}, "Invalid cluster ID format: my-cluster"},
      {{"--cluster", "17a", "true"}, "Invalid cluster ID format: 17a"},
      {{"--cpu", "1000", "true"}, "no instances found matching CPU=1000, GPU=0, RAM=0.000000"},
      {{"--gpu", "2", "--ram", "1.5", "--cloud", "gcp", "true"},
       "no instances found matching CPU=0, GPU=2, RAM=1.500000"},
      {{"--region", "eu-west-9", "true"},
       "Invalid region \"eu-west-9\" for aws. Valid regions are: " + regionutil::GetValidRegionsString("aws")},
      {{"--cloud", "azure", "--region", "us-west-2", "true"},
       "Invalid region \"us-west-2\" for azure. Valid regions are: eastus, eastus2, westus, westus2, centralus, "
       "northcentralus, southcentralus, northeurope, westeurope, eastasia, southeastasia, japaneast, japanwest, "
       "australiaeast, australiasoutheast, brazilsouth, canadacentral, canadaeast, uksouth, ukwest, koreacentral, "
       "koreasouth, francecentral, southafricanorth"},
      {{"--instance-type", "t3.nano", "true"},
       "Small instances have insufficient resources to function properly. You specified instance type of t3.nano "
       "for aws."},
      {{"--cloud", "gcp", "--instance-type", "e2-micro", "true"},
       "Small instances have insufficient resources to function properly. You specified instance type of e2-micro "
       "for gcp."},
      {{"--storage-size", "1,5GB", "true"},
       "Invalid storage size format: unrecognized format '1,5GB' (expected formats: 1TB, 500GB, 768G, 1.5GiB, "
       "etc.)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, StartsWith("ERROR: ")) << r;
    // The leading space and the trailing " (req:" enclose the message, so extra text at its end
    // would fail the check.
    EXPECT_THAT(r.err, HasSubstr(" " + c.message + " (req:")) << r;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Streaming job output:")));
  }
  // Requests accumulate over the loop, so one check at the end covers every case.
  EXPECT_TRUE(ncp.Requests().empty());
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunValidationTest, RefusedByTheCommandLineOrTheSessionGuard) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These rows hold the whole command line, because the first tests "run" with no arguments. In
  // the second, "-la" is parsed as flags since no "--" precedes it.
  const std::vector<Case> cases = {
      {{"run"}, "Error: requires at least 1 arg(s), only received 0\n"},
      {{"run", "ls", "-la"}, "Error: unknown shorthand flag: 'l' in -la\n"},
      {{"run", "--gpu", "one", "true"}, "Error: invalid argument \"one\" for \"--gpu\" flag"},
  };
  for (const auto& c : cases) {
    RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, StartsWith(c.err)) << r;
  }

  // Replaces the login written by SetUp with an empty config, so it has to come after the cases
  // that need a logged-in user.
  sb.WriteConfig("{}");
  RunResult r = sb.Run("run", "true");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, "Error: Please log in with `nimbrel login`\n");

  EXPECT_TRUE(ncp.Requests().empty());
  EXPECT_TRUE(LeftoverArchives().empty());
}

}  // namespace
}  // namespace nimbrel::testing
