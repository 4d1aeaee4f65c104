#pragma once
// How many terminal columns text takes (decoding is lib/utf8's).

#include <string>
#include <string_view>

namespace nimbrel::tui {

/// Terminal columns taken by one code point: 0 for combining marks and
/// zero-width characters, 2 for East Asian wide characters and emoji, else 1.
int RuneWidth(char32_t cp);

/// Terminal columns taken by a run of code points.
int DisplayWidth(std::u32string_view text);

/// Terminal columns taken by UTF-8 text (no escape sequences expected).
int DisplayWidth(std::string_view text);

}  // namespace nimbrel::tui
