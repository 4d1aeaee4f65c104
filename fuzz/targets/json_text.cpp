// JSON from servers and files: the depth check, the parser behind it, the
// default text of values and the error-answer reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/jsontext/jsontext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!nimbrel::jsontext::CheckDepth(text)) return 0;
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)nimbrel::jsontext::Text(value);
  // What Encode writes is JSON again.
  auto back = nlohmann::ordered_json::parse(nimbrel::jsontext::Encode(value), nullptr, false);
  if (back.is_discarded()) std::abort();
  return 0;
}
