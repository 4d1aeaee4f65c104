// The configuration file as something outside the program may have made it:
// a pipe, a device, a huge or deeply nested file. Each is refused with a
// reason instead of hanging, eating memory or crashing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/config/config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace nimbrel::config {
namespace {

namespace fs = std::filesystem;

class HostileConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    env_.Set("HOME", (tmp_.path() / "home").string());
    fs::create_directories(Dir());
  }
  void TearDown() override { ResetForTesting(); }
  fs::path Dir() const { return tmp_.path() / "home/.nimbrel"; }
  fs::path File() const { return Dir() / "config"; }

  nimbrel::testing::TempDir tmp_;
  nimbrel::testing::ScopedEnv env_;
};

TEST_F(HostileConfigFileTest, RefusesWhatIsNotARegularFileOfSensibleSize) {
  const std::string prefix = "could not read config in to " + File().string() + ": ";

  ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
  auto fifo = Load();  // would block for ever reading a pipe nobody writes
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), prefix + "not a regular file");
  fs::remove(File());

  fs::create_symlink("/dev/zero", File());
  auto zero = Load();  // would read without end
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), prefix + "not a regular file");
  fs::remove(File());

  tmp_.Write("home/.nimbrel/config", "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}");
  auto huge = Load();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), prefix + "larger than 1 MiB, the most a config file may hold");
}

TEST_F(HostileConfigFileTest, DeepNestingIsRefusedWithTheLimit) {
  tmp_.Write("home/.nimbrel/config",
             "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "could not read config in to " + File().string() + ": JSON nested deeper than 128 levels");

  // Nesting up to the limit is an ordinary value, kept as it was.
  std::string deep = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  tmp_.Write("home/.nimbrel/config", deep);
  ASSERT_TRUE(Load());
  EXPECT_EQ(GetString("a"), std::string(127, '[') + std::string(127, ']'));
}

}  // namespace
}  // namespace nimbrel::config
