#pragma once

#include <string>
#include <string_view>

namespace nimbrel::cloudutil {

/// Maps a free-form cloud name to "aws", "azure" or "gcp": empty gives "aws";
/// otherwise the lower-cased name containing "aws"/"amazon" gives "aws", then
/// "azure"/"microsoft" gives "azure", then "gcp"/"google" gives "gcp"; any other
/// name comes back lower-cased and otherwise unchanged.
std::string NormalizeCloudProvider(std::string_view cloud);

/// The warning for a --cloud value that names none of the three clouds once
/// normalised ("moon"): such a value is still sent as written, and AWS's
/// instance types and default region apply to it. Empty for an empty value
/// and for every value that names aws, azure or gcp.
std::string UnknownCloudWarning(std::string_view cloud);

}  // namespace nimbrel::cloudutil
