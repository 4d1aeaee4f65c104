/*
 * Builds directory trees in a temporary directory, archives them, and checks the result with
 * readers that share no code with the archiver: Python's zipfile through a helper script, and
 * Info-ZIP's unzip. Helpers create files with exact modes, times and reproducible content; the
 * Python listing is then compared with what lstat and the source bytes say. Other tests drive the
 * directory walk and the low-level container directly, without the archiving call between them.
 * Failure cases check both the error text and that no archive is left behind.
 */
#include "pkg/ziputil/ziputil.h"

#include "pkg/ziputil/zip_container.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace nimbrel::ziputil {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

// Even, so that times made by adding 2 survive the two-second DOS format unchanged.
constexpr std::time_t kBaseTime = 1700000000;

// A status of -1 means that the command could not be started or was ended by a signal; otherwise
// it is the exit code. A comparison with 0 therefore covers all of these failures.
struct CmdResult {
  int status = -1;
  std::string out;
};

// Runs a shell command with a fixed, minimal environment.
CmdResult runCmd(const std::string& cmd) {
  // Standard error is merged into the output so that failed assertions can print it. A command
  // whose output is parsed must therefore be silent on standard error as well.
  std::string full = "env -i PATH=/usr/bin:/bin TZ=UTC LC_ALL=C.UTF-8 " + cmd + " 2>&1";
  CmdResult r;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Keeps spaces and dollar signs literal for the shell. The path itself must hold no single quote,
// which would end the quoting.
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Gives lower-case hex with the high half of each byte first, so 0xA5 becomes "a5". The case
// matters because the result is compared as text with the digest from the Python script.
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Turns "c3af" into the two bytes C3 AF, so names are compared as raw bytes whatever their
// encoding. Writing the bound as i + 1 < size keeps an empty string from wrapping around, and an
// odd last digit is ignored.
std::string fromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The stream is a temporary, closed at the end of its statement, so the content is on file before
// the mode changes; that is what lets a file with mode 0000 have content. The separate chmod also
// makes the mode exact, since creation alone is subject to the umask.
void writeFile(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

// Stamps a symbolic link itself, not its target. A failed assertion returns from this helper
// alone; the calling test is marked failed but goes on.
void setMtime(const fs::path& p, std::time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The same length and seed give the same bytes, so a test can call this again to get the expected
// content instead of keeping a copy.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Returns at least n bytes, because it stops after a whole line: n = 20 gives the 19-byte header
// plus the 11-byte line "0,0.25,0.0", 30 bytes in all. Callers that need an exact size must cut
// the result.
std::string csvText(size_t n) {
  std::string s = "step,loss,accuracy\n";
  for (int i = 0; s.size() < n; ++i)
    s += std::to_string(i) + "," + std::to_string(i % 97) + ".25,0." + std::to_string(i % 13) + "\n";
  return s;
}

// One archive entry as the Python reader reports it. The mode includes the file type bits, dos
// holds year, month, day, hour, minute and second, and method is 0 for stored or 8 for deflated.
struct Entry {
  std::string name;
  bool utf8 = false;
  int method = -1;
  int system = -1;
  unsigned mode = 0;
  std::vector<int> dos;
  std::int64_t mtime = 0;
  std::string sha;
};

// When ok is false, error says why and entries is empty, so a test that compares names without
// looking at ok still fails if it expects at least one entry.
struct Listing {
  bool ok = false;
  std::string error;
  std::vector<Entry> entries;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
  }
};

// Reads the archive with Python's zipfile, an independent reader, which also
// checks every entry's CRC.
Listing inspect(const fs::path& zip) {
  Listing l;
  CmdResult r =
      runCmd("/usr/bin/python3 " + quote(fs::path(NIMBREL_SOURCE_DIR) / "tests/unit/ziputil/inspect_zip.py") +
             " " + quote(zip));
  if (r.status != 0) {
    l.error = r.out;
    return l;
  }
  // Reached after a zero exit status. The script reports the name of a damaged entry in "bad", or
  // null when the CRCs all match, so a readable archive can still be refused here.
  auto j = nlohmann::json::parse(r.out);
  if (!j["bad"].is_null()) {
    l.error = "bad CRC in " + j["bad"].get<std::string>();
    return l;
  }
  for (const auto& e : j["entries"]) {
    Entry x;
    x.name = fromHex(e["name"]);
    x.utf8 = e["utf8"];
    x.method = e["method"];
    x.system = e["system"];
    x.mode = e["mode"];
    x.dos = e["dos"].get<std::vector<int>>();
    // A missing time becomes -1, which no time set by the fixture equals, so its absence shows up
    // as a mismatch.
    x.mtime = e["mtime"].is_null() ? -1 : e["mtime"].get<std::int64_t>();
    x.sha = e["sha256"];
    l.entries.push_back(x);
  }
  l.ok = true;
  return l;
}

// Each test gets a new fixture object and with it a new temporary directory. The source tree, the
// link targets and the default archive are siblings there, so neither the archive nor the targets
// lie under the root being archived.
class ZipTest : public ::testing::Test {
 protected:
  // The expected DOS fields are computed with gmtime_r, so they match local times in UTC alone.
  // The tzset call is needed because localtime_r is not required to notice a changed TZ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // DOS times in entries are local times
    ::tzset();
  }
  TempDir tmp;
  fs::path root() const { return tmp.path() / "work"; }
  fs::path outside() const { return tmp.path() / "outside"; }
  fs::path zip() const { return tmp.path() / "out.zip"; }

  // The tree of the main test. Every item gets its own even mtime (DOS times
  // have a two-second resolution).
  void buildTree() {
    writeFile(outside() / "secret.txt", "outside secret\n");
    fs::create_directories(outside() / "dir");
    fs::create_directories(root());
    writeFile(root() / "B", "upper case sorts first\n");
    writeFile(root() / "a/b.txt", "bee\n");
    writeFile(root() / "a/deep/x/y.txt", "deep and left out\n");
    writeFile(root() / "c.txt", "see\n");
    fs::create_directories(root() / "empty");
    ::chmod((root() / "empty").c_str(), 0700);
    writeFile(root() / "run.sh", "#!/bin/sh\necho hi\n", 0755);
    // Both links lead outside the root, one by an absolute path and one by a relative path. If the
    // archiver followed them, outside content would appear in the archive and the digest of the
    // link text would not match.
    fs::create_symlink(outside() / "secret.txt", root() / "link");
    fs::create_symlink("../outside/dir", root() / "dirlink");
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);
    writeFile(root() / "data/big.bin", "excluded\n");
    writeFile(root() / "data/sub/z.txt", "excluded too\n");
    writeFile(root() / "na\xc3\xafve.txt", "utf-8 name\n");
    writeFile(root() / "z.txt", "zed\n");
    writeFile(root() / "\xc3\xa9t\xc3\xa9.txt", "sorts after z\n");
    writeFile(root() / "photo.png", csvText(100 * 1024));          // deflated in its first KiB only
    writeFile(root() / "random.bin", randomBytes(300 * 1024, 1));  // stored: fails the trial
    writeFile(root() / "metrics.csv", csvText(300 * 1024));
    // Times are set last because creating an item changes its parent directory's mtime. Sorting
    // makes the assignment independent of directory order: the greatest path gets kBaseTime + 2,
    // the next kBaseTime + 4, and the root the latest. Distinct times expose an entry that carries
    // another one's time.
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(root())) all.push_back(e.path());
    std::sort(all.begin(), all.end(),
              [](const fs::path& x, const fs::path& y) { return x.string() > y.string(); });
    std::time_t t = kBaseTime;
    for (const fs::path& p : all) setMtime(p, t += 2);
    setMtime(root(), t + 2);
  }

  // Derives the expected values from the file system, so the tree can change without a second
  // table of modes and times. It uses lstat because links must be recorded as links.
  void expectMatchesSource(const Entry& e) {
    fs::path src = e.name == "./" ? root() : root() / e.name;
    struct stat st {};
    ASSERT_EQ(::lstat(src.c_str(), &st), 0) << e.name;
    EXPECT_EQ(e.mode, st.st_mode) << e.name;
    EXPECT_EQ(e.system, 3) << e.name;  // Unix
    EXPECT_EQ(e.mtime, st.st_mtime) << e.name;
    std::tm tm{};
    ::gmtime_r(&st.st_mtime, &tm);
    EXPECT_EQ(e.dos, (std::vector<int>{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                       tm.tm_sec}))
        << e.name;
    // A link's content is its target path and a regular file's is its bytes. For a directory this
    // stays empty, so its entry must have the digest of no data.
    std::string data;
    if (S_ISLNK(st.st_mode)) {
      data = fs::read_symlink(src).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(src, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_EQ(e.sha, sha256(data)) << e.name;
  }
};

TEST_F(ZipTest, FixtureTreeIsArchivedInWalkOrderWithModesTimesMethodsAndLinks) {
  buildTree();
  std::vector<std::string> warnings;
  Options options;
  // The view is copied into a string because the text behind it need not outlive the callback.
  options.onWarning = [&](std::string_view w) { warnings.emplace_back(w); };
  ::testing::internal::CaptureStderr();
  auto r = CreateZipFileWithExclusions(zip().string(), root().string(), {"data", "a/deep/x/y.txt"}, options);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();

  // The pipe is skipped with a warning that names it, through the sink only;
  // nothing else is reported.
  EXPECT_EQ(err, "");
  EXPECT_EQ(warnings, std::vector<std::string>{"skipping named pipe " + (root() / "fifo").string() +
                                               ": only regular files, directories and symbolic links are archived"});

  Listing l = inspect(zip());
  ASSERT_TRUE(l.ok) << l.error;
  // Names sort by their bytes: "B" before lower case, and the name starting with 0xC3 after
  // "z.txt". Excluding a file does not drop its directory, so "a/deep/x/" stays although nothing
  // is left in it, while excluding "data" removes the directory itself too.
  const std::vector<std::string> want = {"./",
                                         "B",
                                         "a/",
                                         "a/b.txt",
                                         "a/deep/",
                                         "a/deep/x/",
                                         "c.txt",
                                         "dirlink",
                                         "empty/",
                                         "link",
                                         "metrics.csv",
                                         "na\xc3\xafve.txt",
                                         "photo.png",
                                         "random.bin",
                                         "run.sh",
                                         "z.txt",
                                         "\xc3\xa9t\xc3\xa9.txt"};
  EXPECT_EQ(l.names(), want);

  // Only the keys matter here; an entry not listed must be deflated. The stored ones are
  // directories, links and the file of random bytes. The file named photo.png is absent because
  // its text head shrinks, which makes the whole entry method 8.
  const std::map<std::string, int> stored = {{"./", 0},        {"a/", 0},        {"a/deep/", 0},
                                             {"a/deep/x/", 0}, {"empty/", 0},    {"dirlink", 0},
                                             {"link", 0},      {"random.bin", 0}};
  for (const Entry& e : l.entries) {
    SCOPED_TRACE(e.name);
    expectMatchesSource(e);
    EXPECT_EQ(e.method, stored.contains(e.name) ? 0 : 8);
    // In this tree the two names with non-ASCII bytes are exactly those that begin with "n" or
    // 0xC3, so the first byte is enough to tell whether the UTF-8 flag is due.
    EXPECT_EQ(e.utf8, e.name[0] == 'n' || e.name[0] == '\xc3');
  }

  // Info-ZIP agrees on the order and on every entry's integrity.
  CmdResult names = runCmd("unzip -Z1 " + quote(zip()));
  ASSERT_EQ(names.status, 0) << names.out;
  std::string expectedNames;
  for (const std::string& n : want) expectedNames += n + "\n";
  EXPECT_EQ(names.out, expectedNames);
  CmdResult test = runCmd("unzip -tq " + quote(zip()));
  EXPECT_EQ(test.status, 0) << test.out;
}

TEST_F(ZipTest, ArchiveUnpacksToTheSameTreeWithLinksAsLinks) {
  buildTree();
  ::testing::internal::CaptureStderr();
  auto r = CreateZipFileWithExclusions(zip().string(), root().string(), {"data", "a/deep/x/y.txt"});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  fs::path out = tmp.path() / "unpacked";
  CmdResult u = runCmd("unzip -q " + quote(zip()) + " -d " + quote(out));
  ASSERT_EQ(u.status, 0) << u.out;

  // Starts from the unpacked side, so an extra item fails at the lstat of its source or in the
  // final list, and a missing one in the list alone. That list is sorted because directory
  // iteration has no fixed order.
  std::vector<std::string> got;
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(out).string();
    got.push_back(rel);
    struct stat a {
    }, b{};
    ASSERT_EQ(::lstat(it->path().c_str(), &a), 0);
    ASSERT_EQ(::lstat((root() / rel).c_str(), &b), 0) << rel;
    EXPECT_EQ(a.st_mode, b.st_mode) << rel;
    if (S_ISLNK(a.st_mode)) {
      EXPECT_EQ(fs::read_symlink(it->path()), fs::read_symlink(root() / rel)) << rel;
    } else {
      // Times are compared for files and directories, but not for links.
      EXPECT_EQ(a.st_mtime, b.st_mtime) << rel;
    }
    if (S_ISREG(a.st_mode)) {
      std::ifstream fa(it->path(), std::ios::binary), fb(root() / rel, std::ios::binary);
      EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb), {}))
          << rel;
    }
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "a/b.txt", "a/deep", "a/deep/x", "c.txt", "dirlink",
                                           "empty", "link", "metrics.csv", "na\xc3\xafve.txt", "photo.png",
                                           "random.bin", "run.sh", "z.txt", "\xc3\xa9t\xc3\xa9.txt"}));
}

