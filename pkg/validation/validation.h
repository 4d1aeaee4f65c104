#pragma once
// Checks on what users type into the account prompts: e-mail addresses and
// password strength. The same functions serve as prompt validators and as the
// final checks before a request is sent.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

#include "pkg/logger/logger.h"

namespace nimbrel::validation {

struct EmailInfo {
  /// The address trimmed and in lower case, as sent to the server.
  std::string Normalized;
};

/// Fails with "email cannot be empty" for "", and with "email is not valid"
/// unless the trimmed text is local@domain.tld (ASCII letters, digits and
/// ._%+- in the local part, letters, digits, dots and dashes in the domain,
/// a final label of two or more letters).
Result<EmailInfo> ValidateEmail(std::string_view email);

/// True when `email` passes ValidateEmail; for use as a prompt validator.
bool IsValidEmail(std::string_view email);

/// Checks length (8 characters or more), an upper-case letter, a lower-case
/// letter, a digit and a special character (anything else, the underscore and
/// non-ASCII characters included). Every test runs; the list holds one message
/// per failed test, in that order, and is empty when the password is acceptable.
std::pair<bool, std::vector<std::string>> ValidatePasswordWithErrors(std::string_view password);

/// A job id as the commands take it: 1 to 19 decimal digits. It becomes a
/// request path, a key prefix and a file name, so nothing else passes.
bool IsJobID(std::string_view id);

/// Removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

/// What is likely to break in a cluster's setup command, which runs
/// unattended and not as root: apt without -y/--yes or without sudo, dnf
/// without -y or sudo, apk without sudo. A package manager counts as used when
/// the command holds its name, a blank and one of its subcommands ("apt
/// install"; "apt-get install" does not count); letter case is ignored. Empty
/// for an empty command.
std::vector<std::string> SetupCommandWarnings(std::string_view setup);

/// Logs each of SetupCommandWarnings to `log` as a warning with the request
/// id; never fails.
void ValidateSetupCommand(std::string_view setup, logger::Logger& log);

/// A count or amount given on the command line, by its flag's name.
struct FlagAmount {
  std::string_view flag;  ///< without the dashes: "gpu"
  double value;
};

/// Fails, naming the flag, for the first amount that is negative (or not a
/// number): "--gpu must be 0 or more, not -1". Called before anything is
/// asked, packed or sent.
Result<> CheckNotNegative(std::initializer_list<FlagAmount> amounts);

}  // namespace nimbrel::validation
