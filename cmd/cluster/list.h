#pragma once
// `nimbrel cluster list`: the user's (or the organisation's) clusters,
// filtered on the client, as a table, CSV or JSON.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/clusterutil/clusterutil.h"
#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"

namespace nimbrel::cluster {

/// The flags of `cluster list` as parsed.
struct ListOptions {
  std::string status;  ///< "", "all"/"any", or a comma-separated list
  std::string instanceType;
  int numNodes = 0;
  std::string region;
  std::string cloud;  ///< normalised before filtering ("amazon" filters on aws)
  std::string output = "table";
  bool org = false;
  /// --json and --jq: the document every --json prints, with our field
  /// names (`--output json` echoes the server's records instead).
  jsonout::Options document;
};

/// The fetch filter the flags stand for.
clusterutil::ClusterFilter BuildListFilter(const ListOptions& options);

/// The nine columns of one record as the listing shows them: id, name, short
/// name ("None" when missing or empty), status, cloud, instance type, node
/// count and region ("N/A" when missing), uptime.
std::vector<std::string> ClusterColumns(const clusterutil::Cluster& cluster,
                                        logger::Logger& log = logger::Discard());

/// The records as CSV: a header line, then one line per record.
std::string FormatClustersCSV(const std::vector<clusterutil::Cluster>& clusters,
                              logger::Logger& log = logger::Discard());
/// The records as an indented JSON array with sorted keys and a final newline.
Result<std::string> FormatClustersJSON(const std::vector<clusterutil::Cluster>& clusters);

/// Prints the records in `format` ("csv", "json", anything else a table; any
/// letter case). `showingDefaultFilter` is true when no --status was given:
/// the table is then preceded by a hint that DELETED clusters are hidden.
/// Fails, printing nothing, when the JSON would be out of proportion to the
/// records (see jsontext::Indent).
Result<> renderClusterOutput(const std::vector<clusterutil::Cluster>& clusters, std::string_view format,
                             bool showingDefaultFilter, iostreams::IOStreams& io);

/// The action: fetches (falling back to the organisation's clusters when the
/// user's own list comes back empty) and prints, or with --json prints the
/// array of cluster objects. Fails silently (its messages
/// logged) when a fetch failed.
Outcome List(const ListOptions& options, iostreams::IOStreams& io);

}  // namespace nimbrel::cluster
