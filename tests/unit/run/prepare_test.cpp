// Defaults and checks of `run` before anything is archived.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/run/run.h"

namespace nimbrel::run {
namespace {

struct Expected {
  std::string cloud, region, instanceType;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// caller gets an empty Job, so its own checks go on without touching a missing value.
Job mustPrepare(const Options& o, const std::vector<std::string>& words = {"true"}) {
  auto job = PrepareJob(o, words);
  EXPECT_TRUE(job.has_value()) << job.error();
  return job.value_or(Job{});
}

TEST(PrepareJobTest, CloudRegionAndInstanceDefaults) {
  struct Case {
    Options options;
    Expected want;
  };
  // Builds an Options that differs from the defaults only in what the given function sets, so each
  // row names just the fields it is about.
  auto with = [](auto set) {
    Options o;
    set(o);
    return o;
  };
  // Cloud names are normalised ("Google Cloud" becomes gcp), but a region keeps its case. A given
  // instance type wins over the requirements: m5.large stays although cpu asks for 1000. On gcp,
  // minTime alone changes the choice from n2-standard-2 to a2-highgpu-1g.
  const std::vector<Case> cases = {
      {Options{}, {"aws", "us-west-2", "t2.medium"}},
      {with([](Options& o) { o.cloud = "Azure"; }), {"azure", "centralus", "Standard_B2ms"}},
      {with([](Options& o) { o.cloud = "Google Cloud"; }), {"gcp", "us-central1", "n2-standard-2"}},
      {with([](Options& o) { o.cloud = "gcp"; o.minTime = true; }), {"gcp", "us-central1", "a2-highgpu-1g"}},
      {with([](Options& o) { o.gpu = 1; }), {"aws", "us-west-2", "g4dn.xlarge"}},
      {with([](Options& o) { o.ram = 15.25; }), {"aws", "us-west-2", "i3.large"}},
      {with([](Options& o) { o.region = "US-WEST-2"; }), {"aws", "US-WEST-2", "t2.medium"}},
      {with([](Options& o) { o.instanceType = "m5.large"; o.cpu = 1000; }), {"aws", "us-west-2", "m5.large"}},
  };
  for (const auto& c : cases) {
    Job job = mustPrepare(c.options);
    EXPECT_EQ(job.Options.Cloud, c.want.cloud);
    EXPECT_EQ(job.Options.Region, c.want.region);
    EXPECT_EQ(job.Options.InstanceType, c.want.instanceType);
    EXPECT_EQ(job.ClusterID, "");
  }
}

TEST(PrepareJobTest, CommandWordsAndPassThroughValues) {
  Options o;
  o.setup = "make deps";
  o.workdir = "src";
  o.numNodes = 4;
  o.stores = {"s1", "s2"};
  // Without a cluster the size is passed on as the text that was typed, inner space included.
  o.storageSize = "1.5 GiB";
  o.registryPassword = "pw";
  Job job = mustPrepare(o, {"python3", "-c", "print(1)", "a b"});
  EXPECT_EQ(job.Command, "python3 -c print(1) a b");  // joined as typed, no quoting
  EXPECT_EQ(job.Setup, "make deps");
  EXPECT_EQ(job.Workdir, "src");
  EXPECT_EQ(job.NumNodes, 4);
  EXPECT_EQ(job.Options.Stores, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(job.Options.StorageSize, "1.5 GiB");
  EXPECT_EQ(job.Options.RegistryPassword, "pw");
}

// The id stays a string, so "clst-0042" keeps its zeros, and only the last run of digits counts:
// "a1b22" gives 22, not 122.
TEST(PrepareJobTest, ClusterIdIsTheTrailingDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"17", "17"}, {"nimbrel-org-3-clst-17", "17"}, {"clst-0042", "0042"}, {"a1b22", "22"}};
  for (const auto& [value, id] : cases) {
    Options o;
    o.cluster = value;
    o.region = "nowhere";
    o.instanceType = "t3.nano";
    o.storageSize = "2GiB";
    Job job = mustPrepare(o);
    EXPECT_EQ(job.ClusterID, id) << value;
    // 2 GiB is 2 x 2^30 = 2147483648, one more than a 32-bit int holds, hence the LL.
    EXPECT_EQ(job.StorageBytes, 2LL << 30);
    // The server checks the cluster's cloud, region and size on this path.
    EXPECT_EQ(job.Options.Cloud, "aws");
    EXPECT_EQ(job.Options.Region, "nowhere");
    EXPECT_EQ(job.Options.InstanceType, "t3.nano");
  }
  Options o;
  o.cluster = "17-old";
  // Digits at the front are not enough: "17-old" does not end in one, so no id can be taken from
  // it.
  EXPECT_EQ(PrepareJob(o, {"true"}).error(), "Invalid cluster ID format: 17-old");
  // A bad storage size stops the job before anything is packed.
  o.cluster = "7";
  // The cluster was made valid again first, so the error can only come from the size.
  o.storageSize = "bogus";
  auto bad = PrepareJob(o, {"true"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), ::testing::StartsWith("invalid storage size format: "));
}

TEST(PrepareJobTest, ChecksApplyToChosenAndGivenTypes) {
  Options o;
  o.cloud = "azure";
  o.instanceType = "Standard_A1_v2";
  // The message repeats the type with the case the user gave.
  EXPECT_EQ(PrepareJob(o, {"true"}).error(),
            "Small instances have insufficient resources to function properly. You specified instance type of "
            "Standard_A1_v2 for azure.");
  o.instanceType = "Standard_B1s";  // no "_b1_" inside: big enough
  EXPECT_TRUE(PrepareJob(o, {"true"}).has_value());

  // Starts from fresh Options, so no type is given and one has to be chosen. Nothing offers 200 of
  // RAM, and the message shows the two requirements that were not set as 0.
  Options big;
  big.ram = 200;
  EXPECT_EQ(PrepareJob(big, {"true"}).error(), "no instances found matching CPU=0, GPU=0, RAM=200.000000");
}

}  // namespace
}  // namespace nimbrel::run
