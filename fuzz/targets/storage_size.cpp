// Storage sizes as users type them ("1.5GiB", "2 terabytes").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storageutil/storageutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = nimbrel::storageutil::ParseStorageSize(std::string_view(reinterpret_cast<const char*>(data), size));
  if (bytes && *bytes < 0) std::abort();
  return 0;
}
