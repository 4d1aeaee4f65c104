#pragma once
// Valid regions per cloud and the default region. Unknown clouds use AWS's.

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::regionutil {

/// The cloud's regions in their fixed order; `cloud` is lower-cased first and
/// any name other than "gcp" or "azure" gets the AWS list.
std::vector<std::string> GetValidRegions(std::string_view cloud);

/// True when `region` equals one of the cloud's regions, ignoring ASCII case.
bool IsValidRegion(std::string_view cloud, std::string_view region);

/// The cloud's regions joined with ", ".
std::string GetValidRegionsString(std::string_view cloud);

/// "us-west-2" for "aws", "us-central1" for "gcp", "centralus" for "azure",
/// "us-west-2" for any other name. `cloud` is compared as given (lower case).
std::string GetDefaultRegion(std::string_view cloud);

}  // namespace nimbrel::regionutil
