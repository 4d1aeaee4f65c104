// Invite: asks for whatever the flags and the argument did not give, then
// sends the invitation with the session's access token.

#include "cmd/invite/invite.h"

#include <fmt/format.h>

#include <memory>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/credentials/credentials.h"
#include "pkg/ncp/client.h"
#include "pkg/input/input.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/logger/logger.h"
#include "pkg/validation/validation.h"

namespace nimbrel::cmd {
namespace {

using cli::LogError;

// Empty members mark what is still to be asked for; no separate "was set" state is kept.
struct InviteOptions {
  std::string name;   ///< --name
  std::string email;  ///< --email, else the first argument
};

// Works in a fixed order: session, name, address, request. A failure at one step ends the command
// before the next, so an invalid address sends no invitation. The options are a private copy that
// the steps complete as they go.
Outcome runInvite(iostreams::IOStreams& io, InviteOptions opts, const std::vector<std::string>& args) {
  auto& log = io.Log();
  log.Debug("Running invite command");
  // One client serves both the credential check and the invitation.
  const ncp::Client client = ncp::NewClient();
  if (auto creds = credentials::ValidateCredentials(client, log); !creds) {
    LogError(log, "Please log in to invite users");
    log.Debug(creds.error());
    // The login message has already been logged by hand, hence Reported() here where other paths
    // return LogFailure with their text.
    return Reported();
  }
  if (opts.email.empty() && !args.empty()) opts.email = args.front();

  if (opts.name.empty()) {
    auto answers = input::AskFields(io, {input::Field{.Key = "name", .Prompt = "Invitee Name"}});
    // An unanswered prompt ends with status 1, and no message is added here.
    if (!answers) return ExitWith(1);
    opts.name = (*answers)["name"];
  }

  std::string address;
  // An address from the flag or argument gets one validation and no second chance: an invalid one
  // ends the command instead of falling back to the prompt.
  if (!opts.email.empty()) {
    auto email = validation::ValidateEmail(opts.email);
    if (!email) return LogFailure(fmt::format("Invalid email address: {}", email.error()));
    address = email->Normalized;
  } else {
    auto answers = input::AskFields(
        io, {input::Field{.Key = "email",
                          .Prompt = "Invitee Email",
                          .Validator = [](const std::string& s) { return validation::IsValidEmail(s); },
                          .ErrorPrompt = "Please enter a valid email address"}});
    if (!answers) return ExitWith(1);
    // This second validation is what yields the normalised address, since the prompt's validator
    // returns only a verdict.
    auto email = validation::ValidateEmail((*answers)["email"]);
    if (!email) return LogFailure(fmt::format("Email validation failed: {}", email.error()));
    address = email->Normalized;
  }

  auto invitation = client.Invite(address, opts.name);
  if (!invitation) {
    const ncp::Error& e = invitation.error();
    // The error kind decides what is worth showing: transport and undecodable errors carry their
    // explanation in the message, while what remains is described by the server's status and body,
    // on two lines.
    if (e.Is(ncp::Error::Kind::Transport))
      return LogFailure(fmt::format("An error occurred while sending the invitation: {}", e.message));
    if (e.Is(ncp::Error::Kind::Undecodable))
      return LogFailure(fmt::format("Error parsing response: {}", e.message));
    LogError(log, fmt::format("Failed to invite user. Status code: {}", e.status));
    return LogFailure(fmt::format("Error: {}", e.body));
  }
  log.Info(invitation->Message);
  log.Info(fmt::format(
      "Invitation sent successfully to {}. They should see an email titled 'Welcome to Nimbrel' from '{}'",
      invitation->InviteeEmail, buildinfo::NoReplyEmail));
  return {};
}

}  // namespace

// The lambda captures the shared pointer, not the values, so it sees what flag parsing stored
// after this function returned. Each run then hands runInvite a fresh copy.
std::unique_ptr<cli::Command> NewInviteCmd() {
  auto opts = std::make_shared<InviteOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "invite";
  cmd->Short = "Invite users to your organization";
  cmd->Long = "Invite new users to join your organization on the Nimbrel platform";
  cmd->Flags().StringVar(&opts->name, "name", "", "Name of the user to invite");
  cmd->Flags().StringVar(&opts->email, "email", "", "Email of the user to invite");
  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>& args) {
    return runInvite(c.IO(), *opts, args);
  };
  return cmd;
}

}  // namespace nimbrel::cmd
