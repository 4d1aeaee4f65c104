/*
 * Trims and re-cases ASCII text byte by byte without consulting the locale, so UTF-8 sequences
 * pass through intact.
 */
#include "pkg/strutil/strutil.h"

namespace nimbrel::strutil {

// The result points into `s`, so it is valid only as long as the caller's text is.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace nimbrel::strutil
