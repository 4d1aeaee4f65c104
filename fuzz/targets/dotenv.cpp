// .env files: parsing only (loading would change this process's environment).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/dotenv/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = nimbrel::dotenv::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& e : parsed.Entries)
    if (e.Key.empty()) std::abort();
  return 0;
}
