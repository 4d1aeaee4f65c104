#pragma once
// Shared by the `cluster` commands' end-to-end tests: a sandbox with a
// logged-in user and a recording fake control plane, and log text with dates
// and request ids made comparable.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/requestid/requestid.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/logtext.h"
#include "tests/support/run.h"

namespace nimbrel::testing::clustertest {

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.WriteConfig(nlohmann::json{{"access_token", token}}.dump());
    sb.env["NCP_URL"] = ncp.URL();
  }

  /// Names of the files left in the sandbox's TMPDIR.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sb.tmp())) names.push_back(e.path().filename());
    return names;
  }

  Sandbox sb;
  FakeNCP ncp;
  std::string token = SessionToken();
};

}  // namespace nimbrel::testing::clustertest
