#pragma once
// Small text helpers of the stream renderer.

#include <string>
#include <string_view>

namespace nimbrel::richstreamer {

/// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

/// ASCII lower case.
std::string ToLowerASCII(std::string_view s);

inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace nimbrel::richstreamer
