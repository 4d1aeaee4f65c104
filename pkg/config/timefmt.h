#pragma once
// Date-times as the configuration file stores them: RFC 3339 text with the
// UTC offset it was written in, e.g. "2026-12-15T10:00:00.5+01:00".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::config {

using TimePoint = std::chrono::system_clock::time_point;

/// An instant together with the UTC offset its text was written in.
struct ZonedTime {
  TimePoint time;
  std::chrono::seconds utcOffset{0};
};

/// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; 'T' and
/// 'Z' may be lower case. Fractions beyond nanoseconds are truncated. An
/// instant the clock cannot hold (a nanosecond count: about 1678 to 2262) is
/// refused like malformed text, by this reader and by ParseTime.
std::optional<ZonedTime> ParseRFC3339(std::string_view text);

/// RFC 3339 and the common layouts without a zone, read as UTC:
/// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DDTHH:MM:SS" (both with an optional
/// fraction) and "YYYY-MM-DD". A space may also stand for the 'T' of RFC 3339.
std::optional<ZonedTime> ParseTime(std::string_view text);

/// RFC 3339 with fractional seconds (trailing zeros dropped, no '.' when the
/// fraction is zero) in the given offset: "Z" for zero, else "+hh:mm"/"-hh:mm".
/// Offsets are truncated to whole minutes, and the clock shown follows the
/// truncated offset, so the text always denotes the same instant.
std::string FormatRFC3339(TimePoint time, std::chrono::seconds utcOffset = {});

/// `to - from` to the microsecond. Subtracting the time points themselves can
/// overflow: two instants the parsers accept may lie further apart than the
/// nanosecond clock's range (1679 and 2026 already do).
std::chrono::microseconds Elapsed(TimePoint from, TimePoint to);

}  // namespace nimbrel::config