TEST_F(ZipTest, ExclusionsLeaveOutWholePathsOnly) {
  writeFile(root() / "a/b.txt", "b");
  writeFile(root() / "c.txt", "c");
  writeFile(root() / "data/x", "x");
  writeFile(root() / "database.txt", "d");
  struct Case {
    std::vector<std::string> exclusions;
    std::vector<std::string> want;
  };
  // The root is named "work", so "../work/c.txt" leads back to its c.txt and excludes it. "dat"
  // matches no whole component and leaves everything in, and "data" must not take "database.txt"
  // with it. A leading "./" or a trailing slash makes no difference, even on a file.
  const Case cases[] = {
      {{}, {"./", "a/", "a/b.txt", "c.txt", "data/", "data/x", "database.txt"}},
      {{"data"}, {"./", "a/", "a/b.txt", "c.txt", "database.txt"}},
      {{"dat"}, {"./", "a/", "a/b.txt", "c.txt", "data/", "data/x", "database.txt"}},
      {{"./data/"}, {"./", "a/", "a/b.txt", "c.txt", "database.txt"}},
      {{"a", "c.txt"}, {"./", "data/", "data/x", "database.txt"}},
      {{"../work/c.txt"}, {"./", "a/", "a/b.txt", "data/", "data/x", "database.txt"}},
      {{"a/b.txt/"}, {"./", "a/", "c.txt", "data/", "data/x", "database.txt"}},
  };
  for (const Case& c : cases) {
    // The rounds reuse one archive path, so each call has to replace the previous archive
    // completely.
    auto r = CreateZipFileWithExclusions(zip().string(), root().string(), c.exclusions);
    ASSERT_TRUE(r.has_value()) << r.error();
    Listing l = inspect(zip());
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.names(), c.want) << ::testing::PrintToString(c.exclusions);
  }
}

