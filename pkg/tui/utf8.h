#pragma once
// UTF-8 helpers for the terminal layer: code points in and out, and how many
// terminal columns a code point takes.

#include <string>
#include <string_view>

namespace nimbrel::tui {

/// Appends the UTF-8 encoding of `cp` to `out`.
void AppendUTF8(std::string& out, char32_t cp);

/// The UTF-8 encoding of a sequence of code points.
std::string EncodeUTF8(std::u32string_view text);

/// Decodes UTF-8; each invalid byte becomes U+FFFD, as terminals show it.
std::u32string DecodeUTF8(std::string_view text);

/// Terminal columns taken by one code point: 0 for combining marks and
/// zero-width characters, 2 for East Asian wide characters and emoji, else 1.
int RuneWidth(char32_t cp);

/// Terminal columns taken by a run of code points.
int DisplayWidth(std::u32string_view text);

/// Terminal columns taken by UTF-8 text (no escape sequences expected).
int DisplayWidth(std::string_view text);

}  // namespace nimbrel::tui
