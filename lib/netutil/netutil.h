#pragma once
// Host-name lookups with a deadline. The system resolver (getaddrinfo) has no
// time limit of its own, so a lookup runs on a helper thread and the caller
// stops waiting when the deadline passes.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace nimbrel::netutil {

/// The addresses the system resolver gives for `host`, IPv4 and IPv6, in the
/// resolver's order without repeats. Fails with the resolver's message, or
/// "lookup <host>: timed out after 5s" when no answer came in time (the
/// lookup itself then finishes in the background and its answer is dropped).
Result<std::vector<std::string>> LookupHost(std::string_view host, std::chrono::milliseconds timeout);

}  // namespace nimbrel::netutil
