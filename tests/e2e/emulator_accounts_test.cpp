// The emulator's accounts: signup and login give a signed, expiring token the
// server honours (and forgeries it refuses), refusals are told apart, a revoked
// session ends, and the version check flags old builds.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "lib/base64/base64.h"
#include "pkg/requestid/requestid.h"
#include "tests/support/ncp_emulator.h"
#include "tests/support/tempdir.h"

namespace nimbrel::testing {
namespace {

// Decodes one unpadded base64url part of a token. The alphabet is mapped back to plain base64 and
// "=" is added up to a multiple of four, because EVP_DecodeBlock works on whole groups of four
// characters. Malformed input comes back as an empty string, on which the JSON parse in the caller
// then throws.
std::string decodeSegment(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  // Four characters decode to three bytes, so a buffer as long as the padded text has room to
  // spare.
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // A failed decode returns -1, which becomes length zero. On success the count includes zero
  // bytes for the padding: six characters padded to eight report 6 bytes though 4 are real, and
  // the loop below drops the other two. JSON text never ends in a zero byte, so nothing real is
  // lost.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Splits at the dots and keeps empty parts: "a.b." gives "a", "b" and "", and text without a dot
// gives one part. That makes the count of three a real check on the token's shape.
std::vector<std::string> splitToken(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

TEST(EmulatorAccounts, LoginGivesSignedExpiringTokenThatOnlyTheServerCanMake) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path(), {"--token-ttl", "10m"});
  std::string token = emu.SignupAndLogin("Ada@Example.com");

  auto parts = splitToken(token);
  ASSERT_EQ(parts.size(), 3u) << token;
  auto header = nlohmann::json::parse(decodeSegment(parts[0]));
  auto claims = nlohmann::json::parse(decodeSegment(parts[1]));
  EXPECT_EQ(header["alg"], "HS256");
  ASSERT_TRUE(claims["exp"].is_number());
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // Ten minutes are 600 seconds; the 60 seconds of tolerance cover the time between the login and
  // the clock reading above.
  EXPECT_NEAR(claims["exp"].get<double>(), static_cast<double>(now + 600), 60.0);

  HttpReply profile = emu.Call("GET", "/api/v1/user/profile/", "", token);
  ASSERT_EQ(profile.status, 200) << profile.body;
  // The address comes back in lower case, while the organization name keeps the capitals used at
  // signup.
  EXPECT_EQ(profile.Json()["email"], "ada@example.com");
  EXPECT_EQ(profile.Json()["organization"]["name"], "Ada@Example.com");

  // Claims changed under the old signature, and an unsigned token, are refused.
  claims["sub"] = "2";
  // The expiry is moved well into the future, so a refusal of the altered token cannot be put down
  // to its age.
  claims["exp"] = now + 100000;
  std::string forged = parts[0] + "." + base64::EncodeURL(claims.dump()) + "." + parts[2];
  // The trailing dot leaves an empty third part, so the token still has the usual three-part form.
  std::string unsigned_ = base64::EncodeURL(R"({"alg":"none","typ":"JWT"})") + "." +
                          base64::EncodeURL(claims.dump()) + ".";
  for (const std::string& bad : {forged, unsigned_, std::string("not-a-token")}) {
    HttpReply r = emu.Call("GET", "/api/v1/user/profile/", "", bad);
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_TRUE(r.Json().contains("detail")) << r.body;
  }
  EXPECT_EQ(emu.Call("GET", "/api/v1/user/profile/").status, 401);
}

TEST(EmulatorAccounts, ExpiredTokenIsRefused) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path(), {"--token-ttl", "1s"});
  std::string token = emu.SignupAndLogin("brief@example.com");
  // The lifetime is one second; waiting 2.1 leaves more than a second of slack for times rounded
  // to whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(emu.Call("GET", "/api/v1/user/profile/", "", token).status, 401);
}

