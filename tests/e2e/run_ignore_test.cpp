// The workdir's .nimbrelignore on the road of `run` and `cluster create`:
// what the emulator's copy of the workdir holds, what --dry-run reports
// without sending anything, and that a workdir without the file is packed as
// it always was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/run_support.h"
#include "tests/e2e/workflow_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kRules = ".venv/\ndata/*.npy\n!data/keep.npy\n/outputs/\n";

// A project with something for every rule, and near misses the rules must keep.
void writeProject(const fs::path& wd) {
  auto write = [&](const std::string& rel, const std::string& content) {
    fs::create_directories((wd / rel).parent_path());
    std::ofstream(wd / rel) << content;
  };
  write(".nimbrelignore", kRules);
  write("train.py", "print('training')\n");
  write(".venv/bin/python", std::string(5000, 'p'));
  write(".venv/lib/site.py", "x = 1\n");
  write("data/a.npy", std::string(3000, 'a'));
  write("data/b.npy", std::string(2000, 'b'));
  write("data/keep.npy", "keep me\n");
  write("data/raw/c.npy", "deeper: not matched by data/*.npy\n");
  write("data/table.csv", "a,b\n1,2\n");
  write("outputs/model.pt", std::string(4000, 'm'));
  write("src/outputs/keep.txt", "only the top outputs/ is left out\n");
  write("src/.venv/x", "a .venv anywhere is left out\n");
}

// The paths the upload must hold (the root excluded), directories with a "/".
const std::set<std::string> kExpected = {
    ".nimbrelignore", "data/", "data/keep.npy", "data/raw/", "data/raw/c.npy", "data/table.csv",
    "src/", "src/outputs/", "src/outputs/keep.txt", "train.py",
};

std::set<std::string> listTree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// The entries a dry run lists at debug level ("Would upload entry NAME").
std::set<std::string> listedEntries(const RunResult& r) {
  std::set<std::string> listed;
  std::string all = r.out + r.err;
  std::string prefix = "Would upload entry ";
  for (std::size_t at = all.find(prefix); at != std::string::npos; at = all.find(prefix, at + 1)) {
    std::size_t end = all.find('\n', at);
    listed.insert(all.substr(at + prefix.size(), end - at - prefix.size()));
  }
  return listed;
}

// Both commands that pack the workdir, as a user types them.
struct Road {
  std::string name;
  std::vector<std::string> args;  // "WORKDIR" stands for the project
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

std::vector<std::string> withWorkdir(std::vector<std::string> args, const fs::path& wd, bool dryRun) {
  for (auto& a : args) {
    if (a == "WORKDIR") a = wd.string();
  }
  if (dryRun) args.insert(args.begin() + (args[0] == "cluster" ? 2 : 1), "--dry-run");
  return args;
}

class IgnoreRoundTripTest : public WorkflowTest, public ::testing::WithParamInterface<Road> {};

// The dry run names exactly the entries the real command then delivers to the
// emulator's copy of the workdir, and the dry run itself sends nothing.
TEST_P(IgnoreRoundTripTest, DryRunListsWhatTheEmulatorThenReceives) {
  StartEmulator({"--keep-scratch"});
  ASSERT_EQ(Login().exitCode, 0) << emu->Log();
  fs::path wd = sb.root() / "project";
  writeProject(wd);
  std::string token = Config().value("access_token", "");
  auto jobIds = [&] {
    std::vector<int64_t> ids;
    for (const auto& j : emu->Call("GET", "/api/v1/users/jobs/", "", token).Json()) ids.push_back(j["id"].get<int64_t>());
    return ids;
  };
  auto isEmptyDir = [](const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); };

  RunOptions dry = sb.Options(withWorkdir(GetParam().args, wd, true));
  dry.env["LOG_LEVEL"] = "debug";
  RunResult d = sb.Run(dry);
  ASSERT_EQ(d.exitCode, 0) << d << emu->Log();
  std::set<std::string> listed = listedEntries(d);
  EXPECT_EQ(listed.erase("./"), 1u) << d;
  EXPECT_EQ(listed, kExpected) << d;
  // Nothing reached the upload endpoints: no request, no job, no archive.
  EXPECT_THAT(emu->Log(), Not(HasSubstr("POST /api/v1/run/")));
  EXPECT_THAT(emu->Log(), Not(HasSubstr("POST /api/v1/cluster/")));
  EXPECT_THAT(jobIds(), IsEmpty());
  EXPECT_TRUE(isEmptyDir(emu->DataDir() / "uploads"));
  EXPECT_TRUE(isEmptyDir(emu->DataDir() / "scratch"));
  EXPECT_THAT(TmpEntries(), IsEmpty());

