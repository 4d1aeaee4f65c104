#pragma once
// `nimbrel status`: every cluster of the user as a card (cmd/status/cards.h)
// with its progress, job count and nodes, shown once or redrawn in a watch
// loop until the user quits.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/status/cards.h"
#include "pkg/cli/cli.h"
#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"
#include "pkg/ncp/client.h"

namespace nimbrel::cmd {

/// The flags of `status` as parsed.
struct StatusOptions {
  int watch = 0;         ///< refresh interval in seconds
  bool watching = false; ///< --watch/-w was given (bare: 2 seconds)
  bool noColour = false;
  bool noColor = false;
  jsonout::Options output;  ///< --json and --jq (one look only)
};

std::unique_ptr<cli::Command> NewStatusCmd();

/// The action: one display (exit status 1 when an error line replaced the
/// cards), the watch loop, or with --json one document {"clusters": [...]}
/// (exit status 1, on standard error, when the data could not be had).
Outcome status(const StatusOptions& options, iostreams::IOStreams& io);

/// What one refresh gathered: the cards, or the error line shown in their place.
struct StatusSnapshot {
  std::vector<StatusCardData> cards;
  std::string errorLine;  ///< "ERROR: ...\r\n"; empty when the data came
  bool Failed() const { return !errorLine.empty(); }
};

/// Fetches the clusters and the job counts through `client` and builds the
/// cards. Hints about refused requests go to `io`'s log; trace lines (with
/// LOG_LEVEL exactly "DEBUG") to `debug` when given.
StatusSnapshot gatherStatus(const ncp::Client& client, iostreams::IOStreams& io, std::string* debug = nullptr);

/// The dashboard text of a snapshot (or its error line) for a terminal of `width` columns.
std::string formatStatus(const StatusSnapshot& snapshot, bool colorOption, int width, std::string* debug = nullptr);

/// The whole dashboard text for the stored session, or the error line.
std::string prepareStatusOutput(bool colorOption, iostreams::IOStreams& io, std::string* debug = nullptr);

/// The cards for these cluster records, in their order: DELETED clusters only
/// within 20 minutes of their deletion (as of `now`), job counts from
/// `jobCounts` (keyed by cluster id text), progress from the progress files.
std::vector<StatusCardData> BuildStatusCards(const std::vector<nlohmann::json>& clusters,
                                             const std::map<std::string, std::int64_t>& jobCounts,
                                             std::chrono::system_clock::time_point now,
                                             std::string* debug = nullptr);

/// Jobs per cluster id text, from the user's job list. Fails without a stored
/// session ("please log in to get job counts"), on a transport error, an answer
/// other than 200 ("failed to get jobs: status N") or a body that is not a
/// JSON list of objects.
Result<std::map<std::string, std::int64_t>> getJobCounts(const ncp::Client& client);

/// Progress of a cluster in percent: the latest job's for an INUSE cluster,
/// else CLUSTER_<id>_PROGRESS from its progress file, else a default by status
/// (INUSE 10, READY 100, PENDING 50, others 0).
std::int64_t getStatusProgress(std::string_view clusterID, std::string_view status, std::string* debug = nullptr);

/// The progress of the highest-numbered job in the cluster's progress file
/// (CLUSTER_<id>_JOB_<n>_PROGRESS with a numeric value), or −1 when there is none.
std::int64_t getLatestJobProgress(std::string_view clusterID, std::string* debug = nullptr);

/// A JSON value as the dashboard shows it: whole numbers as plain integers
/// (an id of 1234567, not 1.234567e+06), anything else in its default text.
std::string statusValueText(const nlohmann::json& value);

/// Redraws the dashboard every `intervalSeconds` on the terminal until q, Q,
/// Esc or Ctrl+C is pressed, a signal (SIGINT, SIGTERM, SIGHUP) arrives or
/// standard input ends; a resize redraws at once at the new width. The
/// terminal is raw meanwhile and always put back. Fails before touching the
/// terminal for an interval below 1, and with a logged error when standard
/// input is not a terminal.
Outcome runStatusWatch(int intervalSeconds, bool colorOption, iostreams::IOStreams& io);

/// A card in the --json document: id, short_name, status (as the server
/// wrote them), progress, job_count, num_nodes.
nlohmann::ordered_json CardToJson(const StatusCardData& card);

/// True when the dashboard's trace lines are on: LOG_LEVEL exactly "DEBUG".
bool statusDebugEnabled();

}  // namespace nimbrel::cmd