// The walk is the archive's table of contents: an exclude predicate sees each
// path once with its kind, a left-out directory's contents are never asked
// about, and the archive holds exactly the entries the walk visits.
TEST_F(ZipTest, WalkVisitsTheArchiveEntriesAndHonoursTheExcludePredicate) {
  writeFile(root() / "a/b.txt", "bee");
  writeFile(root() / "build/out.o", "object");
  writeFile(root() / "build/deep/x.o", "object");
  writeFile(root() / "keep.log", "12345");
  writeFile(root() / "skip.log", "x");
  fs::create_symlink("a/b.txt", root() / "ln");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);

  std::vector<std::pair<std::string, bool>> asked;
  // Excluding "build" must prune it: the expected questions below contain neither build/out.o nor
  // build/deep/x.o. The root is not asked about, while the pipe is, before it is skipped with a
  // warning.
  ExcludeFn exclude = [&](std::string_view rel, bool isDir) {
    asked.emplace_back(std::string(rel), isDir);
    return rel == "build" || rel == "skip.log";
  };
  std::vector<std::string> warnings;
  WalkOptions walkOptions{exclude, [&](std::string_view w) { warnings.emplace_back(w); }};
  std::vector<WalkEntry> seen;
  ASSERT_TRUE(Walk(root().string(), walkOptions, [&](const WalkEntry& e) -> Result<void> {
                seen.push_back(e);
                return {};
              }).has_value());

  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"a", true},
                                                              {"a/b.txt", false},
                                                              {"build", true},
                                                              {"keep.log", false},
                                                              {"ln", false},
                                                              {"pipe", false},
                                                              {"skip.log", false}}));
  std::vector<std::string> names;
  for (const WalkEntry& e : seen) names.push_back(e.name);
  const std::vector<std::string> want = {"./", "a/", "a/b.txt", "keep.log", "ln"};
  ASSERT_EQ(names, want);
  // The path is relative to the root and empty for the root itself. It lacks the trailing slash
  // that the archive name of a directory has: path "a" goes with name "a/".
  EXPECT_EQ(seen[0].path, "");
  EXPECT_EQ(seen[0].type, EntryType::Directory);
  EXPECT_EQ(seen[1].path, "a");
  EXPECT_EQ(seen[2].type, EntryType::File);
  EXPECT_EQ(seen[3].size, 5u);
  EXPECT_EQ(seen[4].type, EntryType::Symlink);
  EXPECT_EQ(seen[4].size, 7u);  // the target's length
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("skipping named pipe ")) << warnings[0];

  Options options;
  options.exclude = exclude;
  ASSERT_TRUE(CreateZipFile(zip().string(), root().string(), options).has_value());
  EXPECT_EQ(inspect(zip()).names(), want);

  // A visitor's failure ends the walk with that failure.
  int visits = 0;
  // The first visit is "./" and the second "a/", where the visitor fails. The count staying at 2
  // shows that nothing is visited after the failure, and the error text comes back unchanged.
  auto r = Walk(root().string(), {}, [&](const WalkEntry&) -> Result<void> {
    return ++visits == 2 ? Fail("stop here") : Result<void>{};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stop here");
  EXPECT_EQ(visits, 2);
}

// Large files are deflated in pieces joined into one stream; the joins, an
// empty last piece (a size that is a whole number of pieces) and stored pieces
// must all read back byte for byte with the right CRC.
TEST_F(ZipTest, LargeFilesReadBackWholeAcrossPieceBoundaries) {
  const std::size_t mib = 1u << 20;
  struct Case {
    std::string name;
    std::string content;
    int method;
  };
  // The text generator overshoots, so the exact 3 MiB case is cut with substr. The mixed file has
  // a random middle between compressible ends and must still be one deflated entry, whereas pure
  // noise is stored. The small file sorts after the noise, so a wrong size recorded for the large
  // entry before it would also disturb this one.
  const std::vector<Case> cases = {
      {"just-over.csv", csvText(2 * mib + 1), 8},
      {"whole-pieces.csv", csvText(3 * mib).substr(0, 3 * mib), 8},
      {"mixed.log", csvText(mib) + randomBytes(mib, 3) + csvText(mib + 12345), 8},
      {"noise.bin", randomBytes(3 * mib + 7, 4), 0},
      {"small.txt", "after the large ones\n", 8},
  };
  for (const Case& c : cases) writeFile(root() / c.name, c.content);
  ASSERT_TRUE(CreateZipFile(zip().string(), root().string()).has_value());

  Listing l = inspect(zip());  // checks every CRC
  ASSERT_TRUE(l.ok) << l.error;
  std::map<std::string, Entry> byName;
  for (const Entry& e : l.entries) byName[e.name] = e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(byName.contains(c.name));
    EXPECT_EQ(byName[c.name].sha, sha256(c.content));
    EXPECT_EQ(byName[c.name].method, c.method);
  }
  CmdResult test = runCmd("unzip -tq " + quote(zip()));
  EXPECT_EQ(test.status, 0) << test.out;
}

