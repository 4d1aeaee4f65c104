/*
 * Turns the clusters and jobs that the server reports into status cards, then into a dashboard
 * text or a JSON document. gatherStatus fetches the clusters, counts the user's jobs per cluster
 * and passes both to BuildStatusCards, which adds progress from local cluster variables; the
 * resulting StatusSnapshot holds either cards or an error line. formatStatus draws a snapshot,
 * while CardToJson reads the unescaped fields of the same cards. NewStatusCmd wires the flags to
 * status, which picks JSON, the watch loop or a single drawing. An optional debug string is passed
 * down the calls and gathers trace lines for the caller to print.
 */
#include "cmd/status/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pkg/clusterutil/clusterutil.h"
#include "pkg/config/config.h"
#include "pkg/config/timefmt.h"
#include "pkg/envutil/envutil.h"
#include "lib/jsontext/jsontext.h"
#include "pkg/jsonout/records.h"
#include "pkg/sessionguard/sessionguard.h"
#include "lib/strutil/strutil.h"
#include "lib/utf8/utf8.h"

namespace nimbrel::cmd {
namespace {

// The limit is inclusive: a cluster deleted exactly 20 minutes ago is still shown.
constexpr std::chrono::minutes kDeletedWindow{20};

// A decimal integer with an optional sign that fits 64 bits, as a whole text.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so the plus is removed by hand. The second
  // check keeps "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Overflow shows up in ec; text left after the digits, as in "12x", shows up as an end short of
  // the full length.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing key and an explicit null look the same to callers. The result refers into the record,
// or to the static null, so the record must outlive it.
const nlohmann::json& member(const nlohmann::json& record, const char* key) {
  static const nlohmann::json null;
  auto it = record.find(key);
  return it == record.end() ? null : *it;
}

// Card text from a server: control characters written out ("\x1b") and bytes
// that are not UTF-8 shown as U+FFFD, so a name can neither send escape
// sequences to the terminal nor break the card's frame.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool valid = true;
    // The loop header has no step because Next moves i past what it read.
    char32_t cp = utf8::Next(text, i, valid);
    if (!valid) {
      utf8::Append(out, utf8::kReplacement);
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      utf8::Append(out, cp);
    }
  }
  return out;
}

// num_nodes as the server sends it: a number (cut towards zero), a decimal
// string, or anything else as 0.
std::int64_t nodeCount(const nlohmann::json& value) {
  // This test has to come first: is_number_integer is also true for unsigned values, and reading
  // one above the signed maximum as int64 would not keep its value. Such values are held at the
  // maximum instead.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // Written as a negation so that NaN lands here too: it fails both comparisons and gives 0,
    // while -1e19 gives the minimum. The bounds lie just inside the 64-bit range, which keeps the
    // cast below defined.
    if (!(d > -9.2e18)) return d < 0 ? std::numeric_limits<std::int64_t>::min() : 0;
    if (d > 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return parseDecimal(value.get<std::string>()).value_or(0);
  return 0;
}

// A DELETED cluster stays on the dashboard for a while after its deletion, so
// the user sees it go; one without a readable deletion time is left out.
bool recentlyDeleted(const nlohmann::json& deletedAt, std::chrono::system_clock::time_point now) {
  if (deletedAt.is_null()) return false;
  auto when = config::ParseRFC3339(jsontext::Text(deletedAt));
  if (!when) return false;
  return config::Elapsed(when->time, now) <= kDeletedWindow;
}

// Expects the status in upper case; DELETED and unknown words get 0, which draws a blank bar.
std::int64_t defaultProgress(std::string_view upperStatus) {
  if (upperStatus == "INUSE") return 10;
  if (upperStatus == "READY") return 100;
  if (upperStatus == "PENDING") return 50;
  return 0;
}

}  // namespace

// The match is exact, so "debug" in lower case does not switch tracing on.
bool statusDebugEnabled() {
  const char* level = std::getenv("LOG_LEVEL");
  return level != nullptr && std::string_view(level) == "DEBUG";
}

// BuildStatusCards uses this text of the id as the key for both job counts and progress variables,
// so it must match the cluster ids in the job list.
std::string statusValueText(const nlohmann::json& value) { return jsontext::WholeText(value); }

