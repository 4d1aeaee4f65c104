/*
 * Runs the config store against real files in a temporary home and compares results down to the
 * exact bytes. The store is process-wide state behind free functions, so the fixture resets it
 * around each test, and some tests reset it midway to play a later process. The usual path is to
 * write a file, Load it, change keys with Set, which touches memory only, and save with
 * WriteConfig. The later tests turn to failing writes, to several processes sharing one file, and
 * to guarded writes that are dropped when the file has changed underneath.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace nimbrel::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nimbrel::testing::TempDir;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A saved nullopt means the variable did not exist before, so it is removed again; setting it to
  // an empty string would leave a different environment behind.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // Passing nullopt unsets the variable. The old value is saved on the first call for a name only:
  // a second call, as when a test changes HOME again after SetUp, would otherwise record the
  // test's own value as the one to restore.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied at once, because the pointer from getenv may no longer be valid after
      // the setenv below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Keeps the set-id and sticky bits as well as the permissions. It follows symbolic links, and
// returns 0 after recording a failure if the path cannot be read.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store outlives a test, so values left by an earlier one in the same process have to go
    // first.
    ResetForTesting();
    env_.Set("HOME", (tmp_.path() / "home").string());
    // These names are upper-case forms of keys the tests use. A value from the developer's shell
    // would override the file, so each one is cleared; ZETA is there for the test with an unknown
    // member of that name.
    for (const char* name : {"ACCESS_TOKEN", "REFRESH_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                             "AWS_SESSION_TOKEN", "EXPIRATION", "ZETA"})
      env_.Set(name, std::nullopt);
  }
  void TearDown() override { ResetForTesting(); }

  fs::path Dir() const { return tmp_.path() / "home/.nimbrel"; }
  fs::path File() const { return Dir() / "config"; }
  void WriteFile(const std::string& content) const { tmp_.Write("home/.nimbrel/config", content); }
  std::string ReadFile() const { return tmp_.Read("home/.nimbrel/config"); }
  // Names in the config directory other than the file itself and the lock
  // file that writers share (leftover temp files).
  std::vector<std::string> Strays() const {
    // The iterator throws if the directory does not exist, so call this only after something has
    // created it.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir()))
      if (e.path().filename() != "config" && e.path().filename() != "config.lock")
        out.push_back(e.path().filename());
    return out;
  }

  // Declared before env_, so env_ is destroyed first and HOME has its old value back before the
  // directory object goes.
  TempDir tmp_;
  EnvGuard env_;
};

TEST_F(ConfigTest, FirstRunCreatesOwnerOnlyDirectoryAndEmptyObject) {
  // Three levels are missing here, so Load has to create the parents as well as .nimbrel.
  env_.Set("HOME", (tmp_.path() / "missing/parent/home").string());
  // With a umask of 077, a file requested as 0666 would still come out as 0600 and pass the check.
  // At 0 the modes seen are exactly the ones asked for.
  const mode_t oldMask = umask(0);  // what we create must not depend on the umask
  auto loaded = Load();
  // Restored before the first ASSERT, which can leave the test early and would carry the open
  // umask into later tests.
  umask(oldMask);
  ASSERT_TRUE(loaded) << loaded.error();

  const fs::path dir = tmp_.path() / "missing/parent/home/.nimbrel";
  EXPECT_EQ(ConfigFileUsed(), (dir / "config").string());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "config"), 0600u);
  EXPECT_EQ(tmp_.Read("missing/parent/home/.nimbrel/config"), "{}");
  EXPECT_FALSE(IsSet("access_token"));
  EXPECT_EQ(GetString("access_token"), "");
}

TEST_F(ConfigTest, ExistingFileIsReadNotRewritten) {
  // The odd spacing and the final newline would not survive a rewrite, so identical bytes below
  // prove that Load only read the file.
  WriteFile("{ \"access_token\" : \"tok\" }\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(GetString("ACCESS_TOKEN"), "tok");
  EXPECT_EQ(ReadFile(), "{ \"access_token\" : \"tok\" }\n");
}

TEST_F(ConfigTest, LookupOrderIsSetThenEnvironmentThenFile) {
  // Each key stands for one case: access_token is in the file, the environment and later Set;
  // aws_access_key_id is in the file only; aws_session_token is in the environment only.
  WriteFile(R"({"access_token":"from-file","aws_access_key_id":"file-key","refresh_token":""})");
  env_.Set("ACCESS_TOKEN", "from-env");
  env_.Set("AWS_SESSION_TOKEN", "env-only");
  env_.Set("REFRESH_TOKEN", "");  // set but empty: no override
  ASSERT_TRUE(Load());

  EXPECT_EQ(GetString("access_token"), "from-env");
  EXPECT_EQ(GetString("aws_access_key_id"), "file-key");
  EXPECT_TRUE(IsSet("aws_session_token"));
  EXPECT_EQ(GetString("aws_session_token"), "env-only");
  EXPECT_TRUE(IsSet("refresh_token"));  // an empty string in the file counts
  EXPECT_EQ(GetString("refresh_token"), "");
  EXPECT_FALSE(IsSet("aws_secret_access_key"));

  // The value set wins over the environment, which already hid the file's value. The mixed-case
  // name reaches the same key.
  Set("Access_Token", "from-set");
  EXPECT_EQ(GetString("access_token"), "from-set");
}

TEST_F(ConfigTest, EnvironmentOverridesNeverReachTheFile) {
  WriteFile(R"({"access_token":"from-file"})");
  env_.Set("ACCESS_TOKEN", "secret-from-env");
  env_.Set("AWS_SESSION_TOKEN", "also-env");
  ASSERT_TRUE(Load());
  // An unrelated key is changed to give the write something to save. Had Load copied the
  // environment into the store, both secrets would now land on disk.
  Set("default_cust_name", "Ada");
  ASSERT_TRUE(WriteConfig());
  EXPECT_EQ(ReadFile(), "{\n  \"access_token\": \"from-file\",\n  \"default_cust_name\": \"Ada\"\n}");
}

TEST_F(ConfigTest, RewriteIsSortedIndentedAndKeepsUnknownMembersLowerCased) {
  // The top-level name Zeta is stored as zeta, and the other members are there to show that values
  // of every JSON type survive a rewrite.
  WriteFile(R"({"Zeta":"z","access_token":"old","num":42,"nested":{"b":[1,true,null]},"flag":false})");
  ASSERT_TRUE(Load());
  EXPECT_EQ(GetString("ZETA"), "z");
  // GetString turns non-string values into their compact JSON text, but only for the caller: the
  // rewrite below still stores 42 as a number and false as a boolean.
  EXPECT_EQ(GetString("num"), "42");
  EXPECT_EQ(GetString("flag"), "false");
  EXPECT_EQ(GetString("nested"), R"({"b":[1,true,null]})");

  Set("ACCESS_TOKEN", "new");
  Set("aws_access_key_id", "AKIA\"quoted\"");
  ASSERT_TRUE(WriteConfig());
  EXPECT_EQ(ReadFile(),
            "{\n"
            "  \"access_token\": \"new\",\n"
            "  \"aws_access_key_id\": \"AKIA\\\"quoted\\\"\",\n"
            "  \"flag\": false,\n"
            "  \"nested\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"num\": 42,\n"
            "  \"zeta\": \"z\"\n"
            "}");
  EXPECT_TRUE(Strays().empty());
}

TEST_F(ConfigTest, EmptyStoreIsWrittenAsEmptyObject) {
  // The blank between the braces makes the rewrite visible, as the file must change to "{}" even
  // though no key was set.
  WriteFile("{ }");
  ASSERT_TRUE(Load());
  ASSERT_TRUE(WriteConfig());
  EXPECT_EQ(ReadFile(), "{}");
}

TEST_F(ConfigTest, RewriteKeepsTheFileMode) {
  WriteFile("{}");
  // This differs from the 0600 given to a newly created file, so the mode can only be right if the
  // write carries it over from the old file.
  fs::permissions(File(), fs::perms(0640));
  ASSERT_TRUE(Load());
  Set("a", "b");
  ASSERT_TRUE(WriteConfig());
  EXPECT_EQ(ModeOf(File()), 0640u);
  EXPECT_EQ(ReadFile(), "{\n  \"a\": \"b\"\n}");
}

TEST_F(ConfigTest, RewriteGoesThroughASymbolicLink) {
  tmp_.Write("dotfiles/nimbrel.json", "{}");
  fs::create_directories(Dir());
  fs::create_symlink(tmp_.path() / "dotfiles/nimbrel.json", File());
  ASSERT_TRUE(Load());
  Set("a", "b");
  ASSERT_TRUE(WriteConfig());
  // Replacing the file at the link's own path would turn the link into a plain file and leave the
  // target stale. The link has to stay and the new content has to appear in its target.
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(tmp_.Read("dotfiles/nimbrel.json"), "{\n  \"a\": \"b\"\n}");
}

TEST_F(ConfigTest, TimeRoundTripsThroughTheFileWithItsOffset) {
  ASSERT_TRUE(Load());
  const auto instant = sys_days{year{2026} / 12 / 15} + hours{10} + milliseconds{500};
  // The offset shapes only the stored text: 10:00:00.5 UTC is written as 15:30:00.5 with +05:30.
  // Reading it back gives the same instant.
  SetTime("expiration", instant, hours{5} + minutes{30});
  ASSERT_TRUE(WriteConfig());
  EXPECT_EQ(ReadFile(), "{\n  \"expiration\": \"2026-12-15T15:30:00.5+05:30\"\n}");

  // Without the reset, GetTime could answer from memory and the text in the file would go
  // untested.
  ResetForTesting();  // a later process
  ASSERT_TRUE(Load());
  EXPECT_EQ(GetTime("EXPIRATION"), instant);
}

TEST_F(ConfigTest, GetTimeIsZeroWhenAbsentOrUnparseable) {
  WriteFile(R"({"expiration":"next tuesday","num":5})");
  ASSERT_TRUE(Load());
  // The zero time point stands for "no time", so callers cannot tell an absent key from one that
  // does not parse.
  EXPECT_EQ(GetTime("expiration"), TimePoint{});
  EXPECT_EQ(GetTime("num"), TimePoint{});
  EXPECT_EQ(GetTime("missing"), TimePoint{});
  // The variable is set after Load and still takes effect, so the environment is consulted at
  // lookup time and not captured when loading.
  env_.Set("EXPIRATION", "2030-01-02T03:04:05Z");
  EXPECT_EQ(GetTime("expiration"), sys_days{year{2030} / 1 / 2} + hours{3} + minutes{4} + seconds{5});
}

TEST_F(ConfigTest, UnreadableFileFailsNamingThePathAndIsLeftAlone) {
  struct Case {
    const char* content;
    const char* reason;  // part of the parser's message
  };
  // An empty file is an error, unlike a missing one, which Load creates as "{}". The last three
  // are valid JSON whose top level is not an object, so they pass the parser and need a check of
  // their own.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"{\"access_token\": \"abc\"", "unexpected end of input"},
      {"{\"a\": 1,}", "syntax error"},
      {"[\"a\"]", "expected a JSON object, found array"},
      {"\"text\"", "expected a JSON object, found string"},
      {"null", "expected a JSON object, found null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ResetForTesting();
    WriteFile(c.content);
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    const std::string prefix = "could not read config in to " + File().string() + ": ";
    EXPECT_TRUE(loaded.error().starts_with(prefix)) << loaded.error();
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
    // The JSON library begins its messages with a bracketed exception tag, which must be stripped
    // before users see the text.
    EXPECT_EQ(loaded.error().find("[json.exception"), std::string::npos) << loaded.error();
    // A file that cannot be parsed may still hold something the user wants to repair, so it must
    // not be reset to an empty object.
    EXPECT_EQ(ReadFile(), c.content);
  }
}

TEST_F(ConfigTest, UncreatableDirectoryNamesIt) {
  tmp_.Write("plainfile", "x");
  // A regular file as HOME makes creating the directory fail for every user, root included, which
  // a permission change would not.
  env_.Set("HOME", (tmp_.path() / "plainfile").string());
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "could not create " + (tmp_.path() / "plainfile/.nimbrel").string() + ": Not a directory");
}

TEST_F(ConfigTest, HomeFallsBackToThePasswordDatabase) {
  env_.Set("HOME", std::nullopt);
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Load is not called here, since it would work in the user's real home. The separator is left
  // out when that home is "/", giving "/.nimbrel/config" without a doubled slash.
  EXPECT_EQ(ConfigFileUsed(), std::string(pw->pw_dir) + (std::string(pw->pw_dir) == "/" ? "" : "/") + ".nimbrel/config");
}

// A write that fails half-way must leave the previous file as it was and no
// temporary file behind; the in-memory value stays set.
void ExpectFailedWriteKeepsOldFile(const Result<>& written, const std::string& path,
                                   const std::string& old) {
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("could not write config to " + path + ": ")) << written.error();
  // Callers must have Set access_token to this same 4096 character value before the failed write.
  EXPECT_EQ(GetString("access_token"), std::string(4096, 'x'));
  std::ifstream f(path);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, old);
}

TEST_F(ConfigTest, WriteFailingHalfWayKeepsTheOldFile) {
  const std::string old = "{\n  \"access_token\": \"old\"\n}";
  WriteFile(old);
  ASSERT_TRUE(Load());
  // Makes the new content far longer than the 100 byte limit below, so the write begins and then
  // fails.
  Set("access_token", std::string(4096, 'x'));

  // A file-size limit makes write() stop part-way, even for root.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process. With the signal ignored, write() returns an error that
  // the code under test can handle.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process may raise that again but not a
  // lowered hard limit.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = WriteConfig();
  // Undone before any check runs, since the limit applies to every file the process writes, the
  // test's own output included.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ExpectFailedWriteKeepsOldFile(written, File().string(), old);
  EXPECT_NE(written.error().find("File too large"), std::string::npos) << written.error();
  EXPECT_TRUE(Strays().empty());
}

TEST_F(ConfigTest, WriteIntoReadOnlyDirectoryKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  const std::string old = "{}";
  WriteFile(old);
  ASSERT_TRUE(Load());
  Set("access_token", std::string(4096, 'x'));
  // Mode 0500 still allows reading and entering the directory, but no file can be created in it.
  fs::permissions(Dir(), fs::perms(0500));
  auto written = WriteConfig();
  // Write access comes back before the checks, so that a failing one does not leave behind a
  // directory whose contents cannot be removed.
  fs::permissions(Dir(), fs::perms(0700));
  ExpectFailedWriteKeepsOldFile(written, File().string(), old);
  EXPECT_NE(written.error().find("Permission denied"), std::string::npos) << written.error();
}

TEST_F(ConfigTest, ResetDeletesTheFileButKeepsValuesInMemory) {
  WriteFile(R"({"access_token":"tok"})");
  ASSERT_TRUE(Load());
  ASSERT_TRUE(Reset());
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_TRUE(fs::is_directory(Dir()));
  // Reset ends the saved state only; the running command can go on using the values it has loaded.
  EXPECT_EQ(GetString("access_token"), "tok");
  EXPECT_TRUE(Reset());  // already gone: nothing to do

  ResetForTesting();  // the next process starts fresh
  ASSERT_TRUE(Load());
  // The next Load finds no file and takes the first-run path, which creates the empty object
  // again.
  EXPECT_EQ(ReadFile(), "{}");
  EXPECT_FALSE(IsSet("access_token"));
}

// Each process writes only the keys it set, into the file as it is when it
// writes (read again under the lock): processes writing at once keep every
// key of the others. Without the lock and the re-read, each write replaced
// the whole file with what its process had loaded, and most keys were lost.
TEST_F(ConfigTest, ConcurrentProcessesKeepEachOthersKeys) {
  // None of the children sets this key, so its survival shows that writers also keep what was in
  // the file before they started.
  WriteFile(R"({"refresh_token":"r"})");
  constexpr int kProcesses = 8, kWrites = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child starts with a copy of the parent's memory, so it clears the store and loads the
      // file itself, as a separate command would.
      ResetForTesting();
      // Assertions that fail in a child are not seen by the parent's test run, so failure travels
      // back as the exit code.
      int failed = Load() ? 0 : 1;
      for (int i = 0; i < kWrites && failed == 0; ++i) {
        Set("p" + std::to_string(p) + "_" + std::to_string(i), "v");
        if (!WriteConfig()) failed = 1;
      }
      // Leaves without destructors or exit handlers. A normal return would hand the child back to
      // the test framework, which would run the remaining tests a second time.
      _exit(failed);
    }
    children.push_back(pid);
  }
  // Every writer has to finish before the file is read, or keys still to be written would count as
  // lost.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  ResetForTesting();
  ASSERT_TRUE(Load());
  EXPECT_EQ(GetString("refresh_token"), "r");
  // Losses are summed over all 8 * 15 = 120 keys, so a failure prints one count and the file
  // instead of up to 120 messages.
  int missing = 0;
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kWrites; ++i)
      missing += IsSet("p" + std::to_string(p) + "_" + std::to_string(i)) ? 0 : 1;
  EXPECT_EQ(missing, 0) << ReadFile();
  EXPECT_EQ(ModeOf(Dir() / "config.lock"), 0600u);
  EXPECT_TRUE(Strays().empty());
}

// What another command wrote after this process loaded the file stays: a
// write changes only the keys Set here since the last write.
TEST_F(ConfigTest, AWriteChangesOnlyItsOwnKeys) {
  WriteFile(R"({"access_token":"old","refresh_token":"old-r","default_cust_name":"Ada"})");
  ASSERT_TRUE(Load());
  // Another command logs in meanwhile.
  WriteFile(R"({"access_token":"new","refresh_token":"new-r","default_cust_name":"Ada"})");
  // Only this key is pending. The loaded access_token "old" is still in memory, and writing it
  // back would undo the other command's login.
  Set("aws_access_key_id", "AKIA");
  ASSERT_TRUE(WriteConfig());
  EXPECT_EQ(ReadFile(),
            "{\n  \"access_token\": \"new\",\n  \"aws_access_key_id\": \"AKIA\",\n"
            "  \"default_cust_name\": \"Ada\",\n  \"refresh_token\": \"new-r\"\n}");
  // A second write does not repeat the first one's keys.
  WriteFile(R"({"access_token":"newer"})");
  Set("default_cust_email", "ada@example.com");
  ASSERT_TRUE(WriteConfig());
  // The key aws_access_key_id is missing because the first write had already saved it and it was
  // no longer pending, so it does not come back after the file was replaced.
  EXPECT_EQ(ReadFile(),
            "{\n  \"access_token\": \"newer\",\n  \"default_cust_email\": \"ada@example.com\"\n}");
}

// Results that belong to a session are dropped when the session in the file
// was replaced (a login) or ended (a logout, which removes the file) since
// this process read it; the file is then left exactly as the other command
// left it.
TEST_F(ConfigTest, AGuardedWriteIsDroppedWhenTheSessionChanged) {
  WriteFile(R"({"access_token":"tok","refresh_token":"r"})");
  ASSERT_TRUE(Load());
  Set("aws_access_key_id", "AKIA");
  // The outer result reports errors, the inner bool whether the file was written. The file still
  // holds the "tok" read by Load, so this write goes through.
  auto same = WriteConfigIfUnchanged("access_token");
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(*same);
  EXPECT_NE(ReadFile().find("AKIA"), std::string::npos);

  const std::string replaced = R"({"access_token":"other","refresh_token":"r2"})";
  WriteFile(replaced);
  Set("aws_access_key_id", "AKIA-OLD-SESSION");
  // The file now says "other" where this process had read "tok", so the write is dropped. The key
  // name is accepted in any case, as in the lookups.
  auto afterLogin = WriteConfigIfUnchanged("ACCESS_TOKEN");
  ASSERT_TRUE(afterLogin) << afterLogin.error();
  EXPECT_FALSE(*afterLogin);
  EXPECT_EQ(ReadFile(), replaced);
  EXPECT_EQ(GetString("aws_access_key_id"), "AKIA-OLD-SESSION");  // still this process's to use

  // Clears the keys and the session remembered from the first half, so the logout case starts from
  // its own Load.
  ResetForTesting();
  WriteFile(R"({"access_token":"tok","refresh_token":"r"})");
  ASSERT_TRUE(Load());
  fs::remove(File());  // a logout
  Set("aws_access_key_id", "AKIA");
  auto afterLogout = WriteConfigIfUnchanged("access_token");
  // A dropped write is a normal outcome, not an error, and it must not bring the file back after a
  // logout.
  ASSERT_TRUE(afterLogout) << afterLogout.error();
  EXPECT_FALSE(*afterLogout);
  EXPECT_FALSE(fs::exists(File()));
}

// The lock file is never reached through a link: one planted there would
// otherwise have us create or lock a file anywhere.
TEST_F(ConfigTest, ALinkInPlaceOfTheLockFileIsRefused) {
  WriteFile("{}");
  ASSERT_TRUE(Load());
  // The link's target does not exist, so opening the lock through it with creation allowed would
  // make that file; its absence below shows the link was not followed.
  fs::create_symlink(tmp_.path() / "elsewhere", Dir() / "config.lock");
  Set("a", "b");
  auto written = WriteConfig();
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("config.lock"), std::string::npos) << written.error();
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
  // Without the lock the write is given up altogether, not carried out unlocked.
  EXPECT_EQ(ReadFile(), "{}");
}

}  // namespace
}  // namespace nimbrel::config
