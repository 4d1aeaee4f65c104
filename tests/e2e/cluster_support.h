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
#include "tests/support/run.h"

namespace nimbrel::testing::clustertest {

/// A session token the guard accepts: a JWT whose expiry is an hour ahead.
inline std::string SessionToken() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long exp = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 3600;
  std::string header = requestid::Base64URL(R"({"alg":"HS256","typ":"JWT"})");
  std::string claims = requestid::Base64URL(fmt::format(R"({{"sub":"ada","exp":{}}})", exp));
  return header + "." + claims + ".c2lnbmF0dXJl";
}

/// Log lines with their date and time removed, and the request-id suffix
/// written as "(req:ID)", so whole outputs can be compared.
inline std::string Normalize(std::string text) {
  static const RE2 kDate(R"((?m)^(DEBUG|INFO|WARNING|ERROR): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  static const RE2 kReq(R"(\(req:[A-Za-z0-9_-]{11}\))");
  RE2::GlobalReplace(&text, kDate, R"(\1: )");
  RE2::GlobalReplace(&text, kReq, "(req:ID)");
  return text;
}

/// The request id a run printed in its first "(req:...)" suffix; empty when none.
inline std::string PrintedRequestID(const std::string& text) {
  std::string id;
  RE2::PartialMatch(text, R"(\(req:([A-Za-z0-9_-]{11})\))", &id);
  return id;
}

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
