#pragma once
// Small helpers shared by the S3 and Azure clients.

#include <cstdlib>
#include <string>

namespace nimbrel::objstore::internal {

/// The URL without trailing slashes, so paths can be appended with one "/".
inline std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

/// The environment variable's value; empty when unset.
inline std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace nimbrel::objstore::internal
