/*
 * Reads server time stamps and renders the gap between two of them in minutes, hours and days. The
 * shorter CalculateDuration supplies the current time to the longer one, which parses the start,
 * uses that time when no readable end is given, and splits the minutes into units. ParseTimestamp
 * hands errors back as values; CalculateDuration logs them and still returns text.
 */
#include "pkg/timeutil/timeutil.h"

#include <fmt/format.h>

#include "lib/timetext/timetext.h"
#include "pkg/logger/logger.h"

namespace nimbrel::timeutil {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;

Result<TimePoint> fail(std::string_view text, std::string_view why) {
  return Fail(fmt::format("parsing time \"{}\": {}", text, why));
}

}  // namespace

Result<TimePoint> ParseTimestamp(std::string_view text) {
  // A blank between date and time means no zone (the time is UTC); after
  // 'T' a zone may follow.
  auto f = timetext::Read(text, {.separators = " T", .zoneAfterSpace = false});
  if (!f) return fail(text, f.error());
  // The offset is subtracted to reach UTC: 10:00:00+02:00 becomes 08:00:00. No zone counts as an
  // offset of zero.
  return TimePoint{f->day} + std::chrono::floor<microseconds>(f->clock) - f->offset.value_or(std::chrono::seconds{0});
}

std::string CalculateDuration(const nlohmann::json& startVal, const nlohmann::json& endVal, logger::Logger& log) {
  return CalculateDuration(startVal, endVal, std::chrono::floor<microseconds>(Clock::now()), log);
}

std::string CalculateDuration(const nlohmann::json& startVal, const nlohmann::json& endVal, TimePoint now,
                              logger::Logger& log) {
  if (!startVal.is_string()) {
    log.Debug(fmt::format("Unexpected type for start timestamp: {}", startVal.type_name()));
    return "N/A";
  }
  const std::string& startText = startVal.get_ref<const std::string&>();
  if (startText.empty()) return "N/A";
  Result<TimePoint> start = ParseTimestamp(startText);
  if (!start) {
    log.Debug(fmt::format("Could not parse start timestamp '{}': {}", startText, start.error()));
    return "N/A";
  }

  TimePoint end = now;
  if (endVal.is_string()) {
    const std::string& endText = endVal.get_ref<const std::string&>();
    if (!endText.empty() && endText != "null") {
      if (Result<TimePoint> parsed = ParseTimestamp(endText)) {
        end = *parsed;
      } else {
        log.Debug(fmt::format("Could not parse end timestamp '{}': {}", endText, parsed.error()));
      }
    }
  }
  // Equal times pass this test and show as "0m".
  if (end < *start) return "N/A";

  // The cast drops started minutes, so 59 seconds count as 0.
  long long m = std::chrono::duration_cast<minutes>(end - *start).count();
  if (m < 60) return fmt::format("{}m", m);
  long long h = m / 60;
  if (h < 24) return fmt::format("{}h {}m", h, m - 60 * h);
  long long d = h / 24;
  // 3030 minutes give h = 50 and d = 2, hence "2d 2h 30m".
  return fmt::format("{}d {}h {}m", d, h - 24 * d, m - 60 * h);
}

}  // namespace nimbrel::timeutil
