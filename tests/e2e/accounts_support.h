#pragma once
// Shared by the account commands' end-to-end tests: canned control-plane
// answers and log text with dates and request ids made comparable.

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/buildinfo/buildinfo.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/logtext.h"
#include "tests/support/run.h"

namespace nimbrel::testing::accounts {

inline const std::string kPassword = "S3cret!pw-7q";
inline const std::string kAccess = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.access-sig-Q7x2";
inline const std::string kRefresh = "refresh-9c1e-R4nd0m";
inline const std::string kOldRefresh = "refresh-old-5d2b-K8";

/// Temporary cloud credentials valid for years.
inline nlohmann::json AccessKey() {
  return {{"accessKeyId", "ASIAEXAMPLE"},
          {"secretAccessKey", "secret-access-key"},
          {"sessionToken", "session-token"},
          {"expiration", "2099-01-01T00:00:00Z"}};
}

/// Every answer of a successful login after the login call itself.
inline void StubAfterLogin(FakeNCP& ncp) {
  ncp.Once("GET", "/api/v1/access-key/", Reply::JSON(200, AccessKey()));
  ncp.Once("GET", "/api/v1/users/clusters/", Reply::JSON(200, nlohmann::json::array()));
  if (!buildinfo::BuildTime.empty())
    ncp.Once("GET", "/api/v1/cli-check/", Reply::JSON(200, {{"status", "upToDate"}}));
  ncp.Once("GET", "/api/v1/user/profile/",
           Reply::JSON(200, {{"id", "u-1"},
                             {"name", "Ada Lovelace"},
                             {"email", "ada@example.com"},
                             {"organization", {{"name", "Analytical Engines"}}}}));
}

inline void StubLogin(FakeNCP& ncp) {
  ncp.Once("POST", "/api/v1/login/",
           Reply::JSON(200, {{"accessToken", kAccess}, {"refreshToken", kRefresh}}));
  StubAfterLogin(ncp);
}

/// A configuration of a logged-in user whose cloud credentials are valid.
inline std::string LoggedInConfig(const std::string& refresh = kOldRefresh) {
  return nlohmann::json{{"access_token", "old-access"},       {"refresh_token", refresh},
                        {"aws_access_key_id", "ASIAOLD"},     {"aws_secret_access_key", "old-secret"},
                        {"aws_session_token", "old-session"}, {"expiration", "2099-01-01T00:00:00Z"}}
      .dump();
}

}  // namespace nimbrel::testing::accounts
