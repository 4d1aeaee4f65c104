// A log line's carriage returns worked out for the display: the result holds
// no carriage return or backspace, grows at most by the blanks a tab or a
// split wide character leaves, and a line with none of the characters that
// move the cursor comes back unchanged. The platform's tags are found within
// the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/richstreamer/overprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string out = nimbrel::richstreamer::Overprint(line);
  if (out.find_first_of("\r\b") != std::string::npos) std::abort();
  // Each input byte is written at most once; a tab adds at most eight blanks.
  if (out.size() > 9 * line.size()) std::abort();
  if (line.find_first_of("\r\t\b\x1b") == std::string_view::npos && out != line) std::abort();
  if (nimbrel::richstreamer::SourceTagLength(line) > line.size()) std::abort();
  return 0;
}
