#pragma once
// Temporary cloud credentials: reused while they are valid, fetched afresh
// from NCP when they are missing or expired, and kept in the configuration.

#include "lib/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::credentials {

/// Makes sure valid temporary cloud credentials are cached, fetching fresh ones
/// through `client` (GET /api/v1/access-key/) when any is missing or expired.
/// Fails with "User is not logged in" without a session, or "error getting
/// access key: <cause>"; the configuration is unchanged then.
Result<> ValidateCredentials(const ncp::Client& client, logger::Logger& log);

}  // namespace nimbrel::credentials
