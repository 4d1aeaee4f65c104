#include "cmd/job/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/job/transfer.h"

namespace nimbrel::job {
namespace {

TEST(MaskAzureSecret, ShortSecretsVanishLongOnesKeepTheirEndsAndDashes) {
  EXPECT_EQ(maskAzureSecret(""), "");
  EXPECT_EQ(maskAzureSecret("abcdefghijkl"), "************");
  EXPECT_EQ(maskAzureSecret("abcdefghijklm"), "abcdef*hijklm");
  EXPECT_EQ(maskAzureSecret("0123abcd-4567-89ef-0123-456789abcdef"), "0123ab**-****-****-****-******abcdef");
  EXPECT_EQ(maskAzureSecret("s3cr3t~V4lue.with-dash_and.more"), "s3cr3t***********-*******d.more");
}

TEST(LocalPath, NamesStayInsideTheDestination) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"12/out.txt", "dest/12/out.txt"},
           {"12/a/b/c.txt", "dest/12/a/b/c.txt"},
           {"12/./x", "dest/12/x"},
           {"12//x", "dest/12/x"},
           {"12/a/../b.txt", "dest/12/b.txt"},
           {"12/../../x", ""},
           {"12/../..", ""},
           {"../x", ""},
           {"/etc/passwd", ""},
           {"12/..", ""},  // the destination itself
           {".", ""},
           {"", ""},
       }) {
    auto got = LocalPath("dest", c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got->string();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbrel::job
