// Accounts: login, token revoke, profile, client version check, sign-up,
// invitations and the temporary cloud credentials.

#include <nlohmann/json.hpp>

#include "pkg/jsontext/jsontext.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {
namespace {

Call jsonCall(std::string method, std::string endpoint, const nlohmann::ordered_json& body) {
  Call call;
  call.method = std::move(method);
  call.endpoint = std::move(endpoint);
  call.body = jsontext::Encode(body);
  call.contentType = "application/json";
  return call;
}

}  // namespace

Result<http::Response> Client::PostLogin(std::string_view email, std::string_view password) const {
  Call call = jsonCall("POST", "/api/v1/login/", {{"email", std::string(email)}, {"password", std::string(password)}});
  call.withToken = false;
  return Send(std::move(call));
}

Result<http::Response> Client::PostRevokeRefreshToken(std::string_view refreshToken) const {
  Call call = jsonCall("POST", "/api/v1/revoke-refresh-token/", {{"refreshToken", std::string(refreshToken)}});
  call.withToken = false;
  return Send(std::move(call));
}

Result<http::Response> Client::GetUserProfile(std::optional<std::chrono::milliseconds> timeout) const {
  Call call;
  call.endpoint = "/api/v1/user/profile/";
  call.timeout = timeout;
  return Send(std::move(call));
}

Result<http::Response> Client::GetCLICheck(std::string_view buildDate) const {
  Call call;
  call.endpoint = "/api/v1/cli-check/?build_date=" + std::string(buildDate);
  return Send(std::move(call));
}

Result<http::Response> Client::PostSignup(const nlohmann::ordered_json& form) const {
  Call call = jsonCall("POST", "/api/v1/signup/", form);
  call.withToken = false;
  return Send(std::move(call));
}

Result<http::Response> Client::PostInvite(std::string_view email, std::string_view name) const {
  return Send(jsonCall("POST", "/api/v1/invite/", {{"email", std::string(email)}, {"name", std::string(name)}}));
}

Result<http::Response> Client::GetAccessKey() const {
  Call call;
  call.endpoint = "/api/v1/access-key/";
  call.withRequestID = false;
  return Send(std::move(call));
}

}  // namespace nimbrel::ncp
