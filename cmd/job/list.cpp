/*
 * Lists the user's jobs from a time window as a bordered table or a JSON array. The window is
 * turned into a start time and sent with the request, while status, cluster and region are matched
 * here on the records that come back. Both output forms print the same filtered records. The
 * command's flags fill one shared options object, which the action only reads.
 */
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
#include "pkg/jsonout/records.h"
#include "lib/jsontext/jsontext.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"
#include "lib/strutil/strutil.h"
#include "pkg/table/table.h"
#include "pkg/timeutil/timeutil.h"

namespace nimbrel::job {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Ignores case for ASCII letters only: "fail" is found in "FAILED".
bool containsFold(std::string_view text, std::string_view part) {
  return strutil::ToLowerASCII(text).find(strutil::ToLowerASCII(part)) != std::string::npos;
}

// Only the whole word counts, in any case: "ALL" lifts the filter, while "al" is an ordinary
// substring to look for.
bool showsAllStatuses(std::string_view status) {
  std::string s = strutil::ToLowerASCII(status);
  return s.empty() || s == "all" || s == "any";
}

}  // namespace

// The filters combine with "and", and the kept jobs stay in the order received. The status is one
// substring, so a comma in it is matched literally.
std::vector<Job> FilterJobs(const std::vector<Job>& jobs, const ListOptions& options) {
  std::vector<Job> kept;
  for (const Job& j : jobs) {
    // The test for "all" has to come first, or that word would itself be searched for in each
    // status.
    if (!showsAllStatuses(options.status) && !containsFold(j.Status, options.status)) continue;
    if (!options.cluster.empty() && !containsFold(j.ClusterName, options.cluster)) continue;
    if (!options.region.empty() && !containsFold(j.Region, options.region)) continue;
    kept.push_back(j);
  }
  return kept;
}

// Status "failed" with since "2 days" gives "Jobs (status has 'failed', since 2 days ago):". The
// window is always named, last, even when no filter is set.
std::string ListHeading(const ListOptions& options) {
  std::vector<std::string> parts;
  if (!showsAllStatuses(options.status)) parts.push_back(fmt::format("status has '{}'", options.status));
  if (!options.cluster.empty()) parts.push_back(fmt::format("cluster has '{}'", options.cluster));
  if (!options.region.empty()) parts.push_back(fmt::format("region has '{}'", options.region));
  parts.push_back(options.since.empty() ? "since 24h ago" : fmt::format("since {} ago", options.since));
  return fmt::format("Jobs ({}):", fmt::join(parts, ", "));
}

Outcome List(const ListOptions& options, iostreams::IOStreams& terminal) {
  jsonout::DocumentStreams document(terminal);
  // With --json this refers to streams owned by the document, which must therefore be declared
  // first and outlive it. The logger is taken from the chosen streams, so log lines follow the
  // same choice.
  iostreams::IOStreams& io = options.output.json ? document.IO() : terminal;
  logger::Logger& log = io.Log();
  log.Debug("Running job list command");

  // The window is parsed before the request, so a bad --since fails without contacting the server.
  auto window = parseSinceTimeString(options.since);
  if (!window) return LogFailure("Invalid --since format: " + window.error());
  std::string start = windowStart(Clock::now(), *window);
  log.Debug(fmt::format("API request with since parameter: {} (translated to {})", options.since, start));

  auto jobs = ncp::NewClient().ListUserJobs(start);
  if (!jobs) {
    const ncp::Error& e = jobs.error();
    if (e.Is(ncp::Error::Kind::Transport)) return LogFailure("Failed to list jobs: " + e.message);
    if (e.Is(ncp::Error::Kind::Refused))
      return LogFailure("Failed to list jobs. You may need to login again.");
    return LogFailure("Failed to parse response: " + e.message);
  }

  // "local" and an absent flag both become the empty zone, leaving one spelling for local time.
  std::string zone = options.timezone == "local" ? "" : options.timezone;
  std::vector<Job> kept = FilterJobs(*jobs, options);
  // This comes before the check for an empty list, so a script gets an empty array to work on
  // rather than a log message.
  if (options.output.json) {
    jsonout::Object array = jsonout::Object::array();
    for (const Job& j : kept) array.push_back(jsonout::ToJson(j));
    return jsonout::Print(io, options.output, array);
  }
  if (kept.empty()) {
    log.Info(options.status.empty() ? "No jobs found." : "No jobs matched your filter criteria.");
    return {};
  }
  table::Writer t = table::NewBordered(io.Out);
  t.SetHeader({"Job ID", "Status", "Region", "Cluster", "Created At", "Duration"});
  // Cells go by position and must keep the header's order. The flag asks for raw timestamps while
  // the formatter's argument asks for relative ones, hence the negation.
  for (const Job& j : kept) {
    t.Append({std::to_string(j.ID), j.Status, j.Region, j.ClusterName,
              formatTimestamp(j.CreatedAt, !options.timestamps, zone),
              timeutil::CalculateDuration(nlohmann::json(j.CreatedAt), nlohmann::json(j.CompletedAt), log)});
  }
  log.Info(ListHeading(options));
  t.Render();
  // Flushing before the test brings buffered write errors, such as a full disk, to light, so a
  // lost table is a failure and not a silent success.
  io.Out << std::flush;
  if (!io.Out) return LogFailure("Failed to write the job list to standard output");
  return {};
}

std::unique_ptr<cli::Command> newListCmd() {
  auto opts = std::make_shared<ListOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "list";
  cmd->Short = "List all jobs";
  cmd->Example =
      "  # Failed jobs of the last two days, with times in UTC\n"
      "  nimbrel job list --status failed --since '2 days' --timestamps --timezone=+00:00\n"
      "\n"
      "  # The ids of the failed jobs of the last 24 hours, one a line\n"
      "  nimbrel job list --json --jq '.[] | select(.status == \"FAILED\") | .id'";
  cli::FlagSet& f = cmd->Flags();
  f.StringVar(&opts->status, "status", "", "Filter jobs by status ('all' or 'any' to show all statuses)");
  f.StringVar(&opts->cluster, "cluster", "", "Filter jobs by cluster name (substring match)");
  f.StringVar(&opts->region, "region", "", "Filter jobs by region (substring match)");
  f.BoolVar(&opts->timestamps, "timestamps", false, "Show raw timestamps instead of relative time");
  f.StringVarP(&opts->timezone, "timezone", 'z', "",
               "Timezone offset for timestamps (e.g., '+02:30', '-06:00'). Defaults to local timezone if flag is "
               "used without value");
  // A bare --timezone stores this word, which keeps it distinct from a given offset.
  f.SetNoOptDefVal("timezone", "local");
  // This pointer shares ownership with the whole options object while pointing at its output
  // member, so the JSON flags write into the same object that the action reads.
  auto output = std::shared_ptr<jsonout::Options>(opts, &opts->output);
  jsonout::AddFlags(*cmd, output, cli::NoArgs());
  f.StringVar(&opts->since, "since", "",
              "Show jobs from this far back (e.g., '8h30m', '1d16h', '2 days 18 hours'). Defaults to 24h if not "
              "specified");
  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>&) -> Outcome { return List(*opts, c.IO()); };
  return cmd;
}

}  // namespace nimbrel::job
