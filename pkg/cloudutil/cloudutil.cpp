#include "pkg/cloudutil/cloudutil.h"
#include "lib/strutil/strutil.h"

#include <cctype>

namespace nimbrel::cloudutil {

std::string NormalizeCloudProvider(std::string_view cloud) {
  if (cloud.empty()) return "aws";
  std::string c = strutil::ToLowerASCII(cloud);
  auto has = [&c](std::string_view word) { return c.find(word) != std::string::npos; };
  if (has("aws") || has("amazon")) return "aws";
  if (has("azure") || has("microsoft")) return "azure";
  if (has("gcp") || has("google")) return "gcp";
  return c;
}

}  // namespace nimbrel::cloudutil
