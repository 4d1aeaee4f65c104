// The atomic file: readers see the old content or the new one; the temporary
// file goes on every way out; a link is never written through; a final name
// near the system's limit still gets a temporary name.
#include "lib/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/tempdir.h"

namespace nimbrel::atomicfile {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(AtomicFile, TheOldContentStaysUntilCommitAndNothingIsLeftBehind) {
  testing::TempDir dir;
  fs::path target = dir.Write("config.json", "old");
  {
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->Write("new content"));
    EXPECT_EQ(dir.Read("config.json"), "old");
    EXPECT_EQ(Names(dir.path()).size(), 2u);
    ASSERT_TRUE(file->Commit());
  }
  EXPECT_EQ(dir.Read("config.json"), "new content");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"config.json"});

  // Abandoned: the temporary file goes, the old content stays.
  {
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half"));
  }
  EXPECT_EQ(dir.Read("config.json"), "new content");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"config.json"});

  // Without replacing, an existing file is kept.
  auto keep = AtomicFile::Create(target);
  ASSERT_TRUE(keep);
  ASSERT_TRUE(keep->Write("{}"));
  ASSERT_TRUE(keep->Commit(false));
  EXPECT_EQ(dir.Read("config.json"), "new content");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"config.json"});
}

TEST(AtomicFile, ALinkIsReplacedNeverWrittenThrough) {
  testing::TempDir dir;
  fs::path outside = dir.Write("outside/secret", "untouched");
  fs::create_directories(dir.path() / "d");
  fs::create_symlink(outside, dir.path() / "d" / "out.txt");
  int d = ::open((dir.path() / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  {
    auto file = AtomicFile::CreateAt(d, "out.txt", {.sync = false});
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->Write("downloaded"));
    ASSERT_TRUE(file->Commit());
  }
  ::close(d);
  EXPECT_EQ(dir.Read("outside/secret"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "d" / "out.txt"));
  EXPECT_EQ(dir.Read("d/out.txt"), "downloaded");
}

TEST(AtomicFile, TemporaryNamesStayWithinTheSystemsLimit) {
  for (std::size_t length : {1u, 200u, 241u, 250u, 255u}) {
    std::string name(length, 'n');
    std::string temp = TempNameFor(name);
    EXPECT_LE(temp.size(), 255u) << length;
    EXPECT_EQ(temp.front(), '.');
  }
  // Cut on a character boundary.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xc3\xa9";  // é
  std::string temp = TempNameFor(wide);
  EXPECT_LE(temp.size(), 255u);
  EXPECT_EQ(temp.substr(1, temp.find(".", 1) - 1).size() % 2, 0u);

  testing::TempDir dir;
  auto file = AtomicFile::Create(dir.path() / std::string(250, 'n'));
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->Commit());
  EXPECT_TRUE(fs::exists(dir.path() / std::string(250, 'n')));
}

}  // namespace
}  // namespace nimbrel::atomicfile
