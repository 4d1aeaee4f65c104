// Time stamps from servers and the configuration file: every reader, and the
// writer's text read back to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/config/timefmt.h"
#include "pkg/timeutil/timeutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace cfg = nimbrel::config;
  (void)nimbrel::timeutil::ParseTimestamp(text);
  (void)nimbrel::timeutil::CalculateDuration(nlohmann::json(std::string(text)), nlohmann::json("2024-01-01T00:00:00Z"),
                                             nimbrel::timeutil::TimePoint{});
  if (auto t = cfg::ParseRFC3339(text)) {
    auto back = cfg::ParseRFC3339(cfg::FormatRFC3339(t->time, t->utcOffset));
    if (!back || back->time != t->time) std::abort();
  }
  if (auto t = cfg::ParseTime(text)) (void)cfg::FormatRFC3339(t->time, t->utcOffset);
  return 0;
}
