// Temporary cloud credentials: reused while they are valid, fetched afresh
// from NCP when they are missing or expired.

#include <chrono>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/credentials/credentials.h"

#include "pkg/config/config.h"
#include "pkg/config/timefmt.h"
#include "pkg/jsontext/jsontext.h"

namespace nimbrel::credentials {

using config::GetString;
using config::IsSet;
using config::Set;
using config::ZonedTime;
namespace {

struct AccessKeyResponse {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  ZonedTime Expiration;  ///< the epoch when the answer has none
};

Result<AccessKeyResponse> decodeAccessKey(const std::string& body) {
  nlohmann::json j;
  if (auto depth = jsontext::CheckDepth(body); !depth) return Fail(depth.error());
  std::istringstream in(body);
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
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("member \"{}\" is a {}, not a string", member, it->type_name()));
    *field = it->get<std::string>();
  }
  if (auto it = j.find("expiration"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return Fail(fmt::format("member \"expiration\" is a {}, not an RFC 3339 time", it->type_name()));
    auto t = config::ParseRFC3339(it->get_ref<const std::string&>());
    if (!t) return Fail(fmt::format("member \"expiration\" is not an RFC 3339 time: \"{}\"", it->get<std::string>()));
    out.Expiration = *t;
  }
  return out;
}

Result<> getAccessKey(const ncp::Client& client, logger::Logger& log) {
  const std::string& base = client.URL();
  if (!IsSet("access_token"))
    return Fail(fmt::format("{} not found in {}", "access_token", config::ConfigFileUsed()));

  log.Debug("Getting access key");
  auto res = client.GetAccessKey();
  if (!res) return Fail(res.error());

  if (res->status != 200) {
    log.Debug(fmt::format(
        "Access key retrieval API call FAILED! You probably need to login again. Detail: {}, Body: {}",
        res->status, res->body));
    return Fail(fmt::format("failed to connect to {}/api/v1/access-key: status={}", http::RedactURL(base), res->status));
  }
  log.Debug("Access key retrieval API call successful, getting info");
  // Everything is decoded before anything is stored, so a bad answer changes nothing.
  auto key = decodeAccessKey(res->body);
  if (!key) return Fail(key.error());

  Set("aws_access_key_id", key->AccessKeyId);
  Set("aws_secret_access_key", key->SecretAccessKey);
  Set("aws_session_token", key->SessionToken);
  config::SetTime("expiration", key->Expiration.time, key->Expiration.utcOffset);
  // Saved only while the session they were fetched for is still the stored
  // one: a login or logout that finished meanwhile must not be undone by
  // credentials of the session it replaced or ended.
  auto saved = config::WriteConfigIfUnchanged("access_token");
  if (!saved)
    return Fail(
        fmt::format("failed to write AWS credentials to {}: {}", config::ConfigFileUsed(), saved.error()));
  if (!*saved) log.Debug("The stored session changed while the credentials were fetched; they are not saved");
  return {};
}

}  // namespace

Result<> ValidateCredentials(const ncp::Client& client, logger::Logger& log) {
  log.Debug("Checking if user logged in");
  if (!IsSet("access_token")) return Fail("User is not logged in");

  log.Debug("Checking AWS credentials");
  if (IsSet("aws_access_key_id") && IsSet("aws_secret_access_key") && IsSet("aws_session_token") &&
      config::GetTime("expiration") >= std::chrono::system_clock::now())
    return {};

  if (auto r = getAccessKey(client, log); !r) return Fail("error getting access key: " + r.error());
  return {};
}

}  // namespace nimbrel::credentials
