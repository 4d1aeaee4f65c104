// Logout: revokes the refresh token at NCP, then deletes the configuration
// file with the session in it.

#include "cmd/logout/logout.h"

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::cmd {
namespace {

Outcome runLogout(logger::Logger& log) {
  log.Debug("Running logout command");
  // Without a stored token there is nothing to revoke or delete, so this counts as success.
  if (!config::IsSet("refresh_token")) {
    log.Info("No active session found.");
    return {};
  }
  auto status = ncp::Client(ncp::BaseURL(), "").RevokeRefreshToken(config::GetString("refresh_token"));
  // Returns before the reset, which keeps the token on disk for another attempt when the server
  // could not be asked.
  if (!status) return LogFailure(fmt::format("Error revoking token: {}", status.error().message));
  // A status other than 200 is only logged. The reset below still runs, so a token the server no
  // longer accepts cannot keep the user from logging out locally.
  if (*status == 200)
    log.Debug("Token revocation was successful");
  else
    log.Debug(fmt::format("Token revocation returned status: {}", *status));

  if (auto r = config::Reset(); !r) {
    return LogFailure(fmt::format("Error deleting {}: {}", config::ConfigFileUsed(), r.error()));
  }
  log.Info("Successfully logged out.");
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewLogoutCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "logout";
  cmd->Short = "Log out of Nimbrel";
  cmd->Long = "Log out of the Nimbrel platform and revoke your refresh token";
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) { return runLogout(c.IO().Log()); };
  return cmd;
}

}  // namespace nimbrel::cmd
