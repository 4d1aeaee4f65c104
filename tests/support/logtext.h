#pragma once
// Helpers for comparing what a run printed: log lines without their clock,
// request ids made stable, and session tokens the client accepts.

#include <string>

namespace nimbrel::testing {

/// Log lines with their date and time removed, and the request-id suffix
/// written as "(req:ID)", so whole outputs can be compared.
std::string Normalize(std::string text);

/// The request id a run printed in its first "(req:...)" suffix; empty when none.
std::string PrintedRequestID(const std::string& text);

/// A session token the session guard accepts: a JWT for user "ada" whose
/// expiry is `ttlSeconds` ahead (negative: already expired).
std::string SessionToken(long long ttlSeconds = 3600);

}  // namespace nimbrel::testing