// Files compressed by their format are deflated in their head only: a JPEG's
// tables shrink, its scan data is carried in stored blocks, and the entry is
// smaller than the file; one whose head does not shrink is stored. Every
// entry reads back whole, in Info-ZIP and in Python.
TEST_F(ZipTest, FormatCompressedFilesAreDeflatedInTheirHeadOnly) {
  // Takes the body rather than a length and adds 2 for the length field itself: 400 table bytes
  // give 402, written as 0x01 0x92.
  auto segment = [](int marker, const std::string& body) {
    std::size_t length = body.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF)} +
           body;
  };
  std::string tables;
  // Nine of every 17 bytes are zero and the rest lie between 1 and 5, so the tables shrink well
  // under deflate.
  for (int i = 0; i < 400; ++i) tables += static_cast<char>(i % 17 < 9 ? 0 : i % 5 + 1);
  const std::string scan = randomBytes(150 * 1024, 9);  // more than two stored blocks
  const std::string jpeg = std::string("\xFF\xD8", 2) + segment(0xDB, tables.substr(0, 130)) +
                           segment(0xC4, tables) + segment(0xDA, std::string(10, '\0')) + scan + "\xFF\xD9";
  writeFile(root() / "cat.jpg", jpeg);
  writeFile(root() / "noise.jpg", randomBytes(30 * 1024, 10));
  writeFile(root() / "tiny.gz", "\x1F\x8B");
  ASSERT_TRUE(CreateZipFile(zip().string(), root().string()).has_value());

  // Prints name, method, packed size and full size, separated by spaces. The reading loop below
  // splits on white space, so the file names in this test must contain none.
  CmdResult sizes = runCmd("python3 -c \"import sys, zipfile\n"
                           "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                           "  print(i.filename, i.compress_type, i.compress_size, i.file_size)\" " +
                           quote(zip()));
  ASSERT_EQ(sizes.status, 0) << sizes.out;
  std::map<std::string, std::vector<long>> got;
  std::istringstream lines(sizes.out);
  std::string name;
  long method = 0, packed = 0, size = 0;
  while (lines >> name >> method >> packed >> size) got[name] = {method, packed, size};
  ASSERT_TRUE(got.contains("cat.jpg")) << sizes.out;
  EXPECT_EQ(got["cat.jpg"][0], 8);
  // The head is 2 + 134 + 404 + 14 = 554 bytes, and it must shrink by more than 300 even after the
  // few bytes of block headers for the scan. The lower bound holds because the random scan data
  // cannot get smaller.
  EXPECT_LT(got["cat.jpg"][1], static_cast<long>(jpeg.size()) - 300);
  EXPECT_GE(got["cat.jpg"][1], static_cast<long>(scan.size()));
  // Random bytes and a two-byte file gain nothing from deflate, so both are stored with packed
  // size equal to full size.
  EXPECT_EQ(got["noise.jpg"], (std::vector<long>{0, 30 * 1024, 30 * 1024}));
  EXPECT_EQ(got["tiny.gz"], (std::vector<long>{0, 2, 2}));

  Listing l = inspect(zip());  // checks every CRC
  ASSERT_TRUE(l.ok) << l.error;
  const std::map<std::string, std::string> content = {
      {"cat.jpg", jpeg}, {"noise.jpg", randomBytes(30 * 1024, 10)}, {"tiny.gz", "\x1F\x8B"}};
  for (const Entry& e : l.entries) {
    if (content.contains(e.name)) EXPECT_EQ(e.sha, sha256(content.at(e.name))) << e.name;
  }
  CmdResult test = runCmd("unzip -tq " + quote(zip()));
  EXPECT_EQ(test.status, 0) << test.out;
}

