#pragma once
// The built-in catalogue of instance types per cloud, the matching of a
// minimum CPU/GPU/RAM request against it, and the too-small rule.
// Pure computation: every call builds fresh records that the caller owns.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::cloudtypes {

/// One catalogue entry.
struct Instance {
  std::string Type;         ///< the cloud's instance type name, sent to the platform as is
  std::string Description;  ///< one-line human description
  int CPU = 0;              ///< vCPUs
  int GPU = 0;              ///< GPUs
  double RAM = 0;           ///< memory in GiB
  bool IsRecommended = false;

  /// True when this instance has at least `other`'s CPU, GPU and RAM, all three.
  bool IsSupersetOf(const Instance& other) const;
};

using InstanceRef = std::shared_ptr<Instance>;
using InstanceList = std::vector<InstanceRef>;

/// One cloud's catalogue, by category.
struct InstanceTypesByCategory {
  InstanceList CPU;  ///< general-purpose and compute-optimised types
  InstanceList GPU;  ///< GPU types
  InstanceList RAM;  ///< storage- and memory-optimised types
};

struct CloudInstanceTypes {
  InstanceTypesByCategory AWS;
  InstanceTypesByCategory Azure;
  InstanceTypesByCategory GCP;
};

/// A fresh copy of the whole catalogue.
CloudInstanceTypes GetCloudInstanceTypes();

/// The instance types of `cloud` ("gcp", "azure", anything else is AWS; compared
/// exactly) that satisfy the filter's CPU, GPU and RAM minimums: the CPU list's
/// matches, then the RAM list's, then the GPU list's, each in catalogue order,
/// with the first match of each category marked recommended. So the first entry
/// is the cheapest type and the last the fastest. May be empty.
InstanceList GetMatchingInstances(std::string_view cloud, const Instance& filter);

/// The type of the first entry (empty text for an empty list).
std::string GetCheapestInstanceType(const InstanceList& instances);
/// The type of the last entry (empty text for an empty list).
std::string GetFastestInstanceType(const InstanceList& instances);

/// True when the instance type is too small to run the platform's software
/// (substring test on the lower-cased names; unknown clouds follow AWS).
bool IsInstanceTypeTooSmall(std::string_view cloud, std::string_view instanceType);

}  // namespace nimbrel::cloudtypes
