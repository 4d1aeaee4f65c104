/*
 * Builds a name from the wall clock, the process id and four random bytes, which help keep names
 * apart when two calls in one process read the same time.
 */
#include "pkg/uniqueid/uniqueid.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include "pkg/requestid/requestid.h"

namespace nimbrel::uniqueid {

std::string Generate() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  unsigned char raw[4];
  requestid::RandomBytes(raw, sizeof raw);
  return fmt::format("{}-{}-{}-{:02x}{:02x}{:02x}{:02x}", static_cast<long long>(ts.tv_sec),
                     static_cast<long>(ts.tv_nsec), static_cast<int>(getpid()), raw[0], raw[1], raw[2],
                     raw[3]);
}

}  // namespace nimbrel::uniqueid
