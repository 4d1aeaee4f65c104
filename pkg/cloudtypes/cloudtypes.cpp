/*
 * Holds a fixed catalogue of instance types and answers questions about it. GetMatchingInstances
 * builds a fresh catalogue, picks one cloud, filters its three categories and joins the results.
 * The order of that joined list carries the meaning: the cheapest and fastest lookups simply take
 * its first and last entry, and no price or speed is compared anywhere. The too-small rule stands
 * apart and looks only at names.
 */
#include "pkg/cloudtypes/cloudtypes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "lib/strutil/strutil.h"

namespace nimbrel::cloudtypes {
namespace {

// Elements of an initializer_list are const, so each is copied into a record of its own. Marking
// an entry later therefore touches only the catalogue built by that call.
InstanceList makeList(std::initializer_list<Instance> entries) {
  InstanceList out;
  out.reserve(entries.size());
  for (const Instance& e : entries) out.push_back(std::make_shared<Instance>(e));
  return out;
}

// Keeps the entries of `input` that satisfy the filter, in input order, and
// marks the first of them recommended and the others not. Entries that are
// not returned keep whatever mark they had.
InstanceList filterAndMarkRecommended(const InstanceList& input, const Instance& filter) {
  InstanceList out;
  for (const InstanceRef& inst : input) {
    if (!inst->IsSupersetOf(filter)) continue;
    // Has to come before the push: `out` is empty only for the first match. The write goes through
    // the shared pointer, so the record in `input` changes as well.
    inst->IsRecommended = out.empty();
    out.push_back(inst);
  }
  return out;
}

}  // namespace

// A zero in the filter sets no demand, so a default Instance is matched by the whole catalogue. A
// request without GPUs is also met by GPU types.
bool Instance::IsSupersetOf(const Instance& other) const {
  return CPU >= other.CPU && GPU >= other.GPU && RAM >= other.RAM;
}

// The order inside each list matters: the first match gets recommended, and the ends of the joined
// result are taken as cheapest and fastest. Insert new types with that in mind. The fields of an
// entry are type, description, vCPUs, GPUs and GiB of RAM.
CloudInstanceTypes GetCloudInstanceTypes() {
  CloudInstanceTypes c;
  c.AWS.CPU = makeList({
      {"t2.medium", "2 vCPU, 4 GiB RAM", 2, 0, 4},
      {"c5.large", "2 vCPU, 4 GiB RAM, compute-optimized", 2, 0, 4},
      {"c5.xlarge", "4 vCPU, 8 GiB RAM, compute-optimized", 4, 0, 8},
  });
  c.AWS.GPU = makeList({
      {"g4dn.xlarge", "1 NVIDIA T4 GPU, 4 vCPU, 16 GiB RAM", 4, 1, 16},
      {"g5.xlarge", "1 NVIDIA A10G GPU, 4 vCPU, 16 GiB RAM", 4, 1, 16},
      {"g4dn.12xlarge", "4 NVIDIA T4 GPUs, 48 vCPU, 192 GiB RAM", 48, 4, 192},
  });
  c.AWS.RAM = makeList({
      {"i3.large", "2 vCPU, 15.25 GiB RAM, NVMe SSD", 2, 0, 15.25},
      {"i3.xlarge", "4 vCPU, 30.5 GiB RAM, NVMe SSD", 4, 0, 30.5},
      {"d2.xlarge", "4 vCPU, 30.5 GiB RAM, HDD storage-optimized", 4, 0, 30.5},
  });
  c.Azure.CPU = makeList({
      {"Standard_B2ms", "2 vCPU, 8 GiB RAM, burstable performance", 2, 0, 8},
      {"Standard_D2s_v5", "2 vCPU, 8 GiB RAM, general purpose", 2, 0, 8},
      {"Standard_F4s_v2", "4 vCPU, 8 GiB RAM, compute-optimized", 4, 0, 8},
  });
  c.Azure.GPU = makeList({
      {"Standard_NC4as_T4_v3", "1 NVIDIA T4 GPU, 4 vCPU, 28 GiB RAM", 4, 1, 28},
      {"Standard_NC8as_T4_v3", "1 NVIDIA T4 GPU, 8 vCPU, 56 GiB RAM", 8, 1, 56},
      {"Standard_NC16as_T4_v3", "1 NVIDIA T4 GPU, 16 vCPU, 110 GiB RAM", 16, 1, 110},
  });
  // The preset mark on the first entry is seen by callers that read the catalogue directly.
  // GetMatchingInstances sets the mark anew on whatever it returns.
  c.Azure.RAM = makeList({
      {"Standard_L8s_v3", "8 vCPU, 64 GiB RAM, NVMe SSD storage-optimized", 8, 0, 64, true},
      {"Standard_L16s_v3", "16 vCPU, 128 GiB RAM, NVMe SSD storage-optimized", 16, 0, 128},
      {"Standard_L8as_v3", "8 vCPU, 64 GiB RAM, NVMe SSD storage-optimized (AMD)", 8, 0, 64},
  });
  c.GCP.CPU = makeList({
      {"n2-standard-2", "2 vCPU, 8 GiB RAM", 2, 0, 8},
      {"c2-standard-4", "4 vCPU, 16 GiB RAM, compute-optimized", 4, 0, 16},
      {"c2-standard-8", "8 vCPU, 32 GiB RAM, compute-optimized", 8, 0, 32},
  });
  c.GCP.GPU = makeList({
      {"n1-standard-4-nvidia-tesla-t4", "1 NVIDIA T4 GPU, 4 vCPU, 15 GiB RAM", 4, 1, 15},
      {"n1-standard-8-nvidia-tesla-v100", "1 NVIDIA V100 GPU, 8 vCPU, 30 GiB RAM", 8, 1, 30},
      {"a2-highgpu-1g", "1 NVIDIA A100 GPU, 12 vCPU, 85 GiB RAM", 12, 1, 85},
  });
  c.GCP.RAM = makeList({
      {"n2-highmem-2", "2 vCPU, 16 GiB RAM, memory-optimized", 2, 0, 16},
      {"n2-highmem-4", "4 vCPU, 32 GiB RAM, memory-optimized", 4, 0, 32},
      {"n1-megamem-4", "4 vCPU, 64 GiB RAM, memory-optimized", 4, 0, 64},
  });
  return c;
}

// For `aws` with 4 vCPUs, no GPU and 16 GiB, no CPU type has enough memory. The RAM list gives
// i3.xlarge and d2.xlarge, the GPU list all three of its types. i3.xlarge and g4dn.xlarge are
// marked; i3.xlarge counts as cheapest and g4dn.12xlarge as fastest.
InstanceList GetMatchingInstances(std::string_view cloud, const Instance& filter) {
  // The catalogue is local, but the returned list shares ownership of its records, so they outlive
  // it.
  CloudInstanceTypes all = GetCloudInstanceTypes();
  const InstanceTypesByCategory& group = cloud == "gcp" ? all.GCP : cloud == "azure" ? all.Azure : all.AWS;
  InstanceList out = filterAndMarkRecommended(group.CPU, filter);
  // GPU goes last so that GetFastestInstanceType, which takes the last entry, lands on a GPU type
  // whenever one matches.
  for (const InstanceList* list : {&group.RAM, &group.GPU}) {
    InstanceList part = filterAndMarkRecommended(*list, filter);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::string GetCheapestInstanceType(const InstanceList& instances) {
  return instances.empty() ? std::string() : instances.front()->Type;
}

std::string GetFastestInstanceType(const InstanceList& instances) {
  return instances.empty() ? std::string() : instances.back()->Type;
}

// Folds the case of the cloud name too, unlike GetMatchingInstances, so `GCP` selects the right
// rule here. `t3.micro` on AWS is too small, while `t3.small` is not.
bool IsInstanceTypeTooSmall(std::string_view cloud, std::string_view instanceType) {
  static constexpr std::array<std::string_view, 2> kAWS{".nano", ".micro"};
  static constexpr std::array<std::string_view, 3> kGCP{"e2-micro", "e2-small", "f1-micro"};
  // The underscores on both sides delimit the size: `Standard_A1_v2` matches `_a1_`, but
  // `Standard_A10_v2` doesn't.
  static constexpr std::array<std::string_view, 4> kAzure{"_a0_", "_a1_", "_b0_", "_b1_"};
  const std::string c = strutil::ToLowerASCII(cloud);
  const std::string type = strutil::ToLowerASCII(instanceType);
  auto containsAny = [&type](const auto& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&type](std::string_view n) { return type.find(n) != std::string::npos; });
  };
  if (c == "gcp") return containsAny(kGCP);
  if (c == "azure") return containsAny(kAzure);
  return containsAny(kAWS);
}

}  // namespace nimbrel::cloudtypes
