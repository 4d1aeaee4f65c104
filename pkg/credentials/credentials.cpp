// Temporary cloud credentials: reused while they are valid, fetched afresh
// from NCP when they are missing or expired.

#include "pkg/credentials/credentials.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/config/config.h"
#include "pkg/config/timefmt.h"

namespace nimbrel::credentials {

using config::GetString;
using config::IsSet;
using config::Set;
namespace {

Result<> getAccessKey(const ncp::Client& client, logger::Logger& log) {
  const std::string& base = client.URL();
  if (!IsSet("access_token"))
    return Fail(fmt::format("{} not found in {}", "access_token", config::ConfigFileUsed()));

  log.Debug("Getting access key");
  auto key = client.GetAccessKey();
  if (!key) {
    const ncp::Error& e = key.error();
    if (e.Is(ncp::Error::Kind::Transport)) return Fail(e.message);
    if (e.Is(ncp::Error::Kind::Undecodable)) {
      log.Debug("Access key retrieval API call successful, getting info");
      return Fail(e.message);
    }
    log.Debug(fmt::format(
        "Access key retrieval API call FAILED! You probably need to login again. Detail: {}, Body: {}",
        e.status, e.body));
    return Fail(
        fmt::format("failed to connect to {}/api/v1/access-key: status={}", http::RedactURL(base), e.status));
  }
  log.Debug("Access key retrieval API call successful, getting info");
  // Everything was decoded before anything is stored, so a bad answer changes nothing.
  Set("aws_access_key_id", key->AccessKeyID);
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
