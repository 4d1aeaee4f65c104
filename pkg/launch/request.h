#pragma once
// What `run` and `cluster create` both ask of the platform: the resources of
// the machines (minimum CPUs, GPUs and RAM, node count, disk, OS image), the
// stores to mount, and --dry-run. Declared, checked and sent in one place, so
// the two commands take the same flags with the same help and refuse the same
// values with the same messages.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/cloudtypes/cloudtypes.h"
#include "lib/errors/errors.h"
#include "pkg/logger/logger.h"

namespace nimbrel::cli {
class FlagSet;
}

namespace nimbrel::launch {

/// The shared launch flags as parsed.
struct Resources {
  int cpu = 0;
  int gpu = 0;
  double ram = 0;  ///< GiB
  int numNodes = 1;
  std::string storageSize;  ///< as typed ("500GB")
  std::string nodeosImageID;
  std::vector<std::string> stores;
  bool dryRun = false;  ///< describe the upload, pack and send nothing
};

/// Declares --cpu, --gpu, --ram, --num-nodes, --storage-size,
/// --nodeos-image-id, --store and --dry-run on `flags`, bound to `r`.
void AddResourceFlags(cli::FlagSet& flags, Resources& r);

/// The counts are not negative: "--gpu must be 0 or more, not -1".
Result<> CheckCounts(const Resources& r);

/// The catalogue's instance types of `cloud` that meet the minimums, cheapest
/// first; fails with "no instances found matching CPU=%d, GPU=%d, RAM=%f".
Result<cloudtypes::InstanceList> MatchingInstances(const std::string& cloud, const Resources& r);

/// The storage size in bytes (0 when not given), logged at debug level;
/// fails with "Invalid storage size format: <why>".
Result<std::int64_t> StorageBytes(const Resources& r, logger::Logger& log);

/// The region belongs to the cloud and the instance type is not too small,
/// with the messages both commands give.
Result<> CheckPlacement(const std::string& cloud, const std::string& region, const std::string& instanceType);

/// The stores as the form sends them: joined with commas.
std::string JoinStores(const std::vector<std::string>& stores);

}  // namespace nimbrel::launch
