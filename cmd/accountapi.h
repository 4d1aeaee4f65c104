#pragma once
// What the account commands (login, logout, signup, invite) share: reading
// small JSON answers, masking secrets in debug lines, and failures reported as
// log lines with the request-id suffix.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace nimbrel::cmd {

/// Logs `msg` at error level with the request-id suffix, for a failure that
/// more lines follow (a failure shown last is returned as LogFailure instead).
void LogError(logger::Logger& log, std::string_view msg);

/// Parses a response body. Errors give the position, never the text around it,
/// so a body holding secrets cannot leak through the message.
Result<nlohmann::json> ParseBody(std::string_view body);

/// A member of a JSON object as a string: empty when absent or null, an error
/// when it holds another type.
Result<std::string> StringMember(const nlohmann::json& object, std::string_view name);

/// The body with the values of the named members replaced by eight asterisks
/// (recursively), as shown in debug lines; a body that is not JSON shows only
/// its length, since it cannot be masked reliably.
std::string MaskedBody(std::string_view body, std::initializer_list<std::string_view> members);

/// Eight asterisks: how every secret is shown.
inline constexpr std::string_view kMask = "********";

}  // namespace nimbrel::cmd
