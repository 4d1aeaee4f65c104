// The version a user sees, and `cli update` leaving a packaged program to the
// package manager (dpkg's database is a throwaway one, chosen with dpkg's own
// DPKG_ADMINDIR, that lists the program's path).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/buildinfo/buildinfo.h"
#include "tests/support/run.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(Version, PrintsVersionCommitAndBuildDateOnOneLine) {
  Sandbox sb;
  RunResult r = sb.Run("--version");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(
      r.out, MatchesRegex("nimbrel version [0-9]+\\.[0-9]+\\.[0-9]+[^ ]* \\(commit [0-9a-z]+, "
                          "(built [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC|build date unknown)\\)\n"))
      << r;
  EXPECT_THAT(r.out, HasSubstr(std::string(buildinfo::Version)));
  EXPECT_EQ(r.err, "");
  // Nothing else runs: no configuration file is needed for the answer.
  RunResult help = sb.Run("--help");
  EXPECT_THAT(help.out, HasSubstr("--version")) << help;
}

TEST(Version, ADevelopmentBuildSaysSo) {
  std::string v(buildinfo::Version);
  ASSERT_FALSE(v.empty());
  // A release is exactly MAJOR.MINOR.PATCH; anything else carries "-dev".
  if (v.find_first_not_of("0123456789.") != std::string::npos) {
    EXPECT_THAT(v, MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+-dev(\\.[0-9]+\\+g[0-9a-f]+|\\+unknown)"));
  }
}

class PackagedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOptions probe;
    probe.args = {"--version"};
    if (RunProgram("dpkg-query", probe).exitCode != 0) GTEST_SKIP() << "no dpkg-query";
    bin = sb.root() / "usr-bin";
    fs::create_directories(bin);
    fs::copy_file(NimbrelBinary(), bin / "nimbrel");
    // A dpkg database in which the package "nimbrel" owns that copy.
    admin = sb.root() / "dpkg";
    fs::create_directories(admin / "info");
    fs::create_directories(admin / "updates");
    std::ofstream(admin / "status") << "Package: nimbrel\nStatus: install ok installed\nPriority: optional\n"
                                       "Section: net\nMaintainer: Nimbrel <support@nimbrel.com>\n"
                                       "Architecture: amd64\nVersion: 0.9.0\nDescription: test\n";
    std::ofstream(admin / "info" / "nimbrel.list") << (bin / "nimbrel").string() << "\n";
    std::ofstream(admin / "available");
  }

  Sandbox sb;
  fs::path bin, admin;
};

TEST_F(PackagedUpdate, RefusesNamingThePackageAndTheCommandAndTouchesNothing) {
  struct stat before {};
  ASSERT_EQ(stat((bin / "nimbrel").c_str(), &before), 0);
  RunOptions o = sb.Options({"cli", "update"});
  o.env["DPKG_ADMINDIR"] = admin.string();
  RunResult r = RunProgram((bin / "nimbrel").string(), o);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out,
              HasSubstr(fmt::format("Error: Cannot update: {} belongs to the installed package nimbrel",
                                    (bin / "nimbrel").string())));
  EXPECT_THAT(r.out, HasSubstr("sudo apt-get install --only-upgrade nimbrel")) << r;
  EXPECT_THAT(r.err, HasSubstr("ERROR: ")) << r;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Downloading"))) << r;
  struct stat after {};
  ASSERT_EQ(stat((bin / "nimbrel").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::directory_iterator(bin)->path().filename(), "nimbrel");
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
}

TEST_F(PackagedUpdate, AProgramNoPackageOwnsIsNotRefusedForThat) {
  // The same database, but the program runs from elsewhere.
  fs::path other = sb.root() / "elsewhere";
  fs::create_directories(other);
  fs::copy_file(NimbrelBinary(), other / "nimbrel");
  RunOptions o = sb.Options({"cli", "update"});
  o.env["DPKG_ADMINDIR"] = admin.string();
  RunResult r = RunProgram((other / "nimbrel").string(), o);
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("belongs to the installed package"))) << r;
}

}  // namespace
}  // namespace nimbrel::testing
