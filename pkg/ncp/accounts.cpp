// Accounts: login, token revoke, profile, client version check, sign-up,
// invitations and the temporary cloud credentials.

#include <nlohmann/json.hpp>

#include "pkg/ncp/answer.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

using internal::JSONCall;
using internal::Only200;
using internal::Take;

// Login is the step that obtains the tokens, so it sends none. On success the record holds them in
// clear, with a masked copy of the body beside them in ShownBody. On failure Take has copied the
// raw body into the error, and that copy is masked in place. A Transport error has an empty body,
// so it is passed over.
Answer<Tokens> Client::Login(std::string_view email, std::string_view password) const {
  Call call = JSONCall("POST", "/api/v1/login/",
                       {{"email", std::string(email)}, {"password", std::string(password)}});
  call.withToken = false;
  auto answer = Take<Tokens>(Send(std::move(call)), Only200, DecodeTokens);
  // The answer holds the session's tokens: no copy of it leaves unmasked.
  if (!answer && !answer.error().Is(Error::Kind::Transport))
    answer.error().body = MaskedBody(answer.error().body, {"accessToken", "refreshToken"});
  return answer;
}

Answer<int> Client::RevokeRefreshToken(std::string_view refreshToken) const {
  Call call =
      JSONCall("POST", "/api/v1/revoke-refresh-token/", {{"refreshToken", std::string(refreshToken)}});
  call.withToken = false;
  // Take is bypassed because no status counts as a refusal here: a 401 comes back as the value
  // 401, and the caller has to judge it.
  auto res = Send(std::move(call));
  if (!res) return std::unexpected(internal::TransportError(res.error()));
  return res->status;
}

Answer<Profile> Client::GetUserProfile(std::optional<std::chrono::milliseconds> timeout) const {
  Call call;
  call.endpoint = "/api/v1/user/profile/";
  call.timeout = timeout;
  return Take<Profile>(Send(std::move(call)), Only200, DecodeProfile);
}

Answer<VersionCheck> Client::CheckClientVersion(std::string_view buildDate) const {
  Call call;
  // The date goes into the query exactly as given, so it must already be fit for a URL.
  call.endpoint = "/api/v1/cli-check/?build_date=" + std::string(buildDate);
  return Take<VersionCheck>(Send(std::move(call)), Only200, DecodeVersionCheck);
}

Answer<> Client::Signup(const SignupRequest& form) const {
  // The form has one password, which fills both members. Comparing two typed entries has to happen
  // before this call.
  Call call = JSONCall("POST", "/api/v1/signup/",
                       {{"email", form.Email},
                        {"name", form.Name},
                        {"organization", form.Organization},
                        {"password", form.Password},
                        {"passwordConfirmation", form.Password}});
  call.withToken = false;
  // The body of a 200 is not looked at. Any other status, even 201, is Refused.
  return internal::TakeStatus(Send(std::move(call)), Only200);
}

Answer<Invitation> Client::Invite(std::string_view email, std::string_view name) const {
  return Take<Invitation>(
      Send(JSONCall("POST", "/api/v1/invite/", {{"email", std::string(email)}, {"name", std::string(name)}})),
      Only200, DecodeInvitation);
}

Answer<AccessKey> Client::GetAccessKey() const {
  Call call;
  call.endpoint = "/api/v1/access-key/";
  call.withRequestID = false;
  return Take<AccessKey>(Send(std::move(call)), Only200, DecodeAccessKey);
}

}  // namespace nimbrel::ncp
