#include "pkg/storageutil/storageutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace nimbrel::storageutil {
namespace {

TEST(ParseStorageSize, AcceptedFormsInBytes) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  const Case cases[] = {
      {"1.5 GiB", 1610612736},
      {"768G", 768000000000},
      {"1TB", 1000000000000},
      {"2 terabytes", 2000000000000},
      {"10", 10},
      {"10B", 10},
      {"1mb", 1000000},
      {"1MiB", 1048576},
      {"1kib", 1024},
      {"3 KB", 3000},
      {"1 byte", 1},
      {"1Kilobyte", 1000},
      {"500GB", 500000000000},
      {"1p", 1000000000000000},
      {"2PiB", 2251799813685248},
      {"1TiB", 1099511627776},
      {"0.5k", 500},
      {"1.0009K", 1000},  // truncated toward zero
      {"0", 0},
      {" 1 2 G B ", 12000000000},  // every space is removed first
      {"8388607TiB", 9223370937343148032},
  };
  for (const Case& c : cases) {
    auto got = ParseStorageSize(c.in);
    ASSERT_TRUE(got.has_value()) << "'" << c.in << "': " << got.error();
    EXPECT_EQ(*got, c.want) << "'" << c.in << "'";
  }
}

TEST(ParseStorageSize, RejectsOtherFormsQuotingTheInputWithoutSpaces) {
  const std::string tail = "' (expected formats: 1TB, 500GB, 768G, 1.5GiB, etc.)";
  struct Case {
    std::string in, quoted;
  };
  const Case cases[] = {
      {"1,5GB", "1,5GB"}, {"-1GB", "-1GB"}, {"1e3", "1e3"},        {"GB", "GB"},       {"5 X B", "5XB"},
      {"", ""},           {"1.GB", "1.GB"}, {".5GB", ".5GB"},      {"1Gi", "1Gi"},     {"1kibs", "1kibs"},
      {"1\tGB", "1\tGB"}, {"+1", "+1"},     {"1 2 3 XB", "123XB"}, {"1GiBs", "1GiBs"},
  };
  for (const Case& c : cases) {
    auto got = ParseStorageSize(c.in);
    ASSERT_FALSE(got.has_value()) << "'" << c.in << "'";
    EXPECT_EQ(got.error(), "unrecognized format '" + c.quoted + tail);
  }
}

TEST(ParseStorageSize, NonAsciiCaseFoldedUnitIsUnsupported) {
  // U+212A KELVIN SIGN folds onto 'k' under case-insensitive matching but is no unit we know.
  auto got = ParseStorageSize("1\u212AB");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error(),
      "unsupported unit '\u212AB' (supported: B, K, M, G, T, P, KB, MB, GB, TB, PB, KiB, MiB, GiB, TiB, "
      "PiB)");
}

TEST(ParseStorageSize, SizesBeyondSigned64BitsAreRejectedNamingTheInput) {
  for (std::string in : {"9223372036854775808", "8388608TiB", "10000PB", "1 000 000 000 PiB"}) {
    auto got = ParseStorageSize(in);
    ASSERT_FALSE(got.has_value()) << in;
    std::string compact;
    for (char c : in) {
      if (c != ' ') compact += c;
    }
    EXPECT_EQ(got.error(), "storage size '" + compact + "' is too large (at most 9223372036854775807 bytes)");
  }
  std::string huge(400, '9');
  auto got = ParseStorageSize(huge + "GB");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("out of range"), std::string::npos) << got.error();
  EXPECT_NE(got.error().find(huge), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::storageutil
