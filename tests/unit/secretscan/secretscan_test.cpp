// Files of an upload that look like credentials: judged by name, keys by
// their first bytes when the name makes one plausible, and the warning.

#include "pkg/secretscan/secretscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace nimbrel::secretscan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kRSAKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
    "-----END RSA PRIVATE KEY-----\n";
const std::string kOpenSSHKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "-----END OPENSSH PRIVATE KEY-----\n";
const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ4Nm\n"
    "-----END CERTIFICATE-----\n";

TEST(SecretScan, JudgesNames) {
  struct Case {
    std::string path;
    NameVerdict want;
  };
  const std::vector<Case> cases = {
      {".env", NameVerdict::Credential},
      {"app/.env", NameVerdict::Credential},
      {".env.production", NameVerdict::Credential},
      {".env.local", NameVerdict::Credential},
      {".env.example", NameVerdict::Clean},
      {".env.sample", NameVerdict::Clean},
      {".env.template", NameVerdict::Clean},
      {".env.local.example", NameVerdict::Clean},
      {".env.Example", NameVerdict::Clean},
      {".envrc", NameVerdict::Clean},
      {"env", NameVerdict::Clean},
      {"my.env", NameVerdict::Clean},
      {"id_rsa", NameVerdict::Credential},
      {"keys/id_rsa", NameVerdict::Credential},
      {".ssh/id_ed25519", NameVerdict::Credential},
      {"id_ecdsa", NameVerdict::Credential},
      {"id_dsa", NameVerdict::Credential},
      {"id_rsa.pub", NameVerdict::Clean},
      {"keys/id_ed25519.pub", NameVerdict::Clean},
      {"id_deploy", NameVerdict::ReadToTell},
      {"id_rsa.bak", NameVerdict::ReadToTell},
      {"tls/server.key", NameVerdict::ReadToTell},
      {"tls/server.pem", NameVerdict::ReadToTell},
      {"TLS.PEM", NameVerdict::ReadToTell},
      {"cert.crt", NameVerdict::Clean},
      {"keyboard.py", NameVerdict::Clean},
      {"home/.aws/credentials", NameVerdict::Credential},
      {".aws/config", NameVerdict::Clean},
      {"credentials", NameVerdict::Clean},
      {"docs/aws/credentials", NameVerdict::Clean},
      {".config/gcloud/application_default_credentials.json", NameVerdict::Credential},
      {"application_default_credentials.json", NameVerdict::Credential},
      {".config/gcloud/credentials.db", NameVerdict::Credential},
      {"data/credentials.db", NameVerdict::Clean},
      {".azure/msal_token_cache.json", NameVerdict::Credential},
      {".azure/accessTokens.json", NameVerdict::Credential},
      {"accessTokens.json", NameVerdict::Clean},
      {".netrc", NameVerdict::Credential},
      {"_netrc", NameVerdict::Credential},
      {"netrc", NameVerdict::Clean},
      {".git-credentials", NameVerdict::Credential},
      {".gitconfig", NameVerdict::Clean},
      {"train.py", NameVerdict::Clean},
  };
  for (const auto& c : cases) EXPECT_EQ(ByName(c.path), c.want) << c.path;
}

TEST(SecretScan, FindsPrivateKeyHeaders) {
  EXPECT_TRUE(HoldsPrivateKey(kRSAKey));
  EXPECT_TRUE(HoldsPrivateKey(kOpenSSHKey));
  EXPECT_TRUE(HoldsPrivateKey("-----BEGIN PRIVATE KEY-----\r\nMIIE\r\n"));
  EXPECT_TRUE(HoldsPrivateKey("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  EXPECT_TRUE(HoldsPrivateKey(kCertificate + "-----BEGIN EC PRIVATE KEY-----\n"));  // a chain with its key
  EXPECT_FALSE(HoldsPrivateKey(kCertificate));
  EXPECT_FALSE(HoldsPrivateKey("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_FALSE(
      HoldsPrivateKey("-----BEGIN CERTIFICATE-----\nPRIVATE KEY-----\n"));  // not on the header's line
  EXPECT_FALSE(HoldsPrivateKey(""));
}

// A workdir with credentials, keys and near misses, fed to the scanner as
// the walk would feed it.
TEST(SecretScan, ReadsOnlySmallCandidatesAndNamesWhatItFound) {
  nimbrel::testing::TempDir tmp;
  struct File {
    std::string path, content;
  };
  const std::vector<File> files = {
      {".env", "API_TOKEN=abc\n"},
      {".env.example", "API_TOKEN=\n"},
      {"keys/id_rsa", "not even a key: the name is enough\n"},
      {"keys/id_deploy", kOpenSSHKey},
      {"keys/id_deploy.pub", "ssh-ed25519 AAAA\n"},
      {"tls/server.key", kRSAKey},
      {"tls/chain.pem", kCertificate},
      // A key header in a file too large to be a key file: not read.
      {"tls/bundle.pem", kRSAKey + std::string(kMaxKeyFileBytes, 'x')},
      // A key in a file whose name does not suggest one: not read.
      {"notes.txt", kRSAKey},
  };
  Scanner scanner(tmp.path().string());
  for (const auto& f : files) {
    tmp.Write(f.path, f.content);
    scanner.File(f.path, f.content.size());
  }
  EXPECT_EQ(scanner.Count(), 4u);
  EXPECT_THAT(scanner.Named(), ElementsAre(".env", "keys/id_rsa", "keys/id_deploy", "tls/server.key"));
  EXPECT_EQ(
      scanner.Warning(),
      "The upload holds 4 files that may contain credentials: .env, keys/id_rsa, keys/id_deploy, "
      "tls/server.key. They are uploaded as they are; list what the job does not need in .nimbrelignore to "
      "leave it out.");
}

TEST(SecretScan, ACandidateSwappedForALinkIsNotFollowed) {
  nimbrel::testing::TempDir tmp;
  const fs::path key = tmp.Write("outside/real.key", kRSAKey);
  fs::create_directories(tmp.path() / "wd");
  fs::create_symlink(key, tmp.path() / "wd" / "server.key");
  Scanner scanner((tmp.path() / "wd").string());
  scanner.File("server.key", kRSAKey.size());
  EXPECT_EQ(scanner.Count(), 0u);
}

TEST(SecretScan, WarningNamesTenEscapedAndCountsTheRest) {
  Scanner scanner("/nonexistent");
  EXPECT_EQ(scanner.Warning(), "");
  scanner.File("a/.env.\x1b[2J\nINFO: x", 10);
  EXPECT_EQ(
      scanner.Warning(),
      "The upload holds a file that may contain credentials: a/.env.\\x1b[2J\\nINFO: x. It is uploaded as it "
      "is; list what the job does not need in .nimbrelignore to leave it out.");
  for (int i = 0; i < 11; ++i) scanner.File("d" + std::to_string(i) + "/.netrc", 10);
  EXPECT_EQ(scanner.Count(), 12u);
  EXPECT_EQ(scanner.Named().size(), kMaxNamed);
  const std::string w = scanner.Warning();
  EXPECT_THAT(
      w, HasSubstr("holds 12 files that may contain credentials: a/.env.\\x1b[2J\\nINFO: x, d0/.netrc, "));
  EXPECT_THAT(w, HasSubstr(", d8/.netrc and 2 more. They are uploaded"));
  EXPECT_EQ(w.find("d9/"), std::string::npos) << w;
}

}  // namespace
}  // namespace nimbrel::secretscan
