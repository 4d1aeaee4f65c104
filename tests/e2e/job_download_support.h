#pragma once
// Shared by the `job download` tests: a logged-in sandbox with fresh temporary
// AWS keys in its configuration, and helpers to look at what was written.

#include <fmt/chrono.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/cluster_support.h"

namespace nimbrel::testing::jobtest {

constexpr const char* kAccessKey = "AKIDEXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kSessionToken = "FwoGZXIvYXdzEXAMPLE/session+token=";

/// Every regular file below root (relative path -> content); temporary files
/// included, so a test sees any that were left behind.
inline std::map<std::string, std::string> Files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[e.path().lexically_relative(root).generic_string()] = ss.str();
  }
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exp = std::chrono::system_clock::now() + std::chrono::hours(1);
    std::string expiration = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::seconds>(exp));
    sb.WriteConfig(nlohmann::json{{"access_token", token},
                                  {"aws_access_key_id", kAccessKey},
                                  {"aws_secret_access_key", kSecret},
                                  {"aws_session_token", kSessionToken},
                                  {"expiration", expiration}}
                       .dump());
    sb.env["NCP_URL"] = ncp.URL();
    sb.env["LOG_LEVEL"] = "DEBUG";
  }

  /// The job details answer for a job whose outputs are in S3 at `endpoint`.
  void JobOnS3(const std::string& id, const std::string& bucket, const std::string& endpoint) {
    nlohmann::json details = {{"id", std::stoll(id)}, {"cloud", "AWS"}, {"cluster_name", bucket},
                              {"s3_endpoint", endpoint}};
    ncp.Always("GET", "/api/v1/users/jobs/" + id + "/", Reply::JSON(200, details));
  }

  std::filesystem::path Dest() const { return sb.work() / "nimbrel_output"; }

  Sandbox sb;
  FakeNCP ncp;
  std::string token = clustertest::SessionToken();
};

}  // namespace nimbrel::testing::jobtest
