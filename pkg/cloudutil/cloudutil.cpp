/*
 * Turns a loosely written cloud name into one of three fixed keys and words a warning when that
 * isn't possible, using the same normalisation for both.
 */
#include "pkg/cloudutil/cloudutil.h"

#include <fmt/format.h>

#include <cctype>

#include "lib/strutil/strutil.h"

namespace nimbrel::cloudutil {

std::string NormalizeCloudProvider(std::string_view cloud) {
  if (cloud.empty()) return "aws";
  std::string c = strutil::ToLowerASCII(cloud);
  auto has = [&c](std::string_view word) { return c.find(word) != std::string::npos; };
  // The order decides for names with several words: `google-aws` gives aws.
  if (has("aws") || has("amazon")) return "aws";
  if (has("azure") || has("microsoft")) return "azure";
  if (has("gcp") || has("google")) return "gcp";
  return c;
}

std::string UnknownCloudWarning(std::string_view cloud) {
  if (cloud.empty()) return "";
  const std::string c = NormalizeCloudProvider(cloud);
  if (c == "aws" || c == "azure" || c == "gcp") return "";
  // Quotes the value as the user typed it, not the normalised form, with control characters
  // escaped for the terminal.
  return fmt::format("--cloud {} is not aws, azure or gcp: AWS's instance types and default region are used for it",
                     "\"" + strutil::EscapeControls(cloud) + "\"");
}

}  // namespace nimbrel::cloudutil
