// The stored access token as the session guard reads it offline (a JWT's
// header and claims, never its signature).
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/config/config.h"
#include "pkg/sessionguard/sessionguard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbrel::config::Set("access_token", std::string(reinterpret_cast<const char*>(data), size));
  (void)nimbrel::sessionguard::CheckSession();
  return 0;
}