// More entries than the classic end record can count: the archive gets ZIP64
// end records, and readers still see every entry.
TEST_F(ZipTest, MoreThan65535EntriesUseZip64EndRecords) {
  // The classic count has 16 bits and ends at 65535; with the root entry there are 65601 here.
  // Five-digit names make byte order equal numeric order, so the last entry must be f65599.
  const int files = 65600;
  fs::create_directories(root());
  for (int i = 0; i < files; ++i) {
    int fd = ::open((root() / fmt::format("f{:05d}", i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_TRUE(CreateZipFile(zip().string(), root().string()).has_value());
  Listing l = inspect(zip());
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(l.entries.size(), static_cast<std::size_t>(files + 1));
  EXPECT_EQ(l.entries.back().name, fmt::format("f{:05d}", files - 1));
  CmdResult test = runCmd("unzip -tq " + quote(zip()));
  EXPECT_EQ(test.status, 0) << test.out;
}

// A central directory larger than the memory bound goes to a temporary
// file and comes back whole and in order; nothing of it is left in $TMPDIR.
TEST_F(ZipTest, ACentralDirectoryPastTheBoundIsSpilledAndCopiedBack) {
  const fs::path spillDir = tmp.path() / "spill";
  fs::create_directories(spillDir);
  const char* oldTmp = std::getenv("TMPDIR");
  // The value is copied before setenv, which may invalidate the pointer from getenv. An empty
  // TMPDIR is treated like an unset one when it is restored.
  std::string saved = oldTmp != nullptr ? oldTmp : "";
  ::setenv("TMPDIR", spillDir.c_str(), 1);
  int fd = ::open(zip().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const int entries = 3000;
  std::uint64_t spilled = 0;
  {
    // Inside this block the name zip hides the fixture's method of the same name. The container
    // writes through a descriptor that the test opened and closes itself, after the container is
    // gone.
    ZipContainer zip(fd, 4096);  // about 60 entries' records in memory
    for (int i = 0; i < entries; ++i) {
      std::string body = fmt::format("content {}\n", i);
      // An entry is begun, written and ended in that order, since its CRC and sizes are passed at
      // the end. The body is stored as it is, so the packed and full sizes are the same number.
      ASSERT_TRUE(zip.BeginEntry({.name = fmt::format("d{}/f{:04d}.txt", i % 7, i), .mode = S_IFREG | 0644,
                                  .mtime = 1'700'000'000}));
      ASSERT_TRUE(zip.Write(body.data(), body.size()));
      const auto crc = static_cast<std::uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
      ASSERT_TRUE(zip.EndEntry(crc, body.size(), body.size()));
    }
    ASSERT_TRUE(zip.Finish());
    spilled = zip.Spilled();
    // Checked while the container still exists, so cleanup in its destructor cannot account for
    // the empty directory.
    EXPECT_TRUE(fs::is_empty(spillDir));  // unnamed, or unlinked at once
  }
  ::close(fd);
  if (saved.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", saved.c_str(), 1);
  // A central record has 46 fixed bytes plus the name, here 12, so 3000 entries need at least
  // 174,000 bytes against a bound of 4096.
  EXPECT_GT(spilled, 100'000u);

  Listing l = inspect(zip());
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(l.entries.size(), static_cast<std::size_t>(entries));
  // Samples seven entries from 0 to 2994; index 499 must be "d2/f0499.txt". The names were not
  // added in sorted order, so this checks that insertion order is kept.
  for (int i = 0; i < entries; i += 499) EXPECT_EQ(l.entries[i].name, fmt::format("d{}/f{:04d}.txt", i % 7, i));
  CmdResult test = runCmd("unzip -tq " + quote(zip()));
  EXPECT_EQ(test.status, 0) << test.out;
}

TEST_F(ZipTest, SmallRootsAndRootForms) {
  fs::create_directories(root());
  // An empty directory is valid input and gives an archive with one entry for the root.
  ASSERT_TRUE(CreateZipFile(zip().string(), root().string()).has_value());
  EXPECT_EQ(inspect(zip()).names(), std::vector<std::string>{"./"});

  // A root given with a trailing slash or as a link to the directory is the same tree.
  writeFile(root() / "f.txt", "f");
  fs::create_directory_symlink(root(), tmp.path() / "alias");
  for (const fs::path& form : {fs::path(root().string() + "/"), tmp.path() / "alias"}) {
    ASSERT_TRUE(CreateZipFile(zip().string(), form.string()).has_value()) << form;
    EXPECT_EQ(inspect(zip()).names(), (std::vector<std::string>{"./", "f.txt"})) << form;
  }

  // A root that is a regular file gives one deflated entry named ".".
  writeFile(tmp.path() / "single.txt", "just me\n", 0640);
  ASSERT_TRUE(CreateZipFile(zip().string(), (tmp.path() / "single.txt").string()).has_value());
  Listing l = inspect(zip());
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].name, ".");
  EXPECT_EQ(l.entries[0].method, 8);
  EXPECT_EQ(l.entries[0].mode, S_IFREG | 0640u);
  EXPECT_EQ(l.entries[0].sha, sha256("just me\n"));
}

TEST_F(ZipTest, ArchiveInsideTheRootIsNeverInItself) {
  writeFile(root() / "a.txt", "a");
  writeFile(root() / "sub/b.txt", "b");
  // The link lies outside the root but leads into it, so comparing path text would not show that
  // the archive is in the tree.
  fs::create_directory_symlink(root() / "sub", tmp.path() / "sublink");
  // The same file reached by a plain path, a path with dot segments, and a path
  // through a link (which only the file's identity reveals).
  for (const fs::path& zipPath :
       {root() / "self.zip", root() / "sub/../sub/self.zip", tmp.path() / "sublink/self.zip"}) {
    auto r = CreateZipFile(zipPath.string(), root().string());
    ASSERT_TRUE(r.has_value()) << r.error();
    Listing l = inspect(zipPath);
    ASSERT_TRUE(l.ok) << l.error;
    std::vector<std::string> names = l.names();
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.ends_with("self.zip"); }),
              0)
        << zipPath;
    // Without this, root()/self.zip from the first round would be an ordinary source file in the
    // later rounds and would be counted.
    fs::remove(zipPath);
  }
}

// Runs fn as the unprivileged user "nobody" when the test runs as root, so that
// permission bits apply; returns fn's result.
Result<void> runUnprivileged(const std::function<Result<void>()>& fn) {
  if (::geteuid() != 0) return fn();
  int p[2];
  if (::pipe(p) != 0) return Fail("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The group goes first, because a process that has given up root may no longer change it.
    // Status 3 marks a failure here, distinct from status 1 for a failing fn.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    Result<void> r = fn();
    std::string msg = r ? "" : r.error();
    if (::write(p[1], msg.data(), msg.size()) < 0) _exit(4);
    // The child leaves with _exit so that it neither runs the test program's exit handlers nor
    // flushes buffers copied from the parent. Changes fn makes to variables stay in the child,
    // which is why the error text travels through the pipe.
    _exit(r ? 0 : 1);
  }
  ::close(p[1]);
  // The parent has closed its own write end, so reading ends when the child exits. Draining the
  // pipe before waitpid keeps a child with a long message from blocking while the parent waits for
  // it.
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) > 1) return Fail("child failed with status " + std::to_string(st));
  if (WEXITSTATUS(st) == 0) return {};
  return Fail(msg);
}

TEST_F(ZipTest, FailuresNameTheCauseAndLeaveNoPartialArchive) {
  ::chmod(tmp.path().c_str(), 0755);
  // The directory is writable by all and its parent can be entered by all, so the unprivileged
  // child can create the archive. The failures below then come from the source tree and not from
  // the output path.
  fs::path outDir = tmp.path() / "outdir";
  fs::create_directories(outDir);
  ::chmod(outDir.c_str(), 0777);
  fs::path zipPath = outDir / "w.zip";

  // Missing root.
  auto r = CreateZipFile(zipPath.string(), (tmp.path() / "nope").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "error walking directory: stat " + (tmp.path() / "nope").string() +
                           ": No such file or directory");
  EXPECT_FALSE(fs::exists(zipPath));

  // Archive in a directory that does not exist.
  fs::create_directories(root());
  r = CreateZipFile((tmp.path() / "missing/w.zip").string(), root().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to create zip file: No such file or directory");

  // An unreadable file after entries were already written.
  writeFile(root() / "a.txt", "readable");
  // Sorts after "a.txt", so the archive already holds data when opening this file fails. The check
  // that no file exists then covers removal of a partly written archive.
  writeFile(root() / "secret.txt", "private", 0000);
  ::chmod(root().c_str(), 0755);
  r = runUnprivileged([&] { return CreateZipFile(zipPath.string(), root().string()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "error walking directory: failed to open file " + (root() / "secret.txt").string() +
                           ": Permission denied");
  EXPECT_FALSE(fs::exists(zipPath));

  // A directory that cannot be listed.
  fs::remove(root() / "secret.txt");
  // Mode 0300 allows entering and writing but not reading, so the directory can be examined with
  // stat while listing it fails.
  fs::create_directories(root() / "locked");
  ::chmod((root() / "locked").c_str(), 0300);
  r = runUnprivileged([&] { return CreateZipFile(zipPath.string(), root().string()); });
  ::chmod((root() / "locked").c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "error walking directory: open " + (root() / "locked").string() + ": Permission denied");
  EXPECT_FALSE(fs::exists(zipPath));
}

TEST_F(ZipTest, ReportsProgress) {
  writeFile(root() / "a.txt", std::string(1000, 'a'));
  writeFile(root() / "b.txt", std::string(2000, 'b'));
  std::vector<Progress> seen;
  Options options;
  options.onProgress = [&](const Progress& p) { seen.push_back(p); };
  ASSERT_TRUE(CreateZipFile(zip().string(), root().string(), options).has_value());
  ASSERT_FALSE(seen.empty());
  // Three entries are the root and two files. The bytes are those read from the sources, 1000 +
  // 2000, not the much smaller deflated sizes. Only the last report is checked, so the number of
  // reports may change freely.
  EXPECT_EQ(seen.back().entries, 3u);
  EXPECT_EQ(seen.back().bytesRead, 3000u);
}

}  // namespace
}  // namespace nimbrel::ziputil
