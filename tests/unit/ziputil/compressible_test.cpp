/*
 * Exercises three byte-level checks with small literal tables and generated data: whether a name
 * ends in the extension of a compressed format, whether a trial deflate finds data not worth
 * compressing, and how many leading bytes of a file compressed by its own format are worth
 * deflating. The generators use a fixed seed, so the inputs are the same on each run. The image
 * inputs are built by hand from segments and chunks, which lets the expected head lengths be
 * worked out as plain sums.
 */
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
  // The part after the last dot of the last path component decides, in either case of letters. So
  // "gz" has no extension, "dir.gz/file" does not inherit its directory's, and "x.gzip2" is no
  // match by prefix.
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

// A JPEG's head ends with its start-of-scan header, a PNG's at its first image
// data; anything else, a damaged walk included, gets the first KiB.
TEST(Compressible, HeadOfFilesCompressedByTheirFormat) {
  auto bytes = [](std::initializer_list<int> b) { return std::string(b.begin(), b.end()); };
  auto segment = [](int marker, std::size_t length) {
    // The big-endian length counts its own two bytes but not the marker, so a segment takes length
    // + 2 bytes: 16 gives 18.
    std::string s = {'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)};
    return s + std::string(length - 2, 'T');
  };
  const std::string body(20000, '\x5A');
  const std::string jpeg = bytes({0xFF, 0xD8}) + segment(0xE0, 16) + segment(0xDB, 67) +
                           bytes({0xFF, 0xFF}) + segment(0xC4, 418) + segment(0xDA, 12) + body;
  const std::size_t jpegHead = 2 + 18 + 69 + 2 + 420 + 14;
  // Explicit lengths keep the embedded zero bytes. The IHDR chunk is 8 + 13 + 4 = 25 bytes, and
  // 0x4E20 is 20000, the size of body.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\x0DIHDR", 8) +
                          std::string(13 + 4, 'h') + std::string("\0\0\x4E\x20IDAT", 8) + body;
  struct Case {
    std::string name, data;
    std::size_t want;
  };
  const Case cases[] = {
      {"jpeg", jpeg, jpegHead},
      {"png", png, 8 + 25 + 8},
      {"other", body, 1024},
      {"short", std::string(100, 'x'), 100},
      {"jpeg cut before its scan", jpeg.substr(0, 300), 300},
      {"jpeg with a zero length", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00}) + body, 1024},
      {"endless png chunks", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(40000, '\0'), 1024},
      {"jpeg head past 64 KiB", bytes({0xFF, 0xD8}) + segment(0xE1, 65000) + segment(0xE1, 65000) +
                                    segment(0xDA, 12) + body, 64 * 1024},
  };
  for (const Case& c : cases) {
    auto* d = reinterpret_cast<const unsigned char*>(c.data.data());
    EXPECT_EQ(CompressibleHead(d, c.data.size()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::ziputil
