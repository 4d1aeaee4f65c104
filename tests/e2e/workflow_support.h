#pragma once
// Shared setup of the workflow tests: the real nimbrel binary in a sandbox,
// talking to the real local control plane (ncp-emulator) that starts with a
// seeded account, the way a user goes from login to logout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <re2/re2.h>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/ncp_emulator.h"
#include "tests/support/run.h"

namespace nimbrel::testing {

/// The first match of pattern's group in text; empty when none.
inline std::string FirstMatch(const std::string& text, const std::string& pattern) {
  std::string group;
  RE2::PartialMatch(text, pattern, &group);
  return group;
}

/// SHA-256 of a file, read in slices so large files cost no memory.
inline std::string FileDigest(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

/// Every path below root with its type, permission bits, link target, or
/// size and digest: two trees with equal descriptions hold the same files.
inline std::map<std::string, std::string> DescribeTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    lstat(it->path().c_str(), &st);
    std::string what = fmt::format("{:o}", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      what += " link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      what += " dir";
    } else {
      what += fmt::format(" file {} {}", st.st_size, FileDigest(it->path()));
    }
    out[it->path().lexically_relative(root).generic_string()] = what;
  }
  return out;
}

class WorkflowTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ada@example.com";
  static constexpr const char* kPassword = "Workflow-Passw0rd!";

  /// Starts the emulator with the seeded account (and extra flags) and points
  /// the sandbox at it.
  void StartEmulator(std::vector<std::string> extraArgs = {}) {
    extraArgs.insert(extraArgs.end(), {"--seed-email", kEmail, "--seed-name", "Ada Lovelace", "--seed-organization",
                                       "Analytical Engines", "--job-timeout", "120s"});
    emu = std::make_unique<EmulatorProcess>(sb.root() / "emulator", std::move(extraArgs),
                                            std::vector<std::string>{std::string("NCP_EMULATOR_SEED_PASSWORD=") + kPassword,
                                                                     "EPOCH_PAUSE=0"});
    sb.env["NCP_URL"] = emu->Url();
  }

  void SetUp() override {
    std::filesystem::create_directories(sb.root() / "emulator");
    sb.noColor = true;
  }

  /// `nimbrel login` with the address and password from the environment.
  RunResult Login() {
    RunOptions o = sb.Options({"login"});
    o.env["NIMBREL_USERNAME"] = kEmail;
    o.env["NIMBREL_PASSWORD"] = kPassword;
    return sb.Run(o);
  }

  /// The stored configuration as JSON (null when there is none).
  nlohmann::json Config() const {
    return sb.HasConfig() ? nlohmann::json::parse(sb.ReadConfig(), nullptr, false) : nlohmann::json();
  }

  /// The emulator's record of a job, asked with the stored session.
  nlohmann::json JobDetails(const std::string& jobId) const {
    return emu->Call("GET", "/api/v1/users/jobs/" + jobId + "/", "", Config().value("access_token", "")).Json();
  }

  /// Archives left behind in the sandbox's TMPDIR.
  std::vector<std::string> TmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sb.tmp())) names.push_back(e.path().filename());
    return names;
  }

  Sandbox sb;
  std::unique_ptr<EmulatorProcess> emu;
};

}  // namespace nimbrel::testing
