#pragma once
// Clusters as the client reads them: untyped JSON records fetched from NCP,
// filtered on the client, and the identifier rules of the cluster commands.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::clusterutil {

/// One cluster as NCP returns it: a JSON object. Keys read: "id", "name",
/// "short_name", "status", "cloud", "instance_type", "num_nodes", "region",
/// "created_at", "deleted_at", "stores". No shape is required; a record that
/// lacks a key a filter needs is dropped by that filter.
using Cluster = ncp::ClusterRecord;

/// Which clusters to keep. Text filters are case-insensitive substring tests;
/// an empty text or list, or NumNodes <= 0, means no filter.
struct ClusterFilter {
  std::vector<std::string> StatusFilters;  ///< keep when the status contains any
  std::string InstanceType;
  int NumNodes = 0;  ///< keep when the cluster has at least this many nodes
  std::string Region;
  std::string CloudProvider;
  std::vector<std::string> Stores;  ///< keep when the cluster mounts every one
  bool ShowingAllStatuses = false;  ///< without StatusFilters, keep DELETED ones too
  bool OrganizationWide = false;    ///< fetch the organisation's clusters as well
};

/// Sets the status part of a filter from the text of a --status flag: empty
/// hides deleted clusters; "all" or "any" (any letter case) shows every
/// status; anything else is split at ',' into trimmed status filters (an
/// empty piece, as in "ready,", matches every status).
void ApplyStatusFlag(std::string_view status, ClusterFilter& filter);

/// The records that pass every test of the filter, in their order. Reasons
/// for dropping a record go to `log` as debug lines.
std::vector<Cluster> FilterClusters(const std::vector<Cluster>& clusters, const ClusterFilter& filter,
                                    logger::Logger& log = logger::Discard());

/// Keeps the first record of each "id" (compared by its textual form) and
/// drops records without one.
std::vector<Cluster> DeduplicateClusters(const std::vector<Cluster>& clusters);

/// Fetches the user's clusters through `client` (and the organisation's,
/// de-duplicated, when OrganizationWide), then filters them. An answer other
/// than 200 is explained to the user before the fetch fails: hints go to `log`,
/// the text of an unexpected status to `out`.
Result<std::vector<Cluster>> ListClusters(const ncp::Client& client, const ClusterFilter& filter,
                                          logger::Logger& log, std::ostream& out);

/// The run of decimal digits that ends the input: "42" -> "42",
/// "team-a-clst-17" -> "17". Fails for empty input ("cluster ID cannot be
/// empty") and for input that does not end in a digit.
Result<std::string> ValidateAndExtractClusterID(std::string_view input);

/// Asks NCP to delete the cluster named by the identifier (or by a text that
/// ends in it); logs the outcome to `log`.
Result<> DeleteCluster(const ncp::Client& client, std::string_view clusterID, logger::Logger& log);

}  // namespace nimbrel::clusterutil
