// Login: e-mail and password (from prompts or NIMBREL_USERNAME and
// NIMBREL_PASSWORD) for an access and a refresh token; then the temporary cloud
// credentials, the revoke of the previous refresh token, the users/clusters
// call that makes the server record the user's cloud account, the client
// version check and the cached profile.

#include "cmd/login/login.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/input/mask.h"
#include "cmd/login/versioncheck.h"
#include "pkg/config/config.h"
#include "pkg/credentials/credentials.h"
#include "pkg/input/input.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"
#include "pkg/tui/terminal.h"
#include "pkg/validation/validation.h"

namespace nimbrel::cmd {
namespace {

using cli::LogError;

constexpr std::string_view kForgotHint = "If you've forgotten your password, run 'nimbrel cli forgot'";

// Keeps a null from getenv away from the std::string constructor. An empty result means unset or
// blank, and callers fall back to prompting in both cases.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The address to log in with: NIMBREL_USERNAME, else asked (the cached address
// from the last login or signup is the default). nullopt when the user cancelled.
std::optional<std::string> askEmail(iostreams::IOStreams& io, logger::Logger& log) {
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
            // Blank is valid only while a cached address exists to replace it; anything else must
            // look like an e-mail address. The cached value is captured by copy, so the lambda
            // does not depend on the local variable.
            return (answer.empty() && !cached.empty()) || validation::IsValidEmail(answer);
          },
      .ErrorPrompt = "Please enter a valid email address",
  };
  auto answers = input::AskFields(io, {field});
  if (!answers) return std::nullopt;
  std::string email = (*answers)["email"];
  // Swaps an accepted blank answer for the cached address, so the caller gets a real address to
  // validate.
  if (email.empty() && !cached.empty()) {
    log.Info(fmt::format("Using cached email: {}", cached));
    email = cached;
  }
  return email;
}

// Fetches the user's profile and caches it; any failure keeps the cached one.
void updateProfile(const ncp::Client& client, logger::Logger& log) {
  auto profile = client.GetUserProfile();
  // Leaves before the first Set, so a failed fetch cannot replace part of the cached profile.
  if (!profile) return;
  config::Set("default_cust_name", profile->Name);
  config::Set("default_cust_email", profile->Email);
  config::Set("default_cust_organization", profile->Organization);
  if (auto w = config::WriteConfig(); !w)
    log.Debug(fmt::format("Failed to save user profile to {}: {}", config::ConfigFileUsed(), w.error()));
}

