#include "pkg/cloudtypes/cloudtypes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace nimbrel::cloudtypes {
namespace {

struct Match {
  std::string type;
  bool recommended;
};

struct MatchCase {
  std::string name;
  std::string cloud;
  int cpu, gpu;
  double ram;
  std::vector<Match> want;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchingTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchingTest, ReturnsCategoriesInOrderWithFirstOfEachRecommended) {
  const MatchCase& c = GetParam();
  Instance filter;
  filter.CPU = c.cpu;
  filter.GPU = c.gpu;
  filter.RAM = c.ram;
  InstanceList got = GetMatchingInstances(c.cloud, filter);
  std::vector<std::string> gotTypes, wantTypes;
  std::vector<bool> gotMarks, wantMarks;
  for (const InstanceRef& i : got) {
    gotTypes.push_back(i->Type);
    gotMarks.push_back(i->IsRecommended);
  }
  for (const Match& m : c.want) {
    wantTypes.push_back(m.type);
    wantMarks.push_back(m.recommended);
  }
  EXPECT_EQ(gotTypes, wantTypes);
  EXPECT_EQ(gotMarks, wantMarks);
  if (!c.want.empty()) {
    EXPECT_EQ(GetCheapestInstanceType(got), c.want.front().type);
    EXPECT_EQ(GetFastestInstanceType(got), c.want.back().type);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, MatchingTest,
    ::testing::Values(MatchCase{"GcpEverything",
                                "gcp",
                                0,
                                0,
                                0,
                                {{"n2-standard-2", true},
                                 {"c2-standard-4", false},
                                 {"c2-standard-8", false},
                                 {"n2-highmem-2", true},
                                 {"n2-highmem-4", false},
                                 {"n1-megamem-4", false},
                                 {"n1-standard-4-nvidia-tesla-t4", true},
                                 {"n1-standard-8-nvidia-tesla-v100", false},
                                 {"a2-highgpu-1g", false}}},
                      MatchCase{"AwsGpuFilterLeavesOnlyGpuTypes",
                                "aws",
                                4,
                                1,
                                0,
                                {{"g4dn.xlarge", true}, {"g5.xlarge", false}, {"g4dn.12xlarge", false}}},
                      // i3.large has 15.25 GiB, so a 16 GiB minimum skips it and i3.xlarge is the
                      // first (recommended) match of the storage-optimised list.
                      MatchCase{"AwsRamAtLeast16",
                                "aws",
                                0,
                                0,
                                16,
                                {{"i3.xlarge", true},
                                 {"d2.xlarge", false},
                                 {"g4dn.xlarge", true},
                                 {"g5.xlarge", false},
                                 {"g4dn.12xlarge", false}}},
                      MatchCase{"AwsRamBoundaryIsInclusive",
                                "aws",
                                0,
                                0,
                                15.25,
                                {{"i3.large", true},
                                 {"i3.xlarge", false},
                                 {"d2.xlarge", false},
                                 {"g4dn.xlarge", true},
                                 {"g5.xlarge", false},
                                 {"g4dn.12xlarge", false}}},
                      MatchCase{"AwsCheapestIsGeneralPurpose",
                                "aws",
                                0,
                                0,
                                0,
                                {{"t2.medium", true},
                                 {"c5.large", false},
                                 {"c5.xlarge", false},
                                 {"i3.large", true},
                                 {"i3.xlarge", false},
                                 {"d2.xlarge", false},
                                 {"g4dn.xlarge", true},
                                 {"g5.xlarge", false},
                                 {"g4dn.12xlarge", false}}},
                      MatchCase{"AzureRecommendedMarkComesFromMatching",
                                "azure",
                                16,
                                0,
                                100,
                                {{"Standard_L16s_v3", true}, {"Standard_NC16as_T4_v3", true}}},
                      MatchCase{"AzureMultiGpuHasNoMatch", "azure", 0, 2, 0, {}},
                      MatchCase{"AwsTooMuchRamIsEmpty", "aws", 0, 0, 200, {}},
                      MatchCase{
                          "CapitalisedAzureFallsBackToAws", "Azure", 48, 4, 0, {{"g4dn.12xlarge", true}}},
                      MatchCase{"UnknownCloudFallsBackToAws",
                                "ibm",
                                3,
                                0,
                                0,
                                {{"c5.xlarge", true},
                                 {"i3.xlarge", true},
                                 {"d2.xlarge", false},
                                 {"g4dn.xlarge", true},
                                 {"g5.xlarge", false},
                                 {"g4dn.12xlarge", false}}}),
    [](const auto& info) { return info.param.name; });

TEST(Matching, ResultsAreIndependentCopies) {
  InstanceList first = GetMatchingInstances("aws", Instance{});
  ASSERT_FALSE(first.empty());
  first[1]->IsRecommended = true;
  first[0]->Type = "changed";
  InstanceList second = GetMatchingInstances("aws", Instance{});
  EXPECT_EQ(second[0]->Type, "t2.medium");
  EXPECT_FALSE(second[1]->IsRecommended);
}

TEST(Matching, CatalogueAsBuiltHasOnlyOnePresetMark) {
  CloudInstanceTypes all = GetCloudInstanceTypes();
  std::vector<std::string> marked;
  const std::pair<const char*, const InstanceTypesByCategory*> groups[] = {
      {"aws", &all.AWS}, {"azure", &all.Azure}, {"gcp", &all.GCP}};
  for (const auto& [cloud, g] : groups) {
    for (const InstanceList* l : {&g->CPU, &g->GPU, &g->RAM}) {
      EXPECT_EQ(l->size(), 3u);
      for (const InstanceRef& i : *l) {
        if (i->IsRecommended) marked.push_back(i->Type);
        EXPECT_FALSE(IsInstanceTypeTooSmall(cloud, i->Type)) << i->Type;
      }
    }
  }
  EXPECT_EQ(marked, std::vector<std::string>{"Standard_L8s_v3"});
}

TEST(Instance, IsSupersetOfNeedsAllThree) {
  Instance big{"x", "", 4, 1, 16};
  EXPECT_TRUE(big.IsSupersetOf(Instance{"", "", 4, 1, 16}));
  EXPECT_FALSE(big.IsSupersetOf(Instance{"", "", 5, 0, 0}));
  EXPECT_FALSE(big.IsSupersetOf(Instance{"", "", 0, 2, 0}));
  EXPECT_FALSE(big.IsSupersetOf(Instance{"", "", 0, 0, 16.5}));
}

TEST(Matching, EmptyListHelpersGiveEmptyText) {
  EXPECT_EQ(GetCheapestInstanceType({}), "");
  EXPECT_EQ(GetFastestInstanceType({}), "");
}

struct TooSmallCase {
  std::string cloud, type;
  bool want;
};

TEST(TooSmall, SubstringRulePerCloud) {
  const TooSmallCase cases[] = {
      {"AWS", "T3.Micro", true},
      {"aws", "t3.nano", true},
      {"aws", "t3.small", false},
      {"aws", "micro.large", false},  // needs the dot before micro
      {"gcp", "e2-medium", false},
      {"gcp", "E2-Small", true},
      {"gcp", "f1-micro", true},
      {"gcp", "t3.nano", false},  // AWS words mean nothing for gcp
      {"azure", "Standard_A1_v2", true},
      {"azure", "standard_b0_x", true},
      {"azure", "Standard_B1s", false},
      {"azure", "Standard_B1_s", true},
      {"azure", "t3.micro", false},
      {"oracle", "vm.nano.1", true},
      {"", "x.micro", true},
  };
  for (const TooSmallCase& c : cases) {
    EXPECT_EQ(IsInstanceTypeTooSmall(c.cloud, c.type), c.want) << c.cloud << " " << c.type;
  }
}

}  // namespace
}  // namespace nimbrel::cloudtypes
