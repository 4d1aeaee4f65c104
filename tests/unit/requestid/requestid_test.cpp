#include <gtest/gtest.h>

#include "pkg/requestid/requestid.h"
#include "pkg/uniqueid/uniqueid.h"

namespace nimbrel::requestid {
namespace {

TEST(RequestID, IsElevenUrlSafeCharactersAndStable) {
  const std::string& id = Generate();
  EXPECT_EQ(id.size(), 11u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(Generate(), id);
  EXPECT_EQ(Get(), id);
  EXPECT_EQ(FormatError("boom"), "boom (req:" + id + ")");
}

TEST(RequestID, Base64URLMatchesKnownVectors) {
  EXPECT_EQ(Base64URL(""), "");
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("fo"), "Zm8");
  EXPECT_EQ(Base64URL("foo"), "Zm9v");
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
}

TEST(UniqueID, HasFourFieldsWithPidAndDiffers) {
  std::string a = uniqueid::Generate();
  std::string b = uniqueid::Generate();
  EXPECT_NE(a, b);
  int dashes = 0;
  for (char c : a) dashes += c == '-';
  EXPECT_EQ(dashes, 3);
  EXPECT_NE(a.find("-" + std::to_string(getpid()) + "-"), std::string::npos);
  EXPECT_EQ(a.size() - a.rfind('-') - 1, 8u);
}

}  // namespace
}  // namespace nimbrel::requestid