// Uses two clients in turn: the anonymous one trades the credentials for tokens, and a second one,
// built from the new access token, makes the calls after that. The configuration is first changed
// once the reply has passed its checks, so earlier failures keep the previous session; later ones
// leave the new tokens stored.
Outcome runLogin(iostreams::IOStreams& io) {
  auto& log = io.Log();
  log.Debug("Running login command");
  const std::string baseURL = ncp::BaseURL();
  // Login and revoke carry no token; the calls after login use the new one.
  const ncp::Client anonymous(baseURL, "");

  auto email = askEmail(io, log);
  if (!email) return ExitWith(1);
  auto emailInfo = validation::ValidateEmail(*email);
  // An address from the environment has not been through the prompt's validator, so this is its
  // only check before the request.
  if (!emailInfo) return LogFailure(fmt::format("Email validation failed: {}", emailInfo.error()));

  std::string password = envValue("NIMBREL_PASSWORD");
  if (!password.empty()) {
    log.Info(fmt::format("NIMBREL_PASSWORD={}", input::kMask));
  } else {
    // The prompt goes out once echo is off, so nothing typed early is shown.
    auto line = tui::ReadHiddenLine(io, "Enter your password: ");
    // Comes ahead of the error check so that an error message does not continue the prompt's line.
    io.Out << "\n" << std::flush;  // the Enter the user typed was not echoed
    if (!line) return LogFailure(fmt::format("Error reading password: {}", line.error()));
    password = std::move(*line);
  }

  // The result is either a decoded reply or an error with kind, status, body and message. The
  // failures are handled in three places: transport errors right below, refusals in the switch,
  // and unreadable replies after it.
  auto login = anonymous.Login(emailInfo->Normalized, password);
  // Singled out before the switch, which needs the status of a reply that did arrive.
  if (!login && login.error().Is(ncp::Error::Kind::Transport)) {
    LogError(log, "Failed to Login due to error on login API call!");
    log.Debug(fmt::format("Failure was due to {}", login.error().message));
    return Reported();
  }

  // A decoded reply counts as 200. An error can carry 200 as well, when the reply came but could
  // not be decoded; it passes the switch and is caught by the check on login further down.
  switch (login ? 200 : login.error().status) {
    case 200:
      break;
    case 401:
      LogError(log,
          "Invalid email or password. Potentially a typo. Contact your admin or support if you're certain "
          "it's correct.");
      log.Info(kForgotHint);
      return Reported();
    case 403:
      LogError(log,
          "Disallowed email or password. Contact your admin or support if you're certain they're correct.");
      log.Info(kForgotHint);
      return Reported();
    case 404: {
      // Built only for the debug line, with the mask in place of the password.
      nlohmann::ordered_json shown{{"email", emailInfo->Normalized}, {"password", input::kMask}};
      log.Debug(fmt::format("Tried login with {}", shown.dump()));
      LogError(log, "Invalid email or password. Check email and password. Probably you need to sign up first.");
      log.Info(kForgotHint);
      return Reported();
    }
    case 500:
      return LogFailure("System overload. Please try again shortly or contact support.");
    // Reading login.error() is valid here, since a successful result maps to 200 and cannot reach
    // this case.
    default:
      LogError(log, fmt::format("Failed to login. Cause={}. Please try again shortly or contact support.",
                                login.error().status));
      log.Info(kForgotHint);
      return Reported();
  }

  // The body shown has both tokens masked.
  log.Debug(fmt::format("Login API response body: {}", login ? login->ShownBody : login.error().body));
  // Past the switch, a missing value can only mean an error whose status is 200.
  if (!login) return LogFailure(fmt::format("Error parsing response: {}", login.error().message));
  log.Debug(fmt::format("Login API response: AccessToken length={}, RefreshToken length={}",
                        login->AccessToken.size(), login->RefreshToken.size()));
  // The server can refuse a login inside a 200 reply, so the decoded error text is checked before
  // the tokens.
  if (!login->Error.empty()) {
    LogError(log,
        "Failed to login. Invalid Credentials caused an error response. Check email and password, contact "
        "your "
        "admin, or support.");
    log.Info(kForgotHint);
    log.Debug(fmt::format("Login API returned error: {}", login->Error));
    return Reported();
  }
  // Both tokens are required: the access token authorizes the session client, and the refresh
  // token is stored for a later revoke. Checking first keeps an empty value from replacing a
  // stored one.
  if (login->AccessToken.empty() || login->RefreshToken.empty()) {
    LogError(log,
        "Failed to login. Invalid Credentials returned empty access tokens. Check email and password, "
        "contact "
        "your admin, or support.");
    log.Info(kForgotHint);
    log.Debug("Login API returned empty tokens, indicating invalid credentials");
    return Reported();
  }

  // Must be saved before the Set calls overwrite it; the revoke further down needs the old value.
  const std::string previousRefreshToken = config::GetString("refresh_token");
  config::Set("access_token", login->AccessToken);
  config::Set("refresh_token", login->RefreshToken);
  if (auto w = config::WriteConfig(); !w) {
    LogError(log, "Failed to save new tokens.");
    log.Debug(w.error());
    return Reported();
  }

  // Carries the new token directly, so the calls below do not depend on reading it back from the
  // configuration.
  const ncp::Client session(baseURL, login->AccessToken);
  if (auto creds = credentials::ValidateCredentials(session, log); !creds) {
    LogError(log, "Login succeeded, but credential validation failed. Contact your admin or support for help.");
    log.Debug(creds.error());
    return Reported();
  }

  // Skips a first login, where nothing was stored, and a reply that repeats the stored token,
  // since revoking that one would end the session just saved.
  if (!previousRefreshToken.empty() && previousRefreshToken != login->RefreshToken) {
    if (anonymous.RevokeRefreshToken(previousRefreshToken)) {
      log.Debug("Revocation of old token was successful.");
    } else {
      log.Debug("Error revoking old refresh token (non-critical)");
    }
  }

  log.Debug("Updating DB with AWS account info");
  // Only a transport failure stops the login here. If the server answers but refuses, or its
  // answer cannot be read, the command carries on.
  if (auto clusters = session.ListUserClusters();
      !clusters && clusters.error().Is(ncp::Error::Kind::Transport)) {
    return LogFailure(fmt::format("Error updating DB with AWS account info: {}", clusters.error().message));
  }

  // By now the login can no longer fail: this call and the next return nothing and keep their
  // problems to the log.
  checkClientVersion(session, log);
  updateProfile(session, log);
  log.Info("Successfully logged in.");
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewLoginCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "login";
  cmd->Short = "Log in to Nimbrel";
  cmd->Long = "Log in to the Nimbrel platform with your credentials";
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) { return runLogin(c.IO()); };
  return cmd;
}

}  // namespace nimbrel::cmd
