// The time window of `job list` as users type it (--since, --timezone) and
// the creation times servers send, shown absolute or relative.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/job/list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace job = nimbrel::job;
  // A fixed "now" (2026-06-01T12:00:00Z) keeps every run the same.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1780315200));
  if (auto window = job::parseSinceTimeString(text)) {
    if (window->count() < 0) std::abort();
    // "YYYY-MM-DDTHH:MM:SS.mmmZ", never before the epoch.
    std::string start = job::windowStart(now, *window);
    if (start.size() != 24 || start < "1970") std::abort();
  }
  // The first line is the zone option, the rest the server's time stamp.
  std::string_view zone = text.substr(0, text.find('\n'));
  std::string_view stamp = zone.size() < text.size() ? text.substr(zone.size() + 1) : text;
  (void)job::formatTimestamp(stamp, false, zone, now);
  (void)job::formatRelativeTime(stamp, now);
  return 0;
}
