#pragma once
// Small ASCII text helpers shared by packages that compare user input and
// server values without regard to case or surrounding blanks.

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::strutil {

/// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

/// `s` with ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
std::string ToLowerASCII(std::string_view s);

/// `s` with ASCII letters upper-cased; other bytes (UTF-8 included) unchanged.
std::string ToUpperASCII(std::string_view s);

/// Text from outside (server answers, files) made safe to show on a terminal:
/// control characters, which could move the cursor, retitle the window or
/// fake lines, are written as escapes: "\n", "\r", "\t", "\x1b" for the
/// other C0 controls and DEL, "\u009b" for the C1 controls; a byte that is
/// not part of valid UTF-8 becomes "\xNN". Everything else is kept.
/// `keep` names controls that are meant as layout and stay as they are
/// (a message's own line breaks).
std::string EscapeControls(std::string_view s, std::string_view keep = {});

/// `s` as a POSIX shell reads it back as one word: unchanged when it holds
/// only letters, digits and "_./-+:@%=," (and is not empty), else in single
/// quotes with each "'" written as '\''.
std::string ShellQuote(std::string_view s);

/// `s` cut to at most `maxBytes` bytes (never inside a UTF-8 sequence), with
/// " ... (N more bytes)" saying how much was cut; shorter text unchanged.
std::string Abbreviate(std::string_view s, std::size_t maxBytes);

}  // namespace nimbrel::strutil