// Picks the progress of the highest job number, compared as a number and not as text. For cluster
// 7, CLUSTER_7_JOB_3_PROGRESS=40 and CLUSTER_7_JOB_12_PROGRESS=5 give 5. The result -1 means that
// nothing usable was found.
std::int64_t getLatestJobProgress(std::string_view clusterID, std::string* debug) {
  auto vars = envutil::GetClusterProgressVariables(clusterID);
  if (!vars) return -1;
  const std::string prefix = fmt::format("CLUSTER_{}_JOB_", clusterID);
  std::optional<std::int64_t> bestJob;
  std::int64_t bestProgress = -1;
  for (const auto& [key, value] : *vars) {
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    std::size_t end = rest.find("_PROGRESS");
    if (end == std::string_view::npos || end == 0) continue;
    auto job = parseDecimal(rest.substr(0, end));
    if (!job) continue;
    // Checked before the job can become the best one, so a newest job with unreadable progress
    // gives way to an older readable one.
    auto progress = parseDecimal(value);
    if (!progress) continue;
    if (!bestJob || *job > *bestJob) {
      bestJob = job;
      bestProgress = *progress;
    }
  }
  if (!bestJob) return -1;
  if (debug != nullptr)
    *debug += fmt::format("[DEBUG] Cluster {}: Found latest job progress: JOB_{} = {}%\n", clusterID, *bestJob,
                          bestProgress);
  return bestProgress;
}

// Sources are tried in order: the latest job (INUSE only), the cluster's own progress variable,
// then the default for the status.
std::int64_t getStatusProgress(std::string_view clusterID, std::string_view status, std::string* debug) {
  const std::string upper = strutil::ToUpperASCII(status);
  if (upper == "INUSE") {
    std::int64_t latest = getLatestJobProgress(clusterID, debug);
    if (latest != -1) return latest;
  }
  const std::string key = fmt::format("CLUSTER_{}_PROGRESS", clusterID);
  const std::string value = envutil::GetClusterValueFromFile(clusterID, key);
  if (!value.empty()) {
    // A value that is present but not a number counts as 0 and does not fall through to the
    // default.
    std::int64_t progress = parseDecimal(value).value_or(0);
    if (debug != nullptr)
      *debug += fmt::format("[DEBUG] Cluster {}: Found {}={}, using {}%\n", clusterID, key, value, progress);
    return progress;
  }
  std::int64_t progress = defaultProgress(upper);
  if (debug != nullptr)
    *debug += fmt::format("[DEBUG] Cluster {}: No cluster file value found, using default {}% for status {}\n",
                          clusterID, progress, status);
  return progress;
}

// The session is checked before any request is made. Clusters without jobs get no entry in the
// map, which BuildStatusCards treats as a count of 0.
Result<std::map<std::string, std::int64_t>> getJobCounts(const ncp::Client& client) {
  if (!sessionguard::HasSession()) return Fail("please log in to get job counts");
  auto jobs = client.ListUserJobs();
  if (!jobs) {
    const ncp::Error& e = jobs.error();
    if (e.Is(ncp::Error::Kind::Transport)) return Fail(e.message);
    if (e.Is(ncp::Error::Kind::Refused)) return Fail(fmt::format("failed to get jobs: status {}", e.status));
    return Fail("cannot read jobs: " + e.message);
  }
  std::map<std::string, std::int64_t> counts;
  for (const auto& job : *jobs) {
    // Jobs without a cluster are left out; the first job of a cluster creates its entry at 0
    // before the increment.
    if (job.ClusterID) ++counts[*job.ClusterID];
  }
  return counts;
}

