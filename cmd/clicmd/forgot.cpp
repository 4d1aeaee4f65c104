// cli forgot: shows the identity provider's page where a forgotten password
// can be reset, waits for Enter, then opens it in the user's browser.

#include "cmd/clicmd/clicmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <memory>

#include "pkg/buildinfo/buildinfo.h"
#include "lib/http/http.h"
#include "pkg/iostreams/iostreams.h"

extern char** environ;

namespace nimbrel::clicmd {
namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// Starts the platform's URL opener with the URL as its only argument (no
// shell, so nothing in the URL is interpreted) and does not wait for it.
Result<> openInBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not compete with us for the terminal's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program = kOpener;
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, kOpener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(fmt::format("starting {}: {}", kOpener, std::strerror(rc)));
  return {};
}

Outcome runForgot(iostreams::IOStreams& io) {
  auto& log = io.Log();
  log.Debug("Running CLI forgot command to open Auth0 page for password resets.");
  const std::string url = passwordResetURL();
  log.Info("We will open a Login page on Auth0. Logging in from there will not do anything.");
  log.Info("There is a \"Don't remember your password?\" link to reset your forgotten password.");
  log.Info("Press Enter to open the password reset URL, which is:");
  log.Info(url);

  io.Out << "Press Enter to continue..." << std::flush;
  std::string ignored;
  // Unless a terminal echoed the Enter, end the prompt's line ourselves.
  if (!std::getline(io.In, ignored) || !io.InTTY) io.Out << "\n" << std::flush;

  if (auto opened = openInBrowser(url); !opened) {
    log.Error(fmt::format("Failed to open browser page automatically. Please manually open: {}", url));
    log.Debug(opened.error());
    return Reported();
  }
  log.Info("Password page opened in your default browser.");
  return {};
}

}  // namespace

std::string passwordResetURL() {
  return fmt::format("{}/authorize?response_type=code&client_id={}&scope=openid%20profile%20email",
                     buildinfo::IdentityBaseURL, http::QueryEscape(buildinfo::OAuthClientID));
}

std::unique_ptr<cli::Command> newForgotCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "forgot";
  cmd->Short = "Reset forgotten password via web browser";
  cmd->Long = "Opens the forgotten-password reset page in your default web browser";
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) { return runForgot(c.IO()); };
  return cmd;
}

}  // namespace nimbrel::clicmd
