#pragma once
// Per-cluster progress files: $HOME/.nimbrel/nimbrel-cluster-<id>, plain text
// KEY=VALUE lines that tools on the user's machine write to report how far a
// cluster (CLUSTER_<id>_PROGRESS) or a job on it (CLUSTER_<id>_JOB_<n>_PROGRESS)
// has come. Nothing in nimbrel writes them; they are read as untrusted input.

#include <map>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::envutil {

/// Path of a cluster's progress file, making the directory ($HOME/.nimbrel,
/// mode 0700) when it is missing. Fails when there is no home directory, the
/// directory cannot be made, or the identifier is not a plain file-name part
/// (empty, or holding '/' or NUL: a server-sent id never picks another path).
Result<std::string> ClusterFilePath(std::string_view clusterID);

/// The value of the first line that begins with key + "="; empty when there
/// is no such line, it has nothing after the "=", or the file cannot be read.
std::string GetClusterValueFromFile(std::string_view clusterID, std::string_view key);

/// Every KEY=VALUE line of the file (a later line replaces an earlier one with
/// the same key); lines without "=" are skipped. A file that cannot be read
/// gives an empty map; only a missing home or directory is an error. Reading
/// stops quietly at a line longer than 64 KiB.
Result<std::map<std::string, std::string>> GetClusterProgressVariables(std::string_view clusterID);

}  // namespace nimbrel::envutil
