#pragma once
// `nimbrel job list`: the user's jobs created within a time window, filtered
// on the client, as a table with relative or absolute creation times.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"
#include "pkg/ncp/records.h"

namespace nimbrel::job {

/// One job as NCP lists it.
using Job = ncp::JobRecord;

/// The flags of `job list` as parsed.
struct ListOptions {
  std::string status;    ///< "", "all"/"any" (any case), or a substring of the status
  std::string cluster;   ///< substring of the cluster name
  std::string region;    ///< substring of the region
  bool timestamps = false;
  std::string timezone;  ///< "", "local", or an offset such as "+02:30"
  std::string since;     ///< as typed; empty means 24 hours
  jsonout::Options output;  ///< --json and --jq
};

/// How far back to list: "8h30m", "1d16h", "2 days 18 hours", "90 mins".
/// Units are d, h and m (with the words day(s), hour(s), minute(s), min(s));
/// other characters are dropped first, so "1.5h" reads as 15 hours. Empty is
/// 24 hours. Fails with "invalid since format: <normalised text>" when nothing
/// adds up to a duration (a zero such as "0h" is accepted).
Result<std::chrono::minutes> parseSinceTimeString(std::string_view since);

/// The start of the window `window` before `now`, as the query sends it:
/// "YYYY-MM-DDTHH:MM:SS.mmmZ" (never before the Unix epoch).
std::string windowStart(std::chrono::system_clock::time_point now, std::chrono::minutes window);

/// The Created At cell: the age (useRelativeTime), else the time in the zone
/// `timezoneOffset` names ("" or anything unreadable: local; "+00:00": UTC;
/// "+hh:mm"/"-hh:mm") as "YYYY-MM-DDTHH:MM:SS±hh:mm". A time stamp that is not
/// RFC 3339 is shown as it is, without its fraction of a second.
std::string formatTimestamp(std::string_view timestamp, bool useRelativeTime, std::string_view timezoneOffset);
std::string formatTimestamp(std::string_view timestamp, bool useRelativeTime, std::string_view timezoneOffset,
                            std::chrono::system_clock::time_point now);

/// The age of a time in words: "1d 2h ago", "2h ago", "30m ago", "30s ago",
/// "just now" (also for a time in the future).
std::string formatRelativeTime(std::string_view timestamp);
std::string formatRelativeTime(std::string_view timestamp, std::chrono::system_clock::time_point now);

/// The jobs that pass the filters of `options`, in their order.
std::vector<Job> FilterJobs(const std::vector<Job>& jobs, const ListOptions& options);

/// The heading before the table: "Jobs (status has 'x', ..., since 24h ago):".
std::string ListHeading(const ListOptions& options);

/// The action: the table, or with --json the array of jobs that pass the
/// filters. Its failures are error log lines with the request id.
Outcome List(const ListOptions& options, iostreams::IOStreams& io);

}  // namespace nimbrel::job
