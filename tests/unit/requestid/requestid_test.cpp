/*
 * Checks the short texts used as identifiers and the base64 coding in both alphabets. A request id
 * stays the same within the process and is appended to error messages, while a unique id is new on
 * every call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base64/base64.h"
#include "pkg/requestid/requestid.h"
#include "pkg/uniqueid/uniqueid.h"

namespace nimbrel::requestid {
namespace {

TEST(RequestID, IsElevenUrlSafeCharactersAndStable) {
  const std::string& id = Get();
  EXPECT_EQ(id.size(), 11u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(Get(), id);
  EXPECT_EQ(FormatError("boom"), "boom (req:" + id + ")");
}

TEST(Base64, BothAlphabetsMatchKnownVectorsAndRefuseWhatNoEncoderMakes) {
  struct Case {
    std::string bytes, url;
  };
  // The bytes fb ff give both characters in which the alphabets differ: "-_8" here, "+/8=" in the
  // standard one.
  for (const Case& c : std::vector<Case>{{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}}) {
    EXPECT_EQ(base64::EncodeURL(c.bytes), c.url);
    EXPECT_EQ(base64::DecodeURL(c.url), c.bytes) << c.url;
  }
  // Padding, spaces and the other alphabet are refused, as is a lone character, whose 6 bits can't
  // fill a byte.
  for (const char* bad : {"Zg==", "Z", "a*b", "+/8", "Zm 9v"}) EXPECT_FALSE(base64::DecodeURL(bad)) << bad;

  EXPECT_EQ(base64::Decode("aGVsbG8=\n"), "hello");
  EXPECT_EQ(base64::Decode("aGVs\nbG8h"), "hello!");
  EXPECT_EQ(base64::Decode("aGk="), "hi");
  EXPECT_EQ(base64::Decode("+/8="), "\xfb\xff");
  // Unlike DecodeURL, Decode requires padding and refuses empty text, though line feeds are
  // skipped.
  for (const char* bad : {"aGVsbG8", "a$==", "", "-_8=", "a===", "=aGk"}) EXPECT_FALSE(base64::Decode(bad)) << bad;
}

TEST(UniqueID, HasFourFieldsWithPidAndDiffers) {
  std::string a = uniqueid::Generate();
  std::string b = uniqueid::Generate();
  EXPECT_NE(a, b);
  int dashes = 0;
  for (char c : a) dashes += c == '-';
  EXPECT_EQ(dashes, 3);
  // The dashes on both sides make the process id a whole inner field.
  EXPECT_NE(a.find("-" + std::to_string(getpid()) + "-"), std::string::npos);
  EXPECT_EQ(a.size() - a.rfind('-') - 1, 8u);
}

}  // namespace
}  // namespace nimbrel::requestid
