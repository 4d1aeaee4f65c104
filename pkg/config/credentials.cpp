// Temporary cloud credentials: reused while they are valid, fetched afresh
// from NCP when they are missing or expired.

#include <chrono>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/config/config.h"
#include "pkg/config/timefmt.h"
#include "pkg/http/http.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::config {
namespace {

// Splits the work in two: ValidateCredentials decides whether the stored key set will do, and
// getAccessKey replaces it by calling the NCP API with the stored access token. decodeAccessKey
// turns the JSON answer into this struct, whose four values then go into the configuration, the
// state the two steps share. Failures travel up as Result messages, and ValidateCredentials puts
// its own context in front of the cause.
struct AccessKeyResponse {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  ZonedTime Expiration;  ///< the epoch when the answer has none
};

Result<AccessKeyResponse> decodeAccessKey(const std::string& body) {
  nlohmann::json j;
  std::istringstream in(body);
  // The parser throws on malformed text, an empty body included; the catch turns that into a
  // Result.
  try {
    in >> j;
  } catch (const std::exception& e) {
    return Fail(jsontext::ErrorText(e));
  }
  AccessKeyResponse out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(fmt::format("expected an access key object, got {}", j.type_name()));
  for (auto [member, field] : {std::pair{"accessKeyId", &out.AccessKeyId},
                               std::pair{"secretAccessKey", &out.SecretAccessKey},
                               std::pair{"sessionToken", &out.SessionToken}}) {
    auto it = j.find(member);
    // A missing or null member is no error: {"accessKeyId":"A"} gives "A", two empty strings and
    // the epoch.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("member \"{}\" is a {}, not a string", member, it->type_name()));
    *field = it->get<std::string>();
  }
  if (auto it = j.find("expiration"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return Fail(fmt::format("member \"expiration\" is a {}, not an RFC 3339 time", it->type_name()));
    // The zone is required, so "2026-12-15T10:00:00" without one fails the whole answer.
    auto t = ParseRFC3339(it->get_ref<const std::string&>());
    if (!t) return Fail(fmt::format("member \"expiration\" is not an RFC 3339 time: \"{}\"", it->get<std::string>()));
    out.Expiration = *t;
  }
  return out;
}

Result<> getAccessKey() {
  auto& log = logger::GetLogger();
  const std::string base = ncp::BaseURL();
  if (!IsSet("access_token")) return Fail(fmt::format("{} not found in {}", "access_token", ConfigFileUsed()));

  log.Debug("Getting access key");
  http::Request req;
  req.url = base + "/api/v1/access-key/";
  req.headers.Set("Authorization", "Bearer " + GetString("access_token"));
  auto res = http::Do(req);
  // The error already names the method, URL and cause, so it passes unchanged.
  if (!res) return Fail(res.error());

  // Only 200 counts as success, so a 204 is refused too. The body goes to the debug log alone, not
  // into the returned message.
  if (res->status != 200) {
    log.Debug(fmt::format(
        "Access key retrieval API call FAILED! You probably need to login again. Detail: {}, Body: {}",
        res->status, res->body));
    return Fail(fmt::format("failed to connect to {}/api/v1/access-key: status={}", base, res->status));
  }
  log.Debug("Access key retrieval API call successful, getting info");
  // Everything is decoded before anything is stored, so a bad answer changes nothing.
  auto key = decodeAccessKey(res->body);
  if (!key) return Fail(key.error());

  Set("aws_access_key_id", key->AccessKeyId);
  Set("aws_secret_access_key", key->SecretAccessKey);
  Set("aws_session_token", key->SessionToken);
  SetTime("expiration", key->Expiration.time, key->Expiration.utcOffset);
  if (auto w = WriteConfig(); !w)
    return Fail(fmt::format("failed to write AWS credentials to {}: {}", ConfigFileUsed(), w.error()));
  return {};
}

}  // namespace

Result<> ValidateCredentials() {
  auto& log = logger::GetLogger();
  log.Debug("Checking if user logged in");
  if (!IsSet("access_token")) return Fail("User is not logged in");

  log.Debug("Checking AWS credentials");
  // One absent value is enough to fetch the whole set again. A set expiring at this very instant
  // still passes.
  if (IsSet("aws_access_key_id") && IsSet("aws_secret_access_key") && IsSet("aws_session_token") &&
      GetTime("expiration") >= std::chrono::system_clock::now())
    return {};

  if (auto r = getAccessKey(); !r) return Fail("error getting access key: " + r.error());
  return {};
}

}  // namespace nimbrel::config
