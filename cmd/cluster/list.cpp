/*
 * Fetches clusters through a filter built from the flags and prints them as a table, CSV or one of
 * two JSON forms. The --output formats go through renderClusterOutput, where table and CSV share
 * one function that turns a record into cells, while --json takes a separate path with its own
 * record shape. An empty personal list triggers a second, organization-wide fetch before anything
 * is printed. Records are loosely typed JSON, so the small lookup helpers decide what an absent
 * value looks like.
 */
#include "cmd/cluster/list.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include "cmd/cluster/cluster.h"
#include "pkg/cli/cli.h"
#include "pkg/cloudutil/cloudutil.h"
#include "lib/jsontext/indent.h"
#include "lib/jsontext/jsontext.h"
#include "pkg/jsonout/records.h"
#include "pkg/logger/logger.h"
#include "pkg/requestid/requestid.h"
#include "lib/strutil/strutil.h"
#include "pkg/table/table.h"
#include "pkg/timeutil/timeutil.h"

namespace nimbrel::cluster {
namespace {

// Heads the table; FormatClustersCSV spells out the same names again. Both must stay in the order
// in which ClusterColumns returns its cells, since cells are matched to headings by position
// alone.
const std::vector<std::string> kHeader = {
    "ID", "CLUSTER NAME", "SHORT NAME", "STATUS", "CLOUD", "INSTANCE TYPE", "NUM NODES", "REGION", "UPTIME"};

// Whole numbers (ids, node counts) as plain integers: the default JSON text
// would show a cluster id of 1234567 as 1.234567e+06.
std::string cellText(const nlohmann::json& value) { return jsontext::WholeText(value); }

// An absent key and an explicit null give the same text, because absence is turned into a null
// value first.
std::string member(const clusterutil::Cluster& c, const char* key) {
  auto it = c.find(key);
  return cellText(it == c.end() ? nlohmann::json() : *it);
}

// Only an absent key gets the fallback; a key that is present with null goes through the ordinary
// conversion.
std::string memberOr(const clusterutil::Cluster& c, const char* key, const char* missing) {
  auto it = c.find(key);
  return it == c.end() ? std::string(missing) : cellText(*it);
}

// Returns a reference without copying, so it must not outlive the record. The static null gives
// absent keys something lasting to refer to.
const nlohmann::json& memberRef(const clusterutil::Cluster& c, const char* key) {
  static const nlohmann::json null;
  auto it = c.find(key);
  return it == c.end() ? null : *it;
}

// A CSV field, quoted only when it would otherwise break the record (a comma,
// a quote or a line break in a name), so ordinary values stay bare.
std::string csvField(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char ch : value) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b". Commas and line breaks need
    // nothing more than the surrounding quotes.
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// The caller turns quoting off for the fixed header, and on for record cells, whose names can hold
// any character.
void appendCSVLine(std::string& out, const std::vector<std::string>& cells, bool quote) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += quote ? csvField(cells[i]) : cells[i];
  }
  out += '\n';
}

}  // namespace

clusterutil::ClusterFilter BuildListFilter(const ListOptions& options) {
  clusterutil::ClusterFilter filter;
  clusterutil::ApplyStatusFlag(options.status, filter);
  filter.InstanceType = options.instanceType;
  filter.NumNodes = options.numNodes;
  filter.Region = options.region;
  // An omitted flag bypasses the normaliser, so it stays empty whatever the normaliser makes of
  // empty text.
  filter.CloudProvider = options.cloud.empty() ? "" : cloudutil::NormalizeCloudProvider(options.cloud);
  filter.OrganizationWide = options.org;
  return filter;
}

