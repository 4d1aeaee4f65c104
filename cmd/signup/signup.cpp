// Signup: personal information, a password chosen in a loop until it is
// strong and confirmed, the organisation, then the request. Nothing is stored
// but the profile: the user logs in once the address is validated.

#include "cmd/signup/signup.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/config/config.h"
#include "pkg/ncp/client.h"
#include "pkg/input/input.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/logger/logger.h"
#include "pkg/tui/terminal.h"
#include "pkg/validation/validation.h"

namespace nimbrel::cmd {
namespace {

using cli::LogError;

// Reads a password with echo off after `prompt`, then ends the line the
// unechoed Enter left open.
Result<std::string> readPassword(iostreams::IOStreams& io, std::string_view prompt) {
  auto line = tui::ReadHiddenLine(io, prompt);
  // Written whether or not the read succeeded, so later output starts on a fresh line.
  // choosePassword relies on it when it moves the cursor back up.
  io.Out << "\n" << std::flush;
  return line;
}

// Asks until a strong password is typed twice alike. The verdict replaces the
// prompt's line on a terminal; elsewhere it follows as a line of its own.
Result<std::string> choosePassword(iostreams::IOStreams& io) {
  // On a terminal this moves the cursor up one line and clears it. That lands on the prompt
  // because readPassword has just ended the prompt's line; an extra newline in between would make
  // it wipe the wrong one. Redirected output gets no escape codes.
  const std::string rewrite = io.OutTTY ? "\x1b[1A\x1b[K" : "";
  // There are two ways out: a strong password typed the same twice, or a failed read of either
  // prompt. A weak password or a mismatch starts again from the first prompt, so a new password is
  // asked for and not just its confirmation.
  for (;;) {
    auto password = readPassword(io, "New Password: ");
    if (!password) return Fail(fmt::format("Error reading password: {}", password.error()));
    auto [strong, problems] = validation::ValidatePasswordWithErrors(*password);
    if (!strong) {
      io.Out << rewrite << "New Password: Weak/Insecure\n";
      for (const auto& problem : problems) io.Out << problem << "\n";
      continue;
    }
    io.Out << rewrite << "New Password: Strong/Secure\n";
    auto again = readPassword(io, "Type the password again: ");
    if (!again) return Fail(fmt::format("Error reading confirmation password: {}", again.error()));
    if (*again == *password) {
      io.Out << rewrite << "Type the password again: Matching Passwords Entered\n" << std::flush;
      return *password;
    }
    io.Out << rewrite << "Type the password again: Passwords do not match\n";
  }
}

// Collects and checks every answer before contacting the server, so giving up at a prompt leaves
// nothing behind. The profile is saved only once the server has accepted the request.
Outcome runSignup(iostreams::IOStreams& io) {
  auto& log = io.Log();
  log.Debug("Running signup command");

  io.Out << "1. Personal Information\n";
  auto personal = input::AskFields(
      io, {input::Field{.Key = "name", .Prompt = "Enter your name"},
           input::Field{.Key = "email",
                        .Prompt = "Enter your email",
                        .Validator = [](const std::string& s) { return validation::IsValidEmail(s); },
                        .ErrorPrompt = "Please enter a valid email address"}});
  if (!personal) return ExitWith(1);
  const std::string name = (*personal)["name"];
  // The prompt's validator only answers yes or no. This second check yields the normalized
  // address, which is used for both the request and the saved profile so that the two agree.
  auto email = validation::ValidateEmail((*personal)["email"]);
  if (!email) return LogFailure(fmt::format("Email validation failed: {}", email.error()));

  io.Out << "\n2. Password\n"
         << "Create a password. Use Uppercase, Lowercase, Numbers, and Special Characters\n";
  auto password = choosePassword(io);
  if (!password) return LogFailure(password.error());

  io.Out
      << "\n3. Organization\n"
      << "Your organization is likely the name of your company or team within the company.\n"
      << "If your company/team is already set up, you should instead ask your Nimbrel admninistrator for an "
         "invite.\n"
      << "Organization name must be 32 or fewer characters, letters, numbers, and a few punctuation marks.\n";
  auto org = input::AskFields(
      io, {input::Field{.Key = "organization",
                        .Prompt = "Enter your organization",
                        .Validator = [](const std::string& s) { return isValidOrganization(s); },
                        .ErrorPrompt = "32 or fewer characters, letters, numbers, dashes, quotes, dots, and "
                                       "commas only, please!"}});
  if (!org) return ExitWith(1);
  const std::string organization = (*org)["organization"];

  io.Out << "\n4. Finalizing your Signup\n" << std::flush;
  const std::string baseURL = ncp::BaseURL();
  auto signedUp =
      ncp::Client(baseURL, "")
          .Signup(ncp::SignupRequest{
              .Email = email->Normalized, .Name = name, .Organization = organization, .Password = *password});
  // A transport failure has no server answer to show, so its message goes to the debug log. The
  // branch after this one handles answers that refuse the signup, and logs their status and body
  // instead.
  if (!signedUp && signedUp.error().Is(ncp::Error::Kind::Transport)) {
    LogError(log, "Failed to signup due to error on signup API call!");
    log.Debug(fmt::format("Failure was due to {}", signedUp.error().message));
    // The error has already been logged for the user, so Reported() signals failure without a
    // message of its own.
    return Reported();
  }
  if (!signedUp) {
    LogError(log,
             "Back-end Signup Initiation Failure. Please contact your Nimbrel technical support team. Reference "
        "your "
        "email address.");
    log.Debug(fmt::format("Failure on {}/api/v1/signup/ {} {}", http::RedactURL(baseURL),
                          signedUp.error().status, signedUp.error().body));
    return Reported();
  }
  // The name, email and organization become defaults in the configuration; the password is not
  // among the saved values.
  config::Set("default_cust_name", name);
  config::Set("default_cust_email", email->Normalized);
  config::Set("default_cust_organization", organization);
  // A failed save is only a debug line, because the account request has already gone through and
  // the command still counts as successful.
  if (auto w = config::WriteConfig(); !w)
    log.Debug(fmt::format("Failed to save user profile to {}: {}", config::ConfigFileUsed(), w.error()));
  log.Info("Signup Initiated. Check your email to validate it and complete the signup process.");
  return {};
}

}  // namespace

bool isValidOrganization(std::string_view name) {
  // Static, so the pattern is compiled once, on the first call, and reused after that.
  static const RE2 kAllowed(R"([a-zA-Z0-9 \-,."'()!:]*)");
  // The whole name must consist of allowed characters: "Acme, Inc." passes and "a/b" does not. The
  // length is counted in bytes, which equals characters here because the pattern admits only
  // ASCII. An empty name matches too.
  return name.size() <= 32 && RE2::FullMatch(name, kAllowed);
}

std::unique_ptr<cli::Command> NewSignupCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "signup";
  cmd->Short = "Sign up for an Nimbrel account";
  cmd->Long = "Create a new user account on the Nimbrel platform";
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) { return runSignup(c.IO()); };
  return cmd;
}

}  // namespace nimbrel::cmd
