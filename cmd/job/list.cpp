#include "cmd/job/list.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "cmd/job/job.h"
#include "pkg/config/timefmt.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"
#include "pkg/strutil/strutil.h"
#include "pkg/table/table.h"
#include "pkg/timeutil/timeutil.h"

namespace nimbrel::job {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

bool containsFold(std::string_view text, std::string_view part) {
  return strutil::ToLowerASCII(text).find(strutil::ToLowerASCII(part)) != std::string::npos;
}

bool showsAllStatuses(std::string_view status) {
  std::string s = strutil::ToLowerASCII(status);
  return s.empty() || s == "all" || s == "any";
}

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

Result<std::string> stringMember(const nlohmann::json& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("job member \"{}\" is {}, not a string", key, it->type_name()));
  return it->get<std::string>();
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
  std::int64_t s = std::chrono::duration_cast<seconds>(now - parsed->time).count();
  std::int64_t m = s / 60, h = m / 60, d = h / 24;
  if (d > 0) return h - 24 * d == 0 ? fmt::format("{}d ago", d) : fmt::format("{}d {}h ago", d, h - 24 * d);
  if (h > 0) return m - 60 * h == 0 ? fmt::format("{}h ago", h) : fmt::format("{}h {}m ago", h, m - 60 * h);
  if (m > 0) return fmt::format("{}m ago", m);
  if (s > 0) return fmt::format("{}s ago", s);
  return "just now";
}

Result<std::vector<Job>> ParseJobs(std::string_view body) {
  auto decoded = ncp::DecodeJSON(body);
  if (!decoded) return Fail(decoded.error());
  std::vector<Job> jobs;
  if (decoded->is_null()) return jobs;
  if (!decoded->is_array()) return Fail(fmt::format("expected a list of jobs, got {}", decoded->type_name()));
  for (const auto& item : *decoded) {
    Job job;
    if (item.is_null()) {
      jobs.push_back(job);
      continue;
    }
    if (!item.is_object()) return Fail(fmt::format("expected a job object, got {}", item.type_name()));
    if (auto it = item.find("id"); it != item.end() && !it->is_null()) {
      if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                        it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
        job.ID = it->get<std::int64_t>();
      } else {
        return Fail(fmt::format("job member \"id\" is {}, not a 64-bit integer", jsontext::Text(*it)));
      }
    }
    struct Field {
      const char* key;
      std::string* target;
    };
    for (auto [key, target] : {Field{"status", &job.Status}, Field{"created_at", &job.CreatedAt},
                               Field{"completed_at", &job.CompletedAt}, Field{"region", &job.Region},
                               Field{"cluster_name", &job.ClusterName}}) {
      auto value = stringMember(item, key);
      if (!value) return Fail(value.error());
      *target = std::move(*value);
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<Job> FilterJobs(const std::vector<Job>& jobs, const ListOptions& options) {
  std::vector<Job> kept;
  for (const Job& j : jobs) {
    if (!showsAllStatuses(options.status) && !containsFold(j.Status, options.status)) continue;
    if (!options.cluster.empty() && !containsFold(j.ClusterName, options.cluster)) continue;
    if (!options.region.empty() && !containsFold(j.Region, options.region)) continue;
    kept.push_back(j);
  }
  return kept;
}

std::string ListHeading(const ListOptions& options) {
  std::vector<std::string> parts;
  if (!showsAllStatuses(options.status)) parts.push_back(fmt::format("status has '{}'", options.status));
  if (!options.cluster.empty()) parts.push_back(fmt::format("cluster has '{}'", options.cluster));
  if (!options.region.empty()) parts.push_back(fmt::format("region has '{}'", options.region));
  parts.push_back(options.since.empty() ? "since 24h ago" : fmt::format("since {} ago", options.since));
  return fmt::format("Jobs ({}):", fmt::join(parts, ", "));
}

Outcome List(const ListOptions& options, iostreams::IOStreams& io) {
  logger::Logger& log = io.Log();
  log.Debug("Running job list command");

  auto window = parseSinceTimeString(options.since);
  if (!window) return LogFailure("Invalid --since format: " + window.error());
  std::string start = windowStart(Clock::now(), *window);
  log.Debug(fmt::format("API request with since parameter: {} (translated to {})", options.since, start));

  auto res = ncp::NewClient().GetUserJobs(start);
  if (!res) return LogFailure("Failed to list jobs: " + res.error());
  if (res->status != 200) return LogFailure("Failed to list jobs. You may need to login again.");
  auto jobs = ParseJobs(res->body);
  if (!jobs) return LogFailure("Failed to parse response: " + jobs.error());

  std::string zone = options.timezone == "local" ? "" : options.timezone;
  std::vector<Job> kept = FilterJobs(*jobs, options);
  if (kept.empty()) {
    log.Info(options.status.empty() ? "No jobs found." : "No jobs matched your filter criteria.");
    return {};
  }
  table::Writer t = table::NewBordered(io.Out);
  t.SetHeader({"Job ID", "Status", "Region", "Cluster", "Created At", "Duration"});
  for (const Job& j : kept) {
    t.Append({std::to_string(j.ID), j.Status, j.Region, j.ClusterName,
              formatTimestamp(j.CreatedAt, !options.timestamps, zone),
              timeutil::CalculateDuration(nlohmann::json(j.CreatedAt), nlohmann::json(j.CompletedAt), log)});
  }
  log.Info(ListHeading(options));
  t.Render();
  io.Out << std::flush;
  if (!io.Out) return LogFailure("Failed to write the job list to standard output");
  return {};
}

std::unique_ptr<cli::Command> newListCmd() {
  auto opts = std::make_shared<ListOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "list";
  cmd->Short = "List all jobs";
  cmd->Args = cli::NoArgs();
  cmd->Example =
      "  # Failed jobs of the last two days, with times in UTC\n"
      "  nimbrel job list --status failed --since '2 days' --timestamps --timezone=+00:00";
  cli::FlagSet& f = cmd->Flags();
  f.StringVar(&opts->status, "status", "", "Filter jobs by status ('all' or 'any' to show all statuses)");
  f.StringVar(&opts->cluster, "cluster", "", "Filter jobs by cluster name (substring match)");
  f.StringVar(&opts->region, "region", "", "Filter jobs by region (substring match)");
  f.BoolVar(&opts->timestamps, "timestamps", false, "Show raw timestamps instead of relative time");
  f.StringVarP(&opts->timezone, "timezone", 'z', "",
               "Timezone offset for timestamps (e.g., '+02:30', '-06:00'). Defaults to local timezone if flag is "
               "used without value");
  f.SetNoOptDefVal("timezone", "local");
  f.StringVar(&opts->since, "since", "",
              "Show jobs from this far back (e.g., '8h30m', '1d16h', '2 days 18 hours'). Defaults to 24h if not "
              "specified");
  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>&) -> Outcome { return List(*opts, c.IO()); };
  return cmd;
}

}  // namespace nimbrel::job
