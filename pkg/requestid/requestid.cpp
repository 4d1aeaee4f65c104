#include "pkg/requestid/requestid.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <mutex>

namespace nimbrel::requestid {

void RandomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read the system's random source");
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

const std::string& Generate() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] {
    char raw[8];
    RandomBytes(raw, sizeof raw);
    id = Base64URL(std::string_view(raw, sizeof raw));
  });
  return id;
}

const std::string& Get() { return Generate(); }

void AddToRequest(std::map<std::string, std::string>& headers) { headers["X-Request-ID"] = Get(); }

std::string FormatError(std::string_view msg) {
  std::string out(msg);
  out.append(" (req:").append(Get()).append(")");
  return out;
}

std::string FormatWarning(std::string_view msg) { return FormatError(msg); }

}  // namespace nimbrel::requestid
