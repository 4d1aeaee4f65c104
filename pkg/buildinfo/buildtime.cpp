#include "pkg/buildinfo/buildtime.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "pkg/config/timefmt.h"

namespace nimbrel::buildinfo {
namespace {

using namespace std::chrono;

// Reads `text` against a layout where 'D' is a digit and every other
// character must match itself; returns the digits' values in groups.
std::optional<std::vector<int>> scanLayout(std::string_view text, std::string_view layout) {
  if (text.size() != layout.size()) return std::nullopt;
  std::vector<int> groups;
  bool inGroup = false;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == 'D') {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      if (!inGroup) groups.push_back(0);
      groups.back() = groups.back() * 10 + (text[i] - '0');
      inGroup = true;
    } else {
      if (text[i] != layout[i]) return std::nullopt;
      inGroup = false;
    }
  }
  return groups;
}

// A UTC date-time from year, month, day, hour, minute, second; nullopt when
// any of them is out of range.
std::optional<sys_seconds> utcTime(const std::vector<int>& v) {
  year_month_day date{year{v[0]}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}};
  int second = v.size() > 5 ? v[5] : 0;
  if (!date.ok() || v[3] > 23 || v[4] > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(v[3]) + minutes(v[4]) + seconds(second);
}

}  // namespace

Result<std::string> ParseBuildTime(std::string_view buildTime) {
  if (auto t = config::ParseRFC3339(buildTime)) {
    return config::FormatRFC3339(time_point_cast<seconds>(t->time), t->utcOffset);
  }
  for (std::string_view layout : {"DDDD-DD-DD+DD:DD", "DDDD-DD-DD-DD:DD:DD"}) {
    auto groups = scanLayout(buildTime, layout);
    if (!groups) continue;
    auto t = utcTime(*groups);
    if (!t) return Fail(fmt::format("\"{}\" is not a valid date and time", buildTime));
    return config::FormatRFC3339(*t);
  }
  return Fail(
      fmt::format("\"{}\" matches none of RFC 3339, YYYY-MM-DD+HH:MM, YYYY-MM-DD-HH:MM:SS", buildTime));
}

}  // namespace nimbrel::buildinfo