TEST(EmulatorAccounts, LoginRefusalsAreToldApart) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path());
  emu.SignupAndLogin("grace@example.com", "Right-Passw0rd");
  struct Case {
    nlohmann::json body;
    long status;
    // Key that must be present in the JSON answer: a token on success, "detail" for a refused
    // login, or the name of the offending field.
    const char* member;
  } cases[] = {
      {{{"email", "grace@example.com"}, {"password", "Wrong-Passw0rd"}}, 401, "detail"},
      {{{"email", "GRACE@example.com"}, {"password", "Right-Passw0rd"}}, 200, "accessToken"},
      {{{"email", "nobody@example.com"}, {"password", "Right-Passw0rd"}}, 404, "detail"},
      {{{"email", "not an address"}, {"password", "x"}}, 400, "email"},
  };
  for (const auto& c : cases) {
    HttpReply r = emu.Call("POST", "/api/v1/login/", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
    EXPECT_TRUE(r.Json().contains(c.member)) << r.body;
  }
  // A duplicate signup and a short password come back as field errors.
  HttpReply dup = emu.Call("POST", "/api/v1/signup/",
                           nlohmann::json{{"email", "grace@example.com"}, {"name", "G"}, {"organization", "Other"},
                                          {"password", "short"}, {"passwordConfirmation", "short"}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_TRUE(dup.Json()["password"].is_array()) << dup.body;
}

// The access token is used before and after the revocation, so the later 401 can be traced to it
// and not to a token that never worked.
TEST(EmulatorAccounts, RevokingTheRefreshTokenEndsTheSession) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path());
  emu.SignupAndLogin("linus@example.com");
  // SignupAndLogin returns a single token, so a login of its own is needed to get the refresh
  // token. The password must match the one SignupAndLogin uses when none is passed.
  HttpReply login = emu.Call("POST", "/api/v1/login/",
                             nlohmann::json{{"email", "linus@example.com"}, {"password", "Str0ng-Passw0rd!"}});
  std::string access = login.Json()["accessToken"];
  std::string refresh = login.Json()["refreshToken"];
  ASSERT_EQ(emu.Call("GET", "/api/v1/users/clusters/", "", access).status, 200);

  HttpReply revoked = emu.Call("POST", "/api/v1/revoke-refresh-token/", nlohmann::json{{"refreshToken", refresh}});
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(emu.Call("GET", "/api/v1/users/clusters/", "", access).status, 401);
  EXPECT_EQ(emu.Call("POST", "/api/v1/revoke-refresh-token/", nlohmann::json{{"refreshToken", refresh}}).status, 401);
}

TEST(EmulatorAccounts, VersionCheckFlagsBuildsOlderThanTheConfiguredDate) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path(), {"--out-of-date-before", "2025-06-01"});
  std::string token = emu.SignupAndLogin("ken@example.com");
  struct Case {
    const char* query;
    long status;
    // Expected "status" in the answer, or null where the date is refused and just the HTTP status
    // is compared.
    const char* word;
  } cases[] = {
      {"2025-01-01T00:00:00Z", 200, "outOfDate"},
      {"2025-12-19T16:56:00Z", 200, "upToDate"},
      {"2025-05-31T23:00:00-02:00", 200, "upToDate"},  // 01:00 UTC on June 1st
      {"2025-05-31T23:00:00+02:00", 200, "outOfDate"},  // "+" sent unescaped
      {"yesterday", 400, nullptr},
  };
  for (const auto& c : cases) {
    // The date goes into the query without escaping, so the offset's "+" arrives literally. 23:00
    // at +02:00 is 21:00 UTC on May 31st, still before the configured day.
    HttpReply r = emu.Call("GET", std::string("/api/v1/cli-check/?build_date=") + c.query, "", token);
    EXPECT_EQ(r.status, c.status) << c.query << " -> " << r.body;
    if (c.word) {
      EXPECT_EQ(r.Json()["status"], c.word) << c.query;
    }
  }
  EXPECT_EQ(emu.Call("GET", "/api/v1/cli-check/?build_date=2025-01-01T00:00:00Z").status, 401);
}

}  // namespace
}  // namespace nimbrel::testing
