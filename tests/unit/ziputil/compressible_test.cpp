#include "pkg/ziputil/compressible.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nimbrel::ziputil {
namespace {

TEST(Compressible, ExtensionsOfCompressedFormats) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"a.zip", true},     {"data/x.tar.gz", true}, {"IMG_1.JPG", true},    {"w.npz", true},
      {"model.pt", true},  {"photo.png", true},     {"a.npy", false},       {"a.pkl", false},
      {"train.py", false}, {"gz", false},           {"dir.gz/file", false}, {"archive.", false},
      {".gz", true},       {"notes.txt", false},    {"x.zst", true},        {"x.gzip2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasCompressedExtension(c.name), c.want) << c.name;
}

TEST(Compressible, TrialDeflateTellsRandomFromText) {
  std::mt19937 rng(7);
  std::vector<unsigned char> random(64 * 1024);
  for (auto& b : random) b = static_cast<unsigned char>(rng());
  EXPECT_TRUE(LooksIncompressible(random.data(), random.size()));

  std::string text;
  while (text.size() < 64 * 1024) text += "step,loss,accuracy\n1," + std::to_string(rng() % 1000) + ",0.5\n";
  EXPECT_FALSE(LooksIncompressible(reinterpret_cast<const unsigned char*>(text.data()), text.size()));

  // Random bytes that are all small still compress well below the threshold.
  std::vector<unsigned char> lowEntropy(64 * 1024);
  for (auto& b : lowEntropy) b = static_cast<unsigned char>(rng() % 16);
  EXPECT_FALSE(LooksIncompressible(lowEntropy.data(), lowEntropy.size()));
  EXPECT_FALSE(LooksIncompressible(nullptr, 0));
}

}  // namespace
}  // namespace nimbrel::ziputil
