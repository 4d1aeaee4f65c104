// `nimbrel cli update` through the real binary, and scripts/release's
// signatures checked the way the client checks them. The update's
// verification and install steps are tested with a throwaway key in
// tests/unit/clicmd/update_test.cpp, since a key is fixed when the program is
// built.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/buildinfo/buildinfo.h"
#include "lib/release/release.h"
#include "tests/support/run.h"
#include "tests/support/tempdir.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

TEST(CliUpdate, ABuildWithoutAReleaseKeyRefusesBeforeDownloadingAndChangesNothing) {
  if (!buildinfo::UpdatePublicKey.empty()) GTEST_SKIP() << "this build has a release key";
  Sandbox sb;
  // The program under another name (a hard link, else a copy), in a
  // directory that holds nothing else.
  fs::path bin = sb.root() / "bin";
  fs::create_directories(bin);
  std::error_code linkError;
  fs::create_hard_link(NimbrelBinary(), bin / "nimbrel", linkError);
  if (linkError) fs::copy_file(NimbrelBinary(), bin / "nimbrel");
  struct stat before {};
  ASSERT_EQ(stat((bin / "nimbrel").c_str(), &before), 0);

  RunResult r = RunProgram((bin / "nimbrel").string(), sb.Options({"cli", "update"}));
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out,
            "Error: Cannot update: this build has no release public key (NIMBREL_RELEASE_PUBKEY), so a download "
            "could not be verified\n");
  EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r;
  // Neither replaced (a new inode) nor written to (size and modification time).
  struct stat after {};
  ASSERT_EQ(stat((bin / "nimbrel").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Names(bin), std::vector<std::string>{"nimbrel"});
  EXPECT_TRUE(Names(sb.tmp()).empty());
}

TEST(ReleaseScript, ItsSignatureVerifiesWithThePublicKeyItPrintsAndOnlyForThatFile) {
  TempDir dir;
  fs::path key = dir.path() / "release-key.pem";
  RunOptions opts;
  opts.args = {"genpkey", "-algorithm", "ed25519", "-out", key.string()};
  ASSERT_EQ(RunProgram("openssl", opts).exitCode, 0);
  fs::path program = dir.Write("built/nimbrel", "a program\n");

  std::string script = std::string(NIMBREL_SOURCE_DIR) + "/scripts/release";
  opts.args = {"--key", key.string(), "--print-pubkey"};
  RunResult pub = RunProgram(script, opts);
  ASSERT_EQ(pub.exitCode, 0) << pub;
  std::string publicKey = pub.out.substr(0, pub.out.find('\n'));

  fs::path out = dir.path() / "dist";
  opts.args = {"--key", key.string(), "--binary", program.string(), "--out", out.string()};
  RunResult r = RunProgram(script, opts);
  ASSERT_EQ(r.exitCode, 0) << r;
  std::string name = fmt::format("nimbrel-{}-{}", release::OSName(), release::ArchName());
  EXPECT_EQ(Names(out), (std::vector<std::string>{"SHA256SUMS", "SHA256SUMS.sig", name, name + ".sha256",
                                                  name + ".sig"}));
  EXPECT_EQ(ReadFile(out / name), "a program\n");
  EXPECT_TRUE(fs::status(out / name).permissions() == fs::perms(0755));
  EXPECT_EQ(ReadFile(out / (name + ".sha256")),
            "8c304c3a2ac9924f351532af4cc90c1b6198e9cc578d70a6bca945c7300116a8  " + name + "\n")
      << "sha256sum format";

  std::string sig = ReadFile(out / (name + ".sig"));
  auto ok = release::VerifyFile(publicKey, out / name, sig);
  EXPECT_TRUE(ok) << ok.error();
  fs::path tampered = dir.Write("tampered", "a program!\n");
  EXPECT_FALSE(release::VerifyFile(publicKey, tampered, sig));

  // SHA256SUMS lists every shipped file and is itself signed.
  std::string sums = ReadFile(out / "SHA256SUMS");
  EXPECT_NE(sums.find("8c304c3a2ac9924f351532af4cc90c1b6198e9cc578d70a6bca945c7300116a8  " + name + "\n"),
            std::string::npos)
      << sums;
  EXPECT_NE(sums.find("  " + name + ".sig\n"), std::string::npos) << sums;
  auto sumsOk = release::VerifyFile(publicKey, out / "SHA256SUMS", ReadFile(out / "SHA256SUMS.sig"));
  EXPECT_TRUE(sumsOk) << sumsOk.error();
}

}  // namespace
}  // namespace nimbrel::testing