// Gives the nine cells of one row, in heading order, to both the table and the CSV.
std::vector<std::string> ClusterColumns(const clusterutil::Cluster& c, logger::Logger& log) {
  std::string shortName = "None";
  // An absent key, a null and an empty text all end up as "None", so the column is never blank.
  if (auto it = c.find("short_name"); it != c.end() && !it->is_null()) {
    std::string text = cellText(*it);
    if (!text.empty()) shortName = std::move(text);
  }
  // A cluster without a deletion time passes null as the end of its uptime. The log goes along for
  // what the duration code has to report.
  return {
      member(c, "id"),
      member(c, "name"),
      shortName,
      member(c, "status"),
      member(c, "cloud"),
      member(c, "instance_type"),
      memberOr(c, "num_nodes", "N/A"),
      memberOr(c, "region", "N/A"),
      timeutil::CalculateDuration(memberRef(c, "created_at"), memberRef(c, "deleted_at"), log),
  };
}

std::string FormatClustersCSV(const std::vector<clusterutil::Cluster>& clusters, logger::Logger& log) {
  std::string out;
  appendCSVLine(out,
                {"ID", "CLUSTER NAME", "SHORT NAME", "STATUS", "CLOUD", "INSTANCE TYPE", "NUM NODES",
                 "REGION", "UPTIME"},
                false);
  for (const auto& c : clusters) appendCSVLine(out, ClusterColumns(c, log), true);
  return out;
}

// Prints the records as they were received, unlike --json, which maps them through
// jsonout::ClusterToJson first. A refusal by the indenter is passed on as the error.
Result<std::string> FormatClustersJSON(const std::vector<clusterutil::Cluster>& clusters) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& c : clusters) array.push_back(c);
  // Keys come out sorted (the records are ordered maps). The markup
  // characters are escaped so the output can be embedded in HTML; they only
  // ever occur inside strings, so replacing them in the text is safe. The
  // indentation is bounded in proportion to the answer: deep nesting would
  // otherwise multiply a few megabytes into hundreds.
  auto indented = jsontext::Indent(array);
  if (!indented) return Fail(indented.error());
  const std::string& text = *indented;
  std::string out;
  out.reserve(text.size() + 1);
  // Going byte by byte does not damage other characters: in UTF-8 the bytes of a multi-byte
  // character are all above the ASCII range and cannot equal these three.
  for (char ch : text) {
    switch (ch) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += ch;
    }
  }
  out += '\n';
  return out;
}

// Matches the format name without regard to case, and any name other than csv or json gets the
// table. Failure can come only from building the JSON text, which is why List words its error
// message that way.
Result<> renderClusterOutput(const std::vector<clusterutil::Cluster>& clusters, std::string_view format,
                             bool showingDefaultFilter, iostreams::IOStreams& io) {
  logger::Logger& log = io.Log();
  std::string fmtName = strutil::ToLowerASCII(format);

  if (clusters.empty()) {
    // Machine-readable formats stay parseable: an empty array, a lone header.
    if (fmtName == "json") {
      io.Out << "[]\n" << std::flush;
      return {};
    }
    if (fmtName == "csv") {
      io.Out << FormatClustersCSV(clusters, log) << std::flush;
      return {};
    }
    // No --status flag means deleted clusters were left out by default, so the hint names that
    // reason instead of blaming filters the user may not have set.
    if (showingDefaultFilter) {
      log.Info(
          "No clusters found (excluding DELETED clusters). To see all including deleted, pass --status=all.");
    } else {
      log.Info(
          "No clusters matched your filter criteria. Try modifying your filters or pass --status=all to see "
          "all "
          "clusters.");
    }
    return {};
  }

  if (fmtName == "csv") {
    io.Out << FormatClustersCSV(clusters, log) << std::flush;
    return {};
  }
  if (fmtName == "json") {
    auto text = FormatClustersJSON(clusters);
    if (!text) return Fail(text.error());
    io.Out << *text << std::flush;
    return {};
  }

  table::Writer t = table::NewBordered(io.Out);
  t.SetHeader(kHeader);
  for (const auto& c : clusters) t.Append(ClusterColumns(c, log));
  // Reached for the table alone, as CSV and JSON have returned by now. It is logged before Render,
  // ahead of the table.
  if (showingDefaultFilter) {
    log.Info(
        "No cluster statuses specified: all clusters shown except DELETED. Pass --status=all to see any/all "
        "statuses.\n");
  }
  t.Render();
  io.Out << std::flush;
  return {};
}

