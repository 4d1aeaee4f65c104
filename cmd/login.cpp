// Login: e-mail and password (from prompts or NIMBREL_USERNAME and
// NIMBREL_PASSWORD) for an access and a refresh token; then the temporary cloud
// credentials, the revoke of the previous refresh token, the users/clusters
// call that makes the server record the user's cloud account, the client
// version check and the cached profile.

#include "cmd/login.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "cmd/accountapi.h"
#include "cmd/root.h"
#include "cmd/versioncheck.h"
#include "pkg/config/config.h"
#include "pkg/input/input.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/logger/logger.h"
#include "pkg/tui/terminal.h"
#include "pkg/validation/validation.h"

namespace nimbrel::cmd {
namespace {

constexpr std::string_view kForgotHint = "If you've forgotten your password, run 'nimbrel cli forgot'";

// Turns the null that getenv gives for an unset variable into an empty string, since a std::string
// cannot be built from null. Unset and set-but-empty thus look the same to callers, and both lead
// to the prompt.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An empty field carries meaning here: runLogin goes on only when error is empty and both tokens
// are not, even after a 200.
struct LoginResponse {
  std::string accessToken;
  std::string refreshToken;
  std::string error;
};

// Checks the shape of the body first, then copies the members one at a time; the first one that
// cannot be read fails the whole decode, so a caller never sees a half-filled response. A JSON
// null passes the shape check just as an object does.
Result<LoginResponse> decodeLoginResponse(std::string_view body) {
  auto json = ParseBody(body);
  if (!json) return Fail(json.error());
  if (!json->is_object() && !json->is_null())
    return Fail(fmt::format("expected a JSON object, got {}", json->type_name()));
  LoginResponse out;
  // Each key is paired with the address of the field it fills, so one loop body covers them all
  // and a further member needs only another pair.
  for (auto [member, field] :
       {std::pair{"accessToken", &out.accessToken}, std::pair{"refreshToken", &out.refreshToken},
        std::pair{"error", &out.error}}) {
    auto value = StringMember(*json, member);
    if (!value) return Fail(value.error());
    *field = std::move(*value);
  }
  return out;
}

// The address to log in with: NIMBREL_USERNAME, else asked (the cached address
// from the last login or signup is the default). nullopt when the user cancelled.
std::optional<std::string> askEmail(iostreams::IOStreams& io, logger::Logger& log) {
  // The address from the environment skips the prompt and its validator, which is why runLogin
  // validates whatever comes back.
  if (std::string fromEnv = envValue("NIMBREL_USERNAME"); !fromEnv.empty()) {
    log.Info(fmt::format("NIMBREL_USERNAME={}", fromEnv));
    return fromEnv;
  }
  const std::string cached = config::GetString("default_cust_email");
  input::Field field{
      .Key = "email",
      .Prompt = cached.empty() ? std::string("Enter your email")
                               : fmt::format("Enter your email (leave blank for {})", cached),
      .Default = cached,
      .Validator =
          [cached](const std::string& answer) {
            return (answer.empty() && !cached.empty()) || validation::IsValidEmail(answer);
          },
      .ErrorPrompt = "Please enter a valid email address",
  };
  auto answers = input::AskFields(io, {field});
  if (!answers) return std::nullopt;
  std::string email = (*answers)["email"];
  // The validator let a blank answer through on the strength of the cached address, so it is put
  // in here; otherwise runLogin would go on to validate an empty string.
  if (email.empty() && !cached.empty()) {
    log.Info(fmt::format("Using cached email: {}", cached));
    email = cached;
  }
  return email;
}

// Fetches the user's profile and caches it; any failure keeps the cached one.
void updateProfile(const std::string& baseURL, const std::string& accessToken, logger::Logger& log) {
  auto req = NewNCPRequest("GET", baseURL + "/api/v1/user/profile/");
  req.headers.Set("Authorization", "Bearer " + accessToken);
  auto res = http::Do(req);
  if (!res || res->status != 200) return;
  auto json = ParseBody(res->body);
  if (!json || !json->is_object()) return;
  auto name = StringMember(*json, "name");
  auto email = StringMember(*json, "email");
  // Starts out as a successful empty string, so a profile with a missing or null organization
  // still counts as complete and stores an empty name. An organization that is neither null nor an
  // object abandons the update.
  Result<std::string> organization = std::string();
  if (auto it = json->find("organization"); it != json->end() && !it->is_null()) {
    if (!it->is_object()) return;
    organization = StringMember(*it, "name");
  }
  // The three results are checked together before the first Set, so the cached profile is replaced
  // as a whole and never mixes old and new values.
  if (!name || !email || !organization) return;
  config::Set("default_cust_name", *name);
  config::Set("default_cust_email", *email);
  config::Set("default_cust_organization", *organization);
  if (auto w = config::WriteConfig(); !w)
    log.Debug(fmt::format("Failed to save user profile to {}: {}", config::ConfigFileUsed(), w.error()));
}

// Works in a fixed order: gather credentials, post them, judge the status and then the body, store
// the tokens, and only then make the calls that depend on them. Returns before the Set calls leave
// the stored tokens untouched; later failures report an error but do not take the new tokens out
// again.
Result<> runLogin(iostreams::IOStreams& io) {
  auto& log = logger::GetLogger();
  log.Debug("Running login command");
  const std::string baseURL = NCPBaseURL();

  auto email = askEmail(io, log);
  // A cancelled prompt ends with status 1 and no failure message from here.
  if (!email) return cli::ExitStatus(1);
  // Covers both sources of the address, and yields the normalized form that is sent to the server.
  auto emailInfo = validation::ValidateEmail(*email);
  if (!emailInfo) {
    LogFailure(fmt::format("Email validation failed: {}", emailInfo.error()));
    return cli::SilentFailure();
  }

  std::string password = envValue("NIMBREL_PASSWORD");
  if (!password.empty()) {
    log.Info(fmt::format("NIMBREL_PASSWORD={}", kMask));
  } else {
    // The prompt goes out once echo is off, so nothing typed early is shown.
    auto line = tui::ReadHiddenLine(io, "Enter your password: ");
    // Written before the error check, so a failure message also starts on a line of its own.
    io.Out << "\n" << std::flush;  // the Enter the user typed was not echoed
    if (!line) {
      LogFailure(fmt::format("Error reading password: {}", line.error()));
      return cli::SilentFailure();
    }
    password = std::move(*line);
  }

  nlohmann::ordered_json loginData{{"email", emailInfo->Normalized}, {"password", password}};
  auto res = http::Do(NewNCPRequest("POST", baseURL + "/api/v1/login/", loginData));
  // Tests only whether a response arrived. Refusals such as 401 are responses too and are sorted
  // out by the switch below.
  if (!res) {
    LogFailure("Failed to Login due to error on login API call!");
    log.Debug(fmt::format("Failure was due to {}", res.error()));
    return cli::SilentFailure();
  }

  // Only 200 leads on to the token handling. Another success code, say 201, would land in the
  // default case and be reported as a failure with Cause=201.
  switch (res->status) {
    case 200:
      break;
    case 401:
      LogFailure(
          "Invalid email or password. Potentially a typo. Contact your admin or support if you're certain "
          "it's correct.");
      log.Info(kForgotHint);
      return cli::SilentFailure();
    case 403:
      LogFailure(
          "Disallowed email or password. Contact your admin or support if you're certain they're correct.");
      log.Info(kForgotHint);
      return cli::SilentFailure();
    case 404: {
      // A second object is built for the log because loginData holds the real password.
      nlohmann::ordered_json shown{{"email", emailInfo->Normalized}, {"password", kMask}};
      log.Debug(fmt::format("Tried login with {}", shown.dump()));
      LogFailure("Invalid email or password. Check email and password. Probably you need to sign up first.");
      log.Info(kForgotHint);
      return cli::SilentFailure();
    }
    // The one refusal without the forgotten-password hint, as a server error says nothing about
    // the credentials.
    case 500:
      LogFailure("System overload. Please try again shortly or contact support.");
      return cli::SilentFailure();
    default:
      LogFailure(fmt::format("Failed to login. Cause={}. Please try again shortly or contact support.",
                             res->status));
      log.Info(kForgotHint);
      return cli::SilentFailure();
  }

  // Logged before decoding, so a body that cannot be parsed still shows up in the debug output;
  // the tokens in it are masked first.
  log.Debug(
      fmt::format("Login API response body: {}", MaskedBody(res->body, {"accessToken", "refreshToken"})));
  auto login = decodeLoginResponse(res->body);
  if (!login) {
    LogFailure(fmt::format("Error parsing response: {}", login.error()));
    return cli::SilentFailure();
  }
  log.Debug(fmt::format("Login API response: AccessToken length={}, RefreshToken length={}",
                        login->accessToken.size(), login->refreshToken.size()));
  // A 200 alone does not prove the login: a body with a non-empty "error" is turned down here,
  // before its tokens are looked at.
  if (!login->error.empty()) {
    LogFailure(
        "Failed to login. Invalid Credentials caused an error response. Check email and password, contact "
        "your "
        "admin, or support.");
    log.Info(kForgotHint);
    log.Debug(fmt::format("Login API returned error: {}", login->error));
    return cli::SilentFailure();
  }
  // One empty token is enough to fail. The check has to come before the Set calls, or an empty
  // value would overwrite a stored token.
  if (login->accessToken.empty() || login->refreshToken.empty()) {
    LogFailure(
        "Failed to login. Invalid Credentials returned empty access tokens. Check email and password, "
        "contact "
        "your admin, or support.");
    log.Info(kForgotHint);
    log.Debug("Login API returned empty tokens, indicating invalid credentials");
    return cli::SilentFailure();
  }

  // Has to be read before the Set below replaces it, or there would be nothing left to revoke.
  const std::string previousRefreshToken = config::GetString("refresh_token");
  config::Set("access_token", login->accessToken);
  config::Set("refresh_token", login->refreshToken);
  if (auto w = config::WriteConfig(); !w) {
    LogFailure("Failed to save new tokens.");
    log.Debug(w.error());
    return cli::SilentFailure();
  }

  // Runs once the new tokens are in the configuration. A failure ends the command, skipping the
  // revoke and the remaining calls, but leaves the tokens saved.
  if (auto creds = config::ValidateCredentials(); !creds) {
    LogFailure("Login succeeded, but credential validation failed. Contact your admin or support for help.");
    log.Debug(creds.error());
    return cli::SilentFailure();
  }

  // A first login has no old token to revoke. The inequality protects the new session: with "A"
  // stored and "B" received, "A" is revoked, but if the server hands "A" back, revoking it would
  // end the session just saved.
  if (!previousRefreshToken.empty() && previousRefreshToken != login->refreshToken) {
    nlohmann::ordered_json revoke{{"refreshToken", previousRefreshToken}};
    if (http::Do(NewNCPRequest("POST", baseURL + "/api/v1/revoke-refresh-token/", revoke))) {
      log.Debug("Revocation of old token was successful.");
    } else {
      log.Debug("Error revoking old refresh token (non-critical)");
    }
  }

  log.Debug("Updating DB with AWS account info");
  auto clustersReq = NewNCPRequest("GET", baseURL + "/api/v1/users/clusters/");
  clustersReq.headers.Set("Authorization", "Bearer " + login->accessToken);
  // Unlike the revoke above, getting no response here fails the command.
  if (auto clusters = http::Do(clustersReq); !clusters) {
    LogFailure(fmt::format("Error updating DB with AWS account info: {}", clusters.error()));
    return cli::SilentFailure();
  }

  // Neither this call nor the profile update returns a result, so they cannot change the outcome
  // of the login.
  checkClientVersion(baseURL, login->accessToken, log);
  updateProfile(baseURL, login->accessToken, log);
  log.Info("Successfully logged in.");
  return {};
}

// The server is told first and the local configuration reset afterwards, because the reset
// discards the token that the revoke request has to send.
Result<> runLogout() {
  auto& log = logger::GetLogger();
  log.Debug("Running logout command");
  // Logging out without a session is a success and sends no request, so repeating the command does
  // no harm.
  if (!config::IsSet("refresh_token")) {
    log.Info("No active session found.");
    return {};
  }
  nlohmann::ordered_json revoke{{"refreshToken", config::GetString("refresh_token")}};
  auto res = http::Do(NewNCPRequest("POST", NCPBaseURL() + "/api/v1/revoke-refresh-token/", revoke));
  // With no response the command stops short of the reset, so the token stays stored and logout
  // can be tried again.
  if (!res) {
    LogFailure(fmt::format("Error revoking token: {}", res.error()));
    return cli::SilentFailure();
  }
  // The status only picks the debug line. After a 401, for example, the local session is still
  // removed.
  if (res->status == 200)
    log.Debug("Token revocation was successful");
  else
    log.Debug(fmt::format("Token revocation returned status: {}", res->status));

  if (auto r = config::Reset(); !r) {
    LogFailure(fmt::format("Error deleting {}: {}", config::ConfigFileUsed(), r.error()));
    return cli::SilentFailure();
  }
  log.Info("Successfully logged out.");
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewLoginCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "login";
  cmd->Short = "Log in to Nimbrel";
  cmd->Long = "Log in to the Nimbrel platform with your credentials";
  // The streams are taken from the command when it runs, not when it is built.
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) { return runLogin(c.IO()); };
  return cmd;
}

std::unique_ptr<cli::Command> NewLogoutCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "logout";
  cmd->Short = "Log out of Nimbrel";
  cmd->Long = "Log out of the Nimbrel platform and revoke your refresh token";
  cmd->Run = [](cli::Command&, const std::vector<std::string>&) { return runLogout(); };
  return cmd;
}

}  // namespace nimbrel::cmd
