#pragma once
// Small ASCII text helpers shared by packages that compare user input and
// server values without regard to case or surrounding blanks.

#include <string>
#include <string_view>

namespace nimbrel::strutil {

/// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

/// `s` with ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
std::string ToLowerASCII(std::string_view s);

/// `s` with ASCII letters upper-cased; other bytes (UTF-8 included) unchanged.
std::string ToUpperASCII(std::string_view s);

}  // namespace nimbrel::strutil
