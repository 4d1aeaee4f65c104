// cli update end to end inside the test process: a fake release server on
// 127.0.0.1, a throwaway Ed25519 key pair made here, and a stand-in program
// file in a temporary directory (replacing the test binary itself would be
// rude). The real binary's refusal without a key is tested in tests/e2e.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/clicmd/clicmd.h"
#include "pkg/iostreams/iostreams.h"
#include "lib/base64/base64.h"
#include "lib/release/release.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/run.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace nimbrel::clicmd {
namespace {

namespace fs = std::filesystem;
using testing::FakeNCP;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A throwaway Ed25519 key pair.
class KeyPair {
 public:
  KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicBase64() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return Base64(std::string(reinterpret_cast<char*>(raw), len));
  }
  // The .sig file's content: base64 of the signature and a line end, as
  // scripts/release writes it.
  std::string Sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return Base64(std::string(reinterpret_cast<char*>(sig), len)) + "\n";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

const std::string kOld = std::string("#!old program\n") + std::string(3000, 'o') + '\0' + "end";
const std::string kNew = std::string("#!new program\n") + std::string(200000, 'n') + '\0' + "end";
const std::string kRelease = "/cli/nimbrel-linux-amd64";

class CliUpdate : public ::testing::Test {
 protected:
  CliUpdate() {
    fs::create_directories(binDir());
    fs::create_directories(tmpDir());
    env.Set("TMPDIR", tmpDir().string());
    std::ofstream(program(), std::ios::binary) << kOld;
    fs::permissions(program(), fs::perms(0755));
    settings.os = "linux";
    settings.arch = "amd64";
    settings.downloadURL = server.URL() + kRelease;
    settings.publicKey = key.PublicBase64();
    settings.executable = program();
  }

  fs::path binDir() const { return dir.path() / "bin"; }
  fs::path tmpDir() const { return dir.path() / "tmp"; }
  fs::path program() const { return binDir() / "nimbrel"; }
  fs::path backup() const { return binDir() / "nimbrel.bak"; }

  void Serve(const std::string& file, const std::string& sig) {
    server.Always("GET", kRelease, Reply::Raw(200, file, "application/octet-stream"));
    server.Always("GET", kRelease + ".sig", Reply::Raw(200, sig));
  }

  // Runs the update and shows its failure as the framework does; true when
  // it succeeded.
  bool Run() {
    out.out.str("");
    out.err.str("");
    auto outcome = Update(out.io, settings);
    if (!outcome) cli::Show(out.io, outcome.error());
    return outcome.has_value();
  }

  // Nothing on disk changed: the program is byte for byte the old one, no
  // backup and no staged file anywhere.
  void ExpectNothingChanged() {
    EXPECT_EQ(ReadFile(program()), kOld);
    EXPECT_EQ(Names(binDir()), std::set<std::string>{"nimbrel"});
    EXPECT_TRUE(Names(tmpDir()).empty());
  }

