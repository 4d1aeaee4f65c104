// The time window of `nimbrel job list` and the times its table shows: the
// --since text, the window's start as the query sends it, and the Created At
// cell (absolute in a chosen zone, or relative). Kept apart from the command
// so it can be read without the platform client (the fuzz targets do).
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "cmd/job/list.h"
#include "pkg/config/timefmt.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::job {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// A zero written with units only the duration grammar knows ("0", "0h",
// "00h0m"): every number zero, each followed by h or m.
bool isZeroDuration(std::string_view text) {
  if (text == "0") return true;
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (text[i] != '0') return false;
      ++i;
    }
    if (i == start || i == text.size() || (text[i] != 'h' && text[i] != 'm')) return false;
    ++i;
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" of a broken-down time plus "±hh:mm".
std::string formatWithOffset(const std::tm& tm, long offsetSeconds) {
  char sign = offsetSeconds < 0 ? '-' : '+';
  long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, sign, abs / 3600, (abs / 60) % 60);
}

// The fixed offset an option names, in seconds; nullopt for the local zone.
std::optional<long> zoneOffset(std::string_view offset) {
  if (offset.empty()) return std::nullopt;
  if (offset == "00:00" || offset == "+00:00") return 0;
  long sign = 1;
  if (offset.front() == '+' || offset.front() == '-') {
    if (offset.front() == '-') sign = -1;
    offset.remove_prefix(1);
  }
  std::size_t colon = offset.find(':');
  if (colon == std::string_view::npos || offset.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<long> {
    // Like a plain integer reader: an optional sign, then digits only.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 6) return std::nullopt;
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
  };
  auto hours = number(offset.substr(0, colon));
  auto mins = number(offset.substr(colon + 1));
  if (!hours || !mins) return std::nullopt;
  return sign * (*hours * 3600 + *mins * 60);
}

// A time stamp that is not RFC 3339, shown as it is without its fraction
// (the zone after the fraction is kept).
std::string unparsedTimestamp(std::string_view ts) {
  if (ts.find('.') == std::string_view::npos) return std::string(ts);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = ts.find('.', start);
    parts.push_back(ts.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 2) {
    std::size_t zone = parts[1].find_first_of("+-Z");
    if (zone != std::string_view::npos) return std::string(parts[0]) + std::string(parts[1].substr(zone));
  }
  return std::string(parts[0]);
}

}  // namespace

Result<minutes> parseSinceTimeString(std::string_view since) {
  if (since.empty()) return std::chrono::hours(24);
  std::string text = strutil::ToLowerASCII(strutil::TrimSpace(since));
  static const RE2 kDays(R"(\b(day|days)\b)"), kHours(R"(\b(hour|hours)\b)"), kMinutes(R"(\b(minute|minutes)\b)"),
      kMins(R"(\b(min|mins)\b)");
  RE2::GlobalReplace(&text, kDays, "d");
  RE2::GlobalReplace(&text, kHours, "h");
  RE2::GlobalReplace(&text, kMinutes, "m");
  RE2::GlobalReplace(&text, kMins, "m");
  std::erase_if(text, [](char c) { return !((c >= '0' && c <= '9') || c == 'd' || c == 'h' || c == 'm'); });

  // Every run of digits followed by a unit adds to the window; a term too
  // large to count is skipped, and the sum stops short of overflowing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == text.size()) break;
    char unit = text[i];
    if (unit != 'd' && unit != 'h' && unit != 'm') continue;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, n);
    ++i;
    if (ec != std::errc()) continue;
    std::int64_t scale = unit == 'd' ? 1440 : unit == 'h' ? 60 : 1;
    if (n > kMax / scale) continue;
    total = n * scale > kMax - total ? kMax : total + n * scale;
  }
  if (total != 0) return minutes(total);
  if (isZeroDuration(text)) return minutes(0);
  return Fail("invalid since format: " + text);
}

std::string windowStart(Clock::time_point now, minutes window) {
  using std::chrono::milliseconds;
  auto nowMs = std::chrono::time_point_cast<milliseconds>(now).time_since_epoch().count();
  // A window reaching past the epoch lists everything; compared in minutes so
  // a huge window cannot overflow.
  std::int64_t nowMinutes = nowMs / 60000;
  std::int64_t startMs = window.count() >= nowMinutes ? 0 : nowMs - window.count() * 60000;
  std::time_t secs = static_cast<std::time_t>(startMs / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, startMs % 1000);
}

std::string formatTimestamp(std::string_view timestamp, bool useRelativeTime, std::string_view timezoneOffset) {
  return formatTimestamp(timestamp, useRelativeTime, timezoneOffset, Clock::now());
}

std::string formatTimestamp(std::string_view timestamp, bool useRelativeTime, std::string_view timezoneOffset,
                            Clock::time_point now) {
  if (useRelativeTime) return formatRelativeTime(timestamp, now);
  auto parsed = config::ParseRFC3339(timestamp);
  if (!parsed) return unparsedTimestamp(timestamp);
  std::time_t secs = Clock::to_time_t(std::chrono::floor<seconds>(parsed->time));
  std::tm tm{};
  if (auto fixed = zoneOffset(timezoneOffset)) {
    std::time_t shifted = secs + *fixed;
    gmtime_r(&shifted, &tm);
    return formatWithOffset(tm, *fixed);
  }
  ::tzset();  // localtime_r alone does not read TZ
  localtime_r(&secs, &tm);
  return formatWithOffset(tm, tm.tm_gmtoff);
}

std::string formatRelativeTime(std::string_view timestamp) { return formatRelativeTime(timestamp, Clock::now()); }

std::string formatRelativeTime(std::string_view timestamp, Clock::time_point now) {
  auto parsed = config::ParseRFC3339(timestamp);
  if (!parsed) return formatTimestamp(timestamp, false, "", now);
  std::int64_t s = std::chrono::duration_cast<seconds>(config::Elapsed(parsed->time, now)).count();
  std::int64_t m = s / 60, h = m / 60, d = h / 24;
  if (d > 0) return h - 24 * d == 0 ? fmt::format("{}d ago", d) : fmt::format("{}d {}h ago", d, h - 24 * d);
  if (h > 0) return m - 60 * h == 0 ? fmt::format("{}h ago", h) : fmt::format("{}h {}m ago", h, m - 60 * h);
  if (m > 0) return fmt::format("{}m ago", m);
  if (s > 0) return fmt::format("{}s ago", s);
  return "just now";
}

}  // namespace nimbrel::job
