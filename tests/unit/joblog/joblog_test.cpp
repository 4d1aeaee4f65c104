// Saved job logs: what the recorder writes and where, what it refuses to
// follow, which old logs go, and where a tail starts.
#include "pkg/joblog/joblog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/tempdir.h"

namespace nimbrel::joblog {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// lstat reports on a link itself rather than its target. The mask drops the file type bits, so
// results compare directly with 0600 and the like.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no defined order; the set gives names a fixed one.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Text written before SetJobID is held back and becomes the first bytes of the file once the id is
// known.
TEST(Recorder, HoldsTextUntilTheJobIsNamedThenAppendsAsItComes) {
  TempDir tmp;
  std::ostringstream out, err;
  logger::StreamLogger log(out, err, false);
  const fs::path dir = tmp.path() / "home" / "logs";
  // Only the parent exists beforehand, so the recorder has to create logs itself; the 0700 checked
  // at the end is the mode it gave.
  fs::create_directories(tmp.path() / "home");
  {
    Recorder rec(dir, log);
    rec.Write("Creating cluster c-1\n");
    EXPECT_FALSE(fs::exists(dir));  // nothing on disk before the job is known
    rec.SetJobID("42");
    EXPECT_EQ(tmp.Read("home/logs/42.log"), "Creating cluster c-1\n");
    rec.Write("Job 42 running\n");
    // Every write reaches the file at once: a killed client loses nothing.
    EXPECT_EQ(tmp.Read("home/logs/42.log"), "Creating cluster c-1\nJob 42 running\n");
    rec.SetJobID("43");  // the first id names the log
    rec.Write("done\n");
    EXPECT_EQ(rec.Path(), dir / "42.log");
  }
  // Read again after the recorder is gone: "done" went to 42.log although id 43 had been set by
  // then, and closing added nothing.
  EXPECT_EQ(tmp.Read("home/logs/42.log"), "Creating cluster c-1\nJob 42 running\ndone\n");
  EXPECT_FALSE(fs::exists(dir / "43.log"));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "42.log"), 0600u);
  EXPECT_EQ(err.str(), "");
}

