// Invite: asks for whatever the flags and the argument did not give, then
// sends the invitation with the session's access token.

#include "cmd/invite.h"

#include <fmt/format.h>

#include <memory>

#include "cmd/accountapi.h"
#include "cmd/root.h"
#include "pkg/buildinfo/buildinfo.h"
#include "pkg/config/config.h"
#include "pkg/input/input.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/logger/logger.h"
#include "pkg/validation/validation.h"

namespace nimbrel::cmd {
namespace {

// An empty string stands for "not given", so an explicitly empty --name leads to the prompt just
// as a missing one does.
struct InviteOptions {
  std::string name;   ///< --name
  std::string email;  ///< --email, else the first argument
};

// The options arrive by value: filling in the argument and the answers changes this copy and
// leaves the flag storage shared with the command untouched.
Result<> runInvite(iostreams::IOStreams& io, InviteOptions opts, const std::vector<std::string>& args) {
  auto& log = logger::GetLogger();
  log.Debug("Running invite command");
  // The session is checked before any prompt, so nobody types a name and address only to be told
  // to log in. The precise reason goes to the debug log.
  if (auto creds = config::ValidateCredentials(); !creds) {
    LogFailure("Please log in to invite users");
    log.Debug(creds.error());
    return cli::SilentFailure();
  }
  // The flag wins: with both --email and an argument, the argument is ignored.
  if (opts.email.empty() && !args.empty()) opts.email = args.front();

  if (opts.name.empty()) {
    auto answers = input::AskFields(io, {input::Field{.Key = "name", .Prompt = "Invitee Name"}});
    if (!answers) return cli::ExitStatus(1);
    opts.name = (*answers)["name"];
  }

  // Both branches below fill this with the validator's normalised form, so the request does not
  // carry the address as typed.
  std::string address;
  if (!opts.email.empty()) {
    auto email = validation::ValidateEmail(opts.email);
    if (!email) {
      LogFailure(fmt::format("Invalid email address: {}", email.error()));
      return cli::SilentFailure();
    }
    address = email->Normalized;
  } else {
    auto answers = input::AskFields(
        io, {input::Field{.Key = "email",
                          .Prompt = "Invitee Email",
                          .Validator = [](const std::string& s) { return validation::IsValidEmail(s); },
                          .ErrorPrompt = "Please enter a valid email address"}});
    if (!answers) return cli::ExitStatus(1);
    // The prompt's validator only answers yes or no, so the accepted answer is validated again to
    // obtain its normalised form.
    auto email = validation::ValidateEmail((*answers)["email"]);
    if (!email) {
      LogFailure(fmt::format("Email validation failed: {}", email.error()));
      return cli::SilentFailure();
    }
    address = email->Normalized;
  }

  nlohmann::ordered_json request{{"email", address}, {"name", opts.name}};
  auto req = NewNCPRequest("POST", NCPBaseURL() + "/api/v1/invite/", request);
  req.headers.Set("Authorization", "Bearer " + config::GetString("access_token"));
  auto res = http::Do(req);
  if (!res) {
    LogFailure(fmt::format("An error occurred while sending the invitation: {}", res.error()));
    return cli::SilentFailure();
  }
  // Exactly 200 counts as success; another 2xx status, such as 201, would be reported as a failure
  // too.
  if (res->status != 200) {
    LogFailure(fmt::format("Failed to invite user. Status code: {}", res->status));
    LogFailure(fmt::format("Error: {}", res->body));
    return cli::SilentFailure();
  }
  auto body = ParseBody(res->body);
  // A body that does not parse passes its error on to the message, so the single check further
  // down covers both failures.
  Result<std::string> message = body ? StringMember(*body, "message") : Fail(body.error());
  // The invitee starts as a successful empty string, so a missing or null "user" is no error. A
  // "user" of another type is one: a JSON string gives "member "user" is a string, not an object".
  Result<std::string> invitee = std::string();
  // The message is tested first because it can only be good when the body parsed, which makes the
  // dereference of the body valid.
  if (message && body->is_object()) {
    if (auto user = body->find("user"); user != body->end() && !user->is_null()) {
      invitee = user->is_object()
                    ? StringMember(*user, "email")
                    : Fail(fmt::format("member \"user\" is a {}, not an object", user->type_name()));
    }
  }
  if (!message || !invitee) {
    // The message's error takes precedence; the invitee's error is read only when the message is
    // good, and then it is the one that failed.
    LogFailure(fmt::format("Error parsing response: {}", !message ? message.error() : invitee.error()));
    return cli::SilentFailure();
  }
  log.Info(*message);
  log.Info(fmt::format(
      "Invitation sent successfully to {}. They should see an email titled 'Welcome to Nimbrel' from '{}'",
      *invitee, buildinfo::NoReplyEmail));
  return {};
}

}  // namespace

// The flags write into the shared options and the Run lambda holds a second reference, so they
// outlive this function and are read only when the command runs.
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