// Keeps the order of the clusters it is given. Lookups use the raw id, and only the text to be
// drawn goes through printable, since an escaped id could miss its entries.
std::vector<StatusCardData> BuildStatusCards(const std::vector<nlohmann::json>& clusters,
                                             const std::map<std::string, std::int64_t>& jobCounts,
                                             std::chrono::system_clock::time_point now, std::string* debug) {
  std::vector<StatusCardData> cards;
  cards.reserve(clusters.size());
  for (const auto& cluster : clusters) {
    const std::string id = statusValueText(member(cluster, "id"));
    const std::string status = jsontext::Text(member(cluster, "status"));
    const std::string upper = strutil::ToUpperASCII(status);
    // Dropped before the progress lookup, so these clusters leave no trace lines and do not affect
    // the busiest count below.
    if (upper == "DELETED" && !recentlyDeleted(member(cluster, "deleted_at"), now)) continue;

    StatusCardData card;
    card.ID = printable(id);
    const nlohmann::json& shortName = member(cluster, "short_name");
    std::string shortText = shortName.is_null() ? "" : jsontext::Text(shortName);
    // A null and an empty short name both draw as "None", while RawShortName stays empty for the
    // JSON output.
    card.ShortName = shortText.empty() ? "None" : printable(shortText);
    card.RawID = id;
    card.RawShortName = shortText;
    card.Status = printable(upper);
    card.StatusProgress = getStatusProgress(id, status, debug);
    if (auto it = jobCounts.find(id); it != jobCounts.end()) card.JobCount = it->second;
    card.NumNodes = nodeCount(member(cluster, "num_nodes"));
    card.StateLabel = status;
    cards.push_back(std::move(card));
  }
  // The percentages need a second pass because the largest count is known only once every card
  // exists. With counts 2 and 8 they become 25 and 100; when no card has jobs they stay 0, which
  // also avoids dividing by zero.
  std::int64_t busiest = 0;
  for (const auto& card : cards) busiest = std::max(busiest, card.JobCount);
  if (busiest > 0) {
    for (auto& card : cards) card.JobCountPercent = card.JobCount * 100 / busiest;
  }
  return cards;
}

// Stops at the first failure, so a failed snapshot carries an error line and no cards. The cluster
// listing is handed io.Out, so callers choose where its messages go through the streams they pass.
StatusSnapshot gatherStatus(const ncp::Client& client, iostreams::IOStreams& io, std::string* debug) {
  StatusSnapshot snapshot;
  clusterutil::ClusterFilter filter;
  filter.ShowingAllStatuses = true;
  auto clusters = clusterutil::ListClusters(client, filter, io.Log(), io.Out);
  if (!clusters) {
    // The message may repeat server text, so it is escaped like card text. The line ends in "\r\n"
    // as the dashboard's lines do.
    snapshot.errorLine = fmt::format("ERROR: Failed to get clusters: {}\r\n", printable(clusters.error()));
    return snapshot;
  }
  auto counts = getJobCounts(client);
  if (!counts) {
    snapshot.errorLine = fmt::format("ERROR: Failed to get job counts: {}\r\n", printable(counts.error()));
    return snapshot;
  }
  snapshot.cards = BuildStatusCards(*clusters, *counts, std::chrono::system_clock::now(), debug);
  return snapshot;
}

std::string formatStatus(const StatusSnapshot& snapshot, bool colorOption, int width, std::string* debug) {
  if (snapshot.Failed()) return snapshot.errorLine;
  std::string text;
  RenderCardsToString(text, snapshot.cards, colorOption, width, debug);
  return text;
}

// One debug string collects the progress lookups made while gathering and then the bar traces made
// while drawing.
std::string prepareStatusOutput(bool colorOption, iostreams::IOStreams& io, std::string* debug) {
  const ncp::Client client = ncp::NewClient();
  return formatStatus(gatherStatus(client, io, debug), colorOption, io.TerminalWidth(), debug);
}

// Uses the raw fields, so names appear without the escapes made for the terminal. Progress is not
// capped either: 150 stays 150 here, though the drawn bar stops at full.
jsonout::Object CardToJson(const StatusCardData& card) {
  return jsonout::Object{
      {"id", jsonout::ID(card.RawID)},
      {"short_name", jsonout::TextOrNull(card.RawShortName)},
      {"status", jsonout::TextOrNull(card.StateLabel)},
      {"progress", card.StatusProgress},
      {"job_count", card.JobCount},
      {"num_nodes", card.NumNodes},
  };
}

