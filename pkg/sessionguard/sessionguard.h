#pragma once
// The session guard run before the commands that need a logged-in user. It
// works offline: the stored token is decoded locally, its signature unchecked
// (the server checks it on every call; here only its expiry matters).

#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace nimbrel::cli {
class Command;
}

namespace nimbrel::sessionguard {

/// How a command says that it needs a session: the framework runs
/// Authenticate before its action and the action of every command below it,
/// and a refusal ends the run ("Error: <message>", exit status 1) before
/// anything is asked or sent. The one way to need a session; a command that
/// only does more with one asks HasSession().
void RequireSession(cli::Command& cmd);

/// Whether a session token is stored (nothing is decoded or checked): for
/// commands that work without a session and do more with one.
bool HasSession();

/// The hook RequireSession installs; the command and its arguments are not
/// looked at. Fails with the message the user sees.
Result<> Authenticate(cli::Command& cmd, const std::vector<std::string>& args);

/// The check behind Authenticate: a stored access token that decodes as a JWT
/// (three dot-separated parts, header and claims unpadded base64url JSON
/// objects, a standard `alg`) and whose `exp`, if any, has not passed.
Result<> CheckSession();

}  // namespace nimbrel::sessionguard
