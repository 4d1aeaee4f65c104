#pragma once
// Asks NCP whether this build of the client is out of date, after a login.

#include <string>
#include <string_view>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::cmd {

/// The build time as RFC 3339 with seconds ("2025-12-19T16:56:00Z"). Accepts,
/// first fit wins: RFC 3339; YYYY-MM-DD+HH:MM (UTC); YYYY-MM-DD-HH:MM:SS (UTC).
Result<std::string> parseBuildTime(std::string_view buildTime);

/// GET /api/v1/cli-check/?build_date=... through the session's client; warns when the
/// answer's status is "outOfDate". Never fails: problems go to debug lines.
/// Skipped (no request) when `buildTime` is empty.
void checkClientVersion(const ncp::Client& client, logger::Logger& log,
                        std::string_view buildTime = buildinfo::BuildTime);

}  // namespace nimbrel::cmd
