/*
 * Declares the machine flags on a flag set and turns the parsed values into matching instances, a
 * byte count or an error. Only the first function writes to Resources; those that take it
 * afterwards read what parsing left there. They do not call one another, so the sign check in
 * CheckCounts protects the others only if the caller runs it first.
 */
#include "pkg/launch/request.h"

#include <fmt/format.h>

#include "pkg/cli/flags.h"
#include "pkg/regionutil/regionutil.h"
#include "pkg/storageutil/storageutil.h"
#include "pkg/validation/validation.h"

namespace nimbrel::launch {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

}  // namespace

// The flag set is handed pointers into `r`, so `r` must stay in place until parsing is over. The
// defaults equal the initialisers in Resources; change both together.
void AddResourceFlags(cli::FlagSet& f, Resources& r) {
  f.IntVar(&r.cpu, "cpu", 0, "Minimum number of CPUs needed");
  f.IntVar(&r.gpu, "gpu", 0, "Minimum number of GPUs needed");
  f.Float64Var(&r.ram, "ram", 0, "Minimum amount of RAM needed in (GiB)");
  f.StringVar(&r.storageSize, "storage-size", "",
              "Size of storage to provision (e.g. '1TB', '500GB', '1MiB')");
  f.StringVar(&r.nodeosImageID, "nodeos-image-id", "", "OS image ID for the instance (mainly for AWS)");
  f.StringSliceVar(&r.stores, "store", {}, "Nimbrel Stores or Azure Blob Storage URLs");
  f.IntVar(&r.numNodes, "num-nodes", 1, "Number of nodes to provision");
  f.BoolVar(&r.dryRun, "dry-run", false,
            "Show what would be uploaded (files, sizes, what .nimbrelignore leaves out) and send nothing");
}

// The casts put the int counts in one list with the fractional RAM; a double holds a 32-bit int
// exactly.
Result<> CheckCounts(const Resources& r) {
  return validation::CheckNotNegative({{"cpu", static_cast<double>(r.cpu)},
                                       {"gpu", static_cast<double>(r.gpu)},
                                       {"ram", r.ram},
                                       {"num-nodes", static_cast<double>(r.numNodes)}});
}

Result<cloudtypes::InstanceList> MatchingInstances(const std::string& cloud, const Resources& r) {
  cloudtypes::Instance filter;
  filter.CPU = r.cpu;
  filter.GPU = r.gpu;
  filter.RAM = r.ram;
  cloudtypes::InstanceList matches = cloudtypes::GetMatchingInstances(cloud, filter);
  // No match is an error, so a successful result holds at least one instance. RAM prints with six
  // decimals: 1.5 shows as 1.500000.
  if (matches.empty())
    return Fail(fmt::format("no instances found matching CPU={}, GPU={}, RAM={:f}", r.cpu, r.gpu, r.ram));
  return matches;
}

Result<std::int64_t> StorageBytes(const Resources& r, logger::Logger& log) {
  if (r.storageSize.empty()) return 0;
  auto bytes = storageutil::ParseStorageSize(r.storageSize);
  if (!bytes) return Fail(fmt::format("Invalid storage size format: {}", bytes.error()));
  // The division drops the remainder: 1,610,612,736 bytes show as 1 GiB, hence the exact count
  // beside it.
  log.Debug(
      fmt::format("Storage-Size of {} GiB ({} bytes) should be allocated per node.", *bytes / kGiB, *bytes));
  return *bytes;
}

Result<> CheckPlacement(const std::string& cloud, const std::string& region,
                        const std::string& instanceType) {
  // The region is checked first, so when both values are wrong only the region is reported.
  if (!regionutil::IsValidRegion(cloud, region)) {
    return Fail(fmt::format("Invalid region \"{}\" for {}. Valid regions are: {}", region, cloud,
                            regionutil::GetValidRegionsString(cloud)));
  }
  if (cloudtypes::IsInstanceTypeTooSmall(cloud, instanceType)) {
    return Fail(
        fmt::format("Small instances have insufficient resources to function properly. You specified "
                    "instance type of {} for {}.",
                    instanceType, cloud));
  }
  return {};
}

std::string JoinStores(const std::vector<std::string>& stores) {
  std::string out;
  for (const auto& s : stores) {
    // The comma goes in front of later items, so "a" and "b" give "a,b" with none trailing.
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace nimbrel::launch
