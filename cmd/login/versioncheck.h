#pragma once
// Asks NCP whether this build of the client is out of date, after a login.

#include <string>
#include <string_view>

#include "pkg/buildinfo/buildinfo.h"
#include "lib/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::cmd {

/// GET /api/v1/cli-check/?build_date=... through the session's client; warns when the
/// answer's status is "outOfDate". Never fails: problems go to debug lines.
/// Skipped (no request) when `buildTime` is empty.
void checkClientVersion(const ncp::Client& client, logger::Logger& log,
                        std::string_view buildTime = buildinfo::BuildTime);

}  // namespace nimbrel::cmd
