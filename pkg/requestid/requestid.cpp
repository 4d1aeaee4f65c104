/*
 * Draws random bytes from the kernel and builds from them one identifier that is fixed for the
 * life of the process.
 */
#include "pkg/requestid/requestid.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "lib/base64/base64.h"

namespace nimbrel::requestid {

void RandomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read the system's random source");
    }
    // getrandom may return fewer bytes than asked, so the loop moves on and requests the rest.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

const std::string& Get() {
  static std::once_flag once;
  static std::string id;
  // If RandomBytes throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    char raw[8];
    RandomBytes(raw, sizeof raw);
    id = base64::EncodeURL(std::string_view(raw, sizeof raw));
  });
  return id;
}

std::string FormatError(std::string_view msg) {
  std::string out(msg);
  out.append(" (req:").append(Get()).append(")");
  return out;
}

}  // namespace nimbrel::requestid
