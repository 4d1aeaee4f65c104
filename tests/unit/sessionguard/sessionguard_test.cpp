#include "pkg/sessionguard/sessionguard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base64/base64.h"
#include "pkg/config/config.h"
#include "pkg/requestid/requestid.h"
#include "tests/support/config_home.h"

namespace nimbrel::sessionguard {
namespace {

using base64::EncodeURL;

const std::string kNotLoggedIn = "Please log in with `nimbrel login`";
const std::string kInvalid = "Invalid token format. Please log in again with `nimbrel login`.";
const std::string kExpired = "Your session has expired. Please log in again with `nimbrel login`.";

std::string token(const std::string& header, const std::string& claims, const std::string& sig = "c2ln") {
  return EncodeURL(header) + "." + EncodeURL(claims) + "." + sig;
}

long long nowPlus(int seconds) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         seconds;
}

TEST(Authenticate, RefusesAMissingSession) {
  nimbrel::testing::ConfigHome home;
  auto r = CheckSession();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNotLoggedIn);
}

TEST(Authenticate, DecodesTheTokenOfflineAndChecksItsExpiry) {
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  struct Case {
    std::string name, token, want;  // want empty: passes
  };
  std::vector<Case> cases = {
      {"one word", "notatoken", kInvalid},
      {"two segments", EncodeURL(hs) + "." + EncodeURL("{}"), kInvalid},
      {"four segments", token(hs, "{}") + ".x", kInvalid},
      {"empty token", "", kInvalid},
      {"header not base64url", "a*b." + EncodeURL("{}") + ".x", kInvalid},
      {"padded segment", EncodeURL(hs) + "." + EncodeURL("{\"a\":1}") + "==.x", kInvalid},
      {"claims not JSON", EncodeURL(hs) + "." + EncodeURL("not json") + ".x", kInvalid},
      {"claims an array", token(hs, "[1]"), kInvalid},
      {"no alg", token(R"({"typ":"JWT"})", "{}"), kInvalid},
      {"unknown alg", token(R"({"alg":"XX999"})", "{}"), kInvalid},
      {"alg not a string", token(R"({"alg":256})", "{}"), kInvalid},
      {"expired a minute ago", token(hs, "{\"exp\":" + std::to_string(nowPlus(-60)) + "}"), kExpired},
      {"expires in a minute", token(hs, "{\"exp\":" + std::to_string(nowPlus(60)) + "}"), ""},
      {"fractional exp in the future", token(hs, "{\"exp\":" + std::to_string(nowPlus(60)) + ".9}"), ""},
      {"no exp", token(hs, R"({"sub":"u1"})"), ""},
      {"exp not a number", token(hs, R"({"exp":"yesterday"})"), ""},
      {"garbage signature", token(hs, "{}", "!!not base64!!"), ""},
      {"alg none", token(R"({"alg":"none"})", "{}", ""), ""},
      {"EdDSA", token(R"({"alg":"EdDSA"})", "{}"), ""},
  };
  for (const auto& c : cases) {
    nimbrel::testing::ConfigHome home(nlohmann::json{{"access_token", c.token}}.dump());
    auto r = CheckSession();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbrel::sessionguard
