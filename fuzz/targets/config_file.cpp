// The configuration file's text, read as Load reads it; what it accepts is
// accepted again when written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto members = nimbrel::config::CheckFileText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (members && !nimbrel::config::CheckFileText(*members)) std::abort();
  return 0;
}
