#pragma once
// Durations between two server time stamps, as shown for cluster uptimes and
// job run times: "59m", "1h 0m", "2d 2h 30m", or "N/A" when there is none.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/logger/logger.h"

namespace nimbrel::timeutil {

using Clock = std::chrono::system_clock;
/// Microseconds since the epoch: every four-digit year fits (a nanosecond
/// count overflows outside 1678-2262, and servers do send such dates).
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

/// Reads a server time stamp. Accepted, first match wins:
///   2024-01-01T10:00:00Z, 2024-01-01T10:00:00.5+02:00  (RFC 3339)
///   2024-01-01T10:00:00.000Z, 2024-01-01T10:00:00Z      (UTC)
///   2024-01-01T10:00:00, 2024-01-01 10:00:00             (no zone: UTC)
/// Seconds may carry a fraction ('.' or ',' then digits) in every layout;
/// digits past the microsecond are dropped. Years 0000 to 9999.
/// The error names the text and what was wrong with it.
Result<TimePoint> ParseTimestamp(std::string_view text);

/// Whole minutes from startVal to endVal (usually "created_at" and
/// "deleted_at" of a cluster record, or a job's start and completion):
/// "%dm" under an hour, "%dh %dm" under a day, else "%dd %dh %dm".
/// The end is `now` when endVal is not a string, is empty or is "null", or
/// cannot be read. "N/A" when the start is missing, not a string, unreadable,
/// or after the end. Never fails; reasons go to the debug log.
std::string CalculateDuration(const nlohmann::json& startVal, const nlohmann::json& endVal,
                              logger::Logger& log = logger::Discard());
std::string CalculateDuration(const nlohmann::json& startVal, const nlohmann::json& endVal, TimePoint now,
                              logger::Logger& log = logger::Discard());

}  // namespace nimbrel::timeutil