namespace {

// One look with --json: the document on standard output, everything else
// (trace lines, what a refused request explains, the error line) on
// standard error.
Outcome statusDocument(const StatusOptions& options, iostreams::IOStreams& terminal) {
  jsonout::DocumentStreams document(terminal);
  iostreams::IOStreams& io = document.IO();
  io.Log().Debug("Running status command");
  // Error output also takes the place of standard output here, so anything the cluster listing
  // writes to io.Out stays out of the JSON document. The logger is not among the three streams and
  // is copied separately.
  iostreams::IOStreams notes{io.In, io.ErrOut, io.ErrOut};
  notes.Logger = io.Logger;
  std::string debug;
  StatusSnapshot snapshot = gatherStatus(ncp::NewClient(), notes, statusDebugEnabled() ? &debug : nullptr);
  // Written before the failure check, so the trace appears on success and on failure alike.
  io.ErrOut << debug << std::flush;
  if (snapshot.Failed()) {
    std::string line = snapshot.errorLine;
    // The carriage return suits the dashboard; this line is written with a plain newline instead.
    if (line.ends_with("\r\n")) line.erase(line.size() - 2);
    io.ErrOut << line << '\n' << std::flush;
    return Reported();
  }
  jsonout::Object cards = jsonout::Object::array();
  for (const auto& card : snapshot.cards) cards.push_back(CardToJson(card));
  return jsonout::Print(io, options.output, jsonout::Object{{"clusters", std::move(cards)}});
}

}  // namespace

// JSON is decided first, before colour or watching is looked at. Unlike the JSON path, a single
// drawing writes trace lines and a failure's error line to io.Out.
Outcome status(const StatusOptions& options, iostreams::IOStreams& io) {
  if (options.output.json) return statusDocument(options, io);
  io.Log().Debug("Running status command");
  // Either spelling of the flag turns colour off, and the environment can still forbid it when
  // neither is given.
  const bool color = !options.noColour && !options.noColor && iostreams::ColorAllowedByEnv();
  if (options.watching) return runStatusWatch(options.watch, color, io);

  std::string debug;
  const ncp::Client client = ncp::NewClient();
  StatusSnapshot snapshot = gatherStatus(client, io, statusDebugEnabled() ? &debug : nullptr);
  std::string text = formatStatus(snapshot, color, io.TerminalWidth(), statusDebugEnabled() ? &debug : nullptr);
  io.Out << debug << text << std::flush;
  if (snapshot.Failed()) return Reported();
  return {};
}

std::unique_ptr<cli::Command> NewStatusCmd() {
  auto opts = std::make_shared<StatusOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "status";
  cmd->Short = "Display cluster and job status as cards";
  cmd->Long = "Display cluster and job status information formatted as visual cards with optional watch mode";
  cmd->Example =
      "  # Clusters and their job counts as JSON\n"
      "  nimbrel status --json\n"
      "\n"
      "  # The short names of the clusters that run jobs\n"
      "  nimbrel status --json --jq '.clusters[] | select(.job_count > 0) | .short_name'";
  // This pointer refers to the output member but shares ownership of the whole StatusOptions, so
  // the options live as long as the flags that write into them.
  jsonout::AddFlags(*cmd, std::shared_ptr<jsonout::Options>(opts, &opts->output),
                    [opts](cli::Command& c, const std::vector<std::string>&) -> Result<> {
                      // Asks whether the flag was given, not what it holds, so even --watch=0 is
                      // refused together with --json.
                      if (opts->output.json && c.Changed("watch"))
                        return Fail("--json cannot be used with --watch: the dashboard redraws, a document does not");
                      return {};
                    });
  cmd->Flags().IntVarP(&opts->watch, "watch", 'w', 0,
                       "Run repeatedly every N seconds until Q or ESC is pressed (default: 2 seconds if no value "
                       "specified)");
  // A bare --watch means 2 seconds, while the 0 above is only the value when the flag is absent.
  cmd->Flags().SetNoOptDefVal("watch", "2");
  cmd->Flags().BoolVar(&opts->noColour, "no-colour", false, "Disable colored output");
  cmd->Flags().BoolVar(&opts->noColor, "no-color", false, "Disable colored output (alias for --no-colour)");
  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>&) -> Outcome {
    // Works on a copy, so setting watching for this run leaves the options shared with the flags
    // unchanged.
    StatusOptions options = *opts;
    options.watching = c.Changed("watch");
    return status(options, c.IO());
  };
  return cmd;
}

}  // namespace nimbrel::cmd
