// Status payloads inside the job stream (<sky-payload>"..."</sky-payload>
// with rich tags and markup).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/richstreamer/payload.h"

namespace rs = nimbrel::richstreamer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)rs::simpleContainsRichPayload(line);
  if (auto payload = rs::simpleParseRichPayload(line)) (void)rs::simpleParseRichContent(*payload);
  (void)rs::simpleParseRichContent(line);
  if (auto parsed = rs::parseRichPayloadASCII(line)) (void)rs::isProgressChar(rs::richTagSymbol(parsed->kindName));
  return 0;
}
