/*
 * Answers questions about cloud regions from fixed lists built into the code. GetValidRegions
 * picks the list, and both the validity check and the joined string go through it, so a region
 * added there reaches them too. GetDefaultRegion keeps its own constants and has to be edited
 * separately.
 */
#include "pkg/regionutil/regionutil.h"

#include "lib/strutil/strutil.h"

namespace nimbrel::regionutil {

std::vector<std::string> GetValidRegions(std::string_view cloud) {
  const std::string c = strutil::ToLowerASCII(cloud);
  if (c == "gcp") {
    return {"us-central1",
            "us-east1",
            "us-east4",
            "us-west1",
            "us-west2",
            "us-west3",
            "us-west4",
            "europe-north1",
            "europe-west1",
            "europe-west2",
            "europe-west3",
            "europe-west4",
            "europe-west6",
            "asia-east1",
            "asia-east2",
            "asia-northeast1",
            "asia-northeast2",
            "asia-northeast3",
            "asia-south1",
            "asia-southeast1",
            "asia-southeast2",
            "australia-southeast1",
            "northamerica-northeast1",
            "southamerica-east1"};
  }
  if (c == "azure") {
    return {"eastus",         "eastus2",        "westus",        "westus2",         "centralus",
            "northcentralus", "southcentralus", "northeurope",   "westeurope",      "eastasia",
            "southeastasia",  "japaneast",      "japanwest",     "australiaeast",   "australiasoutheast",
            "brazilsouth",    "canadacentral",  "canadaeast",    "uksouth",         "ukwest",
            "koreacentral",   "koreasouth",     "francecentral", "southafricanorth"};
  }
  // Reached by every name not matched above, the empty one included, so an unknown cloud is never
  // reported as an error.
  return {"us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",
          "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-west-1",      "eu-west-2",
          "eu-west-3",      "eu-north-1",     "eu-south-1",     "eu-south-2",     "ap-northeast-1",
          "ap-northeast-2", "ap-northeast-3", "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
          "ap-southeast-4", "ap-south-1",     "ap-south-2",     "ap-east-1",      "sa-east-1",
          "af-south-1",     "me-south-1",     "me-central-1",   "il-central-1"};
}

// Both sides are lower-cased, so "US-East-1" matches "us-east-1" for "aws". Nothing is trimmed,
// and an empty region matches no entry.
bool IsValidRegion(std::string_view cloud, std::string_view region) {
  const std::string wanted = strutil::ToLowerASCII(region);
  for (const std::string& r : GetValidRegions(cloud)) {
    if (strutil::ToLowerASCII(r) == wanted) return true;
  }
  return false;
}

std::string GetValidRegionsString(std::string_view cloud) {
  std::string out;
  for (const std::string& r : GetValidRegions(cloud)) {
    // The separator goes in only once out holds a name, so the text neither starts nor ends with a
    // comma.
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

// Each default also appears in its cloud's list above; keep it so when either changes, or
// IsValidRegion would reject the default.
std::string GetDefaultRegion(std::string_view cloud) {
  if (cloud == "gcp") return "us-central1";
  if (cloud == "azure") return "centralus";
  return "us-west-2";
}

}  // namespace nimbrel::regionutil
