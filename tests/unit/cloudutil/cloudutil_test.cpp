#include "pkg/cloudutil/cloudutil.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::cloudutil {
namespace {

TEST(NormalizeCloudProvider, FirstMatchingRuleWins) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "aws"},
      {"AWS", "aws"},
      {"Amazon Web Services", "aws"},
      {"Azure", "azure"},
      {"Microsoft Azure", "azure"},
      {"GCP", "gcp"},
      {"Google Cloud", "gcp"},
      {"aws-or-gcp", "aws"},         // aws is tested before gcp
      {"google on azure", "azure"},  // azure is tested before google
      {"  Oracle  ", "  oracle  "},  // unknown: lower-cased, spaces kept
      {"IBM", "ibm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeCloudProvider(c.in), c.want) << "'" << c.in << "'";
  }
}

}  // namespace
}  // namespace nimbrel::cloudutil
