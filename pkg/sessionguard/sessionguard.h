#pragma once
// The session guard run before the commands that need a logged-in user. It
// works offline: the stored token is decoded locally, its signature unchecked
// (the server checks it on every call; here only its expiry matters).

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace nimbrel::cli {
class Command;
}

namespace nimbrel::sessionguard {

/// Pre-run hook (`cmd->PreRun = sessionguard::Authenticate;`); the command and its
/// arguments are not looked at. Fails with the message the user sees.
Result<> Authenticate(cli::Command& cmd, const std::vector<std::string>& args);

/// The check behind Authenticate: a stored access token that decodes as a JWT
/// (three dot-separated parts, header and claims unpadded base64url JSON
/// objects, a standard `alg`) and whose `exp`, if any, has not passed.
Result<> CheckSession();

}  // namespace nimbrel::sessionguard
