#pragma once
// Time stamps as the API writes and reads them (RFC 3339, UTC).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::emulator {

/// Microseconds since the Unix epoch.
int64_t NowMicros();
/// "2025-01-02T10:00:00.123456Z"
std::string FormatTime(int64_t micros);
/// RFC 3339 with optional fraction and "Z" or a numeric offset; a space may stand
/// for the "T". Returns microseconds since the epoch.
std::optional<int64_t> ParseTime(std::string_view text);
/// "YYYY-MM-DD" -> Unix seconds at midnight UTC.
std::optional<int64_t> ParseDate(std::string_view text);

}  // namespace nimbrel::emulator
