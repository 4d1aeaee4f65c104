#pragma once
// Shared setup of the `run` end-to-end tests: a sandbox with a logged-in user,
// a small workdir, and a recording fake control plane.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/requestid/requestid.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/logtext.h"
#include "tests/support/run.h"

namespace nimbrel::testing {

/// A job stream that ends with the success line.
inline std::vector<std::string> SucceededStream() {
  return {
      "Creating cluster nimbrel-org-3-clst-17",
      "Job 42: submitted",
      "Job started. Streaming logs...",
      "hello from the job",
      "Job finished (status: SUCCEEDED)",
  };
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.WriteConfig(nlohmann::json{{"access_token", token}}.dump());
    sb.env["NCP_URL"] = ncp.URL();
    sb.WriteFile("train.py", "print('training')\n");
  }

  /// The archives left in the sandbox's TMPDIR.
  std::vector<std::string> LeftoverArchives() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sb.tmp())) names.push_back(e.path().filename());
    return names;
  }

  /// The requests to the run endpoint.
  std::vector<RecordedRequest> RunRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : ncp.Requests())
      if (r.path == "/api/v1/run/") out.push_back(r);
    return out;
  }

  Sandbox sb;
  FakeNCP ncp;
  std::string token = SessionToken();
};

}  // namespace nimbrel::testing
