#pragma once

#include <string>
#include <string_view>

namespace nimbrel::cloudutil {

/// Maps a free-form cloud name to "aws", "azure" or "gcp": empty gives "aws";
/// otherwise the lower-cased name containing "aws"/"amazon" gives "aws", then
/// "azure"/"microsoft" gives "azure", then "gcp"/"google" gives "gcp"; any other
/// name comes back lower-cased and otherwise unchanged.
std::string NormalizeCloudProvider(std::string_view cloud);

}  // namespace nimbrel::cloudutil
