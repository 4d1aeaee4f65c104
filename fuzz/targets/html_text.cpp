// Error pages turned into text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/htmlutil/htmlutil.h"

// Runs the same bytes through both converters and drops the results, so it looks for crashes, not
// wrong text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::htmlutil::FormatResponseBody(body);
  (void)nimbrel::htmlutil::ConvertHTMLToText(body);
  return 0;
}