  TempDir dir;
  ScopedEnv env;
  FakeNCP server;
  KeyPair key;
  UpdateSettings settings;
  iostreams::TestStreams out;
};

TEST_F(CliUpdate, InstallsACorrectlySignedReleaseAndKeepsTheOldProgramAsBackup) {
  Serve(kNew, key.Sign(kNew));
  ASSERT_TRUE(Run()) << out.out.str() << out.err.str();
  EXPECT_EQ(ReadFile(program()), kNew);
  EXPECT_EQ(fs::status(program()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadFile(backup()), kOld);
  EXPECT_EQ(Names(binDir()), (std::set<std::string>{"nimbrel", "nimbrel.bak"}));
  EXPECT_TRUE(Names(tmpDir()).empty());
  EXPECT_EQ(out.out.str(), "Downloading latest version for linux/amd64...\n"
                           "Current executable location: " + program().string() + "\n"
                           "Created backup at: " + backup().string() + "\n"
                           "Successfully updated to the latest version!\n");
  EXPECT_EQ(out.err.str(), "");
}

TEST_F(CliUpdate, ASecondUpdateReplacesTheFirstBackup) {
  Serve(kNew, key.Sign(kNew));
  ASSERT_TRUE(Run()) << out.out.str();
  ASSERT_TRUE(Run()) << out.out.str();
  EXPECT_EQ(ReadFile(program()), kNew);
  EXPECT_EQ(ReadFile(backup()), kNew);  // the program the first update installed
  EXPECT_EQ(Names(binDir()), (std::set<std::string>{"nimbrel", "nimbrel.bak"}));
}

TEST_F(CliUpdate, RefusesAnythingNotSignedByTheReleaseKeyAndChangesNothing) {
  KeyPair other;
  std::string tampered = kNew;
  tampered[100] = 'X';
  struct Case {
    const char* what;
    Reply file;
    Reply sig;
    std::string error;  // the "Error: " line printed
  };
  std::vector<Case> cases = {
      {"tampered file", Reply::Raw(200, tampered), Reply::Raw(200, key.Sign(kNew)),
       "Error: Refusing to install the download: the signature does not match the file and the release public "
       "key; nothing was changed\n"},
      {"signed with another key", Reply::Raw(200, kNew), Reply::Raw(200, other.Sign(kNew)),
       "Error: Refusing to install the download: the signature does not match the file and the release public "
       "key; nothing was changed\n"},
      {"missing .sig", Reply::Raw(200, kNew), Reply::Raw(404, "not found"),
       "Error: Failed to download signature. Server returned status code: 404\n"},
      {"garbage .sig", Reply::Raw(200, kNew), Reply::Raw(200, "not a signature\n"),
       "Error: Refusing to install the download: the signature is not base64 of a 64-byte Ed25519 signature; "
       "nothing was changed\n"},
      {"huge .sig", Reply::Raw(200, kNew), Reply::Raw(200, std::string(10000, 'A')),
       "Error: Failed to download signature: larger than 4096 bytes\n"},
      {"release missing", Reply::Raw(404, "not found"), Reply::Raw(200, key.Sign(kNew)),
       "Error: Failed to download new version. Server returned status code: 404\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNCP releases;
    releases.Always("GET", kRelease, c.file);
    releases.Always("GET", kRelease + ".sig", c.sig);
    settings.downloadURL = releases.URL() + kRelease;
    EXPECT_FALSE(Run());
    std::string printed = out.out.str();
    EXPECT_NE(printed.find(c.error), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Created backup"), std::string::npos) << printed;
    // The same failure as an error line with the request id.
    EXPECT_NE(out.err.str().find("ERROR: "), std::string::npos) << out.err.str();
    EXPECT_NE(out.err.str().find(" (req:"), std::string::npos) << out.err.str();
    ExpectNothingChanged();
  }
}

// A release past the cap is refused as it arrives (an endless body must not
// fill the disk), a release that stops moving fails after the idle limit; in
// both cases nothing changes.
TEST_F(CliUpdate, AnEndlessOrStalledReleaseIsRefusedAndNothingChanges) {
  Serve(kNew, key.Sign(kNew));
  settings.maxReleaseBytes = 100000;
  EXPECT_FALSE(Run());
  EXPECT_NE(out.out.str().find(
                "Error: Failed to download new version: the release is larger than 100000 bytes, the "
                "most an update takes\n"),
            std::string::npos)
      << out.out.str();
  ExpectNothingChanged();

  settings.maxReleaseBytes = release::kMaxReleaseFileSize;
  const http::Limits before = http::DefaultLimits();
  http::SetDefaultLimits({.idleTimeout = std::chrono::seconds(1)});
  FakeNCP stalling;
  stalling.Always("GET", kRelease, Reply::Lines({"#!new", "program"}, std::chrono::seconds(4)));
  settings.downloadURL = stalling.URL() + kRelease;
  bool ok = Run();
  http::SetDefaultLimits(before);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.out.str().find("timed out after 1 s without progress"), std::string::npos) << out.out.str();
  ExpectNothingChanged();
}

// SIGQUIT, like the other interrupts, removes the staged download before the
// process ends by it. The update runs in a program of its own (the signal
// must not hit the tests, and a child forked from this threaded process can
// hang), started while the release is still arriving.
TEST_F(CliUpdate, AnInterruptRemovesTheStagedFileSigquitIncluded) {
  FakeNCP slow;
  slow.Always(
      "GET", kRelease,
      Reply::Lines(std::vector<std::string>(300, std::string(100, 'n')), std::chrono::milliseconds(100)));
  const std::string probe = std::string(NIMBREL_TEST_PROGRAMS_DIR) + "/update_probe";
  for (int sig : {SIGQUIT, SIGINT}) {
    testing::RunOptions o;
    o.args = {slow.URL() + kRelease, settings.publicKey, program().string()};
    o.tmpDir = tmpDir();
    o.timeout = std::chrono::seconds(60);
    testing::Process p = testing::Process::Start(probe, o);
    // Wait for the staged file, then interrupt.
    for (int i = 0; i < 400 && Names(binDir()).size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(Names(binDir()).size(), 2u) << "the download was staged beside the program";
    p.Signal(sig);
    testing::RunResult r = p.Wait(std::chrono::seconds(30));
    EXPECT_FALSE(r.timedOut) << r;
    EXPECT_EQ(r.termSignal, sig) << r;
    ExpectNothingChanged();
  }
}

TEST_F(CliUpdate, ABuildWithoutAKeyDownloadsNothing) {
  Serve(kNew, key.Sign(kNew));
  for (std::string badKey : {"", "c2hvcnQ="}) {
    SCOPED_TRACE(badKey);
    settings.publicKey = badKey;
    EXPECT_FALSE(Run());
    EXPECT_TRUE(out.out.str().starts_with("Error: Cannot update: this build")) << out.out.str();
    ExpectNothingChanged();
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CliUpdate, AFailedInstallRestoresTheOriginal) {
  Serve(kNew, key.Sign(kNew));
  // The rename of the staged file onto the program fails as a rename across
  // file systems does; the other renames are real.
  settings.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (to == program() && from != backup()) return std::make_error_code(std::errc::cross_device_link);
    return renameFile(from, to);
  };
  EXPECT_FALSE(Run());
  EXPECT_EQ(out.out.str(), "Downloading latest version for linux/amd64...\n"
                           "Current executable location: " + program().string() + "\n"
                           "Created backup at: " + backup().string() + "\n"
                           "Error: Failed to install new version: Invalid cross-device link\n"
                           "Restored original executable from backup.\n");
  ExpectNothingChanged();
}

TEST_F(CliUpdate, WhenTheRestoreFailsTooTheBackupIsNamed) {
  Serve(kNew, key.Sign(kNew));
  settings.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (to == program()) return std::make_error_code(std::errc::cross_device_link);
    return renameFile(from, to);
  };
  EXPECT_FALSE(Run());
  std::string printed = out.out.str();
  EXPECT_NE(printed.find("Error: Failed to install new version: Invalid cross-device link\n"
                         "Error: Failed to restore backup: Invalid cross-device link\n"
                         "Please manually restore from backup at: " + backup().string() + "\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(ReadFile(backup()), kOld);
  EXPECT_EQ(Names(binDir()), std::set<std::string>{"nimbrel.bak"});  // no staged file left
  EXPECT_TRUE(Names(tmpDir()).empty());
}

TEST_F(CliUpdate, StagesInTheTemporaryDirectoryWhenTheProgramsDirectoryTakesNoNewFile) {
  Serve(kNew, key.Sign(kNew));
  std::vector<fs::path> seen;
  settings.stageDirs = {binDir() / "not-a-directory", tmpDir()};
  settings.rename = [&](const fs::path& from, const fs::path& to) {
    seen.push_back(from.parent_path());
    return renameFile(from, to);
  };
  ASSERT_TRUE(Run()) << out.out.str();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], tmpDir()) << "the release was staged in the temporary directory";
  EXPECT_EQ(ReadFile(program()), kNew);
  EXPECT_TRUE(Names(tmpDir()).empty());
}

// A directory on another file system than the program's, or "" when this
// machine has none (then the injected-rename tests above stand in).
fs::path OtherFileSystem(const fs::path& than) {
  struct stat here {}, there {};
  if (stat(than.c_str(), &here) != 0) return {};
  for (const char* candidate : {"/dev/shm", "/run/user"}) {
    if (stat(candidate, &there) == 0 && there.st_dev != here.st_dev && access(candidate, W_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

TEST_F(CliUpdate, WorksWhenTheTemporaryDirectoryIsOnAnotherFileSystem) {
  fs::path other = OtherFileSystem(binDir());
  if (other.empty()) GTEST_SKIP() << "no second writable file system here";
  fs::path foreignTmp = other / ("nimbrel-update-test-" + dir.path().filename().string());
  fs::create_directories(foreignTmp);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{foreignTmp};
  env.Set("TMPDIR", foreignTmp.string());
  Serve(kNew, key.Sign(kNew));
  ASSERT_TRUE(Run()) << out.out.str();
  EXPECT_EQ(ReadFile(program()), kNew);
  EXPECT_TRUE(Names(foreignTmp).empty());
}

TEST_F(CliUpdate, AReleaseStagedOnAnotherFileSystemCannotBeRenamedInAndTheOriginalIsRestored) {
  fs::path other = OtherFileSystem(binDir());
  if (other.empty()) GTEST_SKIP() << "no second writable file system here";
  fs::path foreignTmp = other / ("nimbrel-update-test-" + dir.path().filename().string());
  fs::create_directories(foreignTmp);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{foreignTmp};
  Serve(kNew, key.Sign(kNew));
  settings.stageDirs = {foreignTmp};  // as when the program's directory took no new file
  EXPECT_FALSE(Run());
  EXPECT_NE(out.out.str().find("Error: Failed to install new version: Invalid cross-device link\n"
                               "Restored original executable from backup.\n"),
            std::string::npos)
      << out.out.str();
  ExpectNothingChanged();
  EXPECT_TRUE(Names(foreignTmp).empty());
}

TEST(ReleaseDownloadURL, NamesTheOperatingSystemAndProcessor) {
  EXPECT_EQ(release::DownloadURL("https://r.example/cli", "darwin", "arm64"), "https://r.example/cli/nimbrel-darwin-arm64");
  EXPECT_EQ(release::DownloadURL("https://r.example/cli", "windows", "amd64"),
            "https://r.example/cli/nimbrel-windows-amd64.exe");
}

TEST(Base64Decode, PaddingAndLineBreaksAreHandled) {
  EXPECT_EQ(base64::Decode("aGVsbG8=\n"), "hello");
  EXPECT_EQ(base64::Decode("aGVs\nbG8h"), "hello!");
  EXPECT_EQ(base64::Decode("aGk="), "hi");
  EXPECT_FALSE(base64::Decode("aGVsbG8"));  // not a multiple of four
  EXPECT_FALSE(base64::Decode("a$==").has_value());
  EXPECT_FALSE(base64::Decode(""));
}

}  // namespace
}  // namespace nimbrel::clicmd