  RunResult r = sb.Run(withWorkdir(GetParam().args, wd, false));
  ASSERT_EQ(r.exitCode, 0) << r << emu->Log();
  std::vector<int64_t> ids = jobIds();
  ASSERT_EQ(ids.size(), 1u) << r << emu->Log();
  nlohmann::json details = JobDetails(std::to_string(ids[0]));
  ASSERT_TRUE(details["scratch_dir"].is_string()) << details;
  std::set<std::string> got = listTree(details["scratch_dir"].get<std::string>());
  got.erase("nimbrel_output/");
  EXPECT_EQ(got, kExpected);
  EXPECT_EQ(got, listed);
  EXPECT_THAT(TmpEntries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, IgnoreRoundTripTest,
    ::testing::Values(
        // The job's command has a flag of its own, so it follows "--".
        Road{"Run", {"run", "--workdir", "WORKDIR", "--", "ls", "-R"}},
        Road{"ClusterCreate",
             {"cluster", "create", "--region", "us-west-2", "--instance-type", "t2.medium", "--workdir", "WORKDIR",
              "--setup", "ls -R"}}),
    [](const ::testing::TestParamInfo<Road>& info) { return info.param.name; });

class DryRunTest : public RunTest {};

TEST_F(DryRunTest, DescribesTheUploadAndSendsNothing) {
  fs::path wd = sb.root() / "project";
  writeProject(wd);
  RunOptions o = sb.Options({"run", "--dry-run", "--workdir", wd.string(), "python3", "train.py"});
  o.env["LOG_LEVEL"] = "debug";
  RunResult r = sb.Run(o);

  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(RunRequests(), IsEmpty());
  EXPECT_THAT(LeftoverArchives(), IsEmpty());
  EXPECT_THAT(r.out, HasSubstr("Dry run: nothing was packed or sent.\n"));
  // Ten entries below the root, and the root itself.
  EXPECT_THAT(r.out, HasSubstr("Would upload " + wd.string() + ": 6 files and 5 directories, "));
  EXPECT_THAT(r.out, HasSubstr("  line 1   .venv/          left out 3 files in 4 directories, "));
  EXPECT_THAT(r.out, HasSubstr("  line 2   data/*.npy      left out 2 files, 4.9 KiB\n"));
  EXPECT_THAT(r.out, HasSubstr("  line 3   !data/keep.npy  took back 1 file, 8 B\n"));
  EXPECT_THAT(r.out, HasSubstr("  line 4   /outputs/       left out 1 file in 1 directory, 3.9 KiB\n"));
  EXPECT_THAT(r.out, HasSubstr("Largest files:\n"));
  // At debug level every entry is listed: exactly the set the upload holds.
  std::set<std::string> want = kExpected;
  want.insert("./");
  EXPECT_EQ(listedEntries(r), want);
}

TEST_F(DryRunTest, ClusterCreateDryRunSendsNothing) {
  fs::path wd = sb.root() / "project";
  writeProject(wd);
  RunResult r = sb.Run({"cluster", "create", "--dry-run", "--region", "us-west-2", "--instance-type", "t2.medium",
                        "--workdir", wd.string(), "--setup", "true"});
  ASSERT_EQ(r.exitCode, 0) << r;
  for (const auto& req : ncp.Requests()) EXPECT_NE(req.path, "/api/v1/cluster/");
  EXPECT_THAT(r.out, HasSubstr("Would upload " + wd.string() + ": 6 files and 5 directories, "));
  EXPECT_THAT(LeftoverArchives(), IsEmpty());
}

TEST_F(DryRunTest, ChecksStillComeFirstAndAWalkErrorFails) {
  RunResult bad = sb.Run({"run", "--dry-run", "--region", "mars-1", "true"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr("Invalid region"));
  RunResult missing = sb.Run({"run", "--dry-run", "--workdir", (sb.root() / "nope").string(), "true"});
  EXPECT_EQ(missing.exitCode, 1) << missing;
  EXPECT_THAT(missing.err, HasSubstr("dry run: error walking directory: "));
  EXPECT_THAT(RunRequests(), IsEmpty());
}

// Names and rules from the file system reach the terminal escaped: a name
// holding an escape sequence or a line break cannot draw or fake a line.
// A .nimbrelignore that is a symbolic link is not followed (its target
// could be any file, printed back as rules): no rules, and a warning.
TEST_F(DryRunTest, NamesAndRulesAreEscapedAndALinkedIgnoreFileIsNotFollowed) {
  fs::path wd = sb.root() / "project";
  fs::create_directories(wd);
  std::ofstream(wd / "evil\x1b]0;pwned\x07\nINFO: fake.txt") << std::string(2000, 'x');
  std::ofstream(wd / ".nimbrelignore") << "*.log\x1b[2J\n";
  RunOptions o = sb.Options({"run", "--dry-run", "--workdir", wd.string(), "true"});
  o.env["LOG_LEVEL"] = "debug";
  RunResult r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("\nINFO: fake")));
  EXPECT_THAT(r.out, HasSubstr("evil\\x1b]0;pwned\\x07\\nINFO: fake.txt\n"));
  EXPECT_THAT(r.out, HasSubstr("  line 1   *.log\\x1b[2J  matched nothing\n"));

  const fs::path secret = sb.root() / "secret.txt";
  std::ofstream(secret) << "password=hunter2\n";
  fs::remove(wd / ".nimbrelignore");
  fs::create_symlink(secret, wd / ".nimbrelignore");
  r = sb.Run({"run", "--dry-run", "--workdir", wd.string(), "true"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.out + r.err, HasSubstr(".nimbrelignore is a symbolic link; it is not followed, so no ignore rules apply"));
  EXPECT_THAT(r.out, HasSubstr("No .nimbrelignore in the workdir: everything in it would be uploaded.\n"));
  EXPECT_THAT(RunRequests(), IsEmpty());
}

TEST_F(DryRunTest, RulesMatchAWorkdirWithoutAnIgnoreFileAsBefore) {
  RunResult r = sb.Run({"run", "--dry-run", "true"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("No .nimbrelignore in the workdir: everything in it would be uploaded.\n"));
}

}  // namespace
}  // namespace nimbrel::testing