// The earlier text is longer than the new one, so a file opened without truncation would keep its
// tail behind "new".
TEST(Recorder, ReplacesAnEarlierLogOfTheSameJobAndTightensItsMode) {
  TempDir tmp;
  logger::Logger& log = logger::Discard();
  const fs::path dir = tmp.path() / "logs";
  tmp.Write("logs/7.log", "an earlier stream that went on for longer\n");
  // Modes are loosened explicitly, whatever the umask made of them. A mode passed to open or mkdir
  // counts only on creation, so tightening these two takes a separate change.
  fs::permissions(dir / "7.log", fs::perms(0644));
  fs::permissions(dir, fs::perms(0755));
  {
    Recorder rec(dir, log);
    rec.SetJobID("7");
    rec.Write("new\n");
  }
  EXPECT_EQ(tmp.Read("logs/7.log"), "new\n");
  EXPECT_EQ(modeOf(dir / "7.log"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
}

// 5.log is a link to victim.txt, so a plain open would follow it and change a file outside the log
// directory. The text held back before the id is dropped as well.
TEST(Recorder, NeverWritesThroughALinkAndWarnsOnce) {
  TempDir tmp;
  std::ostringstream out, err;
  logger::StreamLogger log(out, err, false);
  const fs::path dir = tmp.path() / "logs";
  tmp.Write("victim.txt", "keep me\n");
  fs::create_directories(dir);
  fs::create_symlink(tmp.path() / "victim.txt", dir / "5.log");
  {
    // The recorder ends before the checks, so anything it might write on destruction is covered
    // too.
    Recorder rec(dir, log);
    rec.Write("line\n");
    rec.SetJobID("5");
    rec.Write("more\n");
    rec.Write("and more\n");
  }
  EXPECT_EQ(tmp.Read("victim.txt"), "keep me\n");
  EXPECT_THAT(err.str(), HasSubstr("The job's log is not saved: open "));
  EXPECT_THAT(err.str(), HasSubstr(kDisableVariable));
  const std::string warned = err.str();
  // Two more writes follow the failed open, yet a single newline means a single message: the
  // failure is remembered, not retried aloud for each write.
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;

  // The same for a link in place of the directory.
  TempDir other;
  fs::create_directories(other.path() / "elsewhere");
  fs::create_directories(other.path() / "home");
  fs::create_symlink(other.path() / "elsewhere", other.path() / "home" / "logs");
  Recorder rec(other.path() / "home" / "logs", logger::Discard());
  rec.SetJobID("6");
  rec.Write("x\n");
  EXPECT_TRUE(fs::is_empty(other.path() / "elsewhere"));
}

// The first two ids would lead out of the directory or into a subdirectory if pasted into a path,
// and "12a" shows that one letter is enough to refuse. Not even the log directory is created for
// them.
TEST(Recorder, IdsThatAreNotJobIdsNameNoFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  for (const char* id : {"../escape", "4/2", "", "12a"}) {
    Recorder rec(dir, logger::Discard());
    rec.Write("text\n");
    rec.SetJobID(id);
    rec.Write("more\n");
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.log"));
}

// Each line is 11 bytes. The first fits under 16; the second would make 22, so it is dropped whole
// instead of being cut at the bound. The third is dropped without a second warning.
TEST(Recorder, StopsSavingAtTheSizeBoundWithOneWarning) {
  TempDir tmp;
  std::ostringstream out, err;
  logger::StreamLogger log(out, err, false);
  Recorder rec(tmp.path() / "logs", log, Retention{.maxFiles = 10, .maxBytes = 16});
  rec.SetJobID("9");
  rec.Write("0123456789\n");
  rec.Write("0123456789\n");
  rec.Write("0123456789\n");
  EXPECT_EQ(tmp.Read("logs/9.log"), "0123456789\n");
  const std::string warned = err.str();
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
  EXPECT_THAT(err.str(), HasSubstr("later lines are not saved"));
}

// The current log is never removed, but it does count against the bounds: with 30 bytes allowed,
// 3.log takes 10 and leaves room for 5.log and 6.log, and with one file allowed it fills the only
// place.
TEST(Prune, KeepsTheNewestWithinBothBoundsAndTheCurrentLog) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  // 1.log oldest ... 6.log newest, 10 bytes each; 3.log is being written.
  auto now = fs::file_time_type::clock::now();
  // Times are set by hand because files written in quick succession could share one. 1.log becomes
  // 9 minutes old and 6.log 4 minutes old.
  for (int i = 1; i <= 6; ++i) {
    tmp.Write("logs/" + std::to_string(i) + ".log", "0123456789");
    fs::last_write_time(dir / (std::to_string(i) + ".log"), now - std::chrono::minutes(10 - i));
  }
  tmp.Write("logs/notes.txt", "mine");
  tmp.Write("logs/12.log.tmp", "not a log");
  fs::create_directories(dir / "99.log");  // a folder by that name stays

  struct Case {
    Retention keep;
    std::set<std::string> logsLeft;
  } cases[] = {
      {{.maxFiles = 100, .maxBytes = 1000}, {"1.log", "2.log", "3.log", "4.log", "5.log", "6.log"}},
      {{.maxFiles = 4, .maxBytes = 1000}, {"3.log", "4.log", "5.log", "6.log"}},
      {{.maxFiles = 100, .maxBytes = 30}, {"3.log", "5.log", "6.log"}},
      {{.maxFiles = 1, .maxBytes = 1000}, {"3.log"}},
      {{.maxFiles = 0, .maxBytes = 0}, {"3.log"}},
  };
  // The cases share one directory and deleted logs do not come back, so each starts from what the
  // one before left. They must stay ordered from the loosest bounds to the tightest.
  for (const auto& c : cases) {
    Prune(dir, c.keep, "3.log", logger::Discard());
    std::set<std::string> left;
    for (const auto& name : namesIn(dir))
      if (name.ends_with(".log") && fs::is_regular_file(dir / name)) left.insert(name);
    EXPECT_EQ(left, c.logsLeft) << c.keep.maxFiles << " files, " << c.keep.maxBytes << " bytes";
  }
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "12.log.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "99.log"));
}

// A negative count means the whole file, and a count beyond the number of lines does too. A last
// line without a newline still counts as one: for "a\nb\nc" and 1 the offset is 4, which prints
// "c".
TEST(TailOffset, StartsAtTheLastLines) {
  TempDir tmp;
  struct Case {
    std::string text;
    long long lines;
    std::string printed;
  } cases[] = {
      {"a\nb\nc\n", -1, "a\nb\nc\n"}, {"a\nb\nc\n", 0, ""},        {"a\nb\nc\n", 1, "c\n"},
      {"a\nb\nc\n", 2, "b\nc\n"},     {"a\nb\nc\n", 3, "a\nb\nc\n"}, {"a\nb\nc\n", 9, "a\nb\nc\n"},
      {"a\nb\nc", 1, "c"},            {"a\nb\nc", 2, "b\nc"},        {"", 3, ""},
      {"\n\n\n", 2, "\n\n"},
  };
  for (const auto& c : cases) {
    fs::path p = tmp.Write("t.log", c.text);
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto at = TailOffset(fd, c.lines);
    ::close(fd);
    ASSERT_TRUE(at) << at.error();
    // Cutting the text at the returned offset shows what a tail would print.
    EXPECT_EQ(c.text.substr(static_cast<std::size_t>(*at)), c.printed) << c.lines << " of " << c.text;
  }
  // Lines spread over more than one read block.
  std::string big(200'000, 'x');
  // The file now holds exactly two lines in 200'006 bytes, so a tail of two has to start at 0.
  // Losing count between blocks would give another offset.
  big += "\nlast\n";
  fs::path p = tmp.Write("big.log", big);
  int fd = ::open(p.c_str(), O_RDONLY);
  auto at = TailOffset(fd, 2);
  ::close(fd);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 0);
}

// The recorder lives on the heap so that reset can end it at a chosen moment while the reading
// descriptor stays open. The same descriptor then has to report the change from active to
// finished.
TEST(WriterActive, WhileTheRecorderHoldsTheLog) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  auto rec = std::make_unique<Recorder>(dir, logger::Discard());
  rec->SetJobID("11");
  int fd = ::open((dir / "11.log").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WriterActive(fd));
  EXPECT_TRUE(WriterActive(fd));  // asking does not take the lock
  rec.reset();
  EXPECT_FALSE(WriterActive(fd));
  ::close(fd);
}

}  // namespace
}  // namespace nimbrel::joblog
