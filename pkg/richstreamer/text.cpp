/*
 * Trims white space by returning a view into the caller's text, which must outlive it, and lowers
 * case in a copy, leaving bytes outside A to Z alone.
 */
#include "pkg/richstreamer/text.h"

namespace nimbrel::richstreamer {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace nimbrel::richstreamer