Outcome List(const ListOptions& options, iostreams::IOStreams& terminal) {
  // With --json the work runs on the streams this object provides in place of the terminal's own;
  // otherwise the terminal is used directly.
  jsonout::DocumentStreams document(terminal);
  const bool json = options.document.json;
  iostreams::IOStreams& io = json ? document.IO() : terminal;
  // What the fetch explains about a refusal is not part of a JSON document.
  std::ostream& notes = json ? io.ErrOut : io.Out;
  logger::Logger& log = io.Log();
  log.Debug("Running cluster list command");

  const ncp::Client client = ncp::NewClient();
  clusterutil::ClusterFilter filter = BuildListFilter(options);
  auto clusters = clusterutil::ListClusters(client, filter, log, notes);
  if (!clusters) return LogFailure(clusters.error());

  // Users without clusters of their own (or none that pass the filters) most
  // often want their team's.
  if (clusters->empty() && !options.org) {
    log.Warning(
        requestid::FormatError("You do not have any clusters. Listing all clusters in your organization."));
    filter.OrganizationWide = true;
    clusters = clusterutil::ListClusters(client, filter, log, notes);
    if (!clusters) return LogFailure(clusters.error());
  }

  // Taken before the --output formats, so an empty result still prints as an array here and the
  // hints in renderClusterOutput are not reached.
  if (json) {
    jsonout::Object array = jsonout::Object::array();
    for (const auto& c : *clusters) array.push_back(jsonout::ClusterToJson(c));
    return jsonout::Print(io, options.document, array);
  }

  if (auto shown = renderClusterOutput(*clusters, options.output, options.status.empty(), io); !shown)
    return LogFailure(fmt::format("Cannot print the clusters as JSON: {}", shown.error()));
  return {};
}

std::unique_ptr<cli::Command> newListCmd() {
  // Shared with the flag bindings, the check and the run handler, which use it after this function
  // has returned.
  auto opts = std::make_shared<ListOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "list";
  cmd->Short = "List clusters";
  cmd->Long = "List all clusters, optionally including deleted/used ones, with filtering options";
  cmd->Example =
      "  # Clusters that are ready or down, as CSV\n"
      "  nimbrel cluster list --status ready,down --output csv\n"
      "\n"
      "  # Every cluster of your organization, deleted ones included, as JSON\n"
      "  nimbrel cluster list --org --status all --output json | jq '.[].name'\n"
      "\n"
      "  # The names of your ready clusters, one a line\n"
      "  nimbrel cluster list --status ready --json --jq '.[].name'";

  cli::FlagSet& f = cmd->Flags();
  f.StringVar(
      &opts->status, "status", "",
      "Filter clusters by status (comma-separated list for multiple statuses, eg 'ready,down', or 'all' to "
      "show all statuses)");
  f.StringVar(&opts->instanceType, "instance-type", "", "Filter clusters by instance type (substring match)");
  f.IntVar(&opts->numNodes, "num-nodes", 0, "Filter clusters by minimum number of nodes");
  f.StringVar(&opts->region, "region", "", "Filter clusters by region (substring match)");
  f.StringVar(&opts->cloud, "cloud", "", "Filter clusters by cloud provider (substring match)");
  f.StringVar(&opts->output, "output", "table", "Output format: table, json, or csv (default: table)");
  f.BoolVar(&opts->org, "org", false, "List all clusters in your organization instead of just your own");
  // The pointer handed over refers to the document member but shares ownership of the whole
  // options object, so that member cannot be freed while the flags still use it.
  jsonout::AddFlags(*cmd, std::shared_ptr<jsonout::Options>(opts, &opts->document),
                    [opts](cli::Command& c, const std::vector<std::string>&) -> Result<> {
                      // Asks whether --output was given, not what it holds: its default is
                      // "table", so the value cannot tell an explicit choice from none.
                      if (opts->document.json && c.Changed("output"))
                        return Fail("--json and --output cannot be used together: choose one");
                      return {};
                    });

  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>&) -> Outcome {
    return List(*opts, c.IO());
  };
  return cmd;
}

}  // namespace nimbrel::cluster
