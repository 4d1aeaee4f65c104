#pragma once
// Reading the build time stamped into the program.

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::buildinfo {

/// The build time as RFC 3339 with seconds ("2025-12-19T16:56:00Z"). Accepts,
/// first fit wins: RFC 3339; YYYY-MM-DD+HH:MM (UTC); YYYY-MM-DD-HH:MM:SS (UTC).
Result<std::string> ParseBuildTime(std::string_view buildTime);

}  // namespace nimbrel::buildinfo
