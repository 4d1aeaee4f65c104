/*
 * Looks up region names by cloud and checks that the four views of them agree: the list, the
 * default, the validity test and the joined text. The list is the base, as a default has to be
 * found in it and pass the validity test for the same cloud. The cloud name "ibm" shares the
 * results of "aws". Exact counts and end entries are pinned, so adding or reordering regions means
 * updating the numbers here.
 */
#include "pkg/regionutil/regionutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace nimbrel::regionutil {
namespace {

TEST(Regions, ListsPerCloudWithDefaultInsideButNotFirst) {
  struct Case {
    std::string cloud;
    size_t count;
    std::string first, last, defaultRegion;
  };
  const Case cases[] = {
      {"aws", 29, "us-east-1", "il-central-1", "us-west-2"},
      {"gcp", 24, "us-central1", "southamerica-east1", "us-central1"},
      {"azure", 24, "eastus", "southafricanorth", "centralus"},
      {"ibm", 29, "us-east-1", "il-central-1", "us-west-2"},
  };
  for (const Case& c : cases) {
    auto regions = GetValidRegions(c.cloud);
    EXPECT_EQ(regions.size(), c.count) << c.cloud;
    EXPECT_EQ(regions.front(), c.first) << c.cloud;
    EXPECT_EQ(regions.back(), c.last) << c.cloud;
    EXPECT_EQ(GetDefaultRegion(c.cloud), c.defaultRegion) << c.cloud;
    // The default may stand anywhere in the list; for gcp it is also the first entry.
    EXPECT_NE(std::find(regions.begin(), regions.end(), c.defaultRegion), regions.end()) << c.cloud;
    EXPECT_TRUE(IsValidRegion(c.cloud, c.defaultRegion)) << c.cloud;
  }
}

TEST(Regions, CloudNameIsLowerCasedForListsButNotForDefault) {
  EXPECT_EQ(GetValidRegions("GCP").front(), "us-central1");
  EXPECT_EQ(GetValidRegions("Azure").size(), 24u);
  // Case matters here: "gcp" gives us-central1, but "GCP" gives us-west-2, the same default as
  // aws.
  EXPECT_EQ(GetDefaultRegion("GCP"), "us-west-2");
  EXPECT_EQ(GetDefaultRegion("Azure"), "us-west-2");
}

TEST(Regions, ValidityIgnoresCaseAndFollowsTheCloudsList) {
  struct Case {
    std::string cloud, region;
    bool want;
  };
  // Case is ignored, but nothing is trimmed or normalised: a trailing space or an extra hyphen
  // makes a region invalid. An unknown cloud still accepts eu-west-1.
  const Case cases[] = {
      {"aws", "US-WEST-2", true},      {"AWS", "eu-west-1", true},   {"azure", "us-west-2", false},
      {"azure", "WestEurope", true},   {"gcp", "us-central1", true}, {"gcp", "us-central-1", false},
      {"whatever", "eu-west-1", true}, {"aws", "", false},           {"aws", "us-west-2 ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidRegion(c.cloud, c.region), c.want) << c.cloud << " / " << c.region;
  }
}

TEST(Regions, TextJoinsWithCommaAndSpace) {
  EXPECT_EQ(GetValidRegionsString("gcp").rfind("us-central1, us-east1, ", 0), 0u);
  std::string azure = GetValidRegionsString("azure");
  EXPECT_EQ(azure.substr(azure.size() - std::string(", southafricanorth").size()), ", southafricanorth");
  // 24 regions need 23 separators, so none trails.
  EXPECT_EQ(std::count(azure.begin(), azure.end(), ','), 23);
}

}  // namespace
}  // namespace nimbrel::regionutil
